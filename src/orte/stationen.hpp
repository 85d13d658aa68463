// Weather stations of the TAWES network: the station list (reused for a day) and the latest
// measurements (reused for ten minutes). Any thread may call; caches are locked only to test,
// copy or replace, never during a fetch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ergebnis.hpp"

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

// A copy of the station list. Error: the fetch_json text.
Result<std::vector<Station>> station_list();

// The latest values of all listed stations, by id. Error: station_list's or fetch_json's text.
Result<StationValueMap> fetch_station_values();
