#include "arome/gitter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "heim.hpp"
#include "holen/dateien.hpp"
#include "zeit/zeit.hpp"

namespace {

class GridTest : public ::testing::Test {
protected:
    void SetUp() override { forget_grid_for_tests(); }
    void TearDown() override { forget_grid_for_tests(); }
    TempHome home;
};

TEST(NearestIndex, FindsTheNearestValueWithTiesToTheLowerIndex) {
    const std::vector<double> axis{48.0, 48.5, 49.0};
    struct Case {
        double x;
        std::size_t want;
    };
    const Case cases[] = {
        {48.25, 0}, {48.3, 1}, {48.75, 1}, {48.76, 2}, {47.0, 0}, {49.5, 2}, {48.5, 1}, {48.0, 0}, {49.0, 2},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 2},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(nearest_index(axis, c.x), c.want) << "x = " << c.x;

    const std::vector<double> one{16.0};
    for (double x : {-100.0, 16.0, 100.0}) EXPECT_EQ(nearest_index(one, x), 0u);
    EXPECT_EQ(nearest_index({}, 5.0), 0u);
}

TEST(NearestIndex, AgreesWithALinearScanOnTheRealAxis) {
    std::vector<double> axis;
    for (int i = 0; i < 222; ++i) axis.push_back(round_to(12.806 + 0.028 * i, 4));
    for (int step = -100; step < 6500; ++step) {
        const double x = 12.7 + step * 0.001;
        std::size_t best = 0;
        for (std::size_t i = 1; i < axis.size(); ++i) {
            if (std::abs(axis[i] - x) < std::abs(axis[best] - x)) best = i;
        }
        ASSERT_EQ(nearest_index(axis, x), best) << x;
    }
}

TEST(NearestIndex, StartingFromAHintGivesTheSameIndex) {
    // A real axis, points with the upstream's float noise on both sides of the axis values, and
    // every hint: the answer never depends on the hint.
    std::vector<double> axis;
    for (int i = 0; i < 40; ++i) axis.push_back(round_to(12.806 + 0.028 * i, 4));
    const double noise[] = {0.0, 1e-12, -1e-12, 0.014, -0.014, 0.0139999, 0.5, -0.5};
    for (std::size_t hint = 0; hint < axis.size() + 3; ++hint) {
        for (double base : axis) {
            for (double d : noise) {
                const double x = base + d;
                ASSERT_EQ(nearest_index_from(axis, x, hint), nearest_index(axis, x)) << x << " from " << hint;
            }
        }
        ASSERT_EQ(nearest_index_from(axis, std::nan(""), hint), 0u);
        ASSERT_EQ(nearest_index_from({}, 1.0, hint), 0u);
        ASSERT_EQ(nearest_index_from(std::vector<double>{5.0}, 7.0, hint), 0u);
    }
    const std::vector<double> ties{48.0, 48.5, 49.0};
    for (std::size_t hint = 0; hint < 4; ++hint) {
        EXPECT_EQ(nearest_index_from(ties, 48.25, hint), 0u);
        EXPECT_EQ(nearest_index_from(ties, 48.75, hint), 1u);
    }
}

TEST_F(GridTest, BuildsTheGridAndWritesTheFileByteForByte) {
    const std::vector<GridPoint> points{{16.0, 48.0}, {16.0375, 48.0}, {16.0, 48.025}, {16.0375, 48.025},
                                        {std::nullopt, 47.0}, {15.0, std::nullopt}};
    testing::internal::CaptureStderr();
    auto grid = build_grid(points);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gitter: 2 x 2 Punkte, 6 Merkmale\n");
    ASSERT_TRUE(grid);
    EXPECT_EQ(file_text(grid_file_path()),
              "{\"bounds\":{\"lat_bot\":47.9875,\"lat_top\":48.037499999999994,\"lon0\":15.98125,"
              "\"lon1\":16.056250000000002},\"fbbox\":[46.3,12.8,49.3,19.0],\"lats\":[48.0,48.025],"
              "\"lons\":[16.0,16.0375]}");
    EXPECT_EQ(grid_bounds(), grid->bounds);
    EXPECT_EQ(load_grid().lats, grid->lats);
}

TEST_F(GridTest, RoundsCoordinatesToFourDecimalsBeforeCollapsingThem) {
    // The upstream's coordinates carry float noise; 48.21004 and 48.20996 are one row.
    const std::vector<GridPoint> points{{16.36199999999984, 48.21004}, {16.38999999999984, 48.20996},
                                        {16.36199999999984, 48.2280000000002}, {16.3900000001, 48.228}};
    testing::internal::CaptureStderr();
    auto grid = build_grid(points);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->lats, (std::vector<double>{48.21, 48.228}));
    EXPECT_EQ(grid->lons, (std::vector<double>{16.362, 16.39}));
}

