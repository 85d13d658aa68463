#include "arome/lauf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "arome/feldantwort.hpp"
#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "arome/zeitreihe.hpp"
#include "holen/abruf.hpp"
#include "holen/dateien.hpp"
#include "holen/kontingent.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* FORECAST_PATH = "/v1/grid/forecast/nwp-v1-1h-2500m";
constexpr const char* HOURLY_FORECAST_PATH = "/v1/grid/forecast/nwp-v2-1h-1km";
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

// nwp-v2-1h-1km: every hour of the block has a fresh image, or got none from a recent answer.
bool images_done(std::int64_t t, const BlockMemory& memory, std::int64_t now) {
    for (std::int64_t h = t; h <= t + BLOCK_SECS; h += HOUR_SECS) {
        if (!is_fresh(forecast_image_path(h)) && !memory.left_without_image(t, h, now)) return false;
    }
    return true;
}

bool station_files_done(std::int64_t t) {
    for (std::int64_t h = t; h <= t + BLOCK_SECS; h += HOUR_SECS) {
        if (!is_fresh(station_file_path(h))) return false;
    }
    return true;
}

std::vector<std::int64_t> hours_without_image(std::int64_t t) {
    std::vector<std::int64_t> out;
    for (std::int64_t h = t; h <= t + BLOCK_SECS; h += HOUR_SECS) {
        if (!is_fresh(forecast_image_path(h))) out.push_back(h);
    }
    return out;
}

bool any_time(const std::vector<std::string>& timestamps) {
    return std::any_of(timestamps.begin(), timestamps.end(),
                       [](const std::string& t) { return parse_timestamp(t).has_value(); });
}

std::shared_ptr<BlockMemory> service_block_memory() {
    // Never destroyed: detached prefetch workers may still use it while the process ends.
    static const auto* const memory = new std::shared_ptr<BlockMemory>(std::make_shared<BlockMemory>());
    return *memory;
}

// A failed request, logged, unless it was never sent because the data hub's budget had no slot
// (the budget logs those once per episode).
void log_fetch_failure(const Error& error) {
    if (error.retry_after_secs == 0) log_line(fill("geosphere: {}", error.text));
}

// The pass's own failure text, telling when to try again if the cause was the budget.
Error block_failure(std::int64_t t, const Error& cause) {
    Error e{fill("GeoSphere-Abschnitt {} nicht ladbar", t)};
    e.retry_after_secs = cause.retry_after_secs;
    return e;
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
        log_fetch_failure(doc.error());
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

std::string hourly_forecast_url(const std::string& base, std::int64_t block_start) {
    return fill("{}?parameters=tp&bbox={},{},{},{}&output_format=geojson&start={}&end={}", base + HOURLY_FORECAST_PATH,
                two_decimals(FORECAST_BBOX.south), two_decimals(FORECAST_BBOX.west), two_decimals(FORECAST_BBOX.north),
                two_decimals(FORECAST_BBOX.east), utc_minute_stamp(block_start),
                utc_minute_stamp(block_start + BLOCK_SECS));
}

void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc) {
    PlacementHint hint;
    for (const FeatureValues& f : doc.features) place_feature(cubes, grid, f, doc.values, hint);
}

ForecastSources upstream_forecast_sources(Priority priority) {
    return {[priority](const std::string& url) {
                return fetch_bytes(url, FetchLimits{.budget = &hub_budget(), .priority = priority});
            },
            [] { return station_list(); }, now_unix, service_block_memory()};
}

BlockMemory::Entry& BlockMemory::touch(std::int64_t block, std::int64_t now) {
    std::erase_if(m_entries, [now](const auto& e) { return now - e.second.touched >= FRESH_SECS; });
    Entry& e = m_entries[block];
    e.touched = std::max(e.touched, now);
    return e;
}

std::int64_t BlockMemory::rest_left(std::int64_t block, std::int64_t now) const {
    std::lock_guard hold(m_mutex);
    auto it = m_entries.find(block);
    if (it == m_entries.end() || !it->second.failed_at) return 0;
    const std::int64_t since = now - *it->second.failed_at;
    // A clock set back counts as rest just begun.
    if (since < 0) return FAILED_BLOCK_REST_SECS;
    return since < FAILED_BLOCK_REST_SECS ? FAILED_BLOCK_REST_SECS - since : 0;
}

