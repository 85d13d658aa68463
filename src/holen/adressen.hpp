// Every request address of the upstream services, built from plain values: a base address (see
// holen/upstream.hpp), dataset names, parameters, a box, points and times. The callers decide
// what to ask for; the shape of each address lives here only, as every cache file name lives in
// holen/dateien. Times are Unix seconds, written as "YYYY-MM-DDTHH:MM" (utc_minute_stamp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gemein/kartennetz.hpp"

struct LatLon {
    double lat = 0;
    double lon = 0;
};

// --- GeoSphere data hub ---

// A time range of a request: "&start={start}&end={end}".
struct HubTimes {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The grid request of a dataset: "{base}/v1/grid/forecast/{dataset}?parameters={p1}&parameters={p2}...
// &bbox={south},{west},{north},{east}&output_format={format}", each edge of the box with two
// decimals, then the time range when one is given.
std::string hub_grid_url(std::string_view base, std::string_view dataset, std::span<const std::string_view> parameters,
                         const GeoBox& box, std::string_view format, std::optional<HubTimes> times = std::nullopt);

// "{base}/v1/grid/forecast/{dataset}/metadata".
std::string hub_grid_metadata_url(std::string_view base, std::string_view dataset);

// The time-series request of a dataset: "{base}/v1/timeseries/forecast/{dataset}?parameters=...
// &lat_lon={lat},{lon}..." (each point in order, four decimals) "&output_format=geojson" and the
// time range.
std::string hub_series_url(std::string_view base, std::string_view dataset, std::span<const std::string_view> parameters,
                           std::span<const LatLon> points, HubTimes times);

// The weather stations' dataset: "{base}/v1/station/current/tawes-v1-10min".
std::string hub_station_dataset_url(std::string_view base);

// The one request for the latest values of the stations below the dataset's address:
// "?parameters={temperature}&parameters=FF&parameters=DD&station_ids={id},{id}...&output_format=geojson",
// the parameter and the ids percent-encoded (all but A-Z a-z 0-9 - . _ ~).
std::string hub_station_values_url(std::string_view dataset_url, std::string_view temperature_parameter,
                                   std::span<const std::string_view> station_ids);

// --- Open-Meteo ---

// The forecast endpoint: "{base}/v1/forecast".
std::string openmeteo_forecast_endpoint(std::string_view base);

// The request for one batch below the endpoint: latitudes and longitudes with exactly three
// decimals, correctly rounded, and the fixed query of hourly and current temperature,
// precipitation and wind.
std::string openmeteo_forecast_url(std::string_view endpoint, std::span<const LatLon> batch);

// --- RainViewer ---

// The list of radar frames: "{base}/public/weather-maps.json".
std::string rainviewer_frame_list_url(std::string_view base);

// A radar tile of a frame's path: "{base}{path}/512/{z}/{x}/{y}/2/1_1.png".
std::string rainviewer_tile_url(std::string_view base, std::string_view path, const Tile& tile);

// --- OpenStreetMap ---

// A base-map tile: "{base}/{z}/{x}/{y}.png".
std::string osm_tile_url(std::string_view base, const Tile& tile);

// --- GeoSphere Austria's warnings ---

// The state of all warnings: "{base}/getWarnstatus".
std::string warnstatus_url(const std::string& base);

// The warnings at a point: "{base}/getWarningsForCoords?lon={lon}&lat={lat}&lang=de", five decimals.
std::string place_warnings_url(const std::string& base, double lon, double lat);
