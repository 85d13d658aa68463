#include "gemein/kartennetz.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "gemein/text.hpp"

namespace {

constexpr double DEGREES_TO_RADIANS = std::numbers::pi / 180.0;
// Rows are counted from this latitude (north and south), a little inside the square world's end.
constexpr double TILE_MAX_LATITUDE = 85.05;

// 2^z as a floating-point number (exact; infinite far beyond any real zoom).
double tile_count(std::uint32_t z) { return std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(z, 2000))); }

// The last column / row at zoom z: 2^z - 1, saturated to the signed 64-bit range.
std::int64_t last_tile(std::uint32_t z) {
    if (z >= 63) return std::numeric_limits<std::int64_t>::max();
    return (std::int64_t{1} << z) - 1;
}

// Truncation toward zero into the signed 64-bit range; not-a-number gives 0.
std::int64_t truncate_saturating(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t clamp_tile(double v, std::uint32_t z) { return std::clamp<std::int64_t>(truncate_saturating(v), 0, last_tile(z)); }

std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> pieces;
    while (true) {
        std::size_t comma = s.find(',');
        pieces.push_back(s.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        s.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<GeoBox> parse_geo_box(std::string_view text) {
    std::vector<double> numbers;
    for (std::string_view piece : split_commas(text)) {
        if (auto v = parse_f64(piece)) numbers.push_back(*v);
    }
    if (numbers.size() != 4) return std::nullopt;
    return GeoBox{numbers[0], numbers[1], numbers[2], numbers[3]};
}

double mercator_x(double lon) { return (lon + 180.0) / 360.0; }

double mercator_y(double lat) { return (1.0 - std::asinh(std::tan(lat * DEGREES_TO_RADIANS)) / std::numbers::pi) / 2.0; }

bool Tile::in_world() const {
    if (z < 0 || z > TILE_MAX_ZOOM) return false;
    const std::int64_t n = std::int64_t{1} << z;
    return x >= 0 && x < n && y >= 0 && y < n;
}

Tile Tile::ancestor(std::int64_t levels) const { return Tile{z - levels, x >> levels, y >> levels}; }

std::int64_t tile_x(double lon, std::uint32_t z) { return clamp_tile(mercator_x(lon) * tile_count(z), z); }

std::int64_t tile_y(double lat, std::uint32_t z) {
    lat = std::clamp(lat, -TILE_MAX_LATITUDE, TILE_MAX_LATITUDE);  // NaN stays NaN and ends as row 0
    return clamp_tile(mercator_y(lat) * tile_count(z), z);
}

Tile tile_at(double lat, double lon, std::uint32_t z) { return Tile{z, tile_x(lon, z), tile_y(lat, z)}; }
