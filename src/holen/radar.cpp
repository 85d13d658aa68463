#include "holen/radar.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "bild/png.hpp"
#include "holen/abruf.hpp"
#include "holen/adressen.hpp"
#include "holen/dateien.hpp"
#include "holen/kachel.hpp"
#include "holen/kontingent.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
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

std::string frame_list_url() { return rainviewer_frame_list_url(rainviewer_api_base()); }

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

namespace {

// Runs `action` when it goes out of scope, however that happens.
template <typename Action>
class OnExit {
public:
    explicit OnExit(Action action) : m_action(std::move(action)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { m_action(); }

private:
    Action m_action;
};

// The refresh a caller finds: one under way (to join), one it has just claimed and must run
// (`mine` set), or none.
struct RefreshTurn {
    std::optional<std::shared_future<Status>> running;
    std::shared_ptr<std::promise<Status>> mine;
};

// When a refresh is due: always (forced), always unless the last one failed within
// RADAR_RETRY_SECS (the index document), or by the age rules of the tile route.
enum class Urgency { forced, unless_failed_lately, when_due };

RefreshTurn take_refresh_turn(Urgency urgency, const std::function<std::int64_t()>& clock) {
    RadarTable& table = radar_table();
    std::lock_guard lock(table.mutex);
    if (table.in_flight) return {*table.in_flight, nullptr};
    if (urgency == Urgency::unless_failed_lately && table.last_failure != 0 &&
        std::max<std::int64_t>(clock() - table.last_failure, 0) < RADAR_RETRY_SECS) {
        return {};
    }
    if (urgency == Urgency::when_due) {
        // A clock that went backwards counts as age 0.
        std::int64_t now = clock();
        if (std::max<std::int64_t>(now - table.last_refresh, 0) < RADAR_REFRESH_SECS) return {};
        if (table.last_failure != 0 && std::max<std::int64_t>(now - table.last_failure, 0) < RADAR_RETRY_SECS) {
            return {};
        }
    }
    auto mine = std::make_shared<std::promise<Status>>();
    table.in_flight = mine->get_future().share();
    return {*table.in_flight, std::move(mine)};
}

// Ends a claimed refresh: the new table (on success) or the time of the failure, the claim
// released and everyone joining it told the outcome.
void finish_refresh(std::promise<Status>& outcome, Status result, std::optional<std::map<std::int64_t, std::string>> frames,
                    std::int64_t now) {
    RadarTable& table = radar_table();
    {
        std::lock_guard lock(table.mutex);
        if (frames) {
            table.frames = std::move(*frames);
            table.last_refresh = now;
            table.last_failure = 0;
        } else {
            table.last_failure = now;
        }
        table.in_flight.reset();
    }
    outcome.set_value(std::move(result));
}

// Runs a claimed refresh. An exception on the way (no memory for the document, a failing
// clock) still releases the claim and answers those who joined it, then goes on to the caller.
Status run_refresh(std::promise<Status>& outcome, const std::function<std::int64_t()>& clock,
                   const RadarFrameListFetch& fetch) {
    bool finished = false;
    OnExit release([&] {
        if (finished) return;
        finish_refresh(outcome, fail("Abruf der Radarbildliste abgebrochen"), std::nullopt, now_unix());
    });
    Status result;
    std::optional<std::map<std::int64_t, std::string>> frames;
    if (auto document = fetch(frame_list_url())) {
        frames = radar_frames_from(*document);
    } else {
        result = std::unexpected(document.error());
    }
    const std::int64_t now = clock();
    if (result) {
        record_success(Upstream::radar, now);
    } else {
        record_failure(Upstream::radar, now, result.error().text);
    }
    finished = true;
    finish_refresh(outcome, result, std::move(frames), now);
    return result;
}

// The limits of a request to RainViewer: its requests count against RainViewer's budget.
FetchLimits rainviewer_limits(FetchLimits limits) {
    limits.budget = &rainviewer_budget();
    return limits;
}

RadarFrameListFetch fetch_with(const FetchLimits& limits) {
    return [limits = rainviewer_limits(limits)](const std::string& url) { return fetch_json(url, limits); };
}

}  // namespace

Status refresh_radar_frames(bool force) { return refresh_radar_frames(force, now_unix); }

Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock, const FetchLimits& limits) {
    return refresh_radar_frames(force, clock, fetch_with(limits));
}

Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock, const RadarFrameListFetch& fetch) {
    RefreshTurn turn = take_refresh_turn(force ? Urgency::forced : Urgency::when_due, clock);
    if (turn.mine) return run_refresh(*turn.mine, clock, fetch);
    if (!turn.running) return {};
    // With a table from an earlier refresh a tile request goes on with it; before the first
    // success there is nothing to go on with, and it waits like a forced one.
    if (!force) {
        RadarTable& table = radar_table();
        std::lock_guard lock(table.mutex);
        if (table.last_refresh != 0) return {};
    }
    return turn.running->get();
}

