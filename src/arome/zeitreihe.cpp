#include "arome/zeitreihe.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "holen/adressen.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Element k of p -> "data", as the 32-bit float the grid's values are; nothing when it is missing,
// not a number or not finite.
std::optional<float> series_value(const Json* parameters, const char* name, std::size_t k) {
    if (!parameters) return std::nullopt;
    const Json* parameter = object_member(*parameters, name);
    const Json* data = parameter ? array_member(*parameter, "data") : nullptr;
    if (!data || k >= data->size()) return std::nullopt;
    auto v = number_value((*data)[k]);
    if (!v) return std::nullopt;
    const float f = static_cast<float>(*v);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

bool near_station(const Json& feature, const Station& station) {
    const Json* geometry = object_member(feature, "geometry");
    const Json* coordinates = geometry ? array_member(*geometry, "coordinates") : nullptr;
    if (!coordinates || coordinates->size() < 2) return false;
    auto lon = number_value((*coordinates)[0]), lat = number_value((*coordinates)[1]);
    return lon && lat && std::fabs(*lat - station.lat) <= SERIES_MATCH_LAT &&
           std::fabs(*lon - station.lon) <= SERIES_MATCH_LON;
}

}  // namespace

std::vector<Station> stations_in_forecast_area(const std::vector<Station>& stations) {
    std::vector<Station> inside;
    for (const Station& s : stations) {
        if (FORECAST_BBOX.contains(s.lat, s.lon)) inside.push_back(s);
    }
    return inside;
}

std::string station_series_url(const std::string& base, std::span<const Station> stations, std::int64_t block_start) {
    static constexpr std::string_view PARAMETERS[] = {"2t", "10u", "10v"};
    std::vector<LatLon> points;
    points.reserve(stations.size());
    for (const Station& s : stations) points.push_back({s.lat, s.lon});
    return hub_series_url(base, MODEL_V2_NAME, PARAMETERS, points, HubTimes{block_start, block_start + BLOCK_SECS});
}

Status read_station_series(const Json& answer, std::span<const Station> stations, StationHours& hours) {
    const Json* features = array_member(answer, "features");
    if (!features) return fail("GeoSphere-Zeitreihe ohne Merkmale");
    std::vector<std::optional<std::int64_t>> times;
    if (const Json* stamps = array_member(answer, "timestamps")) {
        // A time that is not a text keeps its place: element k of the data belongs to time k.
        for (const Json& stamp : *stamps) {
            const std::string* text = string_value(stamp);
            times.push_back(text ? parse_timestamp(*text) : std::nullopt);
        }
    }
    const std::size_t n = std::min(features->size(), stations.size());
    for (std::size_t s = 0; s < n; ++s) {
        const Json& feature = (*features)[s];
        const Station& station = stations[s];
        if (!feature.is_object() || !near_station(feature, station)) continue;
        const Json* properties = object_member(feature, "properties");
        const Json* parameters = properties ? object_member(*properties, "parameters") : nullptr;
        for (std::size_t k = 0; k < times.size(); ++k) {
            if (!times[k]) continue;
            StationHour& hour = hours[*times[k]];
            if (auto t2m = series_value(parameters, "2t", k)) {
                auto c = station_temperature(*t2m);
                if (c && SERIES_MIN_CELSIUS <= *c && *c <= SERIES_MAX_CELSIUS) hour.temps[station.id] = *c;
            }
            auto u = series_value(parameters, "10u", k), v = series_value(parameters, "10v", k);
            if (u && v && std::fabs(*u) <= SERIES_MAX_WIND_COMPONENT && std::fabs(*v) <= SERIES_MAX_WIND_COMPONENT) {
                if (auto w = station_wind(*u, *v)) hour.wind[station.id] = *w;
            }
        }
    }
    return {};
}
