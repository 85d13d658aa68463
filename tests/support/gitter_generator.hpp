// Grid-forecast answers of the real shape (GeoJSON of nwp-v1-1h-2500m, one Point feature per grid
// point), for tests and benchmarks. The default is a full block: the real model grid inside the
// forecast area (167 latitudes x 222 longitudes = 37,074 features), 5 hours, 4 parameters, ~18 MB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The model grid: latitude 42.981 + 0.018 m, longitude 5.498 + 0.028 n. The upstream's
// coordinates carry the noise of adding up the spacing (48.2190000000002); these do too.
double model_lat(int m);
double model_lon(int n);

// The nwp-v2-1h-1km grid: latitude 43.002 + 0.009 m, longitude 5.0317 + 0.0135 n (from its
// metadata), with the same noise.
double hourly_model_lat(int m);
double hourly_model_lon(int n);

// Grid indices of the nwp-v2-1h-1km points inside the forecast area: 333 x 459 = 152,847.
inline constexpr int HOURLY_AREA_LAT_FIRST = 367;  // 46.305
inline constexpr int HOURLY_AREA_LAT_COUNT = 333;
inline constexpr int HOURLY_AREA_LON_FIRST = 576;  // 12.8077
inline constexpr int HOURLY_AREA_LON_COUNT = 459;

// Grid indices of the points inside the forecast area.
inline constexpr int AREA_LAT_FIRST = 185;  // 46.311
inline constexpr int AREA_LAT_COUNT = 167;
inline constexpr int AREA_LON_FIRST = 261;  // 12.806
inline constexpr int AREA_LON_COUNT = 222;

// A value of parameter p ("rr_acc", "t2m", "u10m", "v10m") at grid row r, column c (0-based
// within the generated area) and hour k; std::nullopt is written as null.
using ValueFunction = std::function<std::optional<double>(std::string_view p, int r, int c, int k)>;

struct GridDocumentOptions {
    std::int64_t first_hour = 1714561200;  // time of timestamps[0] (2024-05-01T11:00)
    int hours = 5;
    int lat_first = AREA_LAT_FIRST;
    int lat_count = AREA_LAT_COUNT;
    int lon_first = AREA_LON_FIRST;
    int lon_count = AREA_LON_COUNT;
    bool with_temperature = true;
    bool with_wind = true;
    bool kelvin = false;            // "t2m" in kelvin instead of degrees Celsius
    double null_share = 0.0;        // share of data elements written as null
    bool features_first = false;    // "features" before "timestamps"
    bool shuffled = false;          // features in a scrambled order instead of row by row
    bool extra_members = true;      // reference_time, media_type, type, version, datapoints,
                                    // and "name"/"unit" beside each "data"
    std::uint32_t seed = 1;
    ValueFunction value;            // replaces the generated field when set
    // An nwp-v2-1h-1km answer: its grid (lat_first/lon_first index that grid) and the one
    // parameter "tp", the precipitation of the hour ending at each timestamp.
    bool hourly = false;
};

// The same nwp-v2-1h-1km answer (`hourly` options) as the hub's NetCDF-4 file: "tp" with the
// values of make_grid_document, and "sf" from `snow` when given (std::nullopt: the fill value),
// packed int32 x 0.001 with fill -999, chunks of one hour, zlib 4 + shuffle; "time" in hours since
// the run three hours before first_hour, ascending lat/lon of the same points. `null_share`,
// `shuffled` and the member order have no meaning here.
std::string make_grid_netcdf(const GridDocumentOptions& options, const ValueFunction& snow = {});

// A full nwp-v2-1h-1km block: the forecast area of its grid, 4 hours from first_hour, "tp" only
// (~28 MB).
GridDocumentOptions hourly_block_options(std::int64_t first_hour);

// The whole document, compact as the upstream sends it.
std::string make_grid_document(const GridDocumentOptions& options);

// The timestamp text of hour t as the upstream writes it: "2024-05-01T12:00+00:00".
std::string upstream_timestamp(std::int64_t t);

// A 3 x 4 piece of the nwp-v2-1h-1km grid around 48.219 N, 16.362 E (rows r = 0..2 northwards,
// columns c = 0..3 eastwards), 4 hours from first_hour: tp = (r * 4 + c) * 0.1 * (k + 1) mm, null
// at cell (0, 0) in every hour and everywhere in hour 2.
GridDocumentOptions small_hourly_options(std::int64_t first_hour);

// A 3 x 4 piece of the model grid from 48.219 N, 16.362 E (rows r = 0..2 northwards, columns
// c = 0..3 eastwards), 5 hours from first_hour (k = 0..4): rain accumulating by (r * 4 + c) * 0.3
// mm an hour, t2m 283.15 + r + k / 10 kelvin, wind u10m 3 and v10m 4 (5.0 m/s from 217 degrees).
GridDocumentOptions small_forecast_options(std::int64_t first_hour);

// The pixel (0xRRGGBBAA) that the precipitation image of hour k (1..4) of small_forecast_options
// shows at column x, row y (row 0 is the northernmost latitude).
std::uint32_t small_forecast_pixel(int k, int x, int y);
