#include "arome/lauf.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "arome/produkte.hpp"
#include "holen/abruf.hpp"
#include "holen/upstream.hpp"
#include "protokoll.hpp"
#include "text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* FORECAST_PATH = "/v1/grid/forecast/nwp-v1-1h-2500m";
constexpr std::int64_t HOUR_SECS = 3600;

// FORECAST_LOCK: one forecast pass at a time, from its first step to its return.
std::mutex& forecast_lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::string two_decimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

bool block_done(std::int64_t t) {
    for (std::int64_t h = t; h <= t + BLOCK_SECS; h += HOUR_SECS) {
        if (!hour_done(h)) return false;
    }
    return true;
}

struct Download {
    GridDocument doc;
    const DownloadAttempt* attempt;
};

// The six requests in order; every failure is logged. Each answer is read as it arrives and its
// bytes are dropped before the next step.
std::optional<Download> download(std::int64_t t, const ForecastGrid& grid, const ForecastSources& sources) {
    const std::string base = geosphere_base();
    for (const DownloadAttempt& attempt : DOWNLOAD_ATTEMPTS) {
        const std::string url = forecast_url(base, attempt, t);
        Result<GridDocument> doc = [&]() -> Result<GridDocument> {
            auto body = sources.fetch(url);
            if (!body) return std::unexpected(body.error());
            auto read = read_grid_document(std::move(*body), &grid);
            if (!read) return fail(fill("{}: {}", url, read.error().text));
            return read;
        }();
        if (doc) return Download{std::move(*doc), &attempt};
        log_line(fill("geosphere: {}", doc.error().text));
    }
    return std::nullopt;
}

}  // namespace

std::string forecast_url(const std::string& base, const DownloadAttempt& attempt, std::int64_t block_start) {
    std::string parameters = fill("parameters={}", PARAMETER_NAMES[RR_ACC]);
    if (attempt.with_temperature) parameters += fill("&parameters={}", PARAMETER_NAMES[T2M]);
    if (attempt.with_wind) {
        parameters += fill("&parameters={}", PARAMETER_NAMES[U10M]);
        parameters += fill("&parameters={}", PARAMETER_NAMES[V10M]);
    }
    return fill("{}?{}&bbox={},{},{},{}&output_format=geojson&start={}&end={}", base + FORECAST_PATH, parameters,
                two_decimals(FORECAST_BBOX.south), two_decimals(FORECAST_BBOX.west),
                two_decimals(FORECAST_BBOX.north), two_decimals(FORECAST_BBOX.east),
                utc_minute_stamp(block_start + attempt.start_offset), utc_minute_stamp(block_start + BLOCK_SECS));
}

void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc) {
    PlacementHint hint;
    for (const FeatureValues& f : doc.features) place_feature(cubes, grid, f, doc.values, hint);
}

ForecastSources upstream_forecast_sources() {
    return {[](const std::string& url) { return fetch_bytes(url); }, [] { return station_list(); }};
}

Status prepare_forecast_block(std::int64_t block_start) {
    return prepare_forecast_block(block_start, upstream_forecast_sources());
}

Status prepare_forecast_block(std::int64_t t, const ForecastSources& sources) {
    std::lock_guard hold(forecast_lock());
    // The requests reach from an hour before the block to its end; a block whose times do not
    // fit in 64 bits cannot be asked for.
    if (t < std::numeric_limits<std::int64_t>::min() + HOUR_SECS ||
        t > std::numeric_limits<std::int64_t>::max() - BLOCK_SECS) {
        return fail(fill("GeoSphere-Abschnitt {} nicht ladbar", t));
    }

    ForecastGrid grid = load_grid();
    if (grid.usable() && block_done(t)) return {};

    auto got = download(t, grid, sources);
    if (!got) return fail(fill("GeoSphere-Abschnitt {} nicht ladbar", t));
    log_line(fill("geosphere: Abschnitt {} geholt (Temperatur {}, Wind {})", t,
                  got->attempt->with_temperature ? "ja" : "nein", got->attempt->with_wind ? "ja" : "nein"));
    GridDocument& doc = got->doc;
    if (doc.timestamps.empty() || doc.feature_count == 0) return fail("GeoSphere-Antwort ohne Daten");

    if (!doc.cubes) {
        // Read without a grid (none known yet, or an unusual member order): lay it on now.
        if (!grid.usable()) {
            std::vector<GridPoint> points;
            points.reserve(doc.features.size());
            for (const FeatureValues& f : doc.features) points.push_back(f.position);
            auto built = build_grid(points);
            if (!built) return fail("GeoSphere-Gitter unbrauchbar");
            grid = std::move(*built);
        }
        auto cubes = make_cubes(grid, doc.timestamps.size());
        if (!cubes) return fail("GeoSphere-Gitter unbrauchbar");
        fill_cubes(*cubes, grid, doc);
        doc.cubes = std::move(*cubes);
    }
    const ForecastCubes cubes = std::move(*doc.cubes);
    const std::vector<std::string> timestamps = std::move(doc.timestamps);
    got.reset();

    std::vector<Station> stations;
    if (auto list = sources.stations()) {
        stations = std::move(*list);
    } else {
        log_line(fill("stationen: {}", list.error().text));
    }
    write_products(grid, cubes, timestamps, stations);
    return {};
}
