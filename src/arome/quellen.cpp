/*
 * Supplies a forecast pass with its real inputs and keeps the shared notes on recent blocks.
 * Updates go through touch, which drops old entries before it hands one out, while the queries
 * only read under the same lock. Each query decides for itself what a clock set back means.
 */
#include "arome/quellen.hpp"

#include <algorithm>

#include "arome/gitter.hpp"
#include "holen/kontingent.hpp"

namespace {

std::shared_ptr<BlockMemory> service_block_memory() {
    // Never destroyed: detached prefetch workers may still use it while the process ends.
    static const auto* const memory = new std::shared_ptr<BlockMemory>(std::make_shared<BlockMemory>());
    return *memory;
}

}  // namespace

ForecastSources upstream_forecast_sources(Priority priority) {
    return {[priority](const std::string& url) {
                return fetch_bytes(url, FetchLimits{.budget = &hub_budget(), .priority = priority});
            },
            [] { return station_list(); }, now_unix, service_block_memory()};
}

// The block's own entry is dropped too when it is too old, so the caller then gets an empty one.
// The maximum keeps a clock set back from making an entry look older later.
BlockMemory::Entry& BlockMemory::touch(std::int64_t block, std::int64_t now) {
    std::erase_if(m_entries, [now](const auto& e) { return now - e.second.touched >= FRESH_SECS; });
    Entry& e = m_entries[block];
    e.touched = std::max(e.touched, now);
    return e;
}

std::int64_t BlockMemory::rest_left(std::int64_t block, std::int64_t now) const {
    std::lock_guard hold(m_mutex);
    auto it = m_entries.find(block);
    if (it == m_entries.end() || !it->second.failed_at) return 0;
    // A failure at 1000 asked about at 1020 leaves 60 - 20 = 40 seconds; from 1060 on it is 0.
    const std::int64_t since = now - *it->second.failed_at;
    // A clock set back counts as rest just begun.
    if (since < 0) return FAILED_BLOCK_REST_SECS;
    return since < FAILED_BLOCK_REST_SECS ? FAILED_BLOCK_REST_SECS - since : 0;
}

void BlockMemory::record_failure(std::int64_t block, std::int64_t now) {
    std::lock_guard hold(m_mutex);
    touch(block, now).failed_at = now;
}

void BlockMemory::record_grid_read(std::int64_t block, std::int64_t now, std::vector<std::int64_t> without_image) {
    std::lock_guard hold(m_mutex);
    Entry& e = touch(block, now);
    e.failed_at.reset();
    e.read_at = now;
    e.without_image = std::move(without_image);
}

bool BlockMemory::left_without_image(std::int64_t block, std::int64_t hour, std::int64_t now) const {
    std::lock_guard hold(m_mutex);
    auto it = m_entries.find(block);
    if (it == m_entries.end() || !it->second.read_at) return false;
    const std::int64_t age = now - *it->second.read_at;
    // Checked apart from the entry's age, since failures and station turns also renew the entry
    // and can keep it beyond the life of this answer.
    if (age < 0 || age >= FRESH_SECS) return false;
    const auto& hours = it->second.without_image;
    return std::find(hours.begin(), hours.end(), hour) != hours.end();
}

bool BlockMemory::take_station_turn(std::int64_t block, std::int64_t now) {
    std::lock_guard hold(m_mutex);
    Entry& e = touch(block, now);
    // Test and update share one lock, so two threads cannot both take the turn.
    if (e.stations_asked_at) {
        const std::int64_t since = now - *e.stations_asked_at;
        if (since >= 0 && since < STATION_RETRY_SECS) return false;
    }
    e.stations_asked_at = now;
    return true;
}
