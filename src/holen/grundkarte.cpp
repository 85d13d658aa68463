#include "holen/grundkarte.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "holen/dateien.hpp"
#include "holen/kachel.hpp"
#include "holen/upstream.hpp"
#include "protokoll.hpp"
#include "text.hpp"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
constexpr double MAX_LATITUDE = 85.05;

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

// Number of values in first..last, 0 when first > last.
std::uint64_t span(std::int64_t first, std::int64_t last) {
    return first > last ? 0 : static_cast<std::uint64_t>(last - first) + 1;
}

void replace_all(std::string& text, std::string_view token, const std::string& value) {
    for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
        text.replace(pos, token.size(), value);
    }
}

void print_out(const std::string& line) { std::fputs(line.c_str(), stdout); }

std::string too_many_text() {
    return fill("saeen: mehr als {} Kacheln, abgelehnt (kleineres Gebiet oder weniger Zoomstufen waehlen)",
                SEED_TILE_LIMIT);
}

}  // namespace

std::int64_t tile_x(double lon, std::uint32_t z) {
    return clamp_tile((lon + 180.0) / 360.0 * tile_count(z), z);
}

std::int64_t tile_y(double lat, std::uint32_t z) {
    lat = std::clamp(lat, -MAX_LATITUDE, MAX_LATITUDE);  // NaN stays NaN and ends as row 0
    double phi = lat * DEGREES_TO_RADIANS;
    return clamp_tile((1.0 - std::asinh(std::tan(phi)) / PI) / 2.0 * tile_count(z), z);
}

std::string base_tile_url(std::int64_t z, std::int64_t x, std::int64_t y) {
    std::string url = osm_base() + "/{z}/{x}/{y}.png";
    replace_all(url, "{z}", fill("{}", z));
    replace_all(url, "{x}", fill("{}", x));
    replace_all(url, "{y}", fill("{}", y));
    return url;
}

Response serve_base_tile(std::int64_t z, std::int64_t x, std::int64_t y) {
    return tile_from_cache_or_upstream_lazily([&] { return base_tile_url(z, x, y); }, osm_tile_name(z, x, y));
}

Result<std::uint64_t> count_seed_tiles(const std::vector<SeedBox>& boxes) {
    std::uint64_t total = 0;
    for (const SeedBox& box : boxes) {
        // 64-bit loop variable: zmax may be the largest 32-bit value.
        for (std::uint64_t zoom = box.zmin; zoom <= box.zmax; ++zoom) {
            if (zoom > SEED_MAX_ZOOM) {
                return fail(fill("saeen: Zoomstufe {} ist zu hoch (hoechstens {}), abgelehnt", zoom, SEED_MAX_ZOOM));
            }
            auto z = static_cast<std::uint32_t>(zoom);
            std::uint64_t columns = span(tile_x(box.lon0, z), tile_x(box.lon1, z));
            std::uint64_t rows = span(tile_y(box.lat1, z), tile_y(box.lat0, z));
            if (columns != 0 && rows > (SEED_TILE_LIMIT - total) / columns) return fail(too_many_text());
            total += columns * rows;
        }
    }
    return total;
}

std::vector<TileKey> list_seed_tiles(const std::vector<SeedBox>& boxes) {
    std::vector<TileKey> tiles;
    for (const SeedBox& box : boxes) {
        for (std::uint64_t zoom = box.zmin; zoom <= box.zmax && zoom <= SEED_MAX_ZOOM; ++zoom) {
            auto z = static_cast<std::uint32_t>(zoom);
            std::int64_t x0 = tile_x(box.lon0, z), x1 = tile_x(box.lon1, z);
            std::int64_t y0 = tile_y(box.lat1, z), y1 = tile_y(box.lat0, z);
            for (std::int64_t y = y0; y <= y1; ++y) {
                for (std::int64_t x = x0; x <= x1; ++x) tiles.push_back({z, x, y});
            }
        }
    }
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    return tiles;
}

Status seed_tiles(const std::vector<SeedBox>& boxes) { return seed_tiles(boxes, SeedSettings{}); }

Status seed_tiles(const std::vector<SeedBox>& boxes, const SeedSettings& settings) {
    // Refuse before anything is created, listed or fetched.
    if (auto counted = count_seed_tiles(boxes); !counted) return std::unexpected(counted.error());

    std::error_code ignored;
    std::filesystem::create_directories(cache_dir(), ignored);

    std::vector<TileKey> tiles = list_seed_tiles(boxes);
    std::vector<TileKey> missing;
    for (const TileKey& t : tiles) {
        if (!file_present(cache_path(osm_tile_name(t.z, t.x, t.y)))) missing.push_back(t);
    }
    print_out(fill("saeen: {} Kacheln gesamt, {} fehlen\n", tiles.size(), missing.size()));

    std::size_t loaded = 0, errors = 0;
    for (std::size_t i = 1; i <= missing.size(); ++i) {
        const TileKey& t = missing[i - 1];
        auto body = fetch_bytes(base_tile_url(t.z, t.x, t.y), settings.fetch);
        if (body) {
            if (write_file_atomic(cache_path(osm_tile_name(t.z, t.x, t.y)), *body)) {
                ++loaded;
            } else {
                ++errors;
            }
        } else {
            log_line(fill("  z{}/{}/{}: {}", t.z, t.x, t.y, body.error().text));
            ++errors;
        }
        if (i % 25 == 0 || i == missing.size()) print_out(fill("  {}/{}\n", i, missing.size()));
        std::this_thread::sleep_for(settings.pause);
    }
    print_out(fill("saeen fertig: {} geladen, {} Fehler\n", loaded, errors));
    return {};
}
