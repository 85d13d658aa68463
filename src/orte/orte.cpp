#include "orte/orte.hpp"

#include <algorithm>
#include <bit>

#include "holen/abruf.hpp"
#include "holen/adressen.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Reads the places file as a stream of parser events, so the 50,000 places never exist as a
// generic value tree (a few megabytes on the phone). Depth 1 is the outer array, depth 2 one place.
class PlaceReader : public nlohmann::json_sax<Json> {
public:
    std::vector<Place> places;
    std::string error;

    bool null() override { return reject("null statt Zahl"); }
    bool boolean(bool) override { return reject("Wahrheitswert statt Zahl"); }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t&) override { return reject("Text statt Zahl"); }
    bool binary(binary_t&) override { return reject("Binaerdaten statt Zahl"); }
    bool start_object(std::size_t) override { return reject("Objekt statt Zahl"); }
    bool key(string_t&) override { return reject("Objekt statt Zahl"); }
    bool end_object() override { return reject("Objekt statt Zahl"); }

    bool start_array(std::size_t) override {
        ++m_depth;
        if (m_depth > 2) return reject("verschachteltes Feld statt Zahl");
        m_count = 0;
        return true;
    }

    bool end_array() override {
        if (m_depth == 2 && m_count >= 3) places.push_back(m_place);
        --m_depth;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return reject(e.what());
    }

private:
    bool number(double v) {
        if (m_depth == 0) return reject("oberste Ebene ist kein Feld");
        if (m_depth == 1) return reject("Eintrag ist kein Feld");
        if (m_count == 0) m_place.lat = v;
        if (m_count == 1) m_place.lon = v;
        if (m_count == 2) m_place.population = v;
        ++m_count;
        return true;
    }

    bool reject(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    int m_depth = 0;
    std::size_t m_count = 0;
    Place m_place;
};

// Coordinates compared bit for bit, as stored in the Place.
using CoordinateKey = std::pair<std::uint64_t, std::uint64_t>;

CoordinateKey key_of(double lat, double lon) {
    return {std::bit_cast<std::uint64_t>(lat), std::bit_cast<std::uint64_t>(lon)};
}

struct ForecastCache {
    std::mutex mutex;
    std::map<CoordinateKey, PlaceForecast> entries;  // guarded by mutex
    std::int64_t failed_at = 0;                      // the last failed batch, guarded by mutex
};

ForecastCache& forecast_cache() {
    static ForecastCache* const cache = new ForecastCache;  // never destroyed: detached threads
    return *cache;
}

bool is_stale(const PlaceForecast& entry, std::int64_t now) {
    std::int64_t age = std::max<std::int64_t>(0, now - entry.fetched_at);
    return age > FORECAST_MAX_AGE_SECS;
}

constexpr const char* WEATHER_KEYS[4] = {"temperature_2m", "precipitation", "wind_speed_10m", "wind_direction_10m"};

std::optional<double> number_at(const Json* array, std::size_t i) {
    if (array == nullptr || i >= array->size()) return std::nullopt;
    return number_value((*array)[i]);
}

std::optional<double> number_member(const Json& object, const char* key) {
    const Json* m = member(object, key);
    return m ? number_value(*m) : std::nullopt;
}

// Stores one fetched batch; results beyond the batch, or pairs beyond the results, are ignored.
void store_batch(std::span<const LatLon> batch, const Json& document, std::int64_t fetched_at) {
    std::vector<const Json*> results;
    if (document.is_array()) {
        for (const Json& r : document) results.push_back(&r);
    } else {
        results.push_back(&document);
    }
    std::size_t used = std::min(results.size(), batch.size());
    std::vector<PlaceForecast> forecasts;
    forecasts.reserve(used);
    for (std::size_t i = 0; i < used; ++i) forecasts.push_back(read_place_forecast(*results[i], fetched_at));

    ForecastCache& cache = forecast_cache();
    std::lock_guard lock{cache.mutex};
    cache.failed_at = 0;
    for (std::size_t i = 0; i < used; ++i) {
        cache.entries.insert_or_assign(key_of(batch[i].lat, batch[i].lon), std::move(forecasts[i]));
    }
}

}  // namespace

Result<PlaceList> parse_places(std::string_view text) {
    PlaceReader reader;
    // The reader ends at a NUL byte: it reads the text before one, and the NUL is refused.
    const std::size_t nul = text.find('\0');
    std::string_view before = text.substr(0, nul);
    bool ok = Json::sax_parse(before.begin(), before.end(), &reader);
    if (!ok) return fail(reader.error.empty() ? "unlesbar" : reader.error);
    if (nul != std::string_view::npos) return fail(nul_byte_error(text, nul));
    PlaceList list;
    list.in_file_order = std::move(reader.places);
    list.by_latitude = list.in_file_order;
    std::stable_sort(list.by_latitude.begin(), list.by_latitude.end(),
                     [](const Place& a, const Place& b) { return a.lat < b.lat; });
    return list;
}