void BlockMemory::record_failure(std::int64_t block, std::int64_t now) {
    std::lock_guard hold(m_mutex);
    touch(block, now).failed_at = now;
}

void BlockMemory::record_grid_read(std::int64_t block, std::int64_t now, std::vector<std::int64_t> without_image) {
    std::lock_guard hold(m_mutex);
    Entry& e = touch(block, now);
    e.failed_at.reset();
    e.read_at = now;
    e.without_image = std::move(without_image);
}

bool BlockMemory::left_without_image(std::int64_t block, std::int64_t hour, std::int64_t now) const {
    std::lock_guard hold(m_mutex);
    auto it = m_entries.find(block);
    if (it == m_entries.end() || !it->second.read_at) return false;
    const std::int64_t age = now - *it->second.read_at;
    if (age < 0 || age >= FRESH_SECS) return false;
    const auto& hours = it->second.without_image;
    return std::find(hours.begin(), hours.end(), hour) != hours.end();
}

bool BlockMemory::take_station_turn(std::int64_t block, std::int64_t now) {
    std::lock_guard hold(m_mutex);
    Entry& e = touch(block, now);
    if (e.stations_asked_at) {
        const std::int64_t since = now - *e.stations_asked_at;
        if (since >= 0 && since < STATION_RETRY_SECS) return false;
    }
    e.stations_asked_at = now;
    return true;
}

Status prepare_forecast_block(std::int64_t block_start, Priority priority) {
    return prepare_forecast_block(block_start, upstream_forecast_sources(priority));
}

namespace {

// A document read without a grid (none known yet, or an unusual member order) laid on the grid,
// which is built from its features first when none is known. Error: "GeoSphere-Gitter unbrauchbar".
Status lay_on_grid(GridDocument& doc, ForecastGrid& grid, const ParameterNames& names) {
    if (doc.cubes) return {};
    if (!grid.usable()) {
        std::vector<GridPoint> points;
        points.reserve(doc.features.size());
        for (const FeatureValues& f : doc.features) points.push_back(f.position);
        auto built = build_grid(points);
        if (!built) return fail("GeoSphere-Gitter unbrauchbar");
        grid = std::move(*built);
    }
    auto cubes = make_cubes(grid, doc.timestamps.size(), names);
    if (!cubes) return fail("GeoSphere-Gitter unbrauchbar");
    fill_cubes(*cubes, grid, doc);
    doc.cubes = std::move(*cubes);
    return {};
}

std::vector<Station> station_list_or_none(const ForecastSources& sources) {
    auto list = sources.stations();
    if (list) return std::move(*list);
    if (list.error().retry_after_secs == 0) log_line(fill("stationen: {}", list.error().text));
    return {};
}

// nwp-v1-1h-2500m: up to six requests; precipitation, temperature and wind from the grid.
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
    got.reset();

    write_products(grid, cubes, timestamps, station_list_or_none(sources));
    return {};
}

// The station values of the block from the time series, by hour; nothing (and the failure
// logged) when a request fails.
std::optional<StationHours> station_hours(std::int64_t t, const std::vector<Station>& stations,
                                          const ForecastSources& sources) {
    StationHours hours;
    const std::span<const Station> all(stations);
    for (std::size_t first = 0; first < all.size(); first += SERIES_STATIONS_PER_REQUEST) {
        const auto batch = all.subspan(first, std::min(SERIES_STATIONS_PER_REQUEST, all.size() - first));
        const std::string url = station_series_url(geosphere_base(), batch, t);
        Status read = [&]() -> Status {
            auto body = sources.fetch(url);
            if (!body) return std::unexpected(body.error());
            auto answer = parse_json(*body);
            if (!answer) return fail(fill("{}: {}", url, answer.error().text));
            if (const Json* run = member(*answer, "reference_time")) {
                const std::string* text = string_value(*run);
                if (auto t = text ? parse_timestamp(*text) : std::nullopt) record_forecast_run(*t);
            }
            if (auto r = read_station_series(*answer, batch, hours); !r) return fail(fill("{}: {}", url, r.error().text));
            return {};
        }();
        if (!read) {
            log_fetch_failure(read.error());
            return std::nullopt;
        }
    }
    return hours;
}

