#include "holen/radar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <mutex>
#include <thread>

#include "attrappe.hpp"
#include "bild/png.hpp"
#include "holen/dateien.hpp"
#include "holen/kachel.hpp"
#include "heim.hpp"
#include "holen/kontingent.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
    std::string text = file_text(std::string(FIXTURES_DIR) + "/upstream/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(RadarFrames, TheRealFrameListsGiveTheirPastFrames) {
    struct Case {
        const char* file;
        std::size_t count;
        std::int64_t first;
        std::string first_path;
        std::int64_t last;
        std::string last_path;
    };
    const Case cases[] = {
        {"rainviewer_weather-maps_2026-02-18.json", 13, 1771429200, "/v2/radar/1771429200", 1771436400,
         "/v2/radar/1771436400"},
        {"rainviewer_weather-maps_2026-10-11.json", 12, 1791678000, "/v2/radar/7e35aa7dfc3e", 1791685200,
         "/v2/radar/dc5f1edf4c9b"},
        {"rainviewer_weather-maps_2026-11-15.json", 13, 1794774600, "/v2/radar/cb00e8204239", 1794781800,
         "/v2/radar/75f24b3e052e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto doc = parse_json(fixture(c.file));
        ASSERT_TRUE(doc);
        auto frames = radar_frames_from(*doc);
        ASSERT_EQ(frames.size(), c.count);
        EXPECT_EQ(frames.begin()->first, c.first);
        EXPECT_EQ(frames.begin()->second, c.first_path);
        EXPECT_EQ(frames.rbegin()->first, c.last);
        EXPECT_EQ(frames.rbegin()->second, c.last_path);
    }
    // The gap in the October list stays a gap.
    auto october = radar_frames_from(*parse_json(fixture("rainviewer_weather-maps_2026-10-11.json")));
    EXPECT_EQ(october.count(1791679200), 0u);
}

TEST(RadarFrames, UnusableElementsAreSkippedAndUnusableDocumentsGiveNoFrames) {
    auto doc = parse_json(R"({"radar":{"past":[
        {"time":1700000000,"path":"/r/a"},
        {"time":"1700000600","path":"/r/string-time"},
        {"time":1700000000.5,"path":"/r/fraction"},
        {"time":1.7e9,"path":"/r/exponent"},
        {"time":1700001200},
        {"time":1700001800,"path":42},
        {"time":1700002400,"path":"@elsewhere.example/r"},
        {"time":99999999999999999999,"path":"/r/too-big"},
        17, null, [],
        {"time":1700003000,"path":"/r/b"},
        {"time":1700000000,"path":"/r/a-again"}
    ]}})");
    ASSERT_TRUE(doc);
    auto frames = radar_frames_from(*doc);
    EXPECT_EQ(frames, (std::map<std::int64_t, std::string>{{1700000000, "/r/a-again"}, {1700003000, "/r/b"}}));

    for (const char* text : {R"({})", R"({"radar":{}})", R"({"radar":{"past":{}}})", R"({"radar":[]})", R"([])",
                             R"({"radar":{"past":[]}})"}) {
        EXPECT_TRUE(radar_frames_from(*parse_json(text)).empty()) << text;
    }
}

TEST(RadarTileUrl, FramePathThenSizeTileSchemeAndOptions) {
    ScopedEnv base("TROPFBLICK_RAINVIEWER_TILE_BASE", "https://tiles.example");
    EXPECT_EQ(radar_tile_url("/r/a", {5, 17, 11}), "https://tiles.example/r/a/512/5/17/11/2/1_1.png");
}

// The radar table is one per process: every test below starts with a forced refresh.
class RadarTable : public testing::Test {
protected:
    void SetUp() override {
        bases.set("TROPFBLICK_RAINVIEWER_API_BASE", api.base());
        bases.set("TROPFBLICK_RAINVIEWER_TILE_BASE", tiles.base());
        api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"}]}})"));
        rainviewer_budget().reset(RAINVIEWER_REQUESTS_PER_WINDOW, RAINVIEWER_WINDOW);
    }

    static constexpr const char* LIST = "/public/weather-maps.json";
    TempHome home;
    FakeUpstream api;
    FakeUpstream tiles;
    ScopedEnv bases;
};

