/*
 * Tests the read-through cache: a tile comes from its file when that can be read, otherwise from a
 * FakeUpstream, and is then stored. The tests tell the two paths apart by counting the server's
 * requests, and list the cache directory to show that failures leave nothing behind.
 */
#include "holen/kachel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "prozess.hpp"

namespace {

using namespace std::chrono_literals;

constexpr FetchLimits QUICK{.pause = 10ms, .connect = 2000ms, .total = 3000ms};

class TileCache : public testing::Test {
protected:
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        // The directory iterator gives no fixed order, hence the sort before names are compared.
        for (const auto& e : std::filesystem::directory_iterator(cache_dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempHome home;
    FakeUpstream server;
};

TEST_F(TileCache, AMissIsFetchedStoredAndLaterServedFromTheFile) {
    // The length is given because the bytes contain a zero; without it the string would end there
    // and lose "tile".
    std::string tile("\x89PNG\r\n\x1a\n\0tile", 13);
    server.on("/5/17/11.png", FakeReply::png(tile));
    std::string url = server.base() + "/5/17/11.png";

    Response first = tile_from_cache_or_upstream(url, "osm_5_17_11.png", QUICK);
    EXPECT_EQ(first.status, 200);
    EXPECT_STREQ(first.content_type, "image/png");
    EXPECT_EQ(first.body, tile);
    EXPECT_EQ(*read_file(cache_path("osm_5_17_11.png")), tile);
    EXPECT_EQ(cache_entries(), std::vector<std::string>{"osm_5_17_11.png"});  // no temporary left behind

    Response second = tile_from_cache_or_upstream(url, "osm_5_17_11.png", QUICK);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, tile);
    // Still one request after two answers: the second came from the file.
    EXPECT_EQ(server.request_count(), 1u);
}

// A hit depends on whether the file could be read, not on its size: the optional holds an empty
// string, which still counts as a value.
TEST_F(TileCache, AnEmptyCachedFileIsATileAndNoRequestIsMade) {
    ASSERT_TRUE(write_file_atomic(cache_path("rv_1700000000_5_17_11.png"), ""));
    Response r = tile_from_cache_or_upstream(server.base() + "/x.png", "rv_1700000000_5_17_11.png", QUICK);
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.content_type, "image/png");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TileCache, AnUpstreamFailureAnswers502AndLeavesNoFile) {
    server.on("/5/1/1.png", FakeReply::error(404));
    std::string url = server.base() + "/5/1/1.png";
    Response r = tile_from_cache_or_upstream(url, "osm_5_1_1.png", QUICK);
    EXPECT_EQ(r.status, 502);
    EXPECT_STREQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "holen gescheitert: " + url + " (HTTP-Status 404 von " + url + ")");
    EXPECT_TRUE(cache_entries().empty());

    // A truncated answer is not stored either; the next request asks the upstream again.
    server.on("/5/1/2.png", FakeReply::truncated("half", 50));
    // The answer announces 50 bytes and delivers four, so it counts as a failed fetch and not as a
    // short tile.
    EXPECT_EQ(tile_from_cache_or_upstream(server.base() + "/5/1/2.png", "osm_5_1_2.png", QUICK).status, 502);
    EXPECT_TRUE(cache_entries().empty());
    server.on("/5/1/2.png", FakeReply::png("whole"));
    EXPECT_EQ(tile_from_cache_or_upstream(server.base() + "/5/1/2.png", "osm_5_1_2.png", QUICK).body, "whole");
    // The truncated answer was requested three times before the fetch gave up, the whole one once:
    // 3 + 1 = 4.
    EXPECT_EQ(server.count("/5/1/2.png"), 4u);
}

TEST_F(TileCache, AFailedWriteIsLoggedAndTheTileStillServed) {
    server.on("/t.png", FakeReply::png("tile bytes"));
    // Without the directory the read is a miss and the later write fails too, since storing a tile
    // does not create the directory.
    std::filesystem::remove_all(cache_dir());

    testing::internal::CaptureStderr();
    Response r = tile_from_cache_or_upstream(server.base() + "/t.png", "osm_1_0_0.png", QUICK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tile bytes");
    EXPECT_TRUE(err.starts_with("kachel schreiben: No such file or directory")) << err;
    EXPECT_TRUE(err.ends_with(")\n")) << err;
    // One failed write gives exactly one log line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // The next request fetches again: nothing was cached.
    testing::internal::CaptureStderr();
    Response again = tile_from_cache_or_upstream(server.base() + "/t.png", "osm_1_0_0.png", QUICK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.body, "tile bytes");
    EXPECT_EQ(server.count("/t.png"), 2u);
}

TEST_F(TileCache, ADirectoryUnderTheTileNameIsAMissAndAFailedWrite) {
    // Reading a directory fails, which counts as a miss, and the finished temporary file cannot be
    // renamed over it. The tile is therefore served from memory and the directory stays.
    std::filesystem::create_directory(cache_path("osm_2_1_1.png"));
    server.on("/d.png", FakeReply::png("d"));
    testing::internal::CaptureStderr();
    Response r = tile_from_cache_or_upstream(server.base() + "/d.png", "osm_2_1_1.png", QUICK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "d");
    EXPECT_TRUE(err.starts_with("kachel schreiben: ")) << err;
    EXPECT_EQ(cache_entries(), std::vector<std::string>{"osm_2_1_1.png"});  // the temporary is gone
}

}  // namespace
