#include "vorhersage_attrappe.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "arome/netcdf_antwort.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v1.hpp"
#include "arome/lauf_v2.hpp"
#include "gitter_generator.hpp"
#include "gemein/json.hpp"
#include "vorlagen.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* FORECAST_PATH = "/v1/grid/forecast/nwp-v1-1h-2500m";
constexpr const char* HOURLY_GRID_PATH = "/v1/grid/forecast/nwp-v2-1h-1km?";
constexpr const char* SERIES_PATH = "/v1/timeseries/forecast/nwp-v2-1h-1km?";
constexpr const char* TOO_LARGE =
    R"({"detail":"The data slice you requested is too large. The limit is 1000000 data points. You requested 1222776."})";

}  // namespace

const char* const SMALL_STATION_METADATA =
    R"({"title":"TAWES","parameters":[{"name":"TL","unit":"degree Celsius"},{"name":"FF"},{"name":"DD"}],)"
    R"("stations":[{"id":"11035","name":"Wien/Hohe Warte","lat":48.219,"lon":16.362,"is_active":true},)"
    R"({"id":"11036","name":"Wien/Schwechat","lat":48.255,"lon":16.446,"is_active":true},)"
    R"({"id":"11999","name":"Aussen","lat":47.0,"lon":15.0,"is_active":true}]})";

std::string forecast_target(std::int64_t block, int attempt) {
    return forecast_url("", DOWNLOAD_ATTEMPTS[static_cast<std::size_t>(attempt - 1)], block);
}

FakeGeoSphere::FakeGeoSphere() : m_server(Tls::trusted), m_otherwise(FakeReply::error(400, R"({"detail":"nein"})")) {
    m_server.on("/v1/station/current/tawes-v1-10min/metadata", FakeReply::json(SMALL_STATION_METADATA));
    m_server.on_prefix(std::string(FORECAST_PATH) + "?", [this](const FakeRequest& r) { return reply_for(r); });
}

void FakeGeoSphere::answer(std::int64_t block, int attempt, FakeReply reply) {
    std::lock_guard hold(m_mutex);
    m_answers[{block, attempt}] = std::move(reply);
}

void FakeGeoSphere::otherwise(FakeReply reply) {
    std::lock_guard hold(m_mutex);
    m_otherwise = std::move(reply);
}

FakeReply FakeGeoSphere::reply_for(const FakeRequest& request) {
    std::lock_guard hold(m_mutex);
    for (const auto& [key, reply] : m_answers) {
        if (request.target == forecast_target(key.first, key.second)) return reply;
    }
    return m_otherwise;
}

std::vector<int> FakeGeoSphere::attempts(std::int64_t block) const {
    // Every request of a block ends at the same time.
    const std::string end = "&end=" + utc_minute_stamp(block + BLOCK_SECS);
    std::vector<int> out;
    for (const FakeRequest& r : m_server.requests()) {
        if (!r.target.starts_with(FORECAST_PATH) || !r.target.ends_with(end)) continue;
        int which = 0;
        for (int a = 1; a <= 6; ++a) {
            if (r.target == forecast_target(block, a)) which = a;
        }
        out.push_back(which);
    }
    return out;
}

std::size_t FakeGeoSphere::forecast_requests() const {
    std::size_t n = 0;
    for (const FakeRequest& r : m_server.requests()) n += r.target.starts_with(FORECAST_PATH);
    return n;
}

ChildEnv FakeGeoSphere::env(const std::string& home) const {
    ChildEnv e = upstream_env(home);
    e["TROPFBLICK_GEOSPHERE_BASE"] = m_server.base();
    return e;
}

ForecastServiceTest::ForecastServiceTest() { env = geo.env(home.path()); }

std::vector<std::string> lat_lon_points(const std::string& target) {
    std::vector<std::string> points;
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return points;
    for (const std::string& pair : split(target.substr(q + 1), '&')) {
        if (pair.starts_with("lat_lon=")) points.push_back(pair.substr(8));
    }
    return points;
}