std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

TEST_F(RadarTable, TileRequestsRefreshAtMostEvery180Seconds) {
    fake_now = 1'000'000;
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    EXPECT_EQ(api.count(LIST), 1u);

    fake_now = 1'000'060;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    fake_now = 1'000'179;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 1u);

    fake_now = 1'000'180;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 2u);

    // A forced refresh always fetches, however recent the last one.
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    EXPECT_EQ(api.count(LIST), 3u);

    // A clock that went backwards counts as age 0.
    fake_now = 999'000;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 3u);
}

TEST_F(RadarTable, AFailedRefreshKeepsTheTableAndTileRequestsRetryAMinuteLater) {
    fake_now = 2'000'000;
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000000});

    api.on(LIST, FakeReply::ok("<html>Wartung</html>", "text/html"));
    fake_now = 2'000'200;
    auto failed = refresh_radar_frames(false, fake_clock);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with(api.base() + LIST + ": ")) << failed.error().text;
    EXPECT_EQ(radar_frame_path(1700000000), "/r/a");

    EXPECT_EQ(api.count(LIST), 2u);

    // Tile requests leave the API alone for a minute after the failure, then try again.
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1700000600,"path":"/r/b"}]}})"));
    for (std::int64_t later : {2'000'201, 2'000'259}) {
        fake_now = later;
        ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    }
    EXPECT_EQ(api.count(LIST), 2u);
    EXPECT_EQ(radar_frame_path(1700000000), "/r/a");
    fake_now = 2'000'260;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 3u);
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000600});
    EXPECT_FALSE(radar_frame_path(1700000000));

    // After a failed forced refresh (the index document) the same minute holds; a success in
    // between brings back the 180 s rule.
    api.on(LIST, FakeReply::ok("<html>Wartung</html>", "text/html"));
    fake_now = 2'000'500;
    ASSERT_FALSE(refresh_radar_frames(true, fake_clock));
    fake_now = 2'000'559;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 4u);
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1700000600,"path":"/r/b"}]}})"));
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    fake_now = 2'000'600;
    ASSERT_TRUE(refresh_radar_frames(false, fake_clock));
    EXPECT_EQ(api.count(LIST), 5u);

    // A well-formed document without frames empties the table.
    api.on(LIST, FakeReply::json(R"({"version":"2.0"})"));
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    EXPECT_TRUE(radar_frame_times().empty());
}

// The index's refresh waited for to its end (the fake answers at once).
Status index_refresh() {
    auto outcome = refresh_radar_frames_for_index(fake_clock, 60s);
    EXPECT_TRUE(outcome) << "the refresh did not end within a minute";
    return outcome ? *outcome : fail("unterwegs");
}

TEST_F(RadarTable, TheIndexFetchesEveryTimeButNotWithinAMinuteOfAFailure) {
    fake_now = 3'000'000;
    ASSERT_TRUE(index_refresh());
    ASSERT_TRUE(index_refresh());
    EXPECT_EQ(api.count(LIST), 2u) << "after a success every index request fetches";

    api.on(LIST, FakeReply::ok("<html>Wartung</html>", "text/html"));
    ASSERT_FALSE(index_refresh());
    EXPECT_EQ(api.count(LIST), 3u);
    for (std::int64_t later : {3'000'000, 3'000'059}) {
        fake_now = later;
        EXPECT_TRUE(index_refresh()) << "the table held answers";
    }
    EXPECT_EQ(api.count(LIST), 3u);
    EXPECT_EQ(radar_frame_path(1700000000), "/r/a");

    fake_now = 3'000'060;
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1700000600,"path":"/r/b"}]}})"));
    ASSERT_TRUE(index_refresh());
    EXPECT_EQ(api.count(LIST), 4u);
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000600});
}

