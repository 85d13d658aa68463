/*
 * Checks boxes, Web Mercator positions and tile numbers, mostly through tables whose rows hold an
 * input and the expected answer. One loop per table runs the rows and adds the row's values or
 * text to a failure, so the failing row can be told from the others. The projection is held
 * against a second formula, while the tiles are held against fixed numbers. Borders get the most
 * rows: edges that still belong to a box, the rim of the world, NaN and the deepest zoom.
 */
#include "gemein/kartennetz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>

// Failure messages show tiles as z/x/y.
void PrintTo(const Tile& tile, std::ostream* out) { *out << tile.z << "/" << tile.x << "/" << tile.y; }

namespace {

// NaN compares unequal even to itself. Rows with a NaN input can expect a plain false, but a NaN
// result has to be checked with std::isnan, since EXPECT_EQ would fail on it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// --- Boxes ---

TEST(GeoBox, ContainsIncludesEdgesAndCorners) {
    // The values run south, west, north, east, so latitude spans 46.3 to 49.3 and longitude 12.8
    // to 19.0. The rows below step 0.00001 degrees past each edge to show that the edge is the
    // last value inside.
    const GeoBox area{46.3, 12.8, 49.3, 19.0};
    struct Case {
        double lat, lon;
        bool inside;
    };
    const Case cases[] = {
        {48.2, 16.37, true},                          // inside
        {46.3, 16.0, true},   {49.3, 16.0, true},     // on the southern and northern edge
        {48.0, 12.8, true},   {48.0, 19.0, true},     // on the western and eastern edge
        {46.3, 12.8, true},   {49.3, 19.0, true},     // corners
        {46.29999, 16.0, false}, {49.30001, 16.0, false},
        {48.0, 12.79999, false}, {48.0, 19.00001, false},
        {NaN, 16.0, false},   {48.0, NaN, false},
    };
    for (const Case& c : cases) EXPECT_EQ(area.contains(c.lat, c.lon), c.inside) << c.lat << ", " << c.lon;

    // A box with its corners swapped holds nothing, not even its own corners.
    const GeoBox swapped{49.3, 19.0, 46.3, 12.8};
    // 48.0 lies between the two latitudes, yet it is below the box's south of 49.3. The second
    // point equals south and west exactly but exceeds north and east, so it is refused as well.
    EXPECT_FALSE(swapped.contains(48.0, 16.0));
    EXPECT_FALSE(swapped.contains(49.3, 19.0));
    // A single point holds itself.
    EXPECT_TRUE((GeoBox{47, 15, 47, 15}).contains(47, 15));
}

TEST(GeoBox, IntersectsWhenSharingAPointTouchingIncluded) {
    const GeoBox area{46.3, 12.8, 49.3, 19.0};
    const double inf = INFINITY;
    struct Case {
        GeoBox other;
        bool shared;
        const char* what;
    };
    // The touching rows share a border value with `area`, such as 49.3, and count as shared;
    // 49.30001 leaves a gap and does not. The infinite box must work without special treatment,
    // and the NaN box must meet nothing.
    const Case cases[] = {
        {{47, 15, 48, 16}, true, "inside"},
        {{40, 0, 60, 30}, true, "around"},
        {{45, 10, 47, 14}, true, "across the south-west corner"},
        {{49.3, 14, 52, 16}, true, "touching the northern edge"},
        {{47, 19.0, 48, 25}, true, "touching the eastern edge"},
        {{40, 0, 46.3, 12.8}, true, "touching the south-west corner only"},
        {{49.30001, 14, 52, 16}, false, "just north"},
        {{47, 5, 48, 12.79999}, false, "just west"},
        {{30, 0, 40, 10}, false, "far away"},
        {{-inf, -inf, inf, inf}, true, "the whole plane"},
        {{NaN, NaN, NaN, NaN}, false, "not a number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(area.intersects(c.other), c.shared) << c.what;
        // Intersection has to be symmetric. Asking in both directions catches a comparison that is
        // right only when the smaller box is the argument.
        EXPECT_EQ(c.other.intersects(area), c.shared) << c.what << " (the other way round)";
    }
}

TEST(GeoBox, ParsedFromFourCommaSeparatedNumbers) {
    struct Case {
        const char* text;
        std::optional<GeoBox> box;
    };
    // Pieces that are no number are dropped before the count is judged, and exactly four must
    // remain. "47,x,15,48,17" has five pieces and keeps four, so it parses; "1, 2, 3, 4" keeps
    // only the 1, because a leading space spoils the others, and yields nothing.
    const Case cases[] = {
        {"47,15,48,17", GeoBox{47, 15, 48, 17}},
        {"46.5,9.25,48,10", GeoBox{46.5, 9.25, 48, 10}},
        {"-1e1,-180,+85,180.0", GeoBox{-10, -180, 85, 180}},
        {",,1,,2,3,4,", GeoBox{1, 2, 3, 4}},  // empty pieces are dropped
        {"47,x,15,48,17", GeoBox{47, 15, 48, 17}},  // so are pieces that are no number
        {"-inf,-infinity,INF,1e3", GeoBox{-INFINITY, -INFINITY, INFINITY, 1000}},
        {"", std::nullopt},
        {"1,2,3", std::nullopt},
        {"1,2,3,4,5", std::nullopt},
        {"1;2;3;4", std::nullopt},
        {"1, 2, 3, 4", std::nullopt},  // " 2" is no number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<GeoBox> box = parse_geo_box(c.text);
        // ASSERT leaves the test on a mismatch, so below it both optionals are filled or both are
        // empty. The `continue` then skips the empty ones before anything is dereferenced.
        ASSERT_EQ(box.has_value(), c.box.has_value());
        if (!box) continue;
        EXPECT_EQ(box->south, c.box->south);
        EXPECT_EQ(box->west, c.box->west);
        EXPECT_EQ(box->north, c.box->north);
        EXPECT_EQ(box->east, c.box->east);
    }
    // "nan" counts as a number and fills a slot. It stands outside the table because the EXPECT_EQ
    // on `south` could not succeed for it.
    std::optional<GeoBox> nan = parse_geo_box("nan,1,2,3");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->south));
}

