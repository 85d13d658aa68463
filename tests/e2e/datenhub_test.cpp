// Every request of the service to GeoSphere's dataset API shares one budget: a fake data hub
// counts what arrives in every second while a map page's burst hits every layer at once, and a
// 429 stops them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A data hub that notes when each request arrives and answers every one with `reply`.
class CountingHub {
public:
    explicit CountingHub(FakeReply reply) {
        m_server.otherwise([this, reply](const FakeRequest&) {
            std::lock_guard hold(m_mutex);
            m_arrivals.push_back(Clock::now());
            return reply;
        });
    }
    std::string base() const { return m_server.base(); }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard hold(m_mutex);
        return m_arrivals;
    }
    // The most requests that arrived within any one second. The service counts a request when it
    // sends it; on a loaded machine one can arrive a moment late and meet the next second's
    // requests, so a second of arrivals is taken as 0.8 s here (without the budget a burst puts
    // four times as many into that).
    std::size_t busiest_second() const {
        const auto times = arrivals();
        std::size_t most = 0;
        for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
            while (times[j] + 800ms <= times[i]) ++j;
            most = std::max(most, i - j + 1);
        }
        return most;
    }

private:
    FakeUpstream m_server;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_arrivals;
};

// The model users run; Open-Meteo refuses at once (its requests are no part of the hub's budget).
ChildEnv hub_env(const std::string& home, const CountingHub& hub, const FakeUpstream& open_meteo) {
    ChildEnv env = upstream_env(home);
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    env["TROPFBLICK_GEOSPHERE_MODEL"] = "nwp-v2-1h-1km";
    env["TROPFBLICK_GEOSPHERE_FORMAT"] = "netcdf";
    env["TROPFBLICK_OPENMETEO_BASE"] = open_meteo.base();
    return env;
}

void refuse_everything(FakeUpstream& server) {
    server.otherwise([](const FakeRequest&) { return FakeReply::error(400, R"({"reason":"nein"})"); });
}

// What a map page asks for when it opens: 47 forecast images, the nowcast document and 19 point
// requests, over 24 connections at once. Every reply and the time it took.
std::vector<std::pair<HttpReply, Clock::duration>> map_page_burst(std::uint16_t port) {
    const std::int64_t now = now_unix();
    const std::int64_t hour = now - now % 3600;
    std::vector<std::string> targets;
    for (int h = 1; h <= 47; ++h) targets.push_back("/fcst/" + std::to_string(hour + h * 3600) + ".png");
    targets.push_back("/nowcast.json");
    for (int i = 0; i < 19; ++i) {
        const std::int64_t t = i < 10 ? now : hour + (i - 9) * 3600;
        targets.push_back("/points/" + std::to_string(t) + ".json?bbox=47.9,16.1,48.5,16.7&z=9");
    }
    std::vector<std::pair<HttpReply, Clock::duration>> replies(targets.size());
    std::mutex next_lock;
    std::size_t next = 0;
    std::vector<std::thread> connections;
    for (int c = 0; c < 24; ++c) {
        connections.emplace_back([&] {
            while (true) {
                std::size_t mine;
                {
                    std::lock_guard hold(next_lock);
                    if (next == targets.size()) return;
                    mine = next++;
                }
                const auto started = Clock::now();
                replies[mine].first = http_get(port, targets[mine], 120s);
                replies[mine].second = Clock::now() - started;
            }
        });
    }
    for (auto& t : connections) t.join();
    return replies;
}

// The hub refuses every request plainly (nothing the client tries again): each layer goes on
// asking as users ask, and still no second carries more than five requests.
TEST(DataHubBudget, AMapPagesBurstOverEveryLayerSendsAtMostFiveRequestsInAnySecond) {
    CountingHub hub(FakeReply::error(400, R"({"detail":"nein"})"));
    FakeUpstream open_meteo;
    refuse_everything(open_meteo);
    TempDir home;
    Service service(home.path(), free_port(), hub_env(home.path(), hub, open_meteo));

    for (int round = 0; round < 2; ++round) {
        for (const auto& [reply, took] : map_page_burst(service.port())) {
            EXPECT_NE(reply.status, 0);
        }
    }
    EXPECT_GT(hub.arrivals().size(), 5u);
    EXPECT_LE(hub.busiest_second(), 5u);
    // The refusals of the budget are told once, not once each.
    const std::string err = service.err();
    std::size_t told = 0;
    for (auto at = err.find("Datenhub: Anfragegrenze erreicht"); at != std::string::npos;
         at = err.find("Datenhub: Anfragegrenze erreicht", at + 1)) {
        ++told;
    }
    EXPECT_LE(told, 1u) << err;
    EXPECT_EQ(err.find("Datenhub-Anfragegrenze"), std::string::npos) << err;
}

// A 429 with ratelimit-reset: 3 stops every layer for three seconds: what a route holds (here
// nothing) is answered at once meanwhile, and the hub hears nothing until the reset has passed.
TEST(DataHubBudget, A429StopsEveryHubRequestUntilItsReset) {
    FakeReply busy = FakeReply::error(429, R"({"detail":"Too many requests"})");
    busy.headers.emplace_back("ratelimit-reset", "3");
    CountingHub hub(busy);
    FakeUpstream open_meteo;
    refuse_everything(open_meteo);
    TempDir home;
    Service service(home.path(), free_port(), hub_env(home.path(), hub, open_meteo));
    const std::int64_t t = now_unix() + 7200;

    EXPECT_EQ(http_get(service.port(), "/fcst/" + std::to_string(t) + ".png", 60s).status, 404);
    ASSERT_EQ(hub.arrivals().size(), 1u);  // a 429 is not tried again
    const auto first = hub.arrivals()[0];
    while (Clock::now() < first + 2500ms) {
        const auto started = Clock::now();
        EXPECT_EQ(http_get(service.port(), "/fcst/" + std::to_string(t + 3 * 3600) + ".png", 60s).status, 404);
        const auto image = Clock::now();
        http_get(service.port(), "/nowcast.json", 60s);
        const auto nowcast = Clock::now();
        http_get(service.port(), "/points/" + std::to_string(now_unix()) + ".json?bbox=47.9,16.1,48.5,16.7&z=9", 60s);
        EXPECT_LT(Clock::now() - started, 1500ms)
            << (image - started).count() / 1000000 << " ms image, " << (nowcast - image).count() / 1000000
            << " ms nowcast, " << (Clock::now() - nowcast).count() / 1000000 << " ms points";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(hub.arrivals().size(), 1u);
    std::this_thread::sleep_for(first + 3200ms - Clock::now());
    http_get(service.port(), "/fcst/" + std::to_string(t + 6 * 3600) + ".png", 60s);
    EXPECT_GE(hub.arrivals().size(), 2u);
    EXPECT_GE(hub.arrivals()[1] - first, 3s);
}

}  // namespace
