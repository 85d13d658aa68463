// Base-map tiles: the /osm/ route and the `seed` run.
#pragma once

#include <cstdint>
#include <vector>

#include "dienst/antwort.hpp"

struct SeedBox {
    double lat0, lon0, lat1, lon1;  // lat0/lon0 south-west, lat1/lon1 north-east
    std::uint32_t zmin, zmax;       // inclusive
};

inline const std::vector<SeedBox> DEFAULT_SEED_BOXES = {
    {-85.0, -180.0, 85.0, 180.0, 3, 5},  // the whole world
    {34.0, -12.0, 62.0, 30.0, 6, 6},     // Europe
    {45.0, 11.2, 50.8, 19.7, 7, 9},      // Austria and its surroundings
};

// Pre-loads every missing tile of the boxes, one request at a time; reports on stdout/stderr.
void seed_tiles(const std::vector<SeedBox>& boxes);

// Tile column and row of a longitude / latitude at zoom z (clamped into 0 .. 2^z - 1).
std::int64_t tile_x(double lon, std::uint32_t z);
std::int64_t tile_y(double lat, std::uint32_t z);

// Route /osm/{z}/{x}/{y}.png.
Response serve_base_tile(std::int64_t z, std::int64_t x, std::int64_t y);
