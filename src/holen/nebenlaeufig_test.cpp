// Many connection threads at once on the radar table and the tile cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "attrappe.hpp"
#include "bild/png.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "holen/kontingent.hpp"
#include "holen/kachel.hpp"
#include "holen/radar.hpp"
#include "prozess.hpp"

namespace {

using namespace std::chrono_literals;

// Eight clients ask for the same uncached tile three times each while a reader polls the cache
// file, so several writers and a reader can meet on one path.
TEST(Concurrency, SimultaneousRequestsForOneTileNeverExposeAPartialFile) {
    TempHome home;
    FakeUpstream server;
    std::string tile(1024 * 1024, '\0');
    // The i / 4096 term shifts the pattern by one per 4 KiB block: byte 0 is 0, byte 4096 is 1.
    // Without it the bytes would repeat every 256, and a misplaced block could pass the
    // comparison.
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<char>(i * 7 + i / 4096);
    server.on("/big.png", FakeReply::png(tile));
    const std::string path = cache_path("osm_9_1_1.png");

    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, complete{0};
    std::thread reader([&] {
        while (!done) {
            // A read that fails, as before the first write, counts as neither; only a file that is
            // there but differs from the tile is partial.
            if (auto bytes = read_file(path)) (*bytes == tile ? complete : partial)++;
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                Response r = tile_from_cache_or_upstream(server.base() + "/big.png", "osm_9_1_1.png",
                                                         FetchLimits{.pause = 1ms, .connect = 5s, .total = 20s});
                if (r.status != 200 || r.body != tile) ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    // Set only after every client has joined, so the reader keeps polling through all the writes.
    done = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(partial, 0);
    // Without one complete read, partial == 0 would prove nothing.
    EXPECT_GT(complete, 0);
    EXPECT_EQ(*read_file(path), tile);
    // Only the tile is left: every temporary was renamed or removed.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"osm_9_1_1.png"});
}

TEST(Concurrency, RefreshesAndLookupsOfTheRadarTableRunTogether) {
    TempHome home;
    // The budget is process-wide, so slots used by earlier tests would still count. The 20 tile
    // requests and at most 20 forced list fetches here fit into a fresh one.
    rainviewer_budget().reset(RAINVIEWER_REQUESTS_PER_WINDOW, RAINVIEWER_WINDOW);
    FakeUpstream api, tiles;
    ScopedEnv bases;
    bases.set("TROPFBLICK_RAINVIEWER_API_BASE", api.base());
    bases.set("TROPFBLICK_RAINVIEWER_TILE_BASE", tiles.base());
    // Two frame lists alternate; both hold frame 1700000000 under the same path.
    std::atomic<int> served{0};
    api.on("/public/weather-maps.json", [&](const FakeRequest&) {
        // Each successful refresh replaces the whole table, so readers see one frame or two, but
        // 1700000000 is in both lists.
        return served++ % 2 == 0
                   ? FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"},{"time":1700000600,"path":"/r/b"}]}})")
                   : FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"}]}})");
    });
    tiles.on_prefix("/r/a/512/", [](const FakeRequest& r) { return FakeReply::png("tile " + r.target); });

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                // A forced refresh joins one already under way, so the number of list fetches
                // varies and is not checked.
                if (!refresh_radar_frames(true)) ++wrong;
                auto times = radar_frame_times();
                if (times.empty() || times.front() != 1700000000 || !std::is_sorted(times.begin(), times.end())) ++wrong;
            }
        });
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                // On a table never filled, this call starts or joins the first refresh and waits
                // for it before giving up on the frame.
                Response r = serve_radar_tile(1700000000, {5, i, k});
                if (r.status != 200 || r.body != "tile /r/a/512/5/" + std::to_string(i) + "/" + std::to_string(k) + "/2/1_1.png") {
                    ++wrong;
                }
                if (radar_frame_path(1700000000) != "/r/a") ++wrong;
                // Time 1 is in neither list, so the answer is the transparent tile and the tile
                // host is not asked.
                if (serve_radar_tile(1, {5, i, k}).body != transparent_tile_png()) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // 4 threads times 5 distinct tiles; zoom 5 is fetched directly, without an ancestor.
    EXPECT_EQ(tiles.request_count(), 20u);
}

TEST(Concurrency, SiblingTilesDeeperThanZoom7ShareOneAncestorFetch) {
    TempHome home;
    rainviewer_budget().reset(RAINVIEWER_REQUESTS_PER_WINDOW, RAINVIEWER_WINDOW);
    FakeUpstream api, tiles;
    ScopedEnv bases;
    bases.set("TROPFBLICK_RAINVIEWER_API_BASE", api.base());
    bases.set("TROPFBLICK_RAINVIEWER_TILE_BASE", tiles.base());
    api.on("/public/weather-maps.json", FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"}]}})"));
    std::string pixels;
    // Four bytes per pixel; the first two count up with i, so neighbouring pixels differ.
    for (int i = 0; i < 512 * 512; ++i) pixels += std::string{static_cast<char>(i), static_cast<char>(i >> 8), '\x40', '\xc0'};
    const std::string ancestor = encode_png(512, 512, pixels);
    tiles.on("/r/a/512/7/68/44/2/1_1.png", [&](const FakeRequest&) {
        std::this_thread::sleep_for(200ms);  // long enough for every sibling to ask meanwhile
        return FakeReply::png(ancestor);
    });
    // The table outlives a single test, so a forced refresh puts this frame list in place before
    // the siblings start.
    ASSERT_TRUE(refresh_radar_frames(true));

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            // Three levels below zoom 7, x runs over 544..551 and y over 352..353. For i = 11 that
            // is 547 and 353, which shifted right by 3 give ancestor 68, 44, as for all sixteen.
            Response r = serve_radar_tile(1700000000, {10, 8 * 68 + i % 8, 8 * 44 + i / 8});
            if (r.status != 200 || !r.body.starts_with("\x89PNG")) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // Siblings arriving during the fetch wait for its shared result; one arriving later must find
    // the ancestor in the cache for the count to stay at 1.
    EXPECT_EQ(tiles.request_count(), 1u);
    EXPECT_EQ(*read_file(cache_path("rv_1700000000_7_68_44.png")), ancestor);
}

}  // namespace
