// The seed command of the real executable against a fake tile server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "png_schreiben.hpp"

namespace {

// Each test gets its own home directory and tile server, so cache files and request counts start
// from nothing. The executable learns the server's address only through env, which every run has
// to be given.
class Seed : public testing::Test {
protected:
    Seed() : osm(Tls::trusted) {
        env = upstream_env(home.path());
        env["TROPFBLICK_OSM_BASE"] = osm.base();
        // The image is built from the request path, so a tile stored under the wrong name shows up
        // as differing bytes.
        osm.otherwise([](const FakeRequest& r) { return FakeReply::png(tile_png("png of " + r.target)); });
    }

    // Declared first and so built before, and destroyed after, the server and the environment.
    TempDir home;
    FakeUpstream osm;
    ChildEnv env;
};

TEST_F(Seed, ASmallBoxIsLoadedTileByTileAndASecondRunFetchesNothing) {
    // Latitude 47 to 48, longitude 15 to 17 at zoom 8: columns 138-140, rows 88-90.
    RunResult first = run_himmelwart({"seed", "47", "15", "48", "17", "8", "8"}, env);
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(first.out,
              "saeen: 9 Kacheln gesamt, 0 frisch, 0 zu pruefen, 9 fehlen\n"
              "  9/9\n"
              "saeen fertig: 9 geladen, 0 bestaetigt, 0 Fehler\n");
    EXPECT_EQ(first.err, "");

    std::vector<std::string> targets;
    for (const auto& r : osm.requests()) targets.push_back(r.target);
    // Comparing whole vectors also pins the order: column by column, rows ascending within each,
    // with no tile asked twice.
    EXPECT_EQ(targets, (std::vector<std::string>{"/8/138/88.png", "/8/138/89.png", "/8/138/90.png", "/8/139/88.png",
                                                 "/8/139/89.png", "/8/139/90.png", "/8/140/88.png", "/8/140/89.png",
                                                 "/8/140/90.png"}));
    for (const auto& r : osm.requests()) EXPECT_EQ(r.header("User-Agent"), "tropfblick-n950/2.0 (personal use)");
    for (int x = 138; x <= 140; ++x) {
        for (int y = 88; y <= 90; ++y) {
            std::string name = "osm_8_" + std::to_string(x) + "_" + std::to_string(y) + ".png";
            EXPECT_EQ(file_text(cache_dir_of(home.path()) + "/" + name),
                      tile_png("png of /8/" + std::to_string(x) + "/" + std::to_string(y) + ".png"));
        }
    }

    RunResult second = run_himmelwart({"seed", "47", "15", "48", "17", "8", "8"}, env);
    EXPECT_EQ(second.exit_status, 0);
    // With nothing to load, the progress line is missing too.
    EXPECT_EQ(second.out, "saeen: 9 Kacheln gesamt, 9 frisch, 0 zu pruefen, 0 fehlen\nsaeen fertig: 0 geladen, 0 bestaetigt, 0 Fehler\n");
    // The server counts across both runs, so 9 means the second added none.
    EXPECT_EQ(osm.request_count(), 9u);
}

TEST_F(Seed, FreshFilesAreSkippedHoweverSmall) {
    std::filesystem::create_directories(cache_dir_of(home.path()));
    // The temporary stream closes at the end of the statement, so the empty file is on disk before
    // the command starts.
    std::ofstream(cache_dir_of(home.path()) + "/osm_8_138_89.png") << "";  // fresh, however small
    // The highest zoom 8.9 counts as 8: rounding up would add the tiles of zoom 9 to the total of
    // 9.
    RunResult run = run_himmelwart({"seed", "47", "15", "48", "17", "8", "8.9"}, env);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out,
              "saeen: 9 Kacheln gesamt, 1 frisch, 0 zu pruefen, 8 fehlen\n"
              "  8/8\n"
              "saeen fertig: 8 geladen, 0 bestaetigt, 0 Fehler\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(osm.count("/8/138/89.png"), 0u);
    EXPECT_EQ(osm.request_count(), 8u);
    EXPECT_EQ(file_text(cache_dir_of(home.path()) + "/osm_8_138_89.png"), "");
}

TEST_F(Seed, SwappedCornersListNothing) {
    // South 50.8 lies above north 45, and west 19.7 beyond east 11.2. The corners are not put in
    // order; the empty box counts as success.
    RunResult run = run_himmelwart({"seed", "50.8", "19.7", "45", "11.2", "7", "9"}, env);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "saeen: 0 Kacheln gesamt, 0 frisch, 0 zu pruefen, 0 fehlen\nsaeen fertig: 0 geladen, 0 bestaetigt, 0 Fehler\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(osm.request_count(), 0u);
}

TEST_F(Seed, TheDefaultBoxesList1710Tiles) {
    // Every tile of the three default boxes, by zoom: x and y ranges.
    struct Range {
        int z, x0, x1, y0, y1;
    };
    // Whole world for zooms 3 to 5 (64 + 256 + 1024 tiles), then 81, 25, 64 and 196, together
    // 1710. As the runs below must report 1710 in total and none missing, these ranges fix the
    // exact set of tiles, not just its size.
    const Range ranges[] = {{3, 0, 7, 0, 7},         {4, 0, 15, 0, 15},       {5, 0, 31, 0, 31},
                            {6, 29, 37, 17, 25},     {7, 67, 71, 42, 46},     {8, 135, 142, 85, 92},
                            {9, 271, 284, 171, 184}};
    std::filesystem::create_directories(cache_dir_of(home.path()));
    int created = 0;
    for (const auto& r : ranges) {
        for (int x = r.x0; x <= r.x1; ++x) {
            for (int y = r.y0; y <= r.y1; ++y) {
                // Empty files will do, since freshness does not depend on size.
                std::ofstream(cache_dir_of(home.path()) + "/osm_" + std::to_string(r.z) + "_" + std::to_string(x) + "_" +
                              std::to_string(y) + ".png");
                ++created;
            }
        }
    }
    ASSERT_EQ(created, 1710);

    // No box given, or an incomplete or unparsable one: the default boxes.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"seed"}, {"seed", "47", "15", "48", "17", "8"}, {"seed", "47", "x", "48", "17", "8", "10"}}) {
        RunResult run = run_himmelwart(args, env);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "saeen: 1710 Kacheln gesamt, 1710 frisch, 0 zu pruefen, 0 fehlen\nsaeen fertig: 0 geladen, 0 bestaetigt, 0 Fehler\n");
    }
    EXPECT_EQ(osm.request_count(), 0u);
}

TEST_F(Seed, TooManyTilesAreRefusedBeforeAnythingHappens) {
    // Zoom 14 alone has 16384 columns by 16384 rows, about 268 million tiles.
    RunResult run = run_himmelwart({"seed", "-85", "-180", "85", "180", "0", "14"}, env);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "saeen: mehr als 1000000 Kacheln, abgelehnt (kleineres Gebiet oder weniger Zoomstufen waehlen)\n");
    // The refusal comes before even the cache directory is created.
    EXPECT_FALSE(std::filesystem::exists(cache_dir_of(home.path())));

    // A single point has one tile per zoom, so the tile limit is not what stops this run. The
    // message names 63, the first zoom past 62, and not the 1e12 given.
    RunResult deep = run_himmelwart({"seed", "47", "15", "47", "15", "60", "1e12"}, env);
    EXPECT_EQ(deep.exit_status, 1);
    EXPECT_EQ(deep.err, "saeen: Zoomstufe 63 ist zu hoch (hoechstens 62), abgelehnt\n");
    EXPECT_EQ(osm.request_count(), 0u);
}

}  // namespace
