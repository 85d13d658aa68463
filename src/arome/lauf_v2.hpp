// The pass of the current model nwp-v2-1h-1km: one grid request for the hourly precipitation of
// the block (NetCDF with "tp" and "sf" and its GeoJSON fallback, or GeoJSON with "tp" alone, as
// the format setting says), and the station values from the model's time series.
#pragma once

#include <cstdint>
#include <string>

#include "arome/durchgang.hpp"

// The one GeoJSON grid request of a block: the hourly precipitation "tp" of its four hours
// (4 x 152,847 values, within the hub's limit of 1,000,000 per request).
std::string hourly_forecast_url(const std::string& base, std::int64_t block_start);

// The NetCDF request of a block: tp and sf from its start to its end.
std::string hourly_netcdf_url(const std::string& base, std::int64_t block_start);

// Never done before the rest is looked at. A block whose four hours have fresh images (or got none
// from a grid answer within FRESH_SECS) is not asked for again; its station files, when not all
// fresh, are asked for on their own (the time series only), at most every STATION_RETRY_SECS.
extern const ModelPass NWP_V2_PASS;