namespace {

// Runs a claimed refresh on a thread of its own, which logs a failure as "rv index: {}". When no
// thread can be started, the refresh counts as failed, like a failed fetch.
void start_refresh_thread(const std::shared_ptr<std::promise<Status>>& mine, const std::function<std::int64_t()>& clock,
                          const RadarFrameListFetch& fetch) {
    try {
        std::thread([mine, clock, fetch = fetch ? fetch : fetch_with(FetchLimits{})] {
            try {
                if (auto refreshed = run_refresh(*mine, clock, fetch); !refreshed) {
                    log_line(fill("rv index: {}", refreshed.error().text));
                }
            } catch (const std::exception& e) {
                log_line(fill("rv index: Abruf der Radarbildliste abgebrochen ({})", e.what()));
            } catch (...) {
                log_line("rv index: Abruf der Radarbildliste abgebrochen");
            }
        }).detach();
    } catch (const std::system_error& e) {
        std::string text = fill("Radarbildliste: kein Faden frei ({})", e.what());
        log_line(fill("rv index: {}", text));
        finish_refresh(*mine, fail(text), std::nullopt, clock());
    }
}

}  // namespace

std::optional<Status> refresh_radar_frames_for_index(const std::function<std::int64_t()>& clock,
                                                     std::chrono::milliseconds wait, const RadarFrameListFetch& fetch) {
    RefreshTurn turn = take_refresh_turn(Urgency::unless_failed_lately, clock);
    if (turn.mine) start_refresh_thread(turn.mine, clock, fetch);
    if (!turn.running) return Status{};
    if (turn.running->wait_for(wait) != std::future_status::ready) return std::nullopt;
    return turn.running->get();
}

std::optional<std::shared_future<Status>> refresh_radar_frames_in_background(const std::function<std::int64_t()>& clock,
                                                                             const RadarFrameListFetch& fetch) {
    RefreshTurn turn = take_refresh_turn(Urgency::when_due, clock);
    if (turn.mine) start_refresh_thread(turn.mine, clock, fetch);
    return turn.running;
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
    return rainviewer_tile_url(rainviewer_tile_base(), path, tile);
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

// The ancestor tile, fetched by this caller or by the one already fetching it. An exception
// in the fetch still takes the fetch off the list and answers those waiting for it (502), then
// goes on to the caller.
Response shared_ancestor(const std::string& url, const std::string& name, const RadarTileFetch& fetch_tile) {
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
    bool answered = false;
    OnExit release([&] {
        {
            std::lock_guard lock(fetches.mutex);
            fetches.running.erase(name);
        }
        if (!answered) outcome.set_value(text_response(502, fill("Radarkachel: Abruf abgebrochen: {}", url)));
    });
    Response ancestor = fetch_tile(url, name);
    answered = true;
    outcome.set_value(ancestor);
    return ancestor;
}

Response enlarged_tile(std::int64_t t, const std::string& path, const Tile& tile, const RadarTileFetch& fetch_tile) {
    const std::string file = cache_path(radar_tile_name(t, tile));
    if (auto cached = read_file(file)) return png_response(std::move(*cached));

    const std::int64_t levels = tile.z - RADAR_MAX_UPSTREAM_ZOOM;
    const Tile upstream = tile.ancestor(levels);
    const std::string ancestor_url = radar_tile_url(path, upstream);
    const std::string ancestor_name = radar_tile_name(t, upstream);
    Response ancestor = shared_ancestor(ancestor_url, ancestor_name, fetch_tile);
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
    return serve_radar_tile(t, tile, [](const std::string& url, const std::string& name) {
        return tile_from_cache_or_upstream(url, name, rainviewer_limits(FetchLimits{}));
    });
}

Response serve_radar_tile(std::int64_t t, const Tile& tile, const RadarTileFetch& fetch_tile) {
    if (tile.z > RADAR_MAX_ZOOM || !tile.in_world()) return png_response(transparent_tile_png());
    // A refresh that is due runs on a thread of its own: a frame in the table needs none.
    auto refresh = refresh_radar_frames_in_background(now_unix);
    auto path = radar_frame_path(t);
    if (!path && refresh) {
        // A frame the table does not know may be in the list under way: wait for it, but no
        // longer than one attempt may take.
        refresh->wait_for(FetchLimits{}.total);
        path = radar_frame_path(t);
    }
    if (!path) return png_response(transparent_tile_png());
    if (tile.z <= RADAR_MAX_UPSTREAM_ZOOM) return fetch_tile(radar_tile_url(*path, tile), radar_tile_name(t, tile));
    return enlarged_tile(t, *path, tile, fetch_tile);
}