std::shared_ptr<const PlaceList> PlaceSource::get() {
    // The lock stays held while the file is read, so concurrent first callers load it once.
    std::lock_guard lock{m_mutex};
    if (m_list) return m_list;
    Result<PlaceList> list = fail("");
    if (auto text = read_file(m_path)) list = parse_places(*text);
    if (list) {
        log_line(fill("staedte: {} geladen", list->in_file_order.size()));
        m_list = std::make_shared<const PlaceList>(std::move(*list));
    } else {
        log_line(fill("staedte: {} nicht lesbar", m_path));
        m_list = std::make_shared<const PlaceList>();
    }
    return m_list;
}

std::shared_ptr<const PlaceList> places() {
    static PlaceSource* const source = new PlaceSource(cities_path());  // never destroyed
    return source->get();
}

PlaceForecast read_place_forecast(const Json& result, std::int64_t fetched_at) {
    PlaceForecast forecast;
    forecast.fetched_at = fetched_at;
    if (const Json* hourly = object_member(result, "hourly")) {
        const Json* times = array_member(*hourly, "time");
        const Json* values[4];
        for (int k = 0; k < 4; ++k) values[k] = array_member(*hourly, WEATHER_KEYS[k]);
        std::size_t count = times ? times->size() : 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<std::int64_t> hour = integer_value((*times)[i]);
            if (!hour) continue;
            forecast.hourly.insert_or_assign(*hour, PlaceWeather{number_at(values[0], i), number_at(values[1], i),
                                                                 number_at(values[2], i), number_at(values[3], i)});
        }
    }
    if (const Json* current = object_member(result, "current")) {
        forecast.current = PlaceWeather{number_member(*current, WEATHER_KEYS[0]), number_member(*current, WEATHER_KEYS[1]),
                                        number_member(*current, WEATHER_KEYS[2]), number_member(*current, WEATHER_KEYS[3])};
    }
    return forecast;
}

void refresh_place_forecasts(std::span<const LatLon> coordinates) { refresh_place_forecasts(coordinates, now_unix); }

void refresh_place_forecasts(std::span<const LatLon> coordinates, const UnixClock& clock) {
    std::vector<LatLon> wanted;
    {
        ForecastCache& cache = forecast_cache();
        std::int64_t now = clock();
        std::lock_guard lock{cache.mutex};
        if (cache.failed_at != 0 && std::max<std::int64_t>(now - cache.failed_at, 0) < FAILED_UPSTREAM_REST_SECS) return;
        for (const LatLon& c : coordinates) {
            auto it = cache.entries.find(key_of(c.lat, c.lon));
            if (it == cache.entries.end() || is_stale(it->second, now)) wanted.push_back(c);
        }
    }
    const std::string endpoint = openmeteo_forecast_endpoint(openmeteo_base());
    for (std::size_t start = 0; start < wanted.size(); start += FORECAST_BATCH) {
        std::span<const LatLon> batch{wanted.data() + start, std::min(FORECAST_BATCH, wanted.size() - start)};
        Result<Json> document = fetch_json(openmeteo_forecast_url(endpoint, batch));
        if (!document) {
            log_line(fill("open-meteo: {}", document.error().text));
            ForecastCache& cache = forecast_cache();
            const std::int64_t now = clock();
            std::lock_guard lock{cache.mutex};
            cache.failed_at = now;
            return;
        }
        store_batch(batch, *document, clock());
        log_line(fill("open-meteo: {} Orte geladen", batch.size()));
    }
}

std::optional<PlaceWeather> place_weather_at(double lat, double lon, std::optional<std::int64_t> hour) {
    ForecastCache& cache = forecast_cache();
    std::lock_guard lock{cache.mutex};
    auto it = cache.entries.find(key_of(lat, lon));
    if (it == cache.entries.end()) return std::nullopt;
    if (!hour) return it->second.current;
    auto h = it->second.hourly.find(*hour);
    if (h == it->second.hourly.end()) return std::nullopt;
    return h->second;
}

std::optional<PlaceForecast> cached_place_forecast(double lat, double lon) {
    ForecastCache& cache = forecast_cache();
    std::lock_guard lock{cache.mutex};
    auto it = cache.entries.find(key_of(lat, lon));
    if (it == cache.entries.end()) return std::nullopt;
    return it->second;
}