// Whether any hour of the station values has a temperature, and any a wind.
std::pair<bool, bool> what_stations_have(const std::optional<StationHours>& hours) {
    bool with_temperature = false, with_wind = false;
    if (hours) {
        for (const auto& [hour, values] : *hours) {
            with_temperature |= !values.temps.empty();
            with_wind |= !values.wind.empty();
        }
    }
    return {with_temperature, with_wind};
}

// The hourly precipitation of a block laid on the grid, with the time of each hour.
struct HourlyAnswer {
    ForecastCubes cubes;
    std::vector<std::string> timestamps;
};

// The GeoJSON answer (tp alone).
Result<HourlyAnswer> geojson_answer(std::int64_t t, ForecastGrid& grid, const ForecastSources& sources) {
    const std::string url = hourly_forecast_url(geosphere_base(), t);
    Result<GridDocument> got = [&]() -> Result<GridDocument> {
        auto body = sources.fetch(url);
        if (!body) return std::unexpected(body.error());
        auto read = read_grid_document(std::move(*body), &grid, V2_GRID_PARAMETERS);
        if (!read) return fail(fill("{}: {}", url, read.error().text));
        return read;
    }();
    if (!got) {
        log_fetch_failure(got.error());
        return std::unexpected(block_failure(t, got.error()));
    }
    GridDocument& doc = *got;
    if (!any_time(doc.timestamps) || doc.feature_count == 0) return fail("GeoSphere-Antwort ohne Daten");
    if (auto laid = lay_on_grid(doc, grid, V2_GRID_PARAMETERS); !laid) return std::unexpected(laid.error());
    return HourlyAnswer{std::move(*doc.cubes), std::move(doc.timestamps)};
}

// The NetCDF answer (tp and sf). An answer that arrives but cannot be used is logged and the
// block fetched once more as GeoJSON; a failed request (the hub's "too large" refusal included)
// is not, since the GeoJSON request would fail the same way.
Result<HourlyAnswer> netcdf_answer(std::int64_t t, ForecastGrid& grid, const ForecastSources& sources) {
    const std::string url = hourly_netcdf_url(geosphere_base(), t);
    auto body = sources.fetch(url);
    if (!body) {
        log_fetch_failure(body.error());
        return std::unexpected(block_failure(t, body.error()));
    }
    auto read = read_netcdf_block(std::move(*body), t, grid);
    if (!read) {
        log_line(fill("geosphere: NetCDF unbrauchbar: {}", read.error().text));
        return geojson_answer(t, grid, sources);
    }
    if (!any_time(read->timestamps)) return fail("GeoSphere-Antwort ohne Daten");
    return HourlyAnswer{std::move(read->cubes), std::move(read->timestamps)};
}

// nwp-v2-1h-1km: one grid request for the hourly precipitation (NetCDF with its GeoJSON
// fallback, or GeoJSON alone), station values from the time series.
Status hourly_pass(std::int64_t t, ForecastGrid grid, const ForecastSources& sources) {
    auto format = grid_format();
    if (!format) return fail(format.error().text);
    Result<HourlyAnswer> answer =
        *format == GridFormat::netcdf ? netcdf_answer(t, grid, sources) : geojson_answer(t, grid, sources);
    if (!answer) return std::unexpected(answer.error());
    const ForecastCubes cubes = std::move(answer->cubes);
    const std::vector<std::string> timestamps = std::move(answer->timestamps);
    answer = fail("");  // the answer's values are not needed any more

    // Station values only when a station file of the block is not fresh and they were not asked
    // for a moment ago; otherwise the pass writes the images alone.
    std::optional<StationHours> hours;
    std::size_t station_count = 0;
    const bool ask_stations = !station_files_done(t) && sources.memory->take_station_turn(t, sources.clock());
    if (ask_stations) {
        const std::vector<Station> stations = stations_in_forecast_area(station_list_or_none(sources));
        station_count = stations.size();
        hours = station_hours(t, stations, sources);
    }
    const auto [with_temperature, with_wind] = what_stations_have(hours);
    log_line(fill("geosphere: Abschnitt {} geholt (Temperatur {}, Wind {})", t, with_temperature ? "ja" : "nein",
                  with_wind ? "ja" : "nein"));
    write_hourly_products(cubes, timestamps, hours ? &*hours : nullptr, station_count, ask_stations);
    sources.memory->record_grid_read(t, sources.clock(), hours_without_image(t));
    return {};
}

