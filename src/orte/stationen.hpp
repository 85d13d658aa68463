// Weather stations of the TAWES network: the station list (reused for a day) and the latest
// measurements (reused for ten minutes). Any thread may call; caches are locked only to test,
// copy or replace, never during a fetch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "gemein/kartennetz.hpp"
#include "orte/orte.hpp"

struct Station {
    double lat = 0;
    double lon = 0;
    double weight = 1000;  // largest population of a place near the station, at least 1000
    std::string id;        // never empty
    bool pinned = false;   // inside PINNED_AREA
};

struct StationValues {
    std::optional<double> temperature;     // degrees Celsius
    std::optional<double> wind_speed;      // metres per second
    std::optional<double> wind_direction;  // degrees the wind comes from
};

using StationValueMap = std::map<std::string, StationValues>;

// Stations here come first on the map and are exempt from its spacing rule (around Vienna).
inline constexpr GeoBox PINNED_AREA{48.1, 16.18, 48.35, 16.6};

inline constexpr std::int64_t STATION_LIST_MAX_AGE_SECS = 86399;  // one second short of a day
inline constexpr std::int64_t OBSERVATION_MAX_AGE_SECS = 600;     // reusable while younger
inline constexpr double STATION_MIN_WEIGHT = 1000;
inline constexpr double WEIGHT_LAT_WINDOW = 0.18;  // degrees either side of the station
inline constexpr double WEIGHT_LON_WINDOW = 0.28;

// The dataset address: the station endpoint setting and "/v1/station/current/tawes-v1-10min".
std::string station_dataset_url();

// The name of the air temperature parameter in the metadata: "TL", else the first two-letter
// name equal to it ignoring case, else "TL".
std::string read_temperature_parameter(const Json& metadata);

// The largest population above 1000 among the places within 0.18 degrees of latitude and
// 0.28 degrees of longitude (bounds included); 1000 if there is none. by_latitude is sorted by lat.
double station_weight(std::span<const Place> by_latitude, double lat, double lon);

bool in_pinned_area(double lat, double lon);

// The usable stations of the metadata, in its order, weighted against the places.
std::vector<Station> read_stations(const Json& metadata, std::span<const Place> by_latitude);

// The one request for the latest values of all the stations.
std::string station_values_url(std::string_view dataset_url, std::string_view temperature_parameter,
                               std::span<const Station> stations);

// The measurements of a GeoJSON answer by station id, rounded; features with neither temperature
// nor wind speed are dropped.
StationValueMap read_station_values(const Json& document, std::string_view temperature_parameter);

// A copy of the station list. Error: the fetch_json text.
Result<std::vector<Station>> station_list();
Result<std::vector<Station>> station_list(const UnixClock& clock);

// The temperature parameter of the cached station list ("TL" before the first list).
std::string station_temperature_parameter();

// The latest values of all listed stations, by id. Error: station_list's or fetch_json's text.
Result<StationValueMap> fetch_station_values();
Result<StationValueMap> fetch_station_values(const UnixClock& clock);
