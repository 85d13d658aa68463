#include "orte/stationen.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "holen/abruf.hpp"
#include "holen/adressen.hpp"
#include "holen/kontingent.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* DEFAULT_TEMPERATURE_PARAMETER = "TL";

// Lock order: each lock below is taken alone; places() is never called while one is held.
// A failed fetch is remembered with its error for FAILED_UPSTREAM_REST_SECS.
struct LastFailure {
    std::int64_t at = 0;
    Error error;

    bool resting(std::int64_t now) const {
        return at != 0 && std::max<std::int64_t>(now - at, 0) < FAILED_UPSTREAM_REST_SECS;
    }
};

struct StationCache {
    std::mutex mutex;
    std::int64_t fetched_at = 0;
    LastFailure failure;
    std::vector<Station> stations;
    std::string temperature_parameter = DEFAULT_TEMPERATURE_PARAMETER;
};

StationCache& station_cache() {
    static StationCache* const cache = new StationCache;  // never destroyed: detached threads
    return *cache;
}

struct ObservationCache {
    std::mutex mutex;
    std::int64_t fetched_at = 0;
    LastFailure failure;
    StationValueMap values;
};

ObservationCache& observation_cache() {
    static ObservationCache* const cache = new ObservationCache;  // never destroyed
    return *cache;
}

std::int64_t age_of(std::int64_t fetched_at, std::int64_t now) { return std::max<std::int64_t>(0, now - fetched_at); }

bool is_tl_ignoring_case(const std::string& name) {
    return name.size() == 2 && (name[0] == 'T' || name[0] == 't') && (name[1] == 'L' || name[1] == 'l');
}

// A text as it is, or an integer in decimal.
std::optional<std::string> text_or_integer(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (const std::string* s = string_value(*value)) return *s;
    if (auto i = integer_value(*value)) return std::to_string(*i);
    return std::nullopt;
}

std::optional<std::string> read_station_id(const Json& station) {
    if (auto id = text_or_integer(member(station, "id"))) return id;
    if (const Json* alt = member(station, "station_id")) {
        if (const std::string* s = string_value(*alt)) return *s;
    }
    return std::nullopt;
}

std::optional<double> first_number(const Json& object, const char* key, const char* fallback) {
    if (const Json* m = member(object, key)) {
        if (auto v = number_value(*m)) return v;
    }
    if (const Json* m = member(object, fallback)) return number_value(*m);
    return std::nullopt;
}

// Station ids and parameter names come from the upstream metadata: anything but the unreserved
// URL characters is percent-encoded so that it cannot change the query (real ids are digits).
// The last element of properties.parameters.<name>.data, if it is a number.
std::optional<double> last_value(const Json& properties, std::string_view name) {
    const Json* parameters = object_member(properties, "parameters");
    if (parameters == nullptr) return std::nullopt;
    const Json* parameter = object_member(*parameters, name);
    if (parameter == nullptr) return std::nullopt;
    const Json* data = array_member(*parameter, "data");
    if (data == nullptr || data->empty()) return std::nullopt;
    return number_value(data->back());
}

}  // namespace

std::string station_dataset_url() { return hub_station_dataset_url(geosphere_base()); }

std::string read_temperature_parameter(const Json& metadata) {
    const Json* parameters = array_member(metadata, "parameters");
    if (parameters == nullptr) return DEFAULT_TEMPERATURE_PARAMETER;
    std::vector<const std::string*> names;
    for (const Json& p : *parameters) {
        if (const Json* name = member(p, "name")) {
            if (const std::string* s = string_value(*name)) names.push_back(s);
        }
    }
    for (const std::string* n : names) {
        if (*n == DEFAULT_TEMPERATURE_PARAMETER) return *n;
    }
    for (const std::string* n : names) {
        if (is_tl_ignoring_case(*n)) return *n;
    }
    return DEFAULT_TEMPERATURE_PARAMETER;
}

double station_weight(std::span<const Place> by_latitude, double lat, double lon) {
    const double lowest = lat - WEIGHT_LAT_WINDOW;
    const double highest = lat + WEIGHT_LAT_WINDOW;
    auto it = std::partition_point(by_latitude.begin(), by_latitude.end(),
                                   [&](const Place& p) { return p.lat < lowest; });
    double best = STATION_MIN_WEIGHT;
    for (; it != by_latitude.end() && it->lat <= highest; ++it) {
        if (std::fabs(it->lon - lon) <= WEIGHT_LON_WINDOW && it->population > best) best = it->population;
    }
    return best;
}

bool in_pinned_area(double lat, double lon) {
    return PINNED_AREA.contains(lat, lon);
}

