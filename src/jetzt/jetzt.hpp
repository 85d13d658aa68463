// The nowcast layer: the latest run of GeoSphere's nowcast (precipitation of each 15 minutes on
// a 1 km grid, three hours ahead), fetched when asked for and held with its images, and the
// routes /nowcast.json and /nowcast/{t}.png.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "antwort.hpp"
#include "holen/abruf.hpp"
#include "jetzt/bilder.hpp"

// A held run younger than this (from its reference time) is not looked past.
inline constexpr std::int64_t NOWCAST_RUN_INTERVAL_SECS = 900;
// The metadata is asked at most once in this span.
inline constexpr std::int64_t NOWCAST_METADATA_INTERVAL_SECS = 300;
// After a failure nothing is fetched for this long.
inline constexpr std::int64_t NOWCAST_FAILURE_REST_SECS = 120;

// The run's answer and the dataset's metadata under the GeoSphere base address.
std::string nowcast_data_url(const std::string& base, const std::string& dataset);
std::string nowcast_metadata_url(const std::string& base, const std::string& dataset);

// The run held and the rules for fetching the next one. Any thread may call; at most one fetch
// runs at a time, and a caller that finds one running gets the run held, or waits for the fetch
// when none is held.
class NowcastSource {
public:
    struct Settings {
        std::string base;     // the GeoSphere base address
        std::string dataset;  // e.g. "nowcast-v1-15min-1km"
        std::string dir;      // where the images go; empty: the cache directory at each write
        FetchLimits limits;
    };

    explicit NowcastSource(Settings settings);

    // The run held after fetching a newer one when the rules allow (the held run at least
    // NOWCAST_RUN_INTERVAL_SECS old, no failure in the last NOWCAST_FAILURE_REST_SECS, the
    // metadata not asked in the last NOWCAST_METADATA_INTERVAL_SECS unless it told of a newer
    // run not yet fetched). Failures are logged ("nowcast: {why}") and leave the run held.
    std::optional<NowcastRun> current(std::int64_t now);

    // The run held, without fetching.
    std::optional<NowcastRun> held();

    // The file of step t's image.
    std::string image_path(std::int64_t t) const;

private:
    enum class Next { nothing, metadata, data };
    Next next_step(std::int64_t now) const;  // under m_mutex

    const Settings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_fetching = false;
    std::optional<NowcastRun> m_run;
    std::optional<std::int64_t> m_metadata_at;     // when the metadata was last asked
    std::optional<std::int64_t> m_failed_at;       // when the last fetch failed
    std::optional<std::int64_t> m_latest;          // the newest run the metadata told of
    std::optional<std::int64_t> m_refused;         // a run whose answer was unusable
};

// The service's source: the settings of the environment at first use.
NowcastSource& nowcast_source();

// 200 "application/json": {"bounds":{...},"frames":[{"label":...,"t":...},...],"run":...}, or
// without "run" and with no frames when no run can be had.
Response serve_nowcast_index();
Response serve_nowcast_index_from(NowcastSource& source, std::int64_t now);

// 200 "image/png" with step t's image of the run held, else 404 "not found".
Response serve_nowcast_image(std::int64_t t);
Response serve_nowcast_image_from(NowcastSource& source, std::int64_t t, std::int64_t now);
