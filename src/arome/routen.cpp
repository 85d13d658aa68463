#include "arome/routen.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "gemein/abfrage.hpp"
#include "gemein/hintergrund.hpp"
#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Block starts with a worker decided on and not yet finished.
struct PrefetchSet {
    std::mutex lock;
    std::set<std::int64_t> blocks;
};

PrefetchSet& prefetch_set() {
    static PrefetchSet* const set = new PrefetchSet;
    return *set;
}

bool insert_prefetch(std::int64_t block) {
    PrefetchSet& set = prefetch_set();
    std::lock_guard hold(set.lock);
    return set.blocks.insert(block).second;
}

// A block's entry in PrefetchSet, owned by the worker that prefetches it: removed when the guard
// ends, on every path out of the worker (a return, an exception). Use:
//     const PrefetchEntry entry(block_start);  // the entry schedule_prefetch_at made
//     ... the pass ...
class PrefetchEntry {
public:
    explicit PrefetchEntry(std::int64_t block) noexcept : m_block(block) {}
    ~PrefetchEntry() noexcept { release_prefetch(m_block); }
    PrefetchEntry(const PrefetchEntry&) = delete;
    PrefetchEntry& operator=(const PrefetchEntry&) = delete;

private:
    std::int64_t m_block;
};

}  // namespace

Response serve_forecast_image(std::int64_t t) {
    const std::string path = forecast_image_path(t);
    if (!is_fresh(path)) {
        if (auto pass = prepare_forecast_block(block_start_of(t)); !pass && pass.error().retry_after_secs == 0) {
            log_line(fill("fcst {}: {}", t, pass.error().text));
        }
    }
    schedule_prefetch(t);
    auto image = read_file(path);
    if (!image) return text_response(404, "not ready");
    return png_response(std::move(*image));
}

namespace {

// The passes of /bounds.json; never destroyed, like the service's other process-wide state.
BackgroundRun<bool>& bounds_passes() {
    static auto* const passes = new BackgroundRun<bool>("bounds");
    return *passes;
}

}  // namespace

Response serve_bounds(std::string_view query) {
    return serve_bounds(query, BOUNDS_WAIT, [](std::int64_t block) { return prepare_forecast_block(block); });
}

Response serve_bounds(std::string_view query, std::chrono::milliseconds wait,
                      const std::function<Status(std::int64_t block_start)>& pass) {
    Json bounds = grid_bounds();
    if (!bounds.is_object() || bounds.empty()) {
        QueryMap q = parse_query(query);
        auto t_text = q.find("t");
        if (t_text != q.end()) {
            if (auto t = parse_i64(t_text->second)) {
                const std::int64_t block = block_start_of(*t);
                auto turn = bounds_passes().join_or_start(std::to_string(block), [block, pass] {
                    if (auto done = pass(block); !done && done.error().retry_after_secs == 0) {
                        log_line(fill("bounds: {}", done.error().text));
                    }
                    return true;
                });
                if (turn) turn->outcome.wait_for(wait);
                bounds = grid_bounds();
            }
        }
    }
    return json_response(write_json(bounds));
}

void wait_for_bounds_pass() { bounds_passes().wait_idle(); }

bool schedule_prefetch_at(std::int64_t t, std::int64_t now, const std::function<void(std::int64_t)>& start_worker) {
    const std::int64_t block = block_start_of(t);
    if (block > std::numeric_limits<std::int64_t>::max() - BLOCK_SECS) return false;
    const std::int64_t next = block + BLOCK_SECS;
    if (t - block < PREFETCH_LEAD_SECS) return false;
    if (now > std::numeric_limits<std::int64_t>::max() - PREFETCH_HORIZON_SECS) return false;
    if (next > now + PREFETCH_HORIZON_SECS) return false;
    if (!insert_prefetch(next)) return false;
    try {
        start_worker(next);
    } catch (const std::system_error&) {
        // Without a worker the block would never be prefetched again in this process run.
        release_prefetch(next);
        return false;
    }
    return true;
}

void schedule_prefetch(std::int64_t t) {
    schedule_prefetch_at(t, now_unix(), [](std::int64_t block) { std::thread(prefetch_block, block).detach(); });
}

void prefetch_block(std::int64_t block_start) {
    prefetch_block_with(block_start, [](std::int64_t block) { return prepare_forecast_block(block, Priority::prefetch); });
}

void prefetch_block_with(std::int64_t block_start, const std::function<Status(std::int64_t)>& pass) {
    const PrefetchEntry entry(block_start);
    // The worker's thread has nobody to hand an exception to: one that escaped would end the
    // whole service (std::terminate). It ends this worker only, as a failed pass would.
    auto log_failure = [block_start](const char* what) noexcept {
        try {
            log_line(fill("Vorausholen {}: {}", block_start, what));
        } catch (...) {
        }
    };
    try {
        // A pass the data hub's budget had no slot for was logged by the budget.
        if (auto r = pass(block_start); !r && r.error().retry_after_secs == 0) log_failure(r.error().text.c_str());
    } catch (const std::exception& e) {
        log_failure(e.what());
    } catch (...) {
        log_failure("unbekannte Ausnahme");
    }
}

bool prefetch_pending(std::int64_t block_start) {
    PrefetchSet& set = prefetch_set();
    std::lock_guard hold(set.lock);
    return set.blocks.contains(block_start);
}

void release_prefetch(std::int64_t block_start) {
    PrefetchSet& set = prefetch_set();
    std::lock_guard hold(set.lock);
    set.blocks.erase(block_start);
}
