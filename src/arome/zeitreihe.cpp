#include "arome/zeitreihe.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "arome/gitter.hpp"
#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

std::string four_decimals(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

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
    std::string url = fill("{}/v1/timeseries/forecast/{}?parameters=2t&parameters=10u&parameters=10v", base, MODEL_V2_NAME);
    for (const Station& s : stations) url += fill("&lat_lon={},{}", four_decimals(s.lat), four_decimals(s.lon));
    url += fill("&output_format=geojson&start={}&end={}", utc_minute_stamp(block_start),
                utc_minute_stamp(block_start + BLOCK_SECS));
    return url;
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
