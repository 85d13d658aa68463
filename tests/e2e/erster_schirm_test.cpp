// The first screen of the map page never waits for an upstream: with every upstream accepting
// connections and never answering (a dead mobile link behaves like that), the routes the page
// reads first answer within about a second, on a first start and every time after. A refresh
// that takes longer goes on in the background, and the request after its end finds its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

// Far above the wait of a route (0.9 s), far below one fetch attempt (45 s): robust on a loaded
// machine and under sanitizers, and still telling a route that waited for its upstream.
constexpr auto PROMPT = 3s;

const std::string LIST = "/public/weather-maps.json";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timed {
    HttpReply reply;
    double seconds = 0;
};

Timed timed_get(std::uint16_t port, const std::string& target) {
    auto start = std::chrono::steady_clock::now();
    HttpReply reply = http_get(port, target, 200s);
    return {std::move(reply), seconds(std::chrono::steady_clock::now() - start)};
}

std::vector<std::int64_t> past_frames(const std::string& index_body) {
    std::vector<std::int64_t> out;
    auto doc = parse_json(index_body);
    if (!doc) return out;
    for (const Json& f : (*doc)["frames"]) {
        if (f["kind"] == "past") out.push_back(f["t"].get<std::int64_t>());
    }
    return out;
}

std::size_t forecast_frames(const std::string& index_body) {
    auto doc = parse_json(index_body);
    if (!doc) return 0;
    return static_cast<std::size_t>(std::count_if((*doc)["frames"].begin(), (*doc)["frames"].end(),
                                                  [](const Json& f) { return f["kind"] == "fcst"; }));
}

class FirstScreen : public testing::Test {
protected:
    FirstScreen() {
        for (FakeUpstream* silent : {&rainviewer, &geosphere, &open_meteo, &tiles}) {
            silent->otherwise([](const FakeRequest&) { return FakeReply::hanging(); });
        }
        env = upstream_env(home.path());
        env["TROPFBLICK_RAINVIEWER_API_BASE"] = rainviewer.base();
        env["TROPFBLICK_GEOSPHERE_BASE"] = geosphere.base();
        env["TROPFBLICK_OPENMETEO_BASE"] = open_meteo.base();
        env["TROPFBLICK_OSM_BASE"] = tiles.base();
        env["TROPFBLICK_RAINVIEWER_TILE_BASE"] = tiles.base();
    }

    TempDir home;
    FakeUpstream rainviewer;
    FakeUpstream geosphere;
    FakeUpstream open_meteo;
    FakeUpstream tiles;
    ChildEnv env;
};

// Every route of the first screen, the first time and three times more, with every upstream silent.
TEST_F(FirstScreen, WithSilentUpstreamsEveryRouteOfTheFirstScreenAnswersAtOnce) {
    Service service(home.path(), free_port(), env);
    const std::int64_t now = now_unix();
    const std::int64_t later = now - now % 3600 + 4 * 3600;
    const std::string t_now = std::to_string(now), t_later = std::to_string(later);
    // The whole forecast area with places around it, as the page asks on its first screen.
    const std::string box = "?bbox=45.0,9.0,51.0,23.0&z=7";
    const std::vector<std::string> routes = {
        "/index.json",
        "/status.json",
        "/bounds.json",
        "/bounds.json?t=" + t_later,
        "/points/" + t_now + ".json" + box,
        "/points/" + t_later + ".json" + box,
        "/points/" + t_now + ".json?bbox=47.2,11.3,47.3,11.5&z=9",  // places only, outside the area
    };
    std::vector<std::vector<double>> took(routes.size());
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < routes.size(); ++i) {
            SCOPED_TRACE(routes[i] + " round " + std::to_string(round));
            Timed got = timed_get(service.port(), routes[i]);
            took[i].push_back(got.seconds);
            EXPECT_EQ(got.reply.status, 200);
            EXPECT_LT(got.seconds, seconds(PROMPT));
            auto doc = parse_json(got.reply.body);
            ASSERT_TRUE(doc) << got.reply.body;
            if (routes[i] == "/index.json") {
                EXPECT_EQ(past_frames(got.reply.body), std::vector<std::int64_t>{}) << "no frame list came";
                EXPECT_EQ(forecast_frames(got.reply.body), 47u + (now % 3600 != 0 ? 1u : 0u));
            } else if (routes[i].starts_with("/bounds.json")) {
                EXPECT_EQ(got.reply.body, "{}");
            } else if (routes[i].starts_with("/points/")) {
                // Nothing held, and the build that asks the silent upstreams goes on.
                EXPECT_EQ(got.reply.body, R"({"pending":true,"points":[]})");
            }
        }
    }
    // The upstreams were asked, but nobody waited for them; nothing was asked twice at once
    // (the one point-layer build waits for the station list; Open-Meteo comes after it).
    EXPECT_EQ(rainviewer.count(LIST), 1u) << "one frame-list fetch in flight at a time";
    EXPECT_GE(geosphere.request_count(), 1u);
    EXPECT_EQ(service.err().find("ThreadSanitizer"), std::string::npos) << service.err();
    EXPECT_EQ(service.err().find("ERROR"), std::string::npos) << service.err();

    for (std::size_t i = 0; i < routes.size(); ++i) {
        std::printf("silent upstreams: %-60s first %.3f s, then at most %.3f s\n", routes[i].c_str(), took[i][0],
                    *std::max_element(took[i].begin() + 1, took[i].end()));
    }
}

// A frame list slower than the index waits: the first request answers without frames, the
// fetch ends in the background, and the next request (whose own fetch never ends) finds them.
TEST_F(FirstScreen, TheRequestAfterASlowFrameListFindsItsFrames) {
    const std::int64_t frame = now_unix() - 300;
    Gate gate;
    std::promise<void> answered;
    std::atomic<int> asked{0};
    rainviewer.on(LIST, [&](const FakeRequest&) {
        if (asked++ != 0) return FakeReply::hanging();
        gate.wait();
        answered.set_value();
        return FakeReply::json(R"({"radar":{"past":[{"time":)" + std::to_string(frame) + R"(,"path":"/r/a"}]}})");
    });
    Service service(home.path(), free_port(), env);

    Timed first = timed_get(service.port(), "/index.json");
    EXPECT_EQ(first.reply.status, 200);
    EXPECT_LT(first.seconds, seconds(PROMPT));
    EXPECT_EQ(past_frames(first.reply.body), std::vector<std::int64_t>{});

    gate.open();
    answered.get_future().wait();
    // The answer is on its way; the next request either joins the fetch in its last
    // milliseconds or starts one of its own that never ends: either way the table is there.
    Timed next = timed_get(service.port(), "/index.json");
    EXPECT_EQ(next.reply.status, 200);
    EXPECT_LT(next.seconds, seconds(PROMPT));
    EXPECT_EQ(past_frames(next.reply.body), std::vector<std::int64_t>{frame});
    std::printf("slow frame list: first index %.3f s without frames, next %.3f s with the frame\n", first.seconds,
                next.seconds);
}

}  // namespace
