// The products of a forecast pass: per hour a precipitation image (one pixel per grid cell,
// north at the top) and a station file with temperature and wind at the stations inside the grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/wuerfel.hpp"
#include "arome/zeitreihe.hpp"
#include "gemein/json.hpp"
#include "orte/stationen.hpp"

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

struct RainClass {
    double threshold_mm;
    Rgb colour;
};

// Ascending; a value takes the colour of the last class whose threshold it reaches.
inline constexpr std::array<RainClass, 8> RAIN_SCALE{{
    {0.1, {110, 170, 255}},
    {0.5, {60, 120, 245}},
    {1.0, {30, 80, 220}},
    {2.0, {0, 160, 60}},
    {4.0, {255, 210, 0}},
    {8.0, {255, 120, 0}},
    {16.0, {230, 0, 0}},
    {32.0, {170, 0, 170}},
}};
inline constexpr double MIN_RAIN_MM = 0.1;
inline constexpr std::uint8_t RAIN_ALPHA = 170;

// Snow: the same thresholds (mm water equivalent), greys from light to dark, each at least 60
// apart in RGB from every rain colour and drawn with RAIN_ALPHA as well.
inline constexpr std::array<RainClass, 8> SNOW_SCALE{{
    {0.1, {205, 205, 222}},
    {0.5, {176, 176, 198}},
    {1.0, {147, 147, 174}},
    {2.0, {118, 118, 150}},
    {4.0, {92, 92, 124}},
    {8.0, {66, 66, 96}},
    {16.0, {42, 42, 66}},
    {32.0, {18, 18, 34}},
}};

// Nothing below MIN_RAIN_MM (and for not-a-number); otherwise the colour of its class.
std::optional<Rgb> rain_colour(double mm);
std::optional<Rgb> snow_colour(double mm);

// The colour of an hour's precipitation `tp` with its snowfall `sf` (not-a-number: not known):
// the snow colour of tp's class where sf is at least half of tp (both known, tp at least
// MIN_RAIN_MM), else the rain colour.
std::optional<Rgb> precipitation_colour(double tp, double sf);

// A station inside the grid and the cell its values are read from.
struct StationCell {
    std::string id;
    std::size_t i = 0;  // latitude index
    std::size_t j = 0;  // longitude index
};

// The stations inside the grid (bounds included), in list order.
std::vector<StationCell> station_cells(const ForecastGrid& grid, const std::vector<Station>& stations);

// The hub's fill values for a missing temperature or wind component (-1000 seen in answers,
// -9999 declared for the packed values): never a measurement.
inline constexpr std::array<float, 2> STATION_FILL_VALUES{-1000.0f, -9999.0f};

// Degrees Celsius rounded to one decimal (values above 150 taken as kelvin); nothing for a
// missing value or a fill value.
std::optional<double> station_temperature(float t2m);

// [speed in m/s rounded to one decimal, direction the wind blows from in whole degrees];
// nothing unless both components are known (a fill value is not known).
std::optional<std::array<double, 2>> station_wind(float u10m, float v10m);

// The station file of hour k: {"temps":{id:...},"wind":{id:[speed,direction]}}; "temps" may be
// empty, in which case no file is written.
Json station_file_document(const ForecastCubes& cubes, std::size_t k, const std::vector<StationCell>& cells);

// RGBA pixels (nlon x nlat, top row = northernmost latitude) of the precipitation between the
// hours k - 1 and k (k > 0).
std::string rain_image_pixels(const ForecastCubes& cubes, std::size_t k);

// Writes, for every hour of the answer whose timestamp can be read, the station file and (from
// the second hour on) the precipitation image, each only when not fresh. Failures are logged.
void write_products(const ForecastGrid& grid, const ForecastCubes& cubes,
                    const std::vector<std::string>& timestamps, const std::vector<Station>& stations);

// nwp-v2-1h-1km: RGBA pixels of hour k coloured from that hour's own precipitation ("tp", the
// amount of the hour ending at its timestamp), by precipitation_colour with the hour's snowfall
// where the cubes have it; nothing when the hour has no value at any cell (a fill value is none:
// place_feature leaves it missing).
std::optional<std::string> hourly_rain_pixels(const ForecastCubes& cubes, std::size_t k);

// The products of an nwp-v2-1h-1km pass: for every hour of the answer whose timestamp can be read,
// the station file from `stations` (none for any hour when it is null: the values could not be
// fetched) and the precipitation image of the hour itself, each only when not fresh.
// `station_count` is the number of stations asked for (for the "nichts gefunden" line). Without
// `with_station_files` (station values not asked for this time) only the images are written.
void write_hourly_products(const ForecastCubes& cubes, const std::vector<std::string>& timestamps,
                           const StationHours* stations, std::size_t station_count, bool with_station_files = true);

// The station files of the block's four hours alone, each only when not fresh (rules as above).
void write_station_hours(std::int64_t block_start, const StationHours* stations, std::size_t station_count);
