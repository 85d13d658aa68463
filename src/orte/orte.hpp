// Places (cities.json) and their Open-Meteo forecasts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct Place {
    double lat = 0;
    double lon = 0;
    double population = 0;
};

struct PlaceList {
    std::vector<Place> in_file_order;
    std::vector<Place> by_latitude;  // stable sort by lat ascending
};

struct PlaceWeather {
    std::optional<double> temperature;
    std::optional<double> precipitation;
    std::optional<double> wind_speed;
    std::optional<double> wind_direction;
};