// A frame list that is slow to come: the index request goes on with the table held, the fetch
// ends in the background, and the request after it finds the new frames. Meanwhile no second
// fetch starts.
TEST_F(RadarTable, ASlowFrameListGoesOnInTheBackgroundForTheNextIndexRequest) {
    fake_now = 4'000'000;
    ASSERT_TRUE(index_refresh());
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> fetches{0};
    RadarFrameListFetch slow = [&](const std::string&) -> Result<Json> {
        ++fetches;
        opened.wait();
        return parse_json(R"({"radar":{"past":[{"time":1700000600,"path":"/r/b"}]}})");
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refresh_radar_frames_for_index(fake_clock, 200ms, slow), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000000}) << "the table held is answered";
    EXPECT_EQ(refresh_radar_frames_for_index(fake_clock, 50ms, slow), std::nullopt) << "it joins the fetch under way";
    EXPECT_EQ(fetches.load(), 1);

    gate.set_value();
    auto joined = refresh_radar_frames_for_index(fake_clock, 60s, slow);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000600});
    EXPECT_EQ(api.count(LIST), 1u);
}

TEST_F(RadarTable, KnownFramesAreFetchedOnceUnknownOnesGetTheTransparentTile) {
    ASSERT_TRUE(refresh_radar_frames(true));  // real clock: the tile route's refresh is skipped
    tiles.on("/r/a/512/5/17/11/2/1_1.png", FakeReply::png("radar tile"));

    Response known = serve_radar_tile(1700000000, {5, 17, 11});
    EXPECT_EQ(known.status, 200);
    EXPECT_STREQ(known.content_type, "image/png");
    EXPECT_EQ(known.body, "radar tile");
    EXPECT_EQ(*read_file(cache_path("rv_1700000000_5_17_11.png")), "radar tile");
    EXPECT_EQ(serve_radar_tile(1700000000, {5, 17, 11}).body, "radar tile");
    EXPECT_EQ(tiles.request_count(), 1u);

    Response unknown = serve_radar_tile(1700000001, {5, 17, 11});
    EXPECT_EQ(unknown.status, 200);
    EXPECT_STREQ(unknown.content_type, "image/png");
    EXPECT_EQ(unknown.body, transparent_tile_png());
    EXPECT_EQ(tiles.request_count(), 1u);
    EXPECT_FALSE(file_present(cache_path("rv_1700000001_5_17_11.png")));
    EXPECT_EQ(api.count(LIST), 1u);

    // Tiles outside the world, or deeper than zoom 24: transparent, without any request.
    const std::int64_t outside[][3] = {{25, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {3, 8, 0}, {3, 0, -1},
                                       {10, -1, 5}, {24, 1 << 24, 0}, {63, 0, 0}};
    for (const auto& [z, x, y] : outside) {
        Response r = serve_radar_tile(1700000000, {z, x, y});
        EXPECT_EQ(r.status, 200) << z << "/" << x << "/" << y;
        EXPECT_EQ(r.body, transparent_tile_png()) << z << "/" << x << "/" << y;
    }
    EXPECT_EQ(tiles.request_count(), 1u);
    EXPECT_EQ(api.count(LIST), 1u);
}

TEST_F(RadarTable, DuringAnOutageTileRequestsNeitherWaitForNorRepeatTheFrameListFetch) {
    // A table of long ago: every tile request would like a new frame list.
    fake_now = now_unix() - 1000;
    ASSERT_TRUE(refresh_radar_frames(true, fake_clock));
    ASSERT_TRUE(write_file_atomic(cache_path("rv_1700000000_5_17_11.png"), "cached radar"));

    // The API holds the next fetch until the test lets go, then fails it.
    Gate gate;
    api.on(LIST, [&](const FakeRequest&) {
        gate.wait();
        return FakeReply::error(503);
    });

    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 10s};
    Status started, joined;
    std::thread first([&] { started = refresh_radar_frames(false, now_unix, quick); });
    ASSERT_TRUE(api.wait_for_requests(2, 10s));  // the table's fetch, then the one held
    std::thread index([&] { joined = refresh_radar_frames(true, now_unix, quick); });

    // Twenty tile requests at once: none waits for the fetch, none starts another.
    auto twenty_requests = [&] {
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        std::atomic<std::int64_t> slowest_ms{0};
        for (int i = 0; i < 20; ++i) {
            threads.emplace_back([&] {
                auto begin = std::chrono::steady_clock::now();
                Response r = serve_radar_tile(1700000000, {5, 17, 11});
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
                if (r.status != 200 || r.body != "cached radar") ++wrong;
                std::int64_t seen = slowest_ms;
                while (ms.count() > seen && !slowest_ms.compare_exchange_weak(seen, ms.count())) {
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_LT(slowest_ms, 1000);
    };
    twenty_requests();
    EXPECT_EQ(api.count(LIST), 2u);  // the table's first fetch and the one held

    std::this_thread::sleep_for(100ms);  // the index refresh has long joined the fetch
    gate.open();
    first.join();
    index.join();
    ASSERT_FALSE(started);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, started.error().text);
    EXPECT_EQ(api.count(LIST), 4u);  // one fetch of three attempts
    EXPECT_EQ(gate.waiting_most(), 1);  // frame-list requests being answered at one time

    // Within a minute of the failure tile requests leave the API alone.
    twenty_requests();
    EXPECT_EQ(api.count(LIST), 4u);
    EXPECT_EQ(tiles.request_count(), 0u);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

constexpr const char* FRAME_LIST = "/public/weather-maps.json";

// The same fakes and budget as the frame-table tests.
class RadarRefresh : public RadarTable {};

std::int64_t long_ago() { return now_unix() - 1000; }

TEST_F(RadarRefresh, AFrameListFetchThatThrowsStillEndsTheRefreshForEveryone) {
    ASSERT_TRUE(refresh_radar_frames(true));
    Gate gate;
    std::atomic<int> fetches{0};
    auto throws_once = [&](const std::string& url) -> Result<Json> {
        if (fetches++ == 0) {
            gate.wait();
            throw std::bad_alloc();
        }
        return fetch_json(url);
    };
    std::thread thrower([&] { EXPECT_THROW(refresh_radar_frames(true, now_unix, throws_once), std::bad_alloc); });
    while (gate.waiting_most() == 0) std::this_thread::sleep_for(1ms);
    // An index request joins the fetch under way and hears of its end.
    Status joined;
    std::thread joiner([&] { joined = refresh_radar_frames(true, now_unix, throws_once); });
    std::this_thread::sleep_for(300ms);  // long enough for it to join
    gate.open();
    thrower.join();
    joiner.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, "Abruf der Radarbildliste abgebrochen");
    EXPECT_EQ(fetches, 1);

    // The next refresh fetches again.
    api.on(FRAME_LIST, FakeReply::json(R"({"radar":{"past":[{"time":1700000600,"path":"/r/b"}]}})"));
    EXPECT_TRUE(refresh_radar_frames(true, now_unix, throws_once));
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(radar_frame_times(), std::vector<std::int64_t>{1700000600});
}

TEST_F(RadarRefresh, AnAncestorFetchThatThrowsStillLetsTheNextRequestFetchIt) {
    ASSERT_TRUE(refresh_radar_frames(true));
    std::string pixels(512 * 512 * 4, '\x40');
    tiles.on("/r/a/512/7/68/44/2/1_1.png", FakeReply::png(encode_png(512, 512, pixels)));
    std::atomic<int> fetches{0};
    RadarTileFetch throws_once = [&](const std::string& url, const std::string& name) -> Response {
        if (fetches++ == 0) throw std::bad_alloc();
        return tile_from_cache_or_upstream(url, name);
    };
    EXPECT_THROW(serve_radar_tile(1700000000, {9, 4 * 68, 4 * 44}, throws_once), std::bad_alloc);
    Response sibling = serve_radar_tile(1700000000, {9, 4 * 68 + 1, 4 * 44}, throws_once);
    EXPECT_EQ(sibling.status, 200) << sibling.body;
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(tiles.request_count(), 1u);
}

// A tile request run on a thread of its own, so that the test can see whether it waits.
std::future<Response> tile_request(std::int64_t t, Tile tile) {
    return std::async(std::launch::async, [t, tile] { return serve_radar_tile(t, tile); });
}

TEST_F(RadarRefresh, TilesOfFramesInTheTableNeverWaitForTheFrameListButUnknownFramesDo) {
    // A table of long ago: the next tile request wants a new frame list, which hangs.
    ASSERT_TRUE(refresh_radar_frames(true, long_ago));
    Gate gate;
    api.on(FRAME_LIST, [&](const FakeRequest&) {
        gate.wait();
        return FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"},{"time":1700000600,"path":"/r/b"}]}})");
    });
    tiles.on("/r/a/512/5/17/11/2/1_1.png", FakeReply::png("fetched radar"));
    tiles.on("/r/b/512/5/17/11/2/1_1.png", FakeReply::png("new frame"));
    ASSERT_TRUE(write_file_atomic(cache_path("rv_1700000000_5_16_11.png"), "cached radar"));

    // The request that starts the refresh, a cached tile and one fetched from the tile host: all
    // answered while the frame list hangs.
    auto starter = tile_request(1700000000, {5, 16, 11});
    ASSERT_EQ(starter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(starter.get().body, "cached radar");
    ASSERT_TRUE(api.wait_for_requests(2, 10s));
    auto fetched = tile_request(1700000000, {5, 17, 11});
    ASSERT_EQ(fetched.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fetched.get().body, "fetched radar");

    // A frame the table does not know waits for the list under way and then finds it there.
    auto unknown = tile_request(1700000600, {5, 17, 11});
    EXPECT_EQ(unknown.wait_for(300ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(unknown.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unknown.get().body, "new frame");
    EXPECT_EQ(api.count(FRAME_LIST), 2u);
}

TEST_F(RadarRefresh, ASpentBudgetAnswers503WithRetryAfterKeepsNothingAndLeavesTheFrameListItsSlots) {
    ASSERT_TRUE(refresh_radar_frames(true));
    rainviewer_budget().reset(6, 60s);  // one slot for tiles, the last five for the frame list
    std::string pixels(512 * 512 * 4, '\x40');
    tiles.otherwise([&](const FakeRequest&) { return FakeReply::png(encode_png(512, 512, pixels)); });
    EXPECT_EQ(serve_radar_tile(1700000000, {5, 17, 11}).status, 200);

    for (const Tile& tile : {Tile{5, 17, 12}, Tile{9, 4 * 68, 4 * 44}}) {
        SCOPED_TRACE(tile.z);
        Response busy = serve_radar_tile(1700000000, tile);
        EXPECT_EQ(busy.status, 503);
        EXPECT_STREQ(busy.content_type, "text/plain");
        EXPECT_NE(busy.body.find("RainViewer-Anfragegrenze"), std::string::npos) << busy.body;
        EXPECT_GE(busy.retry_after, 59u);
        EXPECT_LE(busy.retry_after, 60u);
    }
    EXPECT_EQ(tiles.request_count(), 1u);
    EXPECT_FALSE(file_present(cache_path("rv_1700000000_5_17_12.png")));
    EXPECT_FALSE(file_present(cache_path("rv_1700000000_7_68_44.png")));
    EXPECT_FALSE(file_present(cache_path("rv_1700000000_9_272_176.png")));

    for (int i = 0; i < 5; ++i) EXPECT_TRUE(refresh_radar_frames(true));
    EXPECT_EQ(api.count(FRAME_LIST), 6u);
}

}  // namespace