std::vector<Station> read_stations(const Json& metadata, std::span<const Place> by_latitude) {
    std::vector<Station> stations;
    const Json* list = array_member(metadata, "stations");
    if (list == nullptr) return stations;
    for (const Json& s : *list) {
        const Json* active = member(s, "is_active");
        if (active && active->is_boolean() && !active->get<bool>()) continue;
        std::optional<std::string> id = read_station_id(s);
        std::optional<double> lat = first_number(s, "lat", "latitude");
        std::optional<double> lon = first_number(s, "lon", "longitude");
        if (!id || id->empty() || !lat || !lon) continue;
        stations.push_back(Station{*lat, *lon, station_weight(by_latitude, *lat, *lon), std::move(*id),
                                   in_pinned_area(*lat, *lon)});
    }
    return stations;
}

std::string station_values_url(std::string_view dataset_url, std::string_view temperature_parameter,
                               std::span<const Station> stations) {
    std::vector<std::string_view> ids;
    ids.reserve(stations.size());
    for (const Station& s : stations) ids.push_back(s.id);
    return hub_station_values_url(dataset_url, temperature_parameter, ids);
}

StationValueMap read_station_values(const Json& document, std::string_view temperature_parameter) {
    StationValueMap values;
    const Json* features = array_member(document, "features");
    if (features == nullptr) return values;
    static const Json NO_PROPERTIES = Json::object();
    for (const Json& feature : *features) {
        const Json* found = object_member(feature, "properties");
        const Json& properties = found ? *found : NO_PROPERTIES;
        std::string id = text_or_integer(member(properties, "station")).value_or("");
        StationValues v{last_value(properties, temperature_parameter), last_value(properties, "FF"),
                        last_value(properties, "DD")};
        if (!v.temperature && !v.wind_speed) continue;
        if (v.temperature) {
            double t = *v.temperature > 150 ? *v.temperature - 273.15 : *v.temperature;
            v.temperature = round_to(t, 1);
        }
        if (v.wind_speed) v.wind_speed = round_to(*v.wind_speed, 1);
        if (v.wind_direction) v.wind_direction = round_to(*v.wind_direction, 0);
        values.insert_or_assign(std::move(id), v);
    }
    return values;
}

Result<std::vector<Station>> station_list() { return station_list(now_unix); }

Result<std::vector<Station>> station_list(const UnixClock& clock) {
    StationCache& cache = station_cache();
    {
        std::int64_t now = clock();
        std::lock_guard lock{cache.mutex};
        if (!cache.stations.empty() && age_of(cache.fetched_at, now) <= STATION_LIST_MAX_AGE_SECS) {
            return cache.stations;
        }
        if (cache.failure.resting(now)) return std::unexpected(cache.failure.error);
    }
    Result<Json> metadata = fetch_json(station_dataset_url() + "/metadata", FetchLimits{.budget = &hub_budget()});
    if (!metadata) {
        std::lock_guard lock{cache.mutex};
        cache.failure = {clock(), metadata.error()};
        return std::unexpected(metadata.error());
    }
    std::string parameter = read_temperature_parameter(*metadata);
    std::shared_ptr<const PlaceList> list = places();  // loads the places file on first use
    std::vector<Station> stations = read_stations(*metadata, list->by_latitude);
    log_line(fill("stationen: {} (Parameter {})", stations.size(), parameter));

    std::lock_guard lock{cache.mutex};
    cache.stations = stations;
    cache.temperature_parameter = std::move(parameter);
    cache.fetched_at = clock();
    cache.failure = {};
    return stations;
}

std::string station_temperature_parameter() {
    StationCache& cache = station_cache();
    std::lock_guard lock{cache.mutex};
    return cache.temperature_parameter;
}

Result<StationValueMap> fetch_station_values() { return fetch_station_values(now_unix); }

Result<StationValueMap> fetch_station_values(const UnixClock& clock) {
    ObservationCache& cache = observation_cache();
    {
        std::int64_t now = clock();
        std::lock_guard lock{cache.mutex};
        if (!cache.values.empty() && age_of(cache.fetched_at, now) < OBSERVATION_MAX_AGE_SECS) return cache.values;
        if (cache.failure.resting(now)) return std::unexpected(cache.failure.error);
    }
    Result<std::vector<Station>> stations = station_list(clock);
    if (!stations) return std::unexpected(stations.error());
    std::string parameter = station_temperature_parameter();
    Result<Json> document = fetch_json(station_values_url(station_dataset_url(), parameter, *stations),
                                       FetchLimits{.budget = &hub_budget()});
    if (!document) {
        std::lock_guard lock{cache.mutex};
        cache.failure = {clock(), document.error()};
        return std::unexpected(document.error());
    }
    StationValueMap values = read_station_values(*document, parameter);
    log_line(fill("messwerte: {} Stationen (Temperatur und Wind)", values.size()));

    std::lock_guard lock{cache.mutex};
    cache.values = values;
    cache.fetched_at = clock();
    cache.failure = {};
    return values;
}
