// The back-off of the point layer's forecast passes: after a failed pass for a block, no new pass
// for that block is started by the point layer until a growing delay has passed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

struct BackoffEntry {
    std::uint32_t attempts = 0;     // failed passes so far
    std::int64_t next_attempt = 0;  // unix seconds; no new pass for the block before this
};

// Delay after the n-th failed pass of a block: 30, 60, 120, 240, 480 s, then 10800 s.
std::int64_t backoff_delay(std::uint32_t attempts);

// Block start -> BackoffEntry. An entry appears at a block's first failed pass and goes at its
// first successful one. Any thread may call; the lock is held only to test or update one entry.
class BackoffTable {
public:
    // True unless the block has an entry whose next_attempt lies after now.
    bool may_run(std::int64_t block, std::int64_t now) const;

    // Counts one more failed pass for the block (attempts saturate), sets next_attempt to
    // now + delay and prints "temps-Rueckzug Abschnitt {}: Versuch {}, naechster in {}s".
    // Returns the entry as updated.
    BackoffEntry record_failure(std::int64_t block, std::int64_t now);

    // Forgets the block.
    void record_success(std::int64_t block);

    std::optional<BackoffEntry> entry(std::int64_t block) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::int64_t, BackoffEntry> m_entries;  // guarded by m_mutex
};

// The process-wide table of the service (empty at start, never destroyed).
BackoffTable& backoff_table();
