#include "holen/erneuern.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "holen/stand.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

std::string record_path(const std::string& tile_path) { return tile_record_name(tile_path); }

// Removes a file that may be missing. Error: the operating system's error text.
Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

// Tile and record gone, the record first: a record never outlives its tile on purpose.
Status remove_tile(const std::string& path) {
    Status record = remove_file(record_path(path));
    Status tile = remove_file(path);
    return !tile ? tile : record;
}

// The tile first, then its record: a record that belongs to other bytes is found out by its
// check sum and counts as none.
Status store_tile(const std::string& path, const std::string& bytes, const TileRecord& record) {
    if (auto written = write_file_atomic(path, bytes); !written) return written;
    return write_file_atomic(record_path(path), record_text(record, bytes));
}

TileRecord record_of(const std::string& path, const std::string& bytes) {
    auto text = read_file(record_path(path));
    if (!text) return {};
    return parse_record(*text, bytes).value_or(TileRecord{});
}

std::unexpected<Error> no_tile(const std::string& url) { return fail(fill("keine Kachel von {}", url)); }

}  // namespace

bool is_tile_image(std::string_view bytes) {
    constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
    constexpr std::string_view IHDR_HEAD{"\0\0\0\x0dIHDR", 8};
    if (bytes.starts_with(PNG_SIGNATURE)) {
        // Signature, length and type, 13 bytes of header and the check sum.
        if (bytes.size() < 33 || bytes.substr(8, 8) != IHDR_HEAD) return false;
        const std::string_view width = bytes.substr(16, 4), height = bytes.substr(20, 4);
        return width.find_first_not_of('\0') != std::string_view::npos &&
               height.find_first_not_of('\0') != std::string_view::npos;
    }
    return bytes.size() >= 4 && bytes.starts_with(std::string_view{"\xff\xd8\xff", 3});
}

bool tile_refused(const Error& error) {
    return error.status >= 400 && error.status < 500 && error.status != 408 && error.status != 429;
}

Result<FetchedTile> fetch_new_tile(const std::string& url, const std::string& path, const FetchLimits& limits,
                                   std::int64_t now_secs) {
    auto answer = fetch_answer(url, {}, limits);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status == 304) return fail(fill("HTTP-Status 304 ohne Bedingung von {}", url));
    if (!is_tile_image(answer->body)) return no_tile(url);
    const CachePolicy policy = cache_policy(answer->headers, now_secs);
    FetchedTile tile{std::move(answer->body), !policy.no_store, {}};
    tile.stored = policy.no_store ? remove_tile(path) : store_tile(path, tile.bytes, policy.record);
    return tile;
}

bool tile_due(const std::string& path, const StampedFile& cached, std::int64_t now_secs) {
    // A file time ahead of the clock counts as fetched now.
    if (now_secs - cached.mtime_secs < TILE_MIN_FRESH_SECS) return false;
    return now_secs - cached.mtime_secs >= fresh_secs(record_of(path, cached.bytes));
}