// --- Web Mercator ---

TEST(Mercator, AgainstTheTextbookFormula) {
    // y = (1 - ln(tan(pi/4 + phi/2)) / pi) / 2, written independently of the code under test.
    auto textbook_y = [](double lat) {
        double phi = lat * std::numbers::pi / 180.0;
        return (1.0 - std::log(std::tan(std::numbers::pi / 4.0 + phi / 2.0)) / std::numbers::pi) / 2.0;
    };
    // The latitudes come in pairs around the equator and near both ends of the square world, where
    // tan grows steeply and rounding differences would show first.
    for (double lat : {-85.0511, -85.05, -60.0, -33.8688, -1e-9, 0.0, 1e-9, 45.0, 48.2082, 51.4779, 70.0, 85.05, 85.0511}) {
        SCOPED_TRACE(lat);
        EXPECT_NEAR(mercator_y(lat), textbook_y(lat), 1e-14);
    }
    // Demanded exactly, because 0.5 is the border between the two tile rows of zoom 1.
    EXPECT_EQ(mercator_y(0.0), 0.5);
    // The square world ends at atan(sinh(pi)) north and south.
    const double world_end = std::atan(std::sinh(std::numbers::pi)) * 180.0 / std::numbers::pi;
    // `world_end` is about 85.0511 degrees. Positions grow southwards, so the northern end is 0
    // and the southern end is 1.
    EXPECT_NEAR(mercator_y(world_end), 0.0, 1e-15);
    EXPECT_NEAR(mercator_y(-world_end), 1.0, 1e-15);
    // Beyond it the position leaves 0 ... 1 instead of folding back.
    EXPECT_LT(mercator_y(85.1), 0.0);
    // Going north must keep lowering the value right up to the pole. The check accepts a large
    // negative number as well as minus infinity.
    EXPECT_LT(mercator_y(90.0), mercator_y(89.0));
    EXPECT_GT(mercator_y(-85.1), 1.0);
    EXPECT_TRUE(std::isnan(mercator_y(NaN)));

    struct Across {
        double lon, x;
    };
    // x is (lon + 180) / 360: for 16.3738 that is 196.3738 / 360 = 0.5454827…
    const Across across[] = {{-180, 0.0}, {-90, 0.25}, {0, 0.5}, {90, 0.75}, {180, 1.0}, {16.3738, 0.54548277777777777}};
    for (const Across& a : across) EXPECT_DOUBLE_EQ(mercator_x(a.lon), a.x) << a.lon;
}

