#include "vorhersage_attrappe.hpp"

#include <cstdlib>
#include <ctime>

#include "arome/lauf.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* FORECAST_PATH = "/v1/grid/forecast/nwp-v1-1h-2500m";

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

ForecastServiceTest::ForecastServiceTest() {
    ::setenv("TZ", "Europe/Vienna", 1);
    ::tzset();
    env = geo.env(home.path());
}
