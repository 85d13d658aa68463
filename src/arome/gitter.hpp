// The forecast grid: geometry learnt from the first usable answer of the grid forecast, kept in
// memory (GridCache) and in grid.json; the nearest-cell lookup on an axis; the freshness rule that
// decides whether a pass must run. The names of the forecast files are those of holen/dateien.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arome/modell.hpp"
#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "gemein/kartennetz.hpp"

// The area of the grid forecast: requested from the upstream and recorded in grid.json.
inline constexpr GeoBox FORECAST_BBOX{46.3, 12.8, 49.3, 19.0};

// Length of one forecast block: the hours b, b + 1 h, b + 2 h and b + 3 h.
inline constexpr std::int64_t BLOCK_SECS = 10800;

// A forecast file younger than this (in whole seconds) is not made again.
inline constexpr std::int64_t FRESH_SECS = 10800;

// t - (t mod BLOCK_SECS), the remainder taking the sign of t.
constexpr std::int64_t block_start_of(std::int64_t t) { return t - t % BLOCK_SECS; }

struct ForecastGrid {
    Json bounds;                // {"lat_bot","lat_top","lon0","lon1"}, or null when no grid is known
    std::vector<double> lats;   // ascending, distinct; index 0 is the southernmost row
    std::vector<double> lons;   // ascending, distinct; index 0 is the westernmost column

    bool usable() const { return !lats.empty(); }
};

// The position of one feature of a grid-forecast answer: each coordinate only if it was a number.
struct GridPoint {
    std::optional<double> lon;
    std::optional<double> lat;
};

// The grid of the forecast model in use: GridCache, else that model's grid file (grid.json for
// nwp-v1-1h-2500m). Never fails; the empty grid when none is known.
// A grid.json made for another area, or whose axes are empty, not strictly ascending or hold
// duplicates (a hand-edited file), counts as no grid: the next pass builds and writes a new one.
ForecastGrid load_grid();

// The grid a grid.json text describes, by the rules of load_grid; the empty grid otherwise.
ForecastGrid grid_from_file_text(std::string_view text);

// A grid built from features has at most this many points (nlat x nlon) per feature with a
// position; more means the positions do not lie on a grid.
inline constexpr unsigned MAX_POINTS_PER_FEATURE = 4;

// Builds the geometry from the positions of all features of an answer (skipping those without
// both coordinates), stores it in GridCache and writes grid.json. Logs "gitter: ..." and, when
// the file cannot be written, "gitter sichern: ...". Fails when fewer than two distinct latitudes
// or longitudes result, or when the grid has more than MAX_POINTS_PER_FEATURE points per
// positioned feature; nothing is stored or written then.
Result<ForecastGrid> build_grid(std::span<const GridPoint> points);

// The grid of the axes of a NetCDF answer, the one that the GeoJSON answer of the same points
// gives (coordinates rounded to four decimals), checked as build_grid checks; neither stored nor
// written: keep_grid does that once the answer has been read.
Result<ForecastGrid> build_grid_from_axes(std::span<const double> lats, std::span<const double> lons);

// Stores a grid in GridCache and writes its grid file, with build_grid's log lines (`features`
// the number of points it was built from).
void keep_grid(const ForecastGrid& grid, std::size_t features);

// The bounds of load_grid() if not null, else an empty JSON object.
Json grid_bounds();

// Index of the axis value nearest to x (binary search; a tie goes to the lower index; x below
// or above the axis gives the first or last index; not-a-number and an empty axis give 0).
std::size_t nearest_index(std::span<const double> axis, double x);

// The same, trying first the answers `hint`, hint + 1 and hint + 2 (the features of an answer
// come row by row: `hint` is the answer for the point before).
std::size_t nearest_index_from(std::span<const double> axis, double x, std::size_t hint);

// The file exists, its modification time is not in the future and it is less than FRESH_SECS old.
bool is_fresh(const std::string& path);

// Both the precipitation image and the station file of hour t are fresh.
bool hour_done(std::int64_t t);

std::string grid_file_path();                     // of the model in use
std::string grid_file_path(ForecastModel model);  // <cache>/grid.json, <cache>/grid_nwp-v2-1h-1km.json

// The compact grid.json text of a grid (members bounds, fbbox, lats, lons).
std::string grid_file_text(const ForecastGrid& grid);

// For tests only: empties GridCache, as after a restart.
void forget_grid_for_tests();