Result<Renewal> renew_tile(const std::string& url, const std::string& path, const FetchLimits& limits,
                           std::int64_t now_secs) {
    auto cached = read_file(path);
    const TileRecord old = cached ? record_of(path, *cached) : TileRecord{};
    const std::vector<std::string> conditions = cached ? conditional_headers(old) : std::vector<std::string>{};
    auto answer = fetch_answer(url, conditions, limits);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A login page or an empty body never replaces (or removes) a tile.
    if (answer->status != 304 && !is_tile_image(answer->body)) return no_tile(url);
    const CachePolicy policy = cache_policy(answer->headers, now_secs);
    if (policy.no_store) {
        if (auto removed = remove_tile(path); !removed) return std::unexpected(std::move(removed.error()));
        return Renewal::dropped;
    }
    if (answer->status != 304) {
        if (auto stored = store_tile(path, answer->body, policy.record); !stored) {
            return std::unexpected(std::move(stored.error()));
        }
        return Renewal::replaced;
    }
    if (conditions.empty() || !cached) return fail(fill("HTTP-Status 304 ohne Bedingung von {}", url));
    // A 304 may bring new validators and a new lifetime; what it leaves out stays as it was.
    TileRecord renewed = old;
    if (!policy.record.etag.empty()) renewed.etag = policy.record.etag;
    if (!policy.record.last_modified.empty()) renewed.last_modified = policy.record.last_modified;
    if (policy.lifetime_given) renewed.lifetime_secs = policy.record.lifetime_secs;
    if (renewed != old) {
        if (auto written = write_file_atomic(record_path(path), record_text(renewed, *cached)); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    if (auto touched = touch_file(path); !touched) return std::unexpected(std::move(touched.error()));
    return Renewal::confirmed;
}

TileRenewer::TileRenewer(Settings settings) : m_settings(std::move(settings)) {
    if (!m_settings.now_secs) m_settings.now_secs = [] { return now_unix(); };
}

TileRenewer::~TileRenewer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_waiting.clear();
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

std::int64_t TileRenewer::now() const { return m_settings.now_secs(); }

bool TileRenewer::takes_locked(const std::string& path, std::int64_t now) {
    if (m_stopping || now < m_paused_until || m_busy.contains(path) || m_waiting.size() >= m_settings.queue_limit) {
        return false;
    }
    if (auto rest = m_resting.find(path); rest != m_resting.end()) {
        if (now < rest->second) return false;
        m_resting.erase(rest);
    }
    return true;
}

bool TileRenewer::takes(const std::string& path) {
    const std::int64_t now = this->now();
    std::lock_guard lock(m_mutex);
    return takes_locked(path, now);
}

bool TileRenewer::request(const std::string& path, std::string url) {
    const std::int64_t now = this->now();
    {
        std::lock_guard lock(m_mutex);
        if (!takes_locked(path, now)) return false;
        m_busy.insert(path);
        m_waiting.push_back({path, std::move(url)});
        // The workers start with the first renewal: a service that never meets a stale tile has none.
        if (m_workers.size() < m_settings.at_once && m_workers.size() < m_waiting.size() + m_running) {
            try {
                m_workers.emplace_back([this] { work(); });
            } catch (...) {
                // Without a new thread the waiting renewal is taken by a worker that exists, or
                // by the next request that can start one.
            }
        }
    }
    m_changed.notify_all();
    return true;
}

void TileRenewer::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waiting.empty() && m_running == 0; });
}

TileRenewer::Counts TileRenewer::counts() {
    std::lock_guard lock(m_mutex);
    return m_counts;
}

void TileRenewer::work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping) return;
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        ++m_running;
        lock.unlock();
        Result<Renewal> renewed = fail("");
        try {
            renewed = renew_tile(job.url, job.path, m_settings.fetch, now());
        } catch (const std::exception& e) {
            renewed = fail(e.what());
        }
        std::string report;
        const std::int64_t finished = now();
        const bool refused = !renewed && tile_refused(renewed.error());
        if (renewed) {
            record_success(Upstream::tiles, finished);
        } else if (!refused) {
            record_failure(Upstream::tiles, finished, renewed.error().text);
        }
        lock.lock();
        if (renewed) {
            m_failing = false;
            if (*renewed == Renewal::confirmed) ++m_counts.confirmed;
            if (*renewed == Renewal::replaced) ++m_counts.replaced;
            if (*renewed == Renewal::dropped) ++m_counts.dropped;
        } else {
            ++m_counts.failed;
            // Rests that have ended are forgotten, so the table holds only tiles of the last minutes.
            std::erase_if(m_resting, [&](const auto& entry) { return entry.second <= finished; });
            m_resting[job.path] = finished + m_settings.rest_secs;
            // A final answer about this tile says nothing about the others.
            if (!refused) {
                m_paused_until = finished + m_settings.pause_secs;
                for (const Job& dropped : m_waiting) m_busy.erase(dropped.path);
                m_waiting.clear();
            }
            if (!m_failing) report = std::move(renewed.error().text);
            m_failing = true;
        }
        // The renewal ends after its report: whoever waits for it sees the line.
        if (!report.empty()) {
            lock.unlock();
            log_line(fill("kachel erneuern: {}", report));
            lock.lock();
        }
        --m_running;
        m_busy.erase(job.path);
        m_changed.notify_all();
    }
}

TileRenewer& base_tile_renewer() {
    // Never destroyed: its workers may be renewing a tile while the process ends.
    static TileRenewer* renewer = new TileRenewer(TileRenewer::Settings{});
    return *renewer;
}
