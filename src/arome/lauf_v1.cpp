/*
 * Fetches one block of the nwp-v1-1h-2500m forecast as GeoJSON and turns it into images and
 * station files. The ModelPass at the end joins the two halves: a check whether the block's files
 * are still fresh, and the pass that downloads, lays the values on the grid and writes the
 * products. A failed fetch or an unreadable document leads to the next request, while an answer
 * that parses but holds no data ends the pass.
 */
#include "arome/lauf_v1.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "holen/adressen.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::int64_t HOUR_SECS = 3600;

// Both ends count: for a block at 12:00 the hours 12, 13, 14 and 15 must all be done. Without a
// usable grid the files count for nothing, however fresh.
bool block_done(std::int64_t t, const ForecastGrid& grid) {
    if (!grid.usable()) return false;
    for (std::int64_t h = t; h <= t + BLOCK_SECS; h += HOUR_SECS) {
        if (!hour_done(h)) return false;
    }
    return true;
}

struct Download {
    GridDocument doc;
    // Points into DOWNLOAD_ATTEMPTS, which has static storage, so it stays valid after the loop.
    const DownloadAttempt* attempt;
};

// The six requests in order; every failure is logged. Each answer is read as it arrives and its
// bytes are dropped before the next step.
std::optional<Download> download(std::int64_t t, const ForecastGrid& grid, const ForecastSources& sources) {
    const std::string base = geosphere_base();
    for (const DownloadAttempt& attempt : DOWNLOAD_ATTEMPTS) {
        const std::string url = forecast_url(base, attempt, t);
        // Joins transport and parse failures in one Result, so that both are logged and both move
        // on to the next attempt.
        Result<GridDocument> doc = [&]() -> Result<GridDocument> {
            auto body = sources.fetch(url);
            if (!body) return std::unexpected(body.error());
            auto read = read_grid_document(std::move(*body), &grid);
            if (!read) return fail(fill("{}: {}", url, read.error().text));
            return read;
        }();
        if (doc) return Download{std::move(*doc), &attempt};
        log_fetch_failure(doc.error());
    }
    return std::nullopt;
}

// Up to six requests; precipitation, temperature and wind from the grid.
Status accumulated_pass(std::int64_t t, ForecastGrid grid, const ForecastSources& sources) {
    auto got = download(t, grid, sources);
    if (!got) return fail(fill("GeoSphere-Abschnitt {} nicht ladbar", t));
    log_line(fill("geosphere: Abschnitt {} geholt (Temperatur {}, Wind {})", t,
                  got->attempt->with_temperature ? "ja" : "nein", got->attempt->with_wind ? "ja" : "nein"));
    GridDocument& doc = got->doc;
    if (!any_time(doc.timestamps) || doc.feature_count == 0) return fail("GeoSphere-Antwort ohne Daten");
    if (auto laid = lay_on_grid(doc, grid, V1_GRID_PARAMETERS); !laid) return laid;

    const ForecastCubes cubes = std::move(*doc.cubes);
    const std::vector<std::string> timestamps = std::move(doc.timestamps);
    // Frees the rest of the document before the products are made. doc refers into got and dangles
    // from here on, so cubes and timestamps have to be moved out first.
    got.reset();

    write_products(grid, cubes, timestamps, station_list_or_none(sources));
    return {};
}

}  // namespace

const ModelPass NWP_V1_PASS{block_done, accumulated_pass};

std::string forecast_url(const std::string& base, const DownloadAttempt& attempt, std::int64_t block_start) {
    std::vector<std::string_view> parameters{PARAMETER_NAMES[RR_ACC]};
    if (attempt.with_temperature) parameters.push_back(PARAMETER_NAMES[T2M]);
    if (attempt.with_wind) {
        parameters.push_back(PARAMETER_NAMES[U10M]);
        parameters.push_back(PARAMETER_NAMES[V10M]);
    }
    return hub_grid_url(base, MODEL_V1_NAME, parameters, FORECAST_BBOX, "geojson",
                        HubTimes{block_start + attempt.start_offset, block_start + BLOCK_SECS});
}
