/*
 * Keeps a failure count for a block and turns it into the earliest time its next pass may start.
 * record_failure takes the wait from backoff_delay and stores now plus that wait, and may_run
 * compares the stored time with the caller's now. record_success erases the entry, so the next
 * failure counts from one again. Callers supply now themselves and must use the same unix clock
 * for both calls.
 */
#include "punkte/rueckzug.hpp"

#include <limits>

#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::int64_t FIRST_DELAY_SECS = 30;
constexpr std::uint32_t DOUBLINGS = 5;  // 30 s doubled up to the fifth failure
constexpr std::int64_t LONG_DELAY_SECS = 10800;

// a + b, held at the ends of the 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

}  // namespace

std::int64_t backoff_delay(std::uint32_t attempts) {
    if (attempts <= 1) return FIRST_DELAY_SECS;
    // The shift is at most 4 here: attempts 5 gives 30 << 4 = 480 s.
    if (attempts <= DOUBLINGS) return FIRST_DELAY_SECS << (attempts - 1);
    return LONG_DELAY_SECS;
}

bool BackoffTable::may_run(std::int64_t block, std::int64_t now) const {
    std::lock_guard lock{m_mutex};
    auto it = m_entries.find(block);
    return it == m_entries.end() || now >= it->second.next_attempt;
}

BackoffEntry BackoffTable::record_failure(std::int64_t block, std::int64_t now) {
    BackoffEntry updated;
    std::int64_t delay = 0;
    {
        std::lock_guard lock{m_mutex};
        BackoffEntry& e = m_entries[block];
        // Wrapping to 0 would put a long-failing block back on the 30 s delay.
        if (e.attempts < std::numeric_limits<std::uint32_t>::max()) ++e.attempts;
        delay = backoff_delay(e.attempts);
        e.next_attempt = saturating_add(now, delay);
        updated = e;
    }
    // Works on the copy after the lock is released, so logging does not hold up other threads.
    log_line(fill("temps-Rueckzug Abschnitt {}: Versuch {}, naechster in {}s", block, updated.attempts, delay));
    return updated;
}

void BackoffTable::record_success(std::int64_t block) {
    std::lock_guard lock{m_mutex};
    m_entries.erase(block);
}

std::optional<BackoffEntry> BackoffTable::entry(std::int64_t block) const {
    std::lock_guard lock{m_mutex};
    auto it = m_entries.find(block);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

BackoffTable& backoff_table() {
    static BackoffTable* const table = new BackoffTable;  // never destroyed: detached threads
    return *table;
}
