#include "punkte/punkte.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "gemein/abfrage.hpp"
#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/produkte.hpp"
#include "gemein/hintergrund.hpp"
#include "holen/dateien.hpp"
#include "orte/stationsdatei.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::int64_t HOUR_SECS = 3600;
// Beyond these exponents 2^zoom * 256 is 0 or infinite in a double anyway.
constexpr std::int64_t ZOOM_EXPONENT_LIMIT = 4096;

struct Pixel {
    double x;
    double y;
};

Pixel mercator_pixel(double lat, double lon, double world) { return {world * mercator_x(lon), world * mercator_y(lat)}; }

bool has_data(const StationValues& v) { return v.temperature.has_value() || v.wind_speed.has_value(); }

// The direction rounded to whole degrees, when that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_degrees(double direction) {
    double r = round_to(direction, 0);
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

std::string colour_text(const Rgb& c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.red, c.green, c.blue);
    return buf;
}

}  // namespace

std::optional<PointsQuery> read_points_query(std::string_view query) {
    QueryMap q = parse_query(query);
    auto bbox = q.find("bbox");
    if (bbox == q.end()) return std::nullopt;
    std::optional<GeoBox> box = parse_geo_box(bbox->second);
    if (!box) return std::nullopt;
    PointsQuery out;
    out.box = *box;
    if (auto z = q.find("z"); z != q.end()) {
        if (auto zoom = parse_i64(z->second)) out.zoom = *zoom;
    }
    return out;
}

PointSources service_point_sources() {
    PointSources s;
    s.clock = now_unix;
    s.station_values = [] { return fetch_station_values(); };
    s.stations = [] { return station_list(); };
    s.place_list = places;
    s.refresh_places = [](std::span<const LatLon> c) { refresh_place_forecasts(c); };
    s.place_weather = place_weather_at;
    s.forecast_pass = [](std::int64_t block) { return prepare_forecast_block(block); };
    s.backoff = &backoff_table();
    return s;
}

double world_pixels(std::int64_t zoom) {
    std::int64_t e = std::clamp<std::int64_t>(zoom, -ZOOM_EXPONENT_LIMIT, ZOOM_EXPONENT_LIMIT);
    return std::ldexp(256.0, static_cast<int>(e));
}

void add_station_candidates(std::vector<Candidate>& out, std::span<const Station> stations,
                            const StationValueMap& values, const GeoBox& box) {
    for (const Station& s : stations) {
        if (!box.contains(s.lat, s.lon)) continue;
        auto v = values.find(s.id);
        if (v == values.end() || !has_data(v->second)) continue;
        out.push_back(Candidate{s.weight, s.lat, s.lon, s.pinned, s.id});
    }
}

void add_place_candidates(std::vector<Candidate>& out, std::span<const Place> places, const GeoBox& box,
                          bool inside_forecast_area) {
    for (const Place& p : places) {
        if (!box.contains(p.lat, p.lon) || (!inside_forecast_area && FORECAST_BBOX.contains(p.lat, p.lon))) continue;
        out.push_back(Candidate{p.population, p.lat, p.lon, false, std::nullopt});
        if (out.size() >= MAX_CANDIDATES) return;
    }
}

std::vector<Candidate> choose_points(std::vector<Candidate> candidates, std::int64_t zoom) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.pinned != b.pinned) return a.pinned;
        return a.weight > b.weight;
    });
    const double world = world_pixels(zoom);
    std::vector<Candidate> chosen;
    std::vector<Pixel> taken;
    for (Candidate& c : candidates) {
        Pixel p = mercator_pixel(c.lat, c.lon, world);
        bool crowded = !c.pinned && std::any_of(taken.begin(), taken.end(), [&](const Pixel& q) {
            return std::abs(p.x - q.x) < MIN_SPACING_PX && std::abs(p.y - q.y) < MIN_SPACING_PX;
        });
        if (crowded) continue;
        taken.push_back(p);
        chosen.push_back(std::move(c));
        if (chosen.size() >= MAX_POINTS) break;
    }
    return chosen;
}

std::optional<Json> point_object(double lat, double lon, const PointWeather& weather) {
    if (!weather.temperature && !weather.wind_speed) return std::nullopt;
    Json o = Json::object();
    o["lat"] = lat;
    o["lon"] = lon;
    if (weather.temperature) o["v"] = round_to(*weather.temperature, 1);
    if (weather.wind_speed) {
        o["w"] = round_to(*weather.wind_speed, 1);
        if (weather.wind_direction) {
            if (auto d = whole_degrees(*weather.wind_direction)) o["d"] = *d;
        }
    }
    if (weather.precipitation && *weather.precipitation >= MIN_RAIN_MM) {
        if (auto colour = rain_colour(*weather.precipitation)) o["c"] = colour_text(*colour);
    }
    return o;
}

