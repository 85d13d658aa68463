#include "holen/grundkarte.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "holen/dateien.hpp"
#include "holen/kachel.hpp"
#include "holen/upstream.hpp"
#include "protokoll.hpp"
#include "text.hpp"

namespace {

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

std::string base_tile_url(const Tile& tile) {
    std::string url = osm_base() + "/{z}/{x}/{y}.png";
    replace_all(url, "{z}", fill("{}", tile.z));
    replace_all(url, "{x}", fill("{}", tile.x));
    replace_all(url, "{y}", fill("{}", tile.y));
    return url;
}

Response serve_base_tile(const Tile& tile) {
    return tile_from_cache_or_upstream_lazily([&] { return base_tile_url(tile); }, osm_tile_name(tile));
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
            const Tile north_west = tile_at(box.area.north, box.area.west, z);
            const Tile south_east = tile_at(box.area.south, box.area.east, z);
            std::uint64_t columns = span(north_west.x, south_east.x);
            std::uint64_t rows = span(north_west.y, south_east.y);
            if (columns != 0 && rows > (SEED_TILE_LIMIT - total) / columns) return fail(too_many_text());
            total += columns * rows;
        }
    }
    return total;
}

std::vector<Tile> list_seed_tiles(const std::vector<SeedBox>& boxes) {
    std::vector<Tile> tiles;
    for (const SeedBox& box : boxes) {
        for (std::uint64_t zoom = box.zmin; zoom <= box.zmax && zoom <= SEED_MAX_ZOOM; ++zoom) {
            auto z = static_cast<std::uint32_t>(zoom);
            const Tile north_west = tile_at(box.area.north, box.area.west, z);
            const Tile south_east = tile_at(box.area.south, box.area.east, z);
            for (std::int64_t y = north_west.y; y <= south_east.y; ++y) {
                for (std::int64_t x = north_west.x; x <= south_east.x; ++x) tiles.push_back({z, x, y});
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

    std::vector<Tile> tiles = list_seed_tiles(boxes);
    std::vector<Tile> missing;
    for (const Tile& t : tiles) {
        if (!file_present(cache_path(osm_tile_name(t)))) missing.push_back(t);
    }
    print_out(fill("saeen: {} Kacheln gesamt, {} fehlen\n", tiles.size(), missing.size()));

    std::size_t loaded = 0, errors = 0;
    for (std::size_t i = 1; i <= missing.size(); ++i) {
        const Tile& t = missing[i - 1];
        auto body = fetch_bytes(base_tile_url(t), settings.fetch);
        if (body) {
            if (write_file_atomic(cache_path(osm_tile_name(t)), *body)) {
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
