// The temperature and wind point layer /points/{t}.json: weather stations inside the forecast
// area (measured now, or from the hour's station file for a later moment) and places outside it
// (Open-Meteo; inside it too while the stations are missing), thinned on screen to at most
// MAX_POINTS points.
//
// build_points never fails: every problem is logged and only shortens the answer. Any thread may
// call it; it takes each cache lock only to test, copy or replace.
//
// The route waits for the upstreams at most POINTS_WAIT: the build runs in the background (one
// at a time), and a request it keeps waiting longer is answered from what is held.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/antwort.hpp"
#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "gemein/kartennetz.hpp"
#include "orte/orte.hpp"
#include "punkte/rueckzug.hpp"
#include "orte/stationen.hpp"

// A point under consideration.
struct Candidate {
    double weight = 0;  // a station's weight or a place's population
    double lat = 0;
    double lon = 0;
    bool pinned = false;                    // a station's pinned; false for places
    std::optional<std::string> station_id;  // absent for places
};

inline constexpr std::size_t MAX_CANDIDATES = 300;  // the place walk stops here
inline constexpr std::size_t MAX_POINTS = 50;
inline constexpr double MIN_SPACING_PX = 56.0;      // both axes, strictly less is too close
inline constexpr std::int64_t PRESENT_SLACK_SECS = 60;  // t up to now + 60 is the present
inline constexpr std::int64_t DEFAULT_ZOOM = 6;

// The empty points document.
inline constexpr std::string_view EMPTY_POINTS = R"({"points":[]})";

// The box and zoom of a query: "bbox" = south,west,north,east as parse_geo_box reads it, "z" a
// decimal integer (6 when missing or not a number). Nothing without a usable "bbox".
struct PointsQuery {
    GeoBox box;
    std::int64_t zoom = DEFAULT_ZOOM;
};
std::optional<PointsQuery> read_points_query(std::string_view query);

// Where build_points gets its data; the service uses service_point_sources().
struct PointSources {
    UnixClock clock;
    std::function<Result<StationValueMap>()> station_values;    // measurements now
    std::function<Result<std::vector<Station>>()> stations;     // the station list
    std::function<std::shared_ptr<const PlaceList>()> place_list;
    std::function<void(std::span<const LatLon>)> refresh_places;
    std::function<std::optional<PlaceWeather>(double lat, double lon, std::optional<std::int64_t> hour)> place_weather;
    std::function<Status(std::int64_t block_start)> forecast_pass;  // empty: no pass is run
    BackoffTable* backoff = nullptr;  // nullptr: the process-wide table
};

// now_unix, fetch_station_values, station_list, places, refresh_place_forecasts,
// place_weather_at, prepare_forecast_block and the process-wide BackoffTable.
PointSources service_point_sources();

// The width of the whole map in pixels at this zoom, 2^zoom * 256 (0 or infinity far outside the
// usable zooms, never undefined).
double world_pixels(std::int64_t zoom);

// The stations inside the box whose values hold a temperature or a wind speed, in list order.
void add_station_candidates(std::vector<Candidate>& out, std::span<const Station> stations,
                            const StationValueMap& values, const GeoBox& box);

// The places inside the box and outside FORECAST_BBOX (or anywhere in the box, with
// `inside_forecast_area`, when the stations are missing there), in file order, until
// MAX_CANDIDATES candidates (stations included) are reached; one place is added even when there
// are already more.
void add_place_candidates(std::vector<Candidate>& out, std::span<const Place> places, const GeoBox& box,
                          bool inside_forecast_area = false);

// Pinned first, then by weight, largest first (stable), then spaced at this zoom: a candidate
// closer than MIN_SPACING_PX on both axes to a point chosen before it is dropped unless pinned.
// At most MAX_POINTS.
std::vector<Candidate> choose_points(std::vector<Candidate> candidates, std::int64_t zoom);

// One point object: "lat", "lon", then as known "v" (one decimal), "w" (one decimal), "d" (whole
// degrees as an integer, only with a speed) and "c" ("#rrggbb" of the colour).
struct PointWeather {
    std::optional<double> temperature;
    std::optional<double> wind_speed;
    std::optional<double> wind_direction;
    std::optional<double> precipitation;  // only for places at a forecast moment
};
std::optional<Json> point_object(double lat, double lon, const PointWeather& weather);

// The station values of a forecast hour: the hour's station file when it is fresh, else after a
// forecast pass for its block, unless the block is backing off after failed passes. A file that
// is not fresh is never read: no values then.
StationValueMap station_forecast_values(std::int64_t hour, const PointSources& sources);

// The point objects for moment t, the box and the zoom, in chosen order, and whether the places
// stood in for the stations: when the box reaches into the forecast area but the station list
// or the station values of the moment cannot be had (failed, or no values at all), places inside
// the area are taken as well, with their Open-Meteo values, until the stations return.
struct PointAnswer {
    std::vector<Json> points;
    bool places_for_stations = false;
    // Built from what is held because the build that asks the upstreams had not ended in time; it
    // goes on, and the same request asked again soon has its result.
    bool pending = false;
};
PointAnswer build_point_answer(std::int64_t t, const GeoBox& box, std::int64_t zoom, const PointSources& sources);
std::vector<Json> build_points(std::int64_t t, const GeoBox& box, std::int64_t zoom);
std::vector<Json> build_points(std::int64_t t, const GeoBox& box, std::int64_t zoom, const PointSources& sources);

// How long a points request waits for a build that asks the upstreams.
inline constexpr std::chrono::milliseconds POINTS_WAIT{750};

// The station list and the measurements as the last successful fetch through
// remembering_point_sources got them (measurements only while younger than
// OBSERVATION_MAX_AGE_SECS), nothing that asks an upstream: no place refresh, no forecast pass.
// Without anything held both are empty.
PointSources held_point_sources(const PointSources& sources);
// The sources with their station list and measurements kept for held_point_sources.
PointSources remembering_point_sources(const PointSources& sources);
// Forgets what is held (tests).
void forget_held_stations();

// The points of build_points with `sources`, started on a thread of its own (or the build under
// way joined), waited for at most `wait` in all; when it is not there by then, the points built
// from held_point_sources(sources) at once. A build that goes on fills the caches for the next
// request. A build under way for another request is waited for within the same time, then this
// request's own is started. At most one build runs at a time.
std::vector<Json> build_points_promptly(std::int64_t t, const GeoBox& box, std::int64_t zoom,
                                        std::chrono::milliseconds wait, const PointSources& sources);
// The same with the whole answer (the note that places stood in for the stations).
PointAnswer build_point_answer_promptly(std::int64_t t, const GeoBox& box, std::int64_t zoom,
                                        std::chrono::milliseconds wait, const PointSources& sources);
// Waits until no build of build_points_promptly is under way (tests).
void wait_for_points_build();

// The note of a points document whose places stood in for the stations.
inline constexpr std::string_view PLACES_FOR_STATIONS_NOTE =
    "Stationswerte derzeit nicht verfügbar, im Vorhersagegebiet Werte von Open-Meteo";

// {"points":[...]}, with "note" (PLACES_FOR_STATIONS_NOTE) when the places stood in for the
// stations.
std::string points_document(const std::vector<Json>& points);
std::string point_answer_document(const PointAnswer& answer);

// The handler of /points/{t}.json: always 200 with a points document, within about POINTS_WAIT.
Response serve_points(std::int64_t t, std::string_view query);