TEST_F(GridTest, RefusesFewerThanTwoRowsOrColumnsAndStoresNothing) {
    const std::vector<std::vector<GridPoint>> cases{
        {{16.0, 48.0}, {16.5, 48.0}, {17.0, 48.00001}},  // one latitude after rounding
        {{16.0, 48.0}, {16.0, 48.5}},                    // one longitude
        {{std::nullopt, 48.0}, {16.0, std::nullopt}},    // no position at all
        {},
    };
    for (const auto& points : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(build_grid(points));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(grid_file_path()));
    EXPECT_FALSE(load_grid().usable());
    EXPECT_EQ(grid_bounds(), Json::object());
}

TEST_F(GridTest, RefusesAGridOfMoreThanFourPointsPerFeature) {
    // n features on a diagonal give n rows and n columns: n x n points, 4 per feature at n = 4.
    auto diagonal = [](int n, int without_position) {
        std::vector<GridPoint> points;
        for (int k = 0; k < n; ++k) points.push_back({16.0 + 0.1 * k, 48.0 + 0.07 * k});
        for (int k = 0; k < without_position; ++k) points.push_back({std::nullopt, 48.0});
        return points;
    };
    struct Case {
        std::vector<GridPoint> points;
        bool kept;
    };
    const Case cases[] = {
        {diagonal(5, 0), false},
        {diagonal(5, 100), false},  // features without a position make no grid points
        {diagonal(40, 0), false},
        {diagonal(4, 0), true},
    };
    for (const Case& c : cases) {
        forget_grid_for_tests();
        std::filesystem::remove(grid_file_path());
        testing::internal::CaptureStderr();
        auto grid = build_grid(c.points);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(grid.has_value(), c.kept) << c.points.size();
        EXPECT_EQ(std::filesystem::exists(grid_file_path()), c.kept) << c.points.size();
        EXPECT_EQ(load_grid().usable(), c.kept) << c.points.size();
        EXPECT_EQ(err.empty(), !c.kept) << err;
    }
}

TEST_F(GridTest, AFailedWriteOfTheGridFileIsLoggedAndTheGridStillUsed) {
    std::filesystem::create_directory(grid_file_path());  // a directory where the file belongs
    testing::internal::CaptureStderr();
    auto grid = build_grid(std::vector<GridPoint>{{16.0, 48.0}, {16.5, 48.5}});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(grid);
    EXPECT_TRUE(err.starts_with("gitter sichern: ")) << err;
    EXPECT_TRUE(err.ends_with("\ngitter: 2 x 2 Punkte, 2 Merkmale\n")) << err;
    EXPECT_TRUE(load_grid().usable());
}

TEST_F(GridTest, LoadsTheGridFileOnceAndKeepsItInMemory) {
    ASSERT_TRUE(write_file_atomic(grid_file_path(),
                                  R"({"bounds":{"lat_bot":1.5,"lat_top":2.5,"lon0":3.5,"lon1":4.5},)"
                                  R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,"x",2.0],"lons":[4.0,null,5.0,6.0]})"));
    ForecastGrid grid = load_grid();
    EXPECT_EQ(grid.lats, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(grid.lons, (std::vector<double>{4.0, 5.0, 6.0}));
    EXPECT_EQ(write_json(grid_bounds()), R"({"lat_bot":1.5,"lat_top":2.5,"lon0":3.5,"lon1":4.5})");
    std::filesystem::remove(grid_file_path());
    EXPECT_EQ(load_grid().lons, grid.lons);  // from GridCache
}