// nwp-v2-1h-1km, a block whose images are done: its station values alone, when a station file is
// not fresh and they were not asked for within STATION_RETRY_SECS.
void station_pass(std::int64_t t, const ForecastSources& sources) {
    if (station_files_done(t) || !sources.memory->take_station_turn(t, sources.clock())) return;
    const std::vector<Station> stations = stations_in_forecast_area(station_list_or_none(sources));
    const std::optional<StationHours> hours = station_hours(t, stations, sources);
    if (hours) {
        const auto [with_temperature, with_wind] = what_stations_have(hours);
        log_line(fill("geosphere: Stationswerte Abschnitt {} geholt (Temperatur {}, Wind {})", t,
                      with_temperature ? "ja" : "nein", with_wind ? "ja" : "nein"));
    }
    write_station_hours(t, hours ? &*hours : nullptr, stations.size());
}

// The hourly model: the images when they are not done, else the station values when those are not.
Status hourly_block(std::int64_t t, ForecastGrid grid, const ForecastSources& sources) {
    if (grid.usable() && images_done(t, *sources.memory, sources.clock())) {
        station_pass(t, sources);
        return {};
    }
    return hourly_pass(t, std::move(grid), sources);
}

std::optional<Error> resting(std::int64_t t, const ForecastSources& sources) {
    const std::int64_t left = sources.memory->rest_left(t, sources.clock());
    if (left == 0) return std::nullopt;
    return Error{fill("GeoSphere-Abschnitt {} ruht nach Fehlschlag (noch {} s)", t, left)};
}

}  // namespace

Status prepare_forecast_block(std::int64_t t, const ForecastSources& sources) {
    // The requests reach from an hour before the block to its end; a block whose times do not
    // fit in 64 bits cannot be asked for.
    if (t < std::numeric_limits<std::int64_t>::min() + HOUR_SECS ||
        t > std::numeric_limits<std::int64_t>::max() - BLOCK_SECS) {
        return fail(fill("GeoSphere-Abschnitt {} nicht ladbar", t));
    }
    auto model = forecast_model();
    if (!model) return fail(model.error().text);

    // A block that failed a moment ago answers at once, without waiting for another block's pass.
    if (auto rest = resting(t, sources)) return std::unexpected(*rest);
    std::lock_guard hold(forecast_lock());
    ForecastGrid grid = load_grid();
    Status result;
    if (*model == ForecastModel::nwp_v1) {
        if (grid.usable() && block_done(t)) return {};
        // The pass that held the lock meanwhile may have failed for this block.
        if (auto rest = resting(t, sources)) return std::unexpected(*rest);
        result = accumulated_pass(t, std::move(grid), sources);
    } else {
        if (auto rest = resting(t, sources)) return std::unexpected(*rest);
        result = hourly_block(t, std::move(grid), sources);
    }
    if (result) {
        record_success(Upstream::forecast, sources.clock());
    } else if (result.error().retry_after_secs > 0) {
        // Nothing was sent: the budget had no slot. The block is asked for again when the user
        // asks, and the budget answers at once until a slot frees.
    } else {
        sources.memory->record_failure(t, sources.clock());
        record_failure(Upstream::forecast, sources.clock(), result.error().text);
    }
    return result;
}

std::unique_lock<std::mutex> pause_forecast_passes() { return std::unique_lock(forecast_lock()); }