// --- Tiles ---

TEST(Tile, FromLatitudeAndLongitudeAtSeveralZooms) {
    struct Case {
        double lat, lon;
        std::uint32_t z;
        Tile tile;
    };
    // The column is the position times 2^z, rounded down: at zoom 10, longitude 16.3738 gives
    // 0.54548 * 1024 = 558.57, hence 558. Longitude 180 would give 32 at zoom 5, one past the last
    // column, and is held at 31. Limiting the latitude to 85.05 keeps the outermost rows out of
    // reach at deep zooms: at zoom 20 the southernmost row reached is 1048537, 38 short of
    // 1048575.
    const Case cases[] = {
        {48.2082, 16.3738, 0, {0, 0, 0}},
        {0.0, 0.0, 1, {1, 1, 1}},                      // the equator and the prime meridian start the second half
        {0.0001, -0.0001, 1, {1, 0, 0}},
        {48.2082, 16.3738, 10, {10, 558, 355}},        // Vienna
        {48.2082, 16.3738, 18, {18, 142995, 90898}},
        {-33.8688, 151.2093, 12, {12, 3768, 2457}},    // Sydney
        {85.0511, -180.0, 5, {5, 0, 0}},               // north-west corner of the world
        {-85.0511, 180.0, 5, {5, 31, 31}},             // south-east corner: x = y = 2^z - 1
        {-85.0511, 179.9999, 20, {20, 1048575, 1048537}},  // rows beyond 85.05 count as 85.05
        {85.0511, 0.0, 15, {15, 16384, 1}},            // from zoom 15 on the outermost rows lie wholly
        {-85.0511, 0.0, 15, {15, 16384, 32766}},       // beyond 85.05 degrees and are never reached
        {90.0, 200.0, 3, {3, 7, 0}},                   // outside the world: clamped
        {-90.0, -200.0, 3, {3, 0, 7}},
        {NaN, NaN, 4, {4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon << " z" << c.z);
        EXPECT_EQ(tile_at(c.lat, c.lon, c.z), c.tile);
    }
}

TEST(Tile, InTheWorldAndAncestors) {
    struct Case {
        Tile tile;
        bool in_world;
    };
    // max / 2 is 2^62 - 1, the last column at zoom 62, and one more is outside. Zoom 63 is refused
    // altogether, as 2^63 columns no longer fit a signed 64-bit number.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {{0, 0, 0}, true},       {{0, 1, 0}, false},       {{0, 0, -1}, false},
        {{5, 31, 31}, true},     {{5, 32, 0}, false},      {{5, 0, 32}, false},     {{5, -1, 3}, false},
        {{62, max / 2, 0}, true}, {{62, max / 2 + 1, 0}, false},
        {{63, 0, 0}, false},     {{-1, 0, 0}, false},      {{max, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tile.in_world(), c.in_world) << c.tile.z << "/" << c.tile.x << "/" << c.tile.y;
    }

    // ancestor(n) halves column and row n times, rounding down: 558, 279, 139, 69 and 355, 177,
    // 88, 44 for three steps. The extra parentheses keep the commas inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ((Tile{10, 558, 355}.ancestor(0)), (Tile{10, 558, 355}));
    EXPECT_EQ((Tile{10, 558, 355}.ancestor(3)), (Tile{7, 69, 44}));
    EXPECT_EQ((Tile{10, 558, 355}.ancestor(10)), (Tile{0, 0, 0}));
    EXPECT_EQ((Tile{8, 255, 0}.ancestor(1)), (Tile{7, 127, 0}));

    // Ordered by zoom, then column, then row.
    EXPECT_LT((Tile{3, 7, 7}), (Tile{4, 0, 0}));
    // The column decides before the row: 4/0/9 comes first although its row is larger.
    EXPECT_LT((Tile{4, 0, 9}), (Tile{4, 1, 0}));
    EXPECT_LT((Tile{4, 1, 0}), (Tile{4, 1, 1}));
}

}  // namespace
