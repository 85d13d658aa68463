#include "arome/lauf_v2.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "arome/modell.hpp"
#include "arome/netcdf_antwort.hpp"
#include "arome/produkte.hpp"
#include "arome/zeitreihe.hpp"
#include "holen/adressen.hpp"
#include "holen/dateien.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "gemein/json.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::int64_t HOUR_SECS = 3600;

// Every hour of the block has a fresh image, or got none from a recent answer.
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

// One grid request for the hourly precipitation (NetCDF with its GeoJSON fallback, or GeoJSON
// alone), station values from the time series.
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

// A block whose images are done: its station values alone, when a station file is not fresh and
// they were not asked for within STATION_RETRY_SECS.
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

bool never_done(std::int64_t, const ForecastGrid&) { return false; }

// The images when they are not done, else the station values when those are not.
Status hourly_block(std::int64_t t, ForecastGrid grid, const ForecastSources& sources) {
    if (grid.usable() && images_done(t, *sources.memory, sources.clock())) {
        station_pass(t, sources);
        return {};
    }
    return hourly_pass(t, std::move(grid), sources);
}

}  // namespace

const ModelPass NWP_V2_PASS{never_done, hourly_block};

std::string hourly_forecast_url(const std::string& base, std::int64_t block_start) {
    static constexpr std::string_view PARAMETERS[] = {"tp"};
    return hub_grid_url(base, MODEL_V2_NAME, PARAMETERS, FORECAST_BBOX, "geojson",
                        HubTimes{block_start, block_start + BLOCK_SECS});
}

std::string hourly_netcdf_url(const std::string& base, std::int64_t block_start) {
    static constexpr std::string_view PARAMETERS[] = {"tp", "sf"};
    return hub_grid_url(base, MODEL_V2_NAME, PARAMETERS, FORECAST_BBOX, "netcdf",
                        HubTimes{block_start, block_start + BLOCK_SECS});
}
