// Rain and snow of the next hours at one place, /place.json?lat=&lon=: the nowcast run held at the
// pixel the nowcast image draws there (no request), the model's hours from the data hub's time
// series for one point, kept per model grid cell and run, and one German sentence about both.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gemein/antwort.hpp"
#include "gemein/ergebnis.hpp"
#include "gemein/hintergrund.hpp"
#include "jetzt/bilder.hpp"
#include "gemein/json.hpp"

class NowcastSource;

// A nowcast step of at least this many mm/h (and a model hour of at least this many mm) is rain.
inline constexpr double RAIN_THRESHOLD_MMH = 0.1;
// The model's hours asked for and answered.
inline constexpr std::int64_t PLACE_FORECAST_SECS = 48 * 3600;
// A cell's answer is asked again once its run is this old (the model runs every three hours) and
// not before this long after its last request.
inline constexpr std::int64_t PLACE_RUN_INTERVAL_SECS = 3 * 3600;
inline constexpr std::int64_t PLACE_ASK_AGAIN_SECS = 3600;
// At most this many requests (cells) in any hour; after a failure the cell rests this long.
inline constexpr std::size_t PLACE_CELLS_PER_HOUR = 20;
inline constexpr std::int64_t PLACE_FAILURE_REST_SECS = 600;

// lat and lon, each exactly once, finite and in range, and no other key; else nothing.
struct PlacePoint {
    double lat = 0, lon = 0;
};
std::optional<PlacePoint> parse_place_query(std::string_view query);

struct NowcastRate {
    std::int64_t t = 0;  // the step's start
    double mmh = 0;
};
// The steps of the run at the pixel containing the point; nothing outside the pixel geometry, for
// a run without rates, or where any step has no value.
std::optional<std::vector<NowcastRate>> nowcast_at(const NowcastRun& run, double lat, double lon);

struct ModelHour {
    std::int64_t t = 0;  // the hour's end (the time series' timestamp)
    double mm = 0;
    bool snow = false;   // sf at least half of tp
};
struct PointForecast {
    std::int64_t run = 0;
    std::vector<ModelHour> hours;
};

// The model cell of a point of the forecast area (row, column from its south-west corner), none
// outside.
std::optional<std::pair<int, int>> model_cell(double lat, double lon);

// The time-series request for a cell's centre: tp and sf for the 48 hours from `start`.
std::string place_series_url(const std::string& base, std::pair<int, int> cell, std::int64_t start);

// The hours of an answer for the point (its one feature within a cell of the point): hours whose
// timestamp is not a text, whose tp is missing, negative or a fill value are left out. Errors: no
// run, no feature, a feature of another point.
Result<PointForecast> read_place_series(const Json& answer, double lat, double lon);

// The sentence and the first rain's start and end (Unix seconds; nothing when not known).
struct RainSentence {
    std::string text;
    std::optional<std::int64_t> from, until;
};
// Vienna times (the process time zone): "14:30" on the day of `now`, else "Do 09:00".
RainSentence rain_sentence(const std::optional<std::vector<NowcastRate>>& nowcast,
                           const std::optional<PointForecast>& forecast, std::int64_t now);

// The model's hours per cell and run. Any thread may call; one request at a time runs in the
// background, waited for at most Settings::wait.
class PlaceForecasts {
public:
    struct Settings {
        std::string base;  // the GeoSphere base address
        std::chrono::milliseconds wait{500};
        // The bytes at an address; fetch_bytes through the hub budget when unset.
        std::function<Result<std::string>(const std::string&)> fetch;
    };
    explicit PlaceForecasts(Settings settings);

    // The hours held for the point's cell (nothing outside the area, outside the model's bounds
    // or while none is held), once a request has been started when the rules allow.
    std::optional<PointForecast> at(double lat, double lon, std::int64_t now);

    // Requests started so far.
    std::size_t requests();
    // Waits for the request under way.
    void wait_idle() const { m_run.wait_idle(); }

private:
    struct Entry {
        std::optional<PointForecast> forecast;
        std::int64_t asked_at = 0;
        bool failed = false;
    };
    void fetch(std::pair<int, int> cell, std::int64_t now);

    const Settings m_settings;
    std::mutex m_mutex;
    std::map<std::pair<int, int>, Entry> m_cells;
    std::set<std::pair<int, int>> m_outside;  // the hub said "outside of dataset bounds"
    std::deque<std::int64_t> m_asked;         // request times of the last hour
    std::size_t m_requests = 0;
    BackgroundRun<int> m_run{"Ortsvorhersage"};
};

PlaceForecasts& place_forecasts();

// 200 "application/json" {"lat","lon","nowcast":{"run","steps":[{"t","mmh"}]}|null,
// "forecast":{"run","hours":[{"t","mm","snow"}]}|null,"text","rain_from","rain_until"}; 404
// "not found" for a query without two usable numbers.
Response serve_place(std::string_view query);
Response serve_place_from(NowcastSource& nowcast, PlaceForecasts& forecasts, std::string_view query, std::int64_t now);

// The document for a point from a run (or none) and the model's hours (or none).
std::string place_document(const NowcastRun* run, std::optional<PointForecast> forecast, PlacePoint point, std::int64_t now);
