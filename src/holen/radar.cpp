#include "holen/radar.hpp"

#include <algorithm>
#include <mutex>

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

Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock) {
    RadarTable& table = radar_table();
    std::int64_t age;
    {
        std::lock_guard lock(table.mutex);
        age = std::max<std::int64_t>(clock() - table.last_refresh, 0);
    }
    if (!force && age < RADAR_REFRESH_SECS) return {};

    auto document = fetch_json(frame_list_url());
    if (!document) return std::unexpected(document.error());
    auto frames = radar_frames_from(*document);

    std::lock_guard lock(table.mutex);
    table.frames = std::move(frames);
    table.last_refresh = clock();
    return {};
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

std::string radar_tile_url(const std::string& path, std::int64_t z, std::int64_t x, std::int64_t y) {
    return rainviewer_tile_base() + path + fill("/512/{}/{}/{}/2/1_1.png", z, x, y);
}

Response serve_radar_tile(std::int64_t t, std::int64_t z, std::int64_t x, std::int64_t y) {
    if (auto refreshed = refresh_radar_frames(false); !refreshed) {
        log_line(fill("rv index: {}", refreshed.error().text));
    }
    auto path = radar_frame_path(t);
    if (!path) return png_response(transparent_tile_png());
    return tile_from_cache_or_upstream(radar_tile_url(*path, z, x, y), radar_tile_name(t, z, x, y));
}
