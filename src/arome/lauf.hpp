// The forecast pass: downloads the grid forecast of one three-hour block, lays it on the grid and
// writes the block's precipitation images and station files. One pass runs at a time
// (FORECAST_LOCK, held for the whole pass, downloads included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/leser.hpp"
#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"
#include "orte/stationen.hpp"
#include "zeit/zeit.hpp"

// One request of the download: start relative to the block start, and the parameters asked for
// besides "rr_acc". Every request ends at block start + BLOCK_SECS.
struct DownloadAttempt {
    std::int64_t start_offset;
    bool with_temperature;
    bool with_wind;
};

// Tried in this order; the first that succeeds is used.
inline constexpr std::array<DownloadAttempt, 6> DOWNLOAD_ATTEMPTS{{
    {-3600, true, true},
    {0, true, true},
    {-3600, true, false},
    {0, true, false},
    {-3600, false, false},
    {0, false, false},
}};

// The nwp-v1-1h-2500m grid-forecast request of one attempt below the data hub's base address `base`.
std::string forecast_url(const std::string& base, const DownloadAttempt& attempt, std::int64_t block_start);

// The one nwp-v2-1h-1km grid request of a block: the hourly precipitation "tp" of its four hours
// (4 x 152,847 values, within the hub's limit of 1,000,000 per request).
std::string hourly_forecast_url(const std::string& base, std::int64_t block_start);

// Lays every feature of a document read without a grid on the grid, in document order.
void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc);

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

// The pass for the block starting at block_start, for the forecast model in use (the DOWNLOAD_ATTEMPTS
// of nwp-v1-1h-2500m; one grid request and the station time series for nwp-v2-1h-1km). Errors: "GeoSphere-Abschnitt {} nicht ladbar",
// "GeoSphere-Antwort ohne Daten", "GeoSphere-Gitter unbrauchbar", and within FAILED_BLOCK_REST_SECS
// of one of these, at once and without a request, "GeoSphere-Abschnitt {} ruht nach Fehlschlag
// (noch {} s)". Success means the pass ran to its end (file writes that failed are only logged).
//
// nwp-v2-1h-1km: a block whose four hours have fresh images (or got none from a grid answer
// within FRESH_SECS) is not asked for again; its station files, when not all fresh, are asked for
// on their own (the time series only), at most every STATION_RETRY_SECS.
Status prepare_forecast_block(std::int64_t block_start, Priority priority = Priority::foreground);

// Holds FORECAST_LOCK for as long as the returned lock lives: no forecast pass writes meanwhile
// (the cache sweep of a running service deletes old forecast files under it).
std::unique_lock<std::mutex> pause_forecast_passes();
Status prepare_forecast_block(std::int64_t block_start, const ForecastSources& sources);
