// The map's coordinates: boxes of latitude and longitude, the Web-Mercator projection, and the
// tiles (z, x, y) that cut the projected world into 2^z x 2^z squares.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

// A rectangle in degrees (latitude north, longitude east); every test against it includes its
// bounds.
struct GeoBox {
    double south = 0;
    double west = 0;
    double north = 0;
    double east = 0;

    // Whether the point lies inside or on an edge; never for not-a-number, never for a box whose
    // north lies south of its south or whose east lies west of its west.
    bool contains(double lat, double lon) const {
        return south <= lat && lat <= north && west <= lon && lon <= east;
    }
    // Whether the boxes overlap or touch (along an edge or at a corner): each box's west and south
    // edges lie at or before the other's east and north edges. Only edges are compared, so a box
    // with swapped corners may intersect too.
    bool intersects(const GeoBox& other) const {
        return west <= other.east && other.west <= east && south <= other.north && other.south <= north;
    }
};

// The box of "south,west,north,east": pieces that are no number are dropped, and exactly four
// numbers must remain. Nothing otherwise.
std::optional<GeoBox> parse_geo_box(std::string_view text);

// Where a longitude lies across the world, as a share of its width: 0 at 180 W, 1 at 180 E.
double mercator_x(double lon);
// Where a latitude lies down the world, as a share of its height: 0 where the square world ends
// in the north (atan(sinh(pi)), about 85.0511 degrees), 1/2 at the equator, 1 at its southern end;
// beyond them below 0 or above 1.
double mercator_y(double lat);

// A map tile: zoom level z, column x from the west, row y from the north. Ordered by zoom, then
// column, then row.
struct Tile {
    std::int64_t z = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;

    auto operator<=>(const Tile&) const = default;

    // Whether the tile exists: z in 0 ... TILE_MAX_ZOOM, x and y in 0 ... 2^z - 1.
    bool in_world() const;
    // The tile `levels` zoom levels up that covers this one (levels in 0 ... z).
    Tile ancestor(std::int64_t levels) const;
};

// The deepest zoom level whose tile count 2^z a signed 64-bit number holds.
inline constexpr std::int64_t TILE_MAX_ZOOM = 62;

// The column of a longitude and the row of a latitude at zoom z, clamped into 0 ... 2^z - 1
// (saturated to the signed 64-bit range beyond TILE_MAX_ZOOM). Latitudes beyond 85.05 count as
// 85.05; not-a-number gives 0.
std::int64_t tile_x(double lon, std::uint32_t z);
std::int64_t tile_y(double lat, std::uint32_t z);
// The tile at zoom z holding the point, by the same rules.
Tile tile_at(double lat, double lon, std::uint32_t z);
