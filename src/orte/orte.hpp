// Places (cities.json) and their Open-Meteo forecasts.
//
// The places file is read once per process, on the first call of places(); a file that cannot be
// read leaves the list empty for the life of the process. Forecasts live in a process-wide cache
// keyed by the exact coordinates of a place. Any thread may call; the locks are held only to
// test, copy or replace (and, for the place list, while the file is read on first use), never
// during a request to the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "holen/adressen.hpp"

struct Place {
    double lat = 0;
    double lon = 0;
    double population = 0;
};

struct PlaceList {
    std::vector<Place> in_file_order;
    std::vector<Place> by_latitude;  // stable sort by lat ascending
};

struct PlaceWeather {
    std::optional<double> temperature;
    std::optional<double> precipitation;
    std::optional<double> wind_speed;
    std::optional<double> wind_direction;
};

// The cached Open-Meteo answer for one place.
struct PlaceForecast {
    PlaceWeather current;
    std::map<std::int64_t, PlaceWeather> hourly;  // key: hour start in unix seconds
    std::int64_t fetched_at = 0;                  // unix seconds when stored
};

// Reads the clock in unix seconds; now_unix in the service, a fake in tests.
using UnixClock = std::function<std::int64_t()>;

inline constexpr std::int64_t FORECAST_MAX_AGE_SECS = 3600;  // 3600 s old is still fresh
inline constexpr std::size_t FORECAST_BATCH = 50;            // coordinate pairs per request

// --- The places file ---

// An array of arrays of numbers: [lat, lon, population, ...]; arrays with fewer than three numbers
// are skipped. Anything else anywhere (also trailing content) fails the whole text.
// Error: what was wrong, with the parser's position where it has one.
Result<PlaceList> parse_places(std::string_view text);

// A place list loaded at most once from one file, also when loading fails (then it stays empty).
// The first get() reads the file under the lock and prints "staedte: {} geladen" with the count
// or "staedte: {} nicht lesbar" with the path. Thread-safe.
class PlaceSource {
public:
    explicit PlaceSource(std::string path) : m_path(std::move(path)) {}
    std::shared_ptr<const PlaceList> get();

private:
    std::mutex m_mutex;
    const std::string m_path;
    std::shared_ptr<const PlaceList> m_list;  // null until loaded
};

// The process-wide place list from cities_path(), loaded on the first call. Never null. The
// list never changes once loaded, so callers read the snapshot without any lock.
std::shared_ptr<const PlaceList> places();

// --- Open-Meteo forecasts ---

// One result object of the service (missing or mistyped members count as absent).
PlaceForecast read_place_forecast(const Json& result, std::int64_t fetched_at);

// Fetches, in batches of FORECAST_BATCH, every pair that has no cache entry or one older than
// FORECAST_MAX_AGE_SECS, and stores the answers. Stops at the first failed batch
// ("open-meteo: {}"); prints "open-meteo: {} Orte geladen" per stored batch. Blocks while
// fetching; no lock is held then.
void refresh_place_forecasts(std::span<const LatLon> coordinates);
void refresh_place_forecasts(std::span<const LatLon> coordinates, const UnixClock& clock);

// The moment of place_weather_at: now, or an hour start in unix seconds.
inline constexpr std::optional<std::int64_t> NOW = std::nullopt;

// The cached weather of the place with exactly these coordinates: its current conditions for NOW,
// else the hourly entry of exactly that hour. Nothing without an entry or hour.
std::optional<PlaceWeather> place_weather_at(double lat, double lon, std::optional<std::int64_t> hour);

// The whole cache entry of a place (a copy), if any.
std::optional<PlaceForecast> cached_place_forecast(double lat, double lon);
