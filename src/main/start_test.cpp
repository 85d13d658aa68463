#include "main/start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "heim.hpp"
#include "holen/dateien.hpp"
#include "prozess.hpp"
#include "zeit/zeit.hpp"

namespace {

TEST(StartUp, PortArgument) {
    struct Case {
        const char* arg;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"9000", 9000}, {"+9000", 9000}, {"0", 0},         {"65535", 65535}, {"65536", DEFAULT_PORT},
        {"70000", DEFAULT_PORT}, {"abc", DEFAULT_PORT}, {"-1", DEFAULT_PORT}, {"", DEFAULT_PORT},
        {"+", DEFAULT_PORT}, {"9000 ", DEFAULT_PORT}, {"0009000", 9000}, {"+009000", 9000},
        {"000000000000000000000000065535", 65535}, {"00000000000000000000065536", DEFAULT_PORT},
        {"99999999999999999999999", DEFAULT_PORT}, {"++9000", DEFAULT_PORT}, {"-0", DEFAULT_PORT},
        {"\xef\xbc\x99", DEFAULT_PORT},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.arg), c.port) << c.arg;
}

TEST(StartUp, SeedBoxArguments) {
    auto box = parse_seed_box({"47", "15", "48", "17", "8", "10", "ignored"});
    ASSERT_TRUE(box);
    EXPECT_EQ(box->area.south, 47);
    EXPECT_EQ(box->area.east, 17);
    EXPECT_EQ(box->zmin, 8u);
    EXPECT_EQ(box->zmax, 10u);

    auto odd = parse_seed_box({"47", "15", "48", "17", "8.7", "-2"});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->zmin, 8u);
    EXPECT_EQ(odd->zmax, 0u);
    auto sat = parse_seed_box({"1", "2", "3", "4", "nan", "1e12"});
    ASSERT_TRUE(sat);
    EXPECT_EQ(sat->zmin, 0u);
    EXPECT_EQ(sat->zmax, 4294967295u);

    EXPECT_FALSE(parse_seed_box({"47", "15", "48", "17", "8"}));
    EXPECT_FALSE(parse_seed_box({"47", "x", "48", "17", "8", "10"}));
}

void touch(const std::string& path, std::int64_t mtime_ns) {
    std::ofstream(path) << "x";
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StartUp, CleanupRemovesOnlyStaleRadarForecastAndPointFilesAndOrphanedTileRecords) {
    TempDir dir;
    const std::int64_t now = now_unix_ns();
    const std::int64_t s = 1000000000;
    struct Case {
        const char* name;
        std::int64_t age_ns;
        bool kept;
    };
    const Case cases[] = {
        {"rv_1_2_3_4.png", 14400 * s + 900000000, true},  // 14400.9 s: whole seconds 14400
        {"rv_1_2_3_5.png", 14401 * s, false},
        {"fcst_1.png", 14401 * s, false},
        {"fcst_not_an_image.txt", 20000 * s, false},
        {"temps_1.json", 14401 * s, false},
        {"temps_2.json", 100 * s, true},
        {"nowcast_1.png", 14401 * s, false},
        {"nowcast_2.png", 100 * s, true},
        {"osm_1_2_3.png", 1000000 * s, true},
        {"osm_1_2_3.png.meta", 1000000 * s, true},  // a tile's record stays with its tile
        {"osm_1_2_4.png.meta", 10 * s, false},      // a record whose tile is gone goes, however new
        {"grid.json", 1000000 * s, true},
        {"other.txt", 1000000 * s, true},
        {"rv_future.png", -100 * s, true},
        {".schreiben-1-2", 61 * s, false},   // stale temporary of an interrupted write
        {".schreiben-1-3", 10 * s, true},    // possibly being written right now
    };
    for (const auto& c : cases) touch(dir.join(c.name), now - c.age_ns);
    cleanup_cache(dir.path(), now);
    for (const auto& c : cases) {
        struct stat st;
        EXPECT_EQ(::stat(dir.join(c.name).c_str(), &st) == 0, c.kept) << c.name;
    }
}

