// Base-map tiles in the cache: fetched with their record, kept fresh by asking upstream whether
// they changed, and the background renewal of stale tiles while the cached bytes are served.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"
#include "holen/dateien.hpp"
#include "holen/frische.hpp"

// Whether the bytes are a tile image: a PNG (its signature, then an IHDR chunk of a size other
// than zero) or a JPEG (its start-of-image marker). A login page, an error text or an empty
// body is none.
bool is_tile_image(std::string_view bytes);

// Whether a failed fetch is a final answer about the one tile (a 4xx other than 408 and 429),
// rather than a failure of the server or the connection.
bool tile_refused(const Error& error);

// A tile fetched without condition: its bytes, whether it was kept (upstream may forbid it with
// no-store) and how writing it and its record went.
struct FetchedTile {
    std::string bytes;
    bool kept = false;
    Status stored;
};

// Fetches the tile at `url` and, unless upstream says no-store, writes it to `path` and its
// record beside it (tile first, each file whole under a temporary name). With no-store a tile and
// record already at `path` are removed. Error: the fetch error, or "keine Kachel von {url}" when
// the answer is no tile image (nothing on disk changes then).
Result<FetchedTile> fetch_new_tile(const std::string& url, const std::string& path, const FetchLimits& limits,
                                   std::int64_t now_secs);

// Whether the cached tile at `path` (its bytes and modification time) is no longer fresh at
// now_secs. Its record is read only when the tile is older than TILE_MIN_FRESH_SECS; a damaged or
// missing record means the 7-day rule.
bool tile_due(const std::string& path, const StampedFile& cached, std::int64_t now_secs);

enum class Renewal {
    confirmed,  // 304: the file time and record renewed, no body transferred
    replaced,   // 200: the new tile replaced the old one
    dropped,    // upstream said no-store: tile and record removed
};

// Asks upstream about the cached tile at `path` with the validators of its record (none when the
// record is damaged or missing: then the answer is a whole tile). On failure nothing on disk
// changes. Error: the fetch error, "keine Kachel von {url}" when a 200 brings no tile image, or
// the write error of the new tile or record.
Result<Renewal> renew_tile(const std::string& url, const std::string& path, const FetchLimits& limits,
                           std::int64_t now_secs);

// The renewals of stale tiles that a running service makes while it serves their cached bytes:
// at most `at_once` at a time, never two for one tile, and after a failed renewal none for that
// tile for `rest_secs`. A failure of the server (no connection, a timeout, a 5xx, an answer that
// is no tile) also drops the renewals waiting and takes no new one for `pause_secs`, so that a
// tile server that is down (or a phone that is offline) meets no queue of requests; a final
// answer about one tile (tile_refused) rests that tile only. The first failure after a success
// (or after the start) is logged as "kachel erneuern: {}" with the error; further failures stay
// silent until a renewal succeeds. Successes and failures of the server go into the status
// record (holen/stand.hpp) as the tile server's.
class TileRenewer {
public:
    struct Settings {
        std::size_t at_once = 2;
        std::int64_t rest_secs = 600;
        std::int64_t pause_secs = FAILED_UPSTREAM_REST_SECS;
        std::size_t queue_limit = 256;  // waiting renewals; further requests are turned away
        FetchLimits fetch{};
        std::function<std::int64_t()> now_secs;  // seconds since 1970; the wall clock when unset
    };
    struct Counts {
        std::size_t confirmed = 0, replaced = 0, dropped = 0, failed = 0;
    };

    explicit TileRenewer(Settings settings);
    // Lets the running renewals finish, drops the waiting ones.
    ~TileRenewer();
    TileRenewer(const TileRenewer&) = delete;
    TileRenewer& operator=(const TileRenewer&) = delete;

    std::int64_t now() const;
    const FetchLimits& fetch_limits() const { return m_settings.fetch; }

    // Whether a request for the tile at `path` would be taken now: it is neither waiting, running
    // nor resting after a failure, and the queue has room.
    bool takes(const std::string& path);
    // Queues the renewal of the tile at `path` from `url` when takes(path). True when queued.
    bool request(const std::string& path, std::string url);
    // Waits until no renewal is waiting or running.
    void wait_idle();
    Counts counts();

private:
    struct Job {
        std::string path, url;
    };
    bool takes_locked(const std::string& path, std::int64_t now);
    void work();

    Settings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_waiting;
    std::set<std::string> m_busy;                  // waiting or running
    std::map<std::string, std::int64_t> m_resting;  // path -> end of its rest
    std::size_t m_running = 0;
    std::int64_t m_paused_until = 0;
    bool m_failing = false;
    bool m_stopping = false;
    Counts m_counts;
    std::vector<std::thread> m_workers;
};

// The renewer of the running service (wall clock, the fixed limits); it lives until the process
// ends.
TileRenewer& base_tile_renewer();
