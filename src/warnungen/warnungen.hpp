// Official weather warnings of GeoSphere Austria: the map layer /warnings.json (every warning
// segment with its outline in WGS84) and /warnings/here.json?lat=&lon= (the municipality at a
// point with its warnings and their texts). Fetched only when asked for: the map layer by a HEAD
// at most every 5 minutes and a GET only when Last-Modified changed, a municipality's warnings
// kept for 10 minutes, a minute's rest after a failure. The last good map answer is kept in the
// cache directory (WARNINGS_FILE_NAME) with its time as the file's modification time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/antwort.hpp"
#include "holen/abruf.hpp"
#include "holen/adressen.hpp"
#include "warnungen/lesen.hpp"

// The map answer is asked (HEAD) at most once in this span.
inline constexpr std::int64_t WARNINGS_HEAD_INTERVAL_SECS = 300;
// After a failed request nothing is asked for this long.
inline constexpr std::int64_t WARNINGS_FAILURE_REST_SECS = FAILED_UPSTREAM_REST_SECS;
// Map warnings not confirmed for longer than this are no longer shown.
inline constexpr std::int64_t WARNINGS_MAX_AGE_SECS = 6 * 3600;
// A municipality's warnings are kept this long.
inline constexpr std::int64_t PLACE_WARNINGS_KEEP_SECS = 600;
// At most this many municipalities are kept.
inline constexpr std::size_t PLACE_WARNINGS_KEPT = 64;
// Size limits of the answers (a real map answer is 200 to 300 KB, a municipality's a few KB).
inline constexpr std::size_t WARNSTATUS_MAX_BYTES = 4'000'000;
inline constexpr std::size_t PLACE_WARNINGS_MAX_BYTES = 1'000'000;

// The map layer as held: the warnings (none expired when fetched), when they were last known to
// be current (fetched or confirmed unchanged), and the answer's Last-Modified.
struct HeldWarnings {
    std::shared_ptr<const std::vector<MapWarning>> warnings;  // never null
    std::optional<std::int64_t> fetched;
    std::string last_modified;
};

// The warnings of one municipality with the time they were fetched.
struct PlaceAnswer {
    PlaceWarnings place;
    std::int64_t fetched = 0;
};

// The held answers and the rules for fetching. Any thread may call; one map refresh runs at a
// time, the lock is never held during network or file work.
class WarningSource {
public:
    struct Settings {
        std::string base;  // the warning service's base address
        std::string dir;   // where the last good answer is kept; empty: the cache directory
        FetchLimits limits;
    };

    // Reads the last good answer kept in `dir`, if any.
    explicit WarningSource(Settings settings);

    // The map layer after a refresh when one is due (no failure in the last
    // WARNINGS_FAILURE_REST_SECS; a HEAD when the last one is WARNINGS_HEAD_INTERVAL_SECS old; a
    // GET when it tells of a change, or when nothing is held). With `wait` false and something
    // held, the refresh runs on a detached thread and the held layer is answered at once; a
    // caller that finds nothing held waits for the refresh, its own or another caller's.
    // Failures are logged and keep what is held.
    HeldWarnings map_layer(std::int64_t now, bool wait);
    HeldWarnings held() const;

    // The warnings at a point: from a municipality fetched in the last PLACE_WARNINGS_KEEP_SECS
    // whose outline holds the point, else asked from the service. Error: the request failed (or
    // failed in the last WARNINGS_FAILURE_REST_SECS), or the answer could not be read.
    Result<PlaceAnswer> at_point(double lon, double lat, std::int64_t now);

    std::string kept_file() const;

private:
    enum class Step { none, head, get };
    Step due(std::int64_t now) const;  // under m_mutex
    void refresh(Step step, std::int64_t now);
    void load_kept();

    const Settings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_refreshed;  // notified when a refresh ends
    bool m_refreshing = false;
    HeldWarnings m_held;
    std::optional<std::int64_t> m_head_at;     // when the last HEAD was sent
    std::optional<std::int64_t> m_failed_at;   // when the last map request failed
    std::optional<std::string> m_pending;      // a change told by a HEAD, not yet fetched
    int m_pending_failures = 0;
    std::string m_unreadable_logged;           // the last Last-Modified that could not be read
    std::vector<PlaceAnswer> m_places;
    std::optional<std::int64_t> m_place_failed_at;
};

// The service's source: the settings of the environment at first use.
WarningSource& warning_source();

// 200 "application/json": {"features":[{"geometry":{...},"properties":{"end","id","label",
// "level","start","type"},"type":"Feature"},...],"fetched":t|null,"stale":bool,
// "type":"FeatureCollection","updated":t|null} with a "note" when no warnings can be shown for
// want of a current answer. Warnings whose end has passed are left out, and all of them when the
// layer was not current for WARNINGS_MAX_AGE_SECS.
Response serve_warnings();
Response serve_warnings_from(WarningSource& source, std::int64_t now, bool wait);

// 200 "application/json": {"state":"warnings"|"none"|"outside","note":...,"municipality":
// {"code","name"},"warnings":[...],"fetched":t}; 404 for a query without lat and lon, 502 "text/
// plain" when the service cannot be asked.
Response serve_warnings_here(std::string_view query);
Response serve_warnings_here_from(WarningSource& source, std::string_view query, std::int64_t now);