TEST(StartUp, CleanupKeepsFilesFromFarInTheFuture) {
    // Modification times after 2262 do not fit in 64 bits of nanoseconds: still the future.
    TempDir dir;
    const std::string far = dir.join("rv_far.png"), old = dir.join("fcst_old.png");
    std::ofstream(far) << "x";
    std::ofstream(old) << "x";
    const timespec future[2] = {{static_cast<time_t>(9'300'000'000), 0}, {static_cast<time_t>(9'300'000'000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, far.c_str(), future, 0), 0);
    const timespec past[2] = {{static_cast<time_t>(-1'000'000'000), 0}, {static_cast<time_t>(-1'000'000'000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), past, 0), 0);
    cleanup_cache(dir.path(), now_unix_ns());
    EXPECT_EQ(::access(far.c_str(), F_OK), 0);
    EXPECT_NE(::access(old.c_str(), F_OK), 0);
}

TEST(StartUp, TheServiceSweepsHourlyOnItsClockAndOnlyWhileNoPassWrites) {
    TempDir dir;
    const std::int64_t s = 1000000000, start = now_unix_ns();
    touch(dir.join("rv_1_2_3_4.png"), start - 3 * 3600 * s - 1800 * s);  // 4.5 h old after the first hour
    touch(dir.join("fcst_1.png"), start - 3600 * s);                     // 4.5 h old after the fourth hour
    touch(dir.join("osm_1_2_3.png"), start - 400 * 24 * 3600 * s);       // base-map tiles are not swept

    std::int64_t clock = start;
    std::vector<std::int64_t> waits;
    std::mutex passes;
    int swept_while_excluded = 0, exclusions = 0;
    CacheSweeper sweeper{
        dir.path(),
        [&] {
            // Inside a sweep the exclusion is held: nobody else gets the lock.
            if (!passes.try_lock()) {
                ++swept_while_excluded;
            } else {
                passes.unlock();
            }
            return clock;
        },
        [&](std::int64_t due) {
            waits.push_back(due);
            clock = due + 2 * s;  // woken a little late
        },
        [&] {
            ++exclusions;
            return std::unique_lock(passes);
        },
    };
    auto gone = [&](const char* name) { return ::access(dir.join(name).c_str(), F_OK) != 0; };

    testing::internal::CaptureStderr();
    sweeper.run(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Aufräumen: 1 alte Dateien entfernt\n");
    EXPECT_TRUE(gone("rv_1_2_3_4.png"));
    EXPECT_FALSE(gone("fcst_1.png"));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], start + SWEEP_INTERVAL_SECS * s);

    testing::internal::CaptureStderr();
    sweeper.run(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Aufräumen: 1 alte Dateien entfernt\n")
        << "rounds that remove nothing log nothing";
    EXPECT_TRUE(gone("fcst_1.png"));
    EXPECT_FALSE(gone("osm_1_2_3.png"));
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[3] - waits[2], SWEEP_INTERVAL_SECS * s + 2 * s) << "an hour after the last sweep";
    EXPECT_EQ(exclusions, 4);
    EXPECT_EQ(swept_while_excluded, 4);
}

TEST(StartUp, CleanupOfAMissingDirectoryIsSilent) {
    cleanup_cache("/nonexistent/tropfblick/cache", now_unix_ns());
}

TEST(Paths, CacheDirFollowsHome) {
    struct Case {
        std::optional<std::string> home;
        const char* cache_dir;
    };
    for (const Case& c : {Case{"/data/u", "/data/u/MyDocs/tropfblick/cache"},
                          Case{"/data/u/", "/data/u/MyDocs/tropfblick/cache"},
                          Case{"/", "/MyDocs/tropfblick/cache"},
                          Case{"", "MyDocs/tropfblick/cache"},
                          Case{"/bad\xff", "/home/user/MyDocs/tropfblick/cache"},
                          Case{std::nullopt, "/home/user/MyDocs/tropfblick/cache"}}) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(cache_dir(), c.cache_dir) << c.home.value_or("(unset)");
        EXPECT_EQ(cache_path("osm_1_0_0.png"), std::string(c.cache_dir) + "/osm_1_0_0.png");
    }
}

TEST(Paths, CitiesBesideTheExecutableWin) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string beside = exe.substr(0, exe.find_last_of('/')) + "/cities.json";
    ASSERT_NE(::access(beside.c_str(), F_OK), 0) << "test needs no cities.json beside the test binary";
    EXPECT_EQ(cities_path(), "/opt/tropfblick/cities.json");
    std::ofstream(beside) << "[]";
    EXPECT_EQ(cities_path(), beside);
    ::unlink(beside.c_str());
}

}  // namespace
