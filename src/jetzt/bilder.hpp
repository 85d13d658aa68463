// The nowcast's images: each 15-minute step of a run drawn on a fixed pixel geometry (that of the
// nwp-v2-1h-1km forecast grid inside the forecast box), every pixel taking the value of the
// nowcast cell that contains its centre once projected into the run's Lambert grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "felder/netcdf.hpp"
#include "gemein/lambert.hpp"
#include "gemein/json.hpp"

// Pixel centres: latitude NOWCAST_LAT0 + NOWCAST_DLAT * i (i = 0 the south row, drawn last),
// longitude NOWCAST_LON0 + NOWCAST_DLON * j.
inline constexpr std::uint32_t NOWCAST_WIDTH = 459;
inline constexpr std::uint32_t NOWCAST_HEIGHT = 333;
inline constexpr double NOWCAST_LAT0 = 46.305;
inline constexpr double NOWCAST_DLAT = 0.009;
inline constexpr double NOWCAST_LON0 = 12.8077;
inline constexpr double NOWCAST_DLON = 0.0135;

// The outer edges of the pixel geometry in the form of /bounds.json.
Json nowcast_bounds();

// A pixel whose centre lies outside the run's cells.
inline constexpr std::uint32_t NO_CELL = 0xffffffffu;

// The grid's projection (the mapping's parameters when it carries them, else EPSG:31287's on
// WGS84), checked against the grid's own lat/lon on a sample of cells: more than a quarter cell
// apart anywhere, and the grid is refused. Error: "Gitter passt nicht: {why}".
Result<LambertConic> checked_projection(const ProjectedGrid& grid);

// Per pixel (top row first, NOWCAST_WIDTH x NOWCAST_HEIGHT): the index (row * nx + column, row 0
// the smallest y) of the cell whose centre lies nearest the pixel centre's grid point, or NO_CELL
// outside the cells.
std::vector<std::uint32_t> pixel_cells(const ProjectedGrid& grid, const LambertConic& projection);

// RGBA pixels of one step: 15-minute amounts times 4 on the forecast's mm/h scale with its alpha;
// missing (not-a-number) and negative values, and pixels without a cell, transparent.
std::string nowcast_pixels(const std::vector<std::uint32_t>& cells, const std::vector<float>& step);

// A run as read from the hub's answer.
// Rates of one step per pixel (as nowcast_pixels lays them): the 15-minute amount times 4 in
// hundredths of mm/h, NOWCAST_NO_RATE where the image is transparent for want of a value.
using NowcastRates = std::vector<std::uint16_t>;
inline constexpr std::uint16_t NOWCAST_NO_RATE = 0xffffu;

struct NowcastRun {
    std::int64_t reference = 0;       // the run's reference time
    std::vector<std::int64_t> times;  // its steps, ascending
    // One per step, shared by the copies of the run; empty when not read.
    std::shared_ptr<const std::vector<NowcastRates>> rates;
};

// The rates of one step per pixel.
NowcastRates nowcast_rates(const std::vector<std::uint32_t>& cells, const std::vector<float>& step);

// The beginning of the error of an answer whose grid does not fit.
inline constexpr std::string_view GRID_MISMATCH = "Gitter passt nicht";

// Reads a NetCDF answer (in a child process) and hands each step's PNG with the run's reference
// and the step's time to `store`. A run whose reference is not after `newer_than` is refused
// before any image is made. Errors: "keine Zeitschritte", "Zeitschritte nicht aufsteigend",
// "Gitter passt nicht: {why}", "kein neuerer Lauf", the reader's and `store`'s.
using NowcastStore = std::function<Status(std::int64_t reference, std::int64_t t, const std::string& png)>;
Result<NowcastRun> make_nowcast_images(std::string bytes, std::int64_t newer_than, const NowcastStore& store);
