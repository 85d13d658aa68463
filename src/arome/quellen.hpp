// Where a forecast pass gets its inputs, its clock and its memory of recent blocks (ForecastSources),
// and that memory (BlockMemory): when a block last failed, when its station values were last asked
// for, and which hours got no image from its last grid answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"
#include "orte/stationen.hpp"
#include "zeit/zeit.hpp"

// After a failed pass of a block (no grid answer, or one that cannot be used), no request is made
// for that block for this long: passes in between fail at once.
inline constexpr std::int64_t FAILED_BLOCK_REST_SECS = 60;

// Station values of an nwp-v2-1h-1km block (its time-series requests) are asked for at most this
// often.
inline constexpr std::int64_t STATION_RETRY_SECS = 600;

// What the passes remember of the blocks they handled recently, beyond the files they wrote: when
// a block last failed, when its station values were last asked for, and the hours that got no
// image from its last grid answer (no value anywhere, or no usable time). Any thread may call;
// one lock, held only for one test or update. Entries untouched for FRESH_SECS are dropped.
class BlockMemory {
public:
    // Seconds of rest left after the block's last failed pass (0: none).
    std::int64_t rest_left(std::int64_t block, std::int64_t now) const;
    void record_failure(std::int64_t block, std::int64_t now);

    // A grid answer of the block was used; `without_image` are the hours of the block that have
    // no fresh image after it. They count as done for FRESH_SECS (the life of the images
    // written with them). Ends a rest.
    void record_grid_read(std::int64_t block, std::int64_t now, std::vector<std::int64_t> without_image);
    bool left_without_image(std::int64_t block, std::int64_t hour, std::int64_t now) const;

    // True, and remembered as a request made now, when the block's station values were not asked
    // for within STATION_RETRY_SECS.
    bool take_station_turn(std::int64_t block, std::int64_t now);

private:
    struct Entry {
        std::int64_t touched = 0;
        std::optional<std::int64_t> failed_at;
        std::optional<std::int64_t> read_at;
        std::vector<std::int64_t> without_image;
        std::optional<std::int64_t> stations_asked_at;
    };
    Entry& touch(std::int64_t block, std::int64_t now);  // with m_mutex held

    mutable std::mutex m_mutex;
    std::map<std::int64_t, Entry> m_entries;  // guarded by m_mutex
};

// Where the pass gets its inputs, its clock and its memory of recent blocks; the service uses
// fetch_bytes, station_list, now_unix and one process-wide BlockMemory. Unless given, a memory of
// its own (empty) for each ForecastSources.
struct ForecastSources {
    std::function<Result<std::string>(const std::string& url)> fetch;
    std::function<Result<std::vector<Station>>()> stations;
    std::function<std::int64_t()> clock = now_unix;
    std::shared_ptr<BlockMemory> memory = std::make_shared<BlockMemory>();
};

// The requests take slots of the data hub's budget with the given priority.
ForecastSources upstream_forecast_sources(Priority priority = Priority::foreground);
