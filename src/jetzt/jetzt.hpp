// The nowcast layer: the latest run of GeoSphere's nowcast (precipitation of each 15 minutes on
// a 1 km grid, three hours ahead), fetched in the background when asked for and held with its
// images, and the routes /nowcast.json and /nowcast/{t}.png.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gemein/antwort.hpp"
#include "holen/abruf.hpp"
#include "jetzt/bilder.hpp"

// A held run younger than this (from its reference time) is not looked past.
inline constexpr std::int64_t NOWCAST_RUN_INTERVAL_SECS = 900;
// The metadata is asked at most once in this span.
inline constexpr std::int64_t NOWCAST_METADATA_INTERVAL_SECS = 300;
// After a failure nothing is fetched for this long.
inline constexpr std::int64_t NOWCAST_FAILURE_REST_SECS = 120;
// A held run this old (from its reference time) is dropped: the cache sweep deletes images of
// this age.
inline constexpr std::int64_t NOWCAST_RUN_MAX_AGE_SECS = 14400;

// The run's answer and the dataset's metadata under the GeoSphere base address.
std::string nowcast_data_url(const std::string& base, const std::string& dataset);
std::string nowcast_metadata_url(const std::string& base, const std::string& dataset);

// The run held and the rules for fetching the next one. Any thread may call; at most one fetch
// runs at a time, in a thread of its own, and a caller waits for it at most a given time before it
// answers with the run held (or none).
//
// A run's images are written under names of their own (the run's reference and the step's time)
// and are served only once the whole run has been read; a run that fails on the way leaves none
// of its files. Only an answer whose grid does not fit refuses its run for good; an empty, late,
// unreadable answer, or one that carries another run than the metadata named, is a failed fetch
// like any other, and the run is tried again after NOWCAST_FAILURE_REST_SECS.
class NowcastSource {
public:
    struct Settings {
        std::string base;     // the GeoSphere base address
        std::string dataset;  // e.g. "nowcast-v1-15min-1km"
        std::string dir;      // where the images go; empty: the cache directory at each write
        FetchLimits limits;
        // How long current() waits for a fetch in progress.
        std::chrono::milliseconds wait{1000};
        // The bytes at an address; fetch_bytes with `limits` when unset.
        std::function<Result<std::string>(const std::string&)> fetch;
    };

    explicit NowcastSource(Settings settings);
    // Waits for the fetch in progress.
    ~NowcastSource();
    NowcastSource(const NowcastSource&) = delete;
    NowcastSource& operator=(const NowcastSource&) = delete;

    // The run held, once a fetch has been started when the rules allow (the held run at least
    // NOWCAST_RUN_INTERVAL_SECS old, no failure in the last NOWCAST_FAILURE_REST_SECS, the
    // metadata not asked in the last NOWCAST_METADATA_INTERVAL_SECS unless it told of a newer
    // run not yet fetched) and waited for at most `wait` (Settings::wait when not given).
    // Failures, thrown ones included, are logged ("nowcast: {why}") and leave the run held; the
    // status record (holen/stand.hpp) gets each fetch's success or failure.
    // A run older than NOWCAST_RUN_MAX_AGE_SECS is no longer held.
    std::optional<NowcastRun> current(std::int64_t now);
    std::optional<NowcastRun> current(std::int64_t now, std::chrono::milliseconds wait);

    // The run held, without fetching.
    std::optional<NowcastRun> held();

    // The file of step t's image of the run with reference `run`.
    std::string image_path(std::int64_t run, std::int64_t t) const;

private:
    enum class Next { nothing, metadata, data };
    Next next_step(std::int64_t now) const;  // under m_mutex

    // What one fetch found, entered under m_mutex when it ends.
    struct Outcome {
        std::optional<std::int64_t> metadata_at, failed_at, latest, refused;
        std::optional<NowcastRun> fetched;
        std::string error;  // the failure's text
        // A failure at `now`: its text logged and kept, the rest begun.
        void failed(std::string text, std::int64_t now);
    };
    void fetch(Next next, std::int64_t now, std::int64_t held_reference);  // the fetch thread
    Outcome fetch_outcome(Next next, std::int64_t now, std::int64_t held_reference);
    // The metadata's newest run into `out`; whether that run is to be fetched now.
    bool ask_metadata(Outcome& out, std::int64_t now, std::int64_t held_reference);
    // The data of the newest run, its images written, into `out`.
    void fetch_run(Outcome& out, std::int64_t now, std::int64_t held_reference);
    Result<std::string> fetch_url(const std::string& url) const;
    void remove_images(const NowcastRun& run) const;

    const Settings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_fetching = false;
    std::thread m_worker;
    std::optional<NowcastRun> m_run;
    std::optional<NowcastRun> m_replaced;          // the run before, its images kept a while for readers
    std::optional<std::int64_t> m_metadata_at;     // when the metadata was last asked
    std::optional<std::int64_t> m_failed_at;       // when the last fetch failed
    std::optional<std::int64_t> m_latest;          // the newest run the metadata told of
    std::optional<std::int64_t> m_refused;         // a run whose grid did not fit
};

// The service's source: the settings of the environment at first use.
NowcastSource& nowcast_source();

// 200 "application/json": {"bounds":{...},"frames":[{"label":...,"t":...},...],"run":...} with
// the steps of the run held whose images exist, or without "run" and with no frames when no run
// is held (a fetch then goes on in the background, waited for at most Settings::wait).
Response serve_nowcast_index();
Response serve_nowcast_index_from(NowcastSource& source, std::int64_t now);

// 200 "image/png" with step t's image of the run held, else 404 "not found"; never waits for a
// fetch.
Response serve_nowcast_image(std::int64_t t);
Response serve_nowcast_image_from(NowcastSource& source, std::int64_t t, std::int64_t now);
