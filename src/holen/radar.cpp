#include "holen/radar.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "bild/png.hpp"
#include "holen/abruf.hpp"
#include "holen/dateien.hpp"
#include "holen/kachel.hpp"
#include "holen/upstream.hpp"
#include "protokoll.hpp"
#include "text.hpp"
#include "zeit/zeit.hpp"

namespace {

struct RadarTable {
    std::mutex mutex;
    std::map<std::int64_t, std::string> frames;
    std::int64_t last_refresh = 0;  // Unix seconds of the last successful refresh; 0 at start
    std::int64_t last_failure = 0;  // of the last failed refresh since then; 0 for none
    std::optional<std::shared_future<Status>> in_flight;  // the outcome of the fetch under way
};

RadarTable& radar_table() {
    static RadarTable* const table = new RadarTable;
    return *table;
}

std::string frame_list_url() { return rainviewer_api_base() + "/public/weather-maps.json"; }

}  // namespace

std::map<std::int64_t, std::string> radar_frames_from(const Json& document) {
    std::map<std::int64_t, std::string> frames;
    const Json* radar = object_member(document, "radar");
    const Json* past = radar ? array_member(*radar, "past") : nullptr;
    if (!past) return frames;
    for (const Json& element : *past) {
        const Json* time = member(element, "time");
        const Json* path = member(element, "path");
        if (!time || !path) continue;
        const std::string* p = string_value(*path);
        // The path is appended to the fixed tile host; one that does not begin with "/" could
        // move the request to another host ("@elsewhere/...") and is skipped.
        if (!p || !p->starts_with('/')) continue;
        if (auto t = integer_value(*time)) frames.insert_or_assign(*t, *p);
    }
    return frames;
}

Status refresh_radar_frames(bool force) { return refresh_radar_frames(force, now_unix); }

Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock, const FetchLimits& limits) {
    RadarTable& table = radar_table();
    std::promise<Status> outcome;
    {
        std::unique_lock lock(table.mutex);
        if (table.in_flight) {
            // With a table from an earlier refresh a tile request goes on with it; before the
            // first success there is nothing to go on with, and it waits like a forced one.
            if (!force && table.last_refresh != 0) return {};
            std::shared_future<Status> running = *table.in_flight;
            lock.unlock();
            return running.get();
        }
        if (!force) {
            // A clock that went backwards counts as age 0.
            std::int64_t now = clock();
            if (std::max<std::int64_t>(now - table.last_refresh, 0) < RADAR_REFRESH_SECS) return {};
            if (table.last_failure != 0 && std::max<std::int64_t>(now - table.last_failure, 0) < RADAR_RETRY_SECS) {
                return {};
            }
        }
        table.in_flight = outcome.get_future().share();
    }

    Status result;
    std::optional<std::map<std::int64_t, std::string>> frames;
    if (auto document = fetch_json(frame_list_url(), limits)) {
        frames = radar_frames_from(*document);
    } else {
        result = std::unexpected(document.error());
    }

    {
        std::lock_guard lock(table.mutex);
        if (frames) {
            table.frames = std::move(*frames);
            table.last_refresh = clock();
            table.last_failure = 0;
        } else {
            table.last_failure = clock();
        }
        table.in_flight.reset();
    }
    outcome.set_value(result);
    return result;
}

std::vector<std::int64_t> radar_frame_times() {
    RadarTable& table = radar_table();
    std::vector<std::int64_t> times;
    std::lock_guard lock(table.mutex);
    times.reserve(table.frames.size());
    for (const auto& [t, path] : table.frames) times.push_back(t);  // the map keeps them ascending
    return times;
}

std::optional<std::string> radar_frame_path(std::int64_t t) {
    RadarTable& table = radar_table();
    std::lock_guard lock(table.mutex);
    auto it = table.frames.find(t);
    if (it == table.frames.end()) return std::nullopt;
    return it->second;
}

std::string radar_tile_url(const std::string& path, const Tile& tile) {
    return rainviewer_tile_base() + path + fill("/512/{}/{}/{}/2/1_1.png", tile.z, tile.x, tile.y);
}

