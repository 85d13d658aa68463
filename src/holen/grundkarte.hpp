// Base-map tiles: the /osm/ route and the `seed` run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "antwort.hpp"
#include "ergebnis.hpp"
#include "holen/abruf.hpp"
#include "kartennetz.hpp"

// An area to pre-load and its zoom levels.
struct SeedBox {
    GeoBox area;
    std::uint32_t zmin, zmax;  // inclusive
};

inline const std::vector<SeedBox> DEFAULT_SEED_BOXES = {
    {{-85.0, -180.0, 85.0, 180.0}, 3, 5},  // the whole world
    {{34.0, -12.0, 62.0, 30.0}, 6, 6},     // Europe
    {{45.0, 11.2, 50.8, 19.7}, 7, 9},      // Austria and its surroundings
};

// A seed run refuses to list more tiles than this (counted per box, before overlaps are removed).
inline constexpr std::uint64_t SEED_TILE_LIMIT = 1'000'000;
// Zoom levels above this lie outside the tile arithmetic of the seed run (2^z must fit a signed
// 64-bit column number); a seed box reaching beyond it is refused.
inline constexpr std::uint32_t SEED_MAX_ZOOM = TILE_MAX_ZOOM;

struct SeedSettings {
    std::chrono::milliseconds pause{250};  // after every tile, the last one included
    FetchLimits fetch{};
};

// Pre-loads every missing tile of the boxes, one request at a time, reporting on stdout and
// stderr. Error (nothing fetched, nothing printed): the boxes would list too many tiles or reach
// beyond SEED_MAX_ZOOM; the text is German and meant for stderr.
Status seed_tiles(const std::vector<SeedBox>& boxes);
Status seed_tiles(const std::vector<SeedBox>& boxes, const SeedSettings& settings);

// The number of tiles the boxes list (the sum over the boxes, overlaps counted twice), worked out
// without listing them. Error: the refusal text of seed_tiles.
Result<std::uint64_t> count_seed_tiles(const std::vector<SeedBox>& boxes);

// Every distinct tile of the boxes, sorted. Only for boxes that count_seed_tiles accepts.
std::vector<Tile> list_seed_tiles(const std::vector<SeedBox>& boxes);

// The upstream URL of a base-map tile: the tile server's base address and /{z}/{x}/{y}.png.
std::string base_tile_url(const Tile& tile);

// Route /osm/{z}/{x}/{y}.png.
Response serve_base_tile(const Tile& tile);