StationValueMap station_forecast_values(std::int64_t hour, const PointSources& sources) {
    const std::int64_t block = block_start_of(hour);
    const std::string path = station_file_path(hour);
    if (is_fresh(path)) return read_station_forecast(hour);

    BackoffTable& backoff = sources.backoff != nullptr ? *sources.backoff : backoff_table();
    if (sources.forecast_pass && backoff.may_run(block, sources.clock())) {
        Status pass = sources.forecast_pass(block);
        bool ok = pass.has_value() && is_fresh(path);
        if (ok) {
            backoff.record_success(block);
        } else {
            backoff.record_failure(block, sources.clock());
        }
        if (!pass) {
            if (pass.error().retry_after_secs == 0) log_line(fill("stationswerte: {}", pass.error().text));
            return {};
        }
    }
    // A file older than its freshness holds values of a model run long replaced (or of a pass
    // that could not get station values this time): no values rather than those.
    if (!is_fresh(path)) return {};
    return read_station_forecast(hour);
}

std::vector<Json> build_points(std::int64_t t, const GeoBox& box, std::int64_t zoom) {
    return build_points(t, box, zoom, service_point_sources());
}

std::vector<Json> build_points(std::int64_t t, const GeoBox& box, std::int64_t zoom, const PointSources& sources) {
    return build_point_answer(t, box, zoom, sources).points;
}

PointAnswer build_point_answer(std::int64_t t, const GeoBox& box, std::int64_t zoom, const PointSources& sources) {
    const std::int64_t now = sources.clock();
    const std::int64_t hour = t - t % HOUR_SECS;
    const bool forecast = t > now + PRESENT_SLACK_SECS;

    std::vector<Candidate> candidates;
    StationValueMap values;
    bool stations_missing = false;
    if (box.intersects(FORECAST_BBOX)) {
        if (forecast) {
            values = station_forecast_values(hour, sources);
        } else if (auto measured = sources.station_values()) {
            values = std::move(*measured);
        } else if (measured.error().retry_after_secs == 0) {
            log_line(fill("stationswerte: {}", measured.error().text));
        }
        if (auto stations = sources.stations()) {
            add_station_candidates(candidates, *stations, values, box);
        } else {
            stations_missing = true;
            if (stations.error().retry_after_secs == 0) log_line(fill("stationen: {}", stations.error().text));
        }
        stations_missing |= values.empty();
    }
    std::shared_ptr<const PlaceList> list = sources.place_list();
    add_place_candidates(candidates, list->in_file_order, box, stations_missing);

    std::vector<Candidate> chosen = choose_points(std::move(candidates), zoom);

    std::vector<LatLon> place_coordinates;
    for (const Candidate& c : chosen) {
        if (!c.station_id) place_coordinates.push_back({c.lat, c.lon});
    }
    sources.refresh_places(place_coordinates);

    const std::optional<std::int64_t> moment = forecast ? std::optional<std::int64_t>(hour) : NOW;
    PointAnswer answer;
    std::vector<Json>& out = answer.points;
    for (const Candidate& c : chosen) {
        PointWeather weather;
        if (c.station_id) {
            auto v = values.find(*c.station_id);
            if (v == values.end()) continue;
            weather = {v->second.temperature, v->second.wind_speed, v->second.wind_direction, std::nullopt};
        } else {
            auto w = sources.place_weather(c.lat, c.lon, moment);
            if (!w) continue;
            weather = {w->temperature, w->wind_speed, w->wind_direction,
                       forecast ? w->precipitation : std::nullopt};
        }
        auto o = point_object(c.lat, c.lon, weather);
        if (!o) continue;
        out.push_back(std::move(*o));
        // The note tells where the values come from only when places inside the forecast area
        // do stand in: without any values shown it would promise what is not there.
        if (!c.station_id && stations_missing && FORECAST_BBOX.contains(c.lat, c.lon)) answer.places_for_stations = true;
    }
    return answer;
}

