// Station values of nwp-v2-1h-1km from the model's time series: one request for up to 100
// stations ("lat_lon" repeated, latitude first), one feature per point in request order, each at
// the grid point nearest to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "orte/stationen.hpp"
#include "orte/stationsdatei.hpp"

// By hour (Unix time).
using StationHours = std::map<std::int64_t, StationHour>;

inline constexpr std::size_t SERIES_STATIONS_PER_REQUEST = 100;

// A feature is taken for the station at its position only if it lies within one grid cell of the
// model (0.009 degrees of latitude, 0.0135 of longitude) of the station: an answer with features
// missing or out of order gives fewer values, never another station's.
inline constexpr double SERIES_MATCH_LAT = 0.009;
inline constexpr double SERIES_MATCH_LON = 0.0135;

// Values outside these ranges (after the kelvin rule) are taken as missing.
inline constexpr double SERIES_MIN_CELSIUS = -90.0;
inline constexpr double SERIES_MAX_CELSIUS = 60.0;
inline constexpr double SERIES_MAX_WIND_COMPONENT = 150.0;  // m/s

// The stations of the list inside the forecast area (bounds included), in list order.
std::vector<Station> stations_in_forecast_area(const std::vector<Station>& stations);

// The time-series request for the stations (at most SERIES_STATIONS_PER_REQUEST) and the hours of
// the block: 2t, 10u and 10v from block_start to block_start + BLOCK_SECS.
std::string station_series_url(const std::string& base, std::span<const Station> stations, std::int64_t block_start);

// Adds the values of one answer to `hours`: feature n belongs to stations[n]. The rules of the
// grid's station values apply (one decimal, kelvin above 150, wind only as a pair, a later station
// with the same id replacing an earlier one). Error: the answer has no "features" array.
Status read_station_series(const Json& answer, std::span<const Station> stations, StationHours& hours);