TEST_F(GridTest, IgnoresForeignUnreadableAndUnusableGridFiles) {
    const std::string axes = R"("lats":[1.0,2.0],"lons":[4.0,5.0])";
    const std::string bounds = R"("bounds":{"lat_bot":1.5},)";
    const std::string cases[] = {
        "",
        "{not json",
        "[]",
        "{" + bounds + R"("fbbox":[12.8,46.3,49.3,19.0],)" + axes + "}",       // another order
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0,1.0],)" + axes + "}",   // a fifth number
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.1],)" + axes + "}",       // another area
        "{" + bounds + axes + "}",                                             // none
        // Hand-edited axes: empty, unsorted or repeating values would index outside the cubes or
        // put values on the wrong cells; such a file counts as no grid.
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[],"lons":[4.0,5.0]})",
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,2.0],"lons":[]})",
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,2.0]})",
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[2.0,1.0],"lons":[4.0,5.0]})",
        "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,2.0],"lons":[4.0,4.0,5.0]})",
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(write_file_atomic(grid_file_path(), text));
        EXPECT_FALSE(load_grid().usable()) << text;
        EXPECT_EQ(grid_bounds(), Json::object()) << text;
    }
    // An integer in the file is the same JSON value as the float of the area.
    ASSERT_TRUE(write_file_atomic(grid_file_path(), "{" + bounds + R"("fbbox":[46.3,12.8,49.3,19],)" + axes + "}"));
    EXPECT_TRUE(load_grid().usable());
}

TEST_F(GridTest, FreshnessByModificationTime) {
    const std::string path = home.cache_file("temps_1.json");
    EXPECT_FALSE(is_fresh(path));
    ASSERT_TRUE(write_file_atomic(path, "{}"));
    EXPECT_TRUE(is_fresh(path));
    set_file_age(path, 10799);
    EXPECT_TRUE(is_fresh(path));
    set_file_age(path, 10800);
    EXPECT_FALSE(is_fresh(path));
    set_file_age(path, -60);
    EXPECT_FALSE(is_fresh(path));
    // Beyond 2262 a time in nanoseconds no longer fits in 64 bits; such a file is from the
    // future all the same, never fresh.
    int far_times = 0;
    for (std::int64_t seconds : {std::int64_t{9'300'000'000}, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
        timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 999'999'999}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) continue;  // refused by the kernel
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        far_times += st.st_mtim.tv_sec > 9'223'372'036;  // the file system may clamp it, but beyond 2262
        EXPECT_FALSE(is_fresh(path)) << seconds;
        EXPECT_EQ(file_age_seconds(path, now_unix_ns()), std::nullopt) << seconds;
    }
    EXPECT_GT(far_times, 0) << "no modification time beyond 2262 could be set";
}

TEST_F(GridTest, AnHourIsDoneWhenImageAndStationFileAreFresh) {
    EXPECT_EQ(forecast_image_path(-7200), home.cache_file("fcst_-7200.png"));
    EXPECT_EQ(station_file_path(1714564800), home.cache_file("temps_1714564800.json"));
    EXPECT_EQ(grid_file_path(), home.cache_file("grid.json"));
    const std::int64_t t = 1714564800;
    EXPECT_FALSE(hour_done(t));
    ASSERT_TRUE(write_file_atomic(forecast_image_path(t), "png"));
    EXPECT_FALSE(hour_done(t));
    ASSERT_TRUE(write_file_atomic(station_file_path(t), "{}"));
    EXPECT_TRUE(hour_done(t));
    set_file_age(forecast_image_path(t), 10800);
    EXPECT_FALSE(hour_done(t));
}

TEST(BlockStart, RoundsTowardsZeroLikeTheRemainder) {
    EXPECT_EQ(block_start_of(1714564800), 1714564800);
    EXPECT_EQ(block_start_of(1714564800 + 10799), 1714564800);
    EXPECT_EQ(block_start_of(-1), 0);
    EXPECT_EQ(block_start_of(-10800), -10800);
    EXPECT_EQ(block_start_of(std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::min() - std::numeric_limits<std::int64_t>::min() % 10800);
}

}  // namespace