namespace {

// The station list and measurements of the last successful fetches, for answers that cannot wait.
struct HeldStations {
    std::mutex mutex;
    std::optional<std::vector<Station>> stations;
    std::optional<StationValueMap> values;
    std::int64_t values_at = 0;
};

HeldStations& held_stations() {
    static HeldStations* const held = new HeldStations;
    return *held;
}

// The builds in the background; never destroyed, like the service's other process-wide state.
BackgroundRun<PointAnswer>& points_builds() {
    static auto* const builds = new BackgroundRun<PointAnswer>("punkte");
    return *builds;
}

std::string build_tag(std::int64_t t, const GeoBox& box, std::int64_t zoom) {
    return write_json(Json::array({t, box.south, box.west, box.north, box.east, zoom}));
}

}  // namespace

PointSources remembering_point_sources(const PointSources& sources) {
    PointSources s = sources;
    s.station_values = [fetch = sources.station_values, clock = sources.clock]() -> Result<StationValueMap> {
        Result<StationValueMap> values = fetch();
        if (values) {
            std::int64_t now = clock();
            HeldStations& held = held_stations();
            std::lock_guard lock(held.mutex);
            held.values = *values;
            held.values_at = now;
        }
        return values;
    };
    s.stations = [fetch = sources.stations]() -> Result<std::vector<Station>> {
        Result<std::vector<Station>> stations = fetch();
        if (stations) {
            HeldStations& held = held_stations();
            std::lock_guard lock(held.mutex);
            held.stations = *stations;
        }
        return stations;
    };
    return s;
}

PointSources held_point_sources(const PointSources& sources) {
    PointSources s = sources;
    s.station_values = [clock = sources.clock]() -> Result<StationValueMap> {
        std::int64_t now = clock();
        HeldStations& held = held_stations();
        std::lock_guard lock(held.mutex);
        if (!held.values || std::max<std::int64_t>(now - held.values_at, 0) >= OBSERVATION_MAX_AGE_SECS) {
            return StationValueMap{};
        }
        return *held.values;
    };
    s.stations = []() -> Result<std::vector<Station>> {
        HeldStations& held = held_stations();
        std::lock_guard lock(held.mutex);
        return held.stations.value_or(std::vector<Station>{});
    };
    s.refresh_places = [](std::span<const LatLon>) {};
    s.forecast_pass = nullptr;
    return s;
}

void forget_held_stations() {
    HeldStations& held = held_stations();
    std::lock_guard lock(held.mutex);
    held.stations.reset();
    held.values.reset();
    held.values_at = 0;
}

PointAnswer build_point_answer_promptly(std::int64_t t, const GeoBox& box, std::int64_t zoom,
                                        std::chrono::milliseconds wait, const PointSources& sources) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string tag = build_tag(t, box, zoom);
    BackgroundRun<PointAnswer>& builds = points_builds();
    // Each pass waits for one build to end: another request's (then this one's is started),
    // or this request's own; never past the deadline.
    for (int pass = 0; pass < 2; ++pass) {
        auto turn = builds.join_or_start(tag, [t, box, zoom, remembering = remembering_point_sources(sources)] {
            return build_point_answer(t, box, zoom, remembering);
        });
        if (!turn) break;
        if (turn->outcome.wait_until(deadline) != std::future_status::ready) break;
        if (turn->tag == tag) return turn->outcome.get();
    }
    PointAnswer held = build_point_answer(t, box, zoom, held_point_sources(sources));
    held.pending = true;
    return held;
}

std::vector<Json> build_points_promptly(std::int64_t t, const GeoBox& box, std::int64_t zoom,
                                        std::chrono::milliseconds wait, const PointSources& sources) {
    return build_point_answer_promptly(t, box, zoom, wait, sources).points;
}

void wait_for_points_build() { points_builds().wait_idle(); }

std::string points_document(const std::vector<Json>& points) { return point_answer_document(PointAnswer{points, false, false}); }

std::string point_answer_document(const PointAnswer& answer) {
    Json doc = Json::object();
    doc["points"] = Json::array();
    for (const Json& p : answer.points) doc["points"].push_back(p);
    if (answer.places_for_stations) doc["note"] = std::string(PLACES_FOR_STATIONS_NOTE);
    if (answer.pending) doc["pending"] = true;
    return write_json(doc);
}

Response serve_points(std::int64_t t, std::string_view query) {
    std::optional<PointsQuery> q = read_points_query(query);
    if (!q) return json_response(std::string(EMPTY_POINTS));
    return json_response(point_answer_document(
        build_point_answer_promptly(t, q->box, q->zoom, POINTS_WAIT, service_point_sources())));
}
