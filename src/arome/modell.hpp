// Which GeoSphere forecast model the forecast comes from. nwp-v2-1h-1km (1 km grid, hourly
// precipitation "tp", station values from its time series) is the current one; nwp-v1-1h-2500m
// (2.5 km grid, accumulated "rr_acc", everything from one grid answer) was discontinued on
// 2026-11-04 and stays selectable. The setting is read afresh on every call (the environment is
// settled before the service starts).
#pragma once

#include <string>
#include <string_view>

#include "gemein/ergebnis.hpp"

enum class ForecastModel { nwp_v1, nwp_v2 };

inline constexpr std::string_view MODEL_V1_NAME = "nwp-v1-1h-2500m";
inline constexpr std::string_view MODEL_V2_NAME = "nwp-v2-1h-1km";

// The model of a setting's value. Error: "unbekanntes Vorhersagemodell "{}" (bekannt: ...)".
Result<ForecastModel> model_from_name(std::string_view name);

// The model set for this process (TROPFBLICK_GEOSPHERE_MODEL, else the build's default).
Result<ForecastModel> forecast_model();

// The format of the nwp-v2-1h-1km grid answer: NetCDF-4 with "tp" and "sf" (the default), or
// GeoJSON with "tp" alone (the path before NetCDF, and the fallback for an unusable NetCDF answer).
enum class GridFormat { netcdf, geojson };

inline constexpr std::string_view FORMAT_NETCDF_NAME = "netcdf";
inline constexpr std::string_view FORMAT_GEOJSON_NAME = "geojson";

// The format of a setting's value. Error: "unbekanntes Gitterformat "{}" (bekannt: netcdf, geojson)".
Result<GridFormat> grid_format_from_name(std::string_view name);

// The format set for this process (TROPFBLICK_GEOSPHERE_FORMAT, else the build's default).
Result<GridFormat> grid_format();

// forecast_model(), or nwp-v2-1h-1km when the setting is not a known model (serve refuses to
// start then; this is for lookups that cannot fail, such as the grid file's name).
ForecastModel forecast_model_in_use();