std::string make_series_answer(const std::string& target, const SeriesValue& value) {
    Json doc = upstream_json("geosphere_nwp-v2-1h-1km_timeseries_2026-11-01.json");
    Json recorded = doc["features"][0];
    auto start = parse_timestamp(query_value(target, "start") + "+00:00");
    auto end = parse_timestamp(query_value(target, "end") + "+00:00");
    const int hours = start && end && *end >= *start ? static_cast<int>((*end - *start) / 3600 + 1) : 0;
    Json stamps = Json::array();
    for (int k = 0; k < hours; ++k) stamps.push_back(upstream_timestamp(*start + 3600 * static_cast<std::int64_t>(k)));
    doc["timestamps"] = stamps;
    doc["reference_time"] = start ? upstream_timestamp(*start - 3 * 3600) : "";
    // The hub answers with the parameters asked for.
    std::vector<std::string> asked;
    for (const std::string& pair : split(target.substr(std::min(target.find('?'), target.size())), '&')) {
        const std::size_t at = pair.find("parameters=");
        if (at != std::string::npos) asked.push_back(pair.substr(at + 11));
    }
    Json& recorded_parameters = recorded["properties"]["parameters"];
    for (auto it = recorded_parameters.begin(); it != recorded_parameters.end();) {
        if (!asked.empty() && std::find(asked.begin(), asked.end(), it.key()) == asked.end()) {
            it = recorded_parameters.erase(it);
        } else {
            ++it;
        }
    }
    Json features = Json::array();
    const std::vector<std::string> points = lat_lon_points(target);
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::vector<std::string> ll = split(points[n], ',');
        const double lat = ll.size() == 2 ? std::atof(ll[0].c_str()) : 0, lon = ll.size() == 2 ? std::atof(ll[1].c_str()) : 0;
        Json feature = recorded;
        // The nearest grid point, with the upstream's noise.
        feature["geometry"]["coordinates"] = Json::array({lon + 0.0031000000002, lat - 0.0024999999998});
        for (auto& [name, parameter] : feature["properties"]["parameters"].items()) {
            Json data = Json::array();
            for (int k = 0; k < hours; ++k) {
                std::optional<double> v = value ? value(n, name, k) : std::nullopt;
                const Json& old = parameter["data"];
                if (v) {
                    data.push_back(*v);
                } else if (!value || (name != "2t" && name != "10u" && name != "10v")) {
                    data.push_back(static_cast<std::size_t>(k) < old.size() ? old[static_cast<std::size_t>(k)] : Json());
                } else {
                    data.push_back(nullptr);
                }
            }
            parameter["data"] = data;
        }
        features.push_back(feature);
    }
    doc["features"] = features;
    doc["datapoints"] = points.size() * static_cast<std::size_t>(hours) * recorded_parameters.size();
    return write_json(doc);
}

FakeHourlyGeoSphere::FakeHourlyGeoSphere(std::string station_metadata) : m_server(Tls::trusted) {
    m_value = [](std::size_t n, std::string_view p, int) -> std::optional<double> {
        if (p == "2t") return 5.8 + static_cast<double>(n);
        if (p == "10u") return 3.0;
        if (p == "10v") return 4.0;
        return std::nullopt;
    };
    m_server.on("/v1/station/current/tawes-v1-10min/metadata", FakeReply::json(std::move(station_metadata)));
    m_server.on_prefix(HOURLY_GRID_PATH, [this](const FakeRequest& r) {
        std::lock_guard hold(m_mutex);
        for (const auto& [block, reply] : m_grids) {
            if (r.target == hourly_forecast_url("", block)) return reply;
        }
        for (const auto& [block, reply] : m_netcdf) {
            if (r.target == hourly_netcdf_url("", block)) return reply;
        }
        return FakeReply::error(400, TOO_LARGE);
    });
    m_server.on_prefix(SERIES_PATH, [this](const FakeRequest& r) {
        std::lock_guard hold(m_mutex);
        if (m_series_reply) return *m_series_reply;
        return FakeReply::json(make_series_answer(r.target, m_value));
    });
}

void FakeHourlyGeoSphere::grid(std::int64_t block, FakeReply reply) {
    std::lock_guard hold(m_mutex);
    m_grids[block] = std::move(reply);
}

void FakeHourlyGeoSphere::netcdf(std::int64_t block, FakeReply reply) {
    std::lock_guard hold(m_mutex);
    m_netcdf[block] = std::move(reply);
}

void FakeHourlyGeoSphere::series(SeriesValue value) {
    std::lock_guard hold(m_mutex);
    m_value = std::move(value);
    m_series_reply.reset();
}

void FakeHourlyGeoSphere::series_reply(FakeReply reply) {
    std::lock_guard hold(m_mutex);
    m_series_reply = std::move(reply);
}

namespace {

std::vector<std::string> targets_starting(const FakeUpstream& server, std::string_view prefix) {
    std::vector<std::string> out;
    for (const FakeRequest& r : server.requests()) {
        if (r.target.starts_with(prefix)) out.push_back(r.target);
    }
    return out;
}

}  // namespace

std::vector<std::string> FakeHourlyGeoSphere::grid_targets() const { return targets_starting(m_server, HOURLY_GRID_PATH); }
std::vector<std::string> FakeHourlyGeoSphere::series_targets() const { return targets_starting(m_server, SERIES_PATH); }

ChildEnv FakeHourlyGeoSphere::env(const std::string& home) const {
    ChildEnv e = upstream_env(home);
    e["TROPFBLICK_GEOSPHERE_BASE"] = m_server.base();
    e["TROPFBLICK_GEOSPHERE_MODEL"] = "nwp-v2-1h-1km";
    return e;
}