namespace {

// The fetches of ancestor tiles under way, by cache name: a tile that needs an ancestor already
// being fetched waits for that fetch instead of starting its own.
struct AncestorFetches {
    std::mutex mutex;
    std::map<std::string, std::shared_future<Response>> running;
};

AncestorFetches& ancestor_fetches() {
    static AncestorFetches* const fetches = new AncestorFetches;
    return *fetches;
}

Response shared_ancestor(const std::string& url, const std::string& name) {
    AncestorFetches& fetches = ancestor_fetches();
    std::promise<Response> outcome;
    {
        std::unique_lock lock(fetches.mutex);
        if (auto it = fetches.running.find(name); it != fetches.running.end()) {
            std::shared_future<Response> running = it->second;
            lock.unlock();
            return running.get();
        }
        fetches.running.emplace(name, outcome.get_future().share());
    }
    Response ancestor = tile_from_cache_or_upstream(url, name);
    {
        std::lock_guard lock(fetches.mutex);
        fetches.running.erase(name);
    }
    outcome.set_value(ancestor);
    return ancestor;
}

Response enlarged_tile(std::int64_t t, const std::string& path, const Tile& tile) {
    const std::string file = cache_path(radar_tile_name(t, tile));
    if (auto cached = read_file(file)) return png_response(std::move(*cached));

    const std::int64_t levels = tile.z - RADAR_MAX_UPSTREAM_ZOOM;
    const Tile upstream = tile.ancestor(levels);
    const std::string ancestor_url = radar_tile_url(path, upstream);
    const std::string ancestor_name = radar_tile_name(t, upstream);
    Response ancestor = shared_ancestor(ancestor_url, ancestor_name);
    if (ancestor.status != 200) return ancestor;

    auto image = decode_png(ancestor.body);
    if (!image) {
        // No tile is made from it, and it is not kept: the next request fetches it again.
        std::error_code ignored;
        std::filesystem::remove(cache_path(ancestor_name), ignored);
        return text_response(502, fill("Radarkachel unlesbar: {} ({})", ancestor_url, image.error().text));
    }
    std::string png = encode_png(RADAR_TILE_PIXELS, RADAR_TILE_PIXELS, enlarge_radar_tile(*image, levels, tile.x, tile.y));
    if (auto written = write_file_atomic(file, png); !written) {
        log_line(fill("kachel schreiben: {}", written.error().text));
    }
    return png_response(std::move(png));
}

}  // namespace

std::string enlarge_radar_tile(const RgbaPixels& ancestor, std::int64_t levels, std::int64_t x, std::int64_t y) {
    const std::int64_t scale = std::int64_t{1} << levels;
    const std::int64_t edge = RADAR_TILE_PIXELS;
    // Where the tile starts inside its ancestor, in pixels of the enlarged ancestor.
    const std::int64_t left = (x & (scale - 1)) * edge, top = (y & (scale - 1)) * edge;
    std::vector<std::size_t> column(edge);
    for (std::int64_t px = 0; px < edge; ++px) {
        column[px] = static_cast<std::size_t>((left + px) * ancestor.width / (edge * scale)) * 4;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(edge * edge * 4));
    const std::size_t stride = static_cast<std::size_t>(ancestor.width) * 4;
    for (std::int64_t py = 0; py < edge; ++py) {
        const std::size_t row = static_cast<std::size_t>((top + py) * ancestor.height / (edge * scale));
        const char* source = ancestor.pixels.data() + row * stride;
        for (std::size_t c : column) out.append(source + c, 4);
    }
    return out;
}

Response serve_radar_tile(std::int64_t t, const Tile& tile) {
    if (tile.z > RADAR_MAX_ZOOM || !tile.in_world()) return png_response(transparent_tile_png());
    if (auto refreshed = refresh_radar_frames(false); !refreshed) {
        log_line(fill("rv index: {}", refreshed.error().text));
    }
    auto path = radar_frame_path(t);
    if (!path) return png_response(transparent_tile_png());
    if (tile.z <= RADAR_MAX_UPSTREAM_ZOOM) {
        return tile_from_cache_or_upstream(radar_tile_url(*path, tile), radar_tile_name(t, tile));
    }
    return enlarged_tile(t, *path, tile);
}
