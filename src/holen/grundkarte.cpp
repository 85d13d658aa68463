#include "holen/grundkarte.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <curl/curl.h>

#include "holen/adressen.hpp"
#include "holen/dateien.hpp"
#include "holen/erneuern.hpp"
#include "holen/kachel.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Number of values in first..last, 0 when first > last.
std::uint64_t span(std::int64_t first, std::int64_t last) {
    return first > last ? 0 : static_cast<std::uint64_t>(last - first) + 1;
}

void print_out(const std::string& line) { std::fputs(line.c_str(), stdout); }

constexpr std::string_view NO_STORE_TEXT = "der Kachelserver verbietet das Aufbewahren (no-store)";

std::string too_many_text() {
    return fill("saeen: mehr als {} Kacheln, abgelehnt (kleineres Gebiet oder weniger Zoomstufen waehlen)",
                SEED_TILE_LIMIT);
}

}  // namespace

std::string base_tile_url(const Tile& tile) {
    return osm_tile_url(osm_base(), tile);
}

Response serve_base_tile(const Tile& tile) { return serve_base_tile(tile, base_tile_renewer()); }

Response serve_base_tile(const Tile& tile, TileRenewer& renewer) {
    const std::string path = cache_path(osm_tile_name(tile));
    // Without a contact the OpenStreetMap tile server is asked for nothing: what is kept is
    // shown as it is, a missing tile says why it is missing.
    if (auto refused = contact_refusal(osm_base())) {
        if (auto cached = read_file_stamped(path)) return png_response(std::move(cached->bytes));
        return text_response(503, std::move(*refused));
    }
    if (auto cached = read_file_stamped(path)) {
        const std::int64_t now = renewer.now();
        // A tile younger than the shortest freshness costs no more than the file read; an older
        // one is looked at only when its renewal could be taken now.
        if (now - cached->mtime_secs >= TILE_MIN_FRESH_SECS && renewer.takes(path) && tile_due(path, *cached, now)) {
            renewer.request(path, base_tile_url(tile));
        }
        return png_response(std::move(cached->bytes));
    }
    auto fetched = fetch_new_tile(base_tile_url(tile), path, renewer.fetch_limits(), renewer.now());
    if (!fetched) {
        record_failure(Upstream::tiles, renewer.now(), fetched.error().text);
        return fetch_failure_response(std::move(fetched.error()));
    }
    record_success(Upstream::tiles, renewer.now());
    if (!fetched->stored) log_line(fill("kachel schreiben: {}", fetched->stored.error().text));
    return png_response(std::move(fetched->bytes));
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

std::optional<std::string> tile_server_host(const std::string& base) {
    // The host as the client library reads the address, with percent escapes decoded, so that
    // no spelling of the name slips through.
    std::string host;
    if (CURLU* url = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &part, CURLU_URLDECODE) == CURLUE_OK && part) {
            host = part;
        }
        curl_free(part);
        curl_url_cleanup(url);
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (host.ends_with('.')) host.pop_back();  // "tile.openstreetmap.org." is the same host
    if (host.empty()) return std::nullopt;
    return host;
}

bool is_osm_tile_host(const std::string& host) {
    for (std::string_view name : {std::string_view("tile.openstreetmap.org"), std::string_view("tile.osm.org")}) {
        if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                             host[host.size() - name.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> seed_refusal(const std::string& base) {
    const auto host = tile_server_host(base);
    if (!host) {
        return fill("saeen: TROPFBLICK_OSM_BASE ({}) nennt keinen lesbaren Kachelserver, abgelehnt",
                    to_utf8_lossy(base));
    }
    if (is_osm_tile_host(*host)) {
        return fill("saeen: abgelehnt: TROPFBLICK_OSM_BASE zeigt auf {}, und dessen Nutzungsregeln verbieten "
                    "das Herunterladen vieler Kacheln im Voraus (auch fuer die Offline-Nutzung); "
                    "TROPFBLICK_OSM_BASE auf einen Kachelserver setzen, der es erlaubt",
                    *host);
    }
    return std::nullopt;
}

std::optional<std::string> contact_refusal(const std::string& base) {
    if (!sent_contact().empty()) return std::nullopt;
    const auto host = tile_server_host(base);
    if (!host || !is_osm_tile_host(*host)) return std::nullopt;
    return fill("Kachelserver {} verlangt von einem Zwischenspeicher wie diesem Dienst einen Kontakt im "
                "User-Agent; TROPFBLICK_CONTACT (E-Mail oder Webseite) setzen, bis dahin werden keine neuen "
                "Kacheln geladen, nur gespeicherte gezeigt",
                *host);
}

Status seed_tiles(const std::vector<SeedBox>& boxes, const SeedSettings& settings) {
    // Refuse before anything is created, listed or fetched.
    if (auto refused = seed_refusal(osm_base())) return fail(std::move(*refused));
    if (auto counted = count_seed_tiles(boxes); !counted) return std::unexpected(counted.error());

    std::error_code ignored;
    std::filesystem::create_directories(cache_dir(), ignored);

    // Fresh tiles are skipped; stale ones are asked about, missing ones loaded.
    const std::int64_t started = now_unix();
    std::vector<Tile> tiles = list_seed_tiles(boxes);
    std::vector<Tile> stale, missing;
    for (const Tile& t : tiles) {
        const std::string path = cache_path(osm_tile_name(t));
        auto cached = read_file_stamped(path);
        if (!cached) {
            missing.push_back(t);
        } else if (tile_due(path, *cached, started)) {
            stale.push_back(t);
        }
    }
    std::vector<Tile> work = stale;
    work.insert(work.end(), missing.begin(), missing.end());
    std::sort(work.begin(), work.end());
    print_out(fill("saeen: {} Kacheln gesamt, {} frisch, {} zu pruefen, {} fehlen\n", tiles.size(),
                   tiles.size() - stale.size() - missing.size(), stale.size(), missing.size()));

    std::size_t loaded = 0, confirmed = 0, errors = 0;
    for (std::size_t i = 1; i <= work.size(); ++i) {
        const Tile& t = work[i - 1];
        const std::string path = cache_path(osm_tile_name(t));
        const bool was_stale = std::binary_search(stale.begin(), stale.end(), t);
        if (was_stale) {
            auto renewed = renew_tile(base_tile_url(t), path, settings.fetch, now_unix());
            if (!renewed) {
                log_line(fill("  z{}/{}/{}: {}", t.z, t.x, t.y, renewed.error().text));
                ++errors;
            } else if (*renewed == Renewal::confirmed) {
                ++confirmed;
            } else if (*renewed == Renewal::replaced) {
                ++loaded;
            } else {
                log_line(fill("  z{}/{}/{}: {}", t.z, t.x, t.y, NO_STORE_TEXT));
                ++errors;
            }
        } else {
            auto fetched = fetch_new_tile(base_tile_url(t), path, settings.fetch, now_unix());
            if (!fetched) {
                log_line(fill("  z{}/{}/{}: {}", t.z, t.x, t.y, fetched.error().text));
                ++errors;
            } else if (!fetched->kept) {
                log_line(fill("  z{}/{}/{}: {}", t.z, t.x, t.y, NO_STORE_TEXT));
                ++errors;
            } else if (fetched->stored) {
                ++loaded;
            } else {
                ++errors;
            }
        }
        if (i % 25 == 0 || i == work.size()) print_out(fill("  {}/{}\n", i, work.size()));
        std::this_thread::sleep_for(settings.pause);
    }
    print_out(fill("saeen fertig: {} geladen, {} bestaetigt, {} Fehler\n", loaded, confirmed, errors));
    return {};
}
