// Many threads refresh and read the place forecasts, the station list and the measurements at
// once, against fake upstreams on 127.0.0.1, with a clock that runs fast enough to make every
// cache go stale again and again. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "attrappe.hpp"
#include "heim.hpp"
#include "gemein/json.hpp"
#include "orte/orte.hpp"
#include "orte/stationen.hpp"

namespace {

// Shared by all threads. fetch_add returns the old value and advances in one atomic step, so no
// two readings are equal and each thread sees time move forward.
std::atomic<std::int64_t> g_clock{2'000'000'000};
// Every reading moves 1000 s on: forecasts are stale after four readings, measurements after one.
const UnixClock FAST_CLOCK = [] { return g_clock.fetch_add(1000); };

// Walks the comma-separated latitudes and returns each one as temperature, so a reader can check
// any entry against its own key. After the last number, start becomes size + 1 and the loop ends.
FakeReply answer_forecast(const FakeRequest& r) {
    std::string lats = query_value(r.target, "latitude");
    Json results = Json::array();
    std::size_t start = 0;
    while (start <= lats.size()) {
        std::size_t end = lats.find(',', start);
        if (end == std::string::npos) end = lats.size();
        double lat = std::stod(lats.substr(start, end - start));
        // Both hourly rows hold the latitude as well, so the lookup at 7200 can be checked just
        // like the current value.
        results.push_back({{"current", {{"temperature_2m", lat}, {"wind_speed_10m", 1.0}}},
                           {"hourly", {{"time", {3600, 7200}}, {"temperature_2m", {lat, lat}}}}});
        start = end + 1;
    }
    return FakeReply::json(write_json(results.size() == 1 ? results[0] : results));
}

TEST(OrteNebenlaeufig, CachesUnderLoad) {
    FakeUpstream meteo;
    FakeUpstream geosphere;
    meteo.on_prefix("/v1/forecast?", answer_forecast);
    geosphere.on("/v1/station/current/tawes-v1-10min/metadata",
                 FakeReply::json(R"({"parameters":[{"name":"TL"}],"stations":[
                     {"id":"1","lat":47.0,"lon":15.0},{"id":"2","lat":48.2,"lon":16.4},{"id":"3","lat":46.6,"lon":14.3}]})"));
    geosphere.on_prefix("/v1/station/current/tawes-v1-10min?", [](const FakeRequest&) {
        return FakeReply::json(R"({"features":[
            {"properties":{"station":"1","parameters":{"TL":{"data":[1.0]},"FF":{"data":[2.0]}}}},
            {"properties":{"station":"2","parameters":{"TL":{"data":[3.0]}}}}]})");
    });
    ScopedEnv bases;
    bases.set("TROPFBLICK_OPENMETEO_BASE", meteo.base());
    bases.set("TROPFBLICK_GEOSPHERE_BASE", geosphere.base());

    std::vector<LatLon> coordinates;
    for (int i = 0; i < 80; ++i) coordinates.push_back({10 + i / 8.0, 20 + i / 4.0});

    testing::internal::CaptureStderr();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Overlapping windows of 60 pairs, so threads store the same entries concurrently.
                std::span<const LatLon> window{coordinates.data() + (t * 7 + round) % 21, 60};
                refresh_place_forecasts(window, FAST_CLOCK);
                for (const LatLon& c : window) {
                    auto w = place_weather_at(c.lat, c.lon, NOW);
                    if (w && w->temperature != c.lat) ++wrong;
                    auto h = place_weather_at(c.lat, c.lon, 7200);
                    if (h && h->temperature != c.lat) ++wrong;
                }
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                // The data hub's request budget may refuse a request here (five a second for every
                // thread together): a refusal that passes by itself is no fault of the caches.
                auto values = fetch_station_values(FAST_CLOCK);
                if (values ? values->size() != 2 || values->at("1").wind_speed != 2.0 : values.error().retry_after_secs == 0) {
                    ++wrong;
                }
                auto stations = station_list(FAST_CLOCK);
                if (stations ? stations->size() != 3 || !(*stations)[1].pinned : stations.error().retry_after_secs == 0) {
                    ++wrong;
                }
                if (station_temperature_parameter() != "TL") ++wrong;
                if (places() != places()) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(err.find("open-meteo: holen"), std::string::npos) << err;
    EXPECT_GT(meteo.request_count(), 20u) << "entries went stale and were refreshed";
    EXPECT_GT(geosphere.request_count(), 20u);
    for (const LatLon& c : coordinates) EXPECT_TRUE(place_weather_at(c.lat, c.lon, NOW)) << c.lat;
}

}  // namespace
