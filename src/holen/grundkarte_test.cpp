/*
 * Tests the arithmetic that turns coordinates into tile numbers, the listing and counting of seed
 * boxes, the two refusals and complete seed runs. The early tests mostly call functions without
 * any server; the runs talk to a FakeUpstream and keep their cache under a temporary HOME. Server
 * address and contact are passed through environment variables, so a test sets them before the
 * call that reads them. A run is judged from four sides: the returned Status, the captured output,
 * the requests the server saw, and the bytes and ages of the cache files.
 */
#include "holen/grundkarte.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "holen/frische.hpp"
#include "png_schreiben.hpp"
#include "prozess.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TileArithmetic, ColumnsAndRowsAtTheEdgesAndInside) {
    struct Case {
        double value;
        std::uint32_t z;
        std::int64_t x, y;  // tile_x(value, z), tile_y(value, z)
    };
    // Zoom z has n = 2^z columns, 0 to n - 1. Longitude 180 is the far edge of the last column and
    // must not become column n: at zoom 5 the answer is 31, not 32. Values beyond the edges clamp
    // the same way.
    for (std::uint32_t z : {0u, 1u, 5u, 10u, 18u}) {
        std::int64_t n = std::int64_t{1} << z;
        EXPECT_EQ(tile_x(180, z), n - 1) << z;
        EXPECT_EQ(tile_x(-180, z), 0) << z;
        EXPECT_EQ(tile_x(1000, z), n - 1) << z;
        EXPECT_EQ(tile_x(-1000, z), 0) << z;
    }
    // Rows count from north to south, so the northern limit is row 0 and the southern one row 1023
    // of 1024.
    EXPECT_EQ(tile_y(90, 10), 0);
    EXPECT_EQ(tile_y(-90, 10), 1023);
    // The 85.05 degree clamp stops short of the outermost rows from zoom 15 on.
    EXPECT_EQ(tile_y(90, 15), 1);
    // Zoom 15 has rows 0 to 32767; 32766 is one short of the last, the mirror image of row 1 in
    // the north.
    EXPECT_EQ(tile_y(-90, 15), 32766);
    // Vienna at zoom 10 (column 558, row 355), the equator and the prime meridian.
    EXPECT_EQ(tile_x(16.3738, 10), 558);
    EXPECT_EQ(tile_y(48.2082, 10), 355);
    // A point exactly on a tile border belongs to the tile east or south of it: (0 + 180) / 360 *
    // 2 is exactly 1. A hair north of the equator falls back into row 0.
    EXPECT_EQ(tile_x(0, 1), 1);
    EXPECT_EQ(tile_y(0, 1), 1);
    EXPECT_EQ(tile_y(0.0001, 1), 0);
    // Not-a-number gives 0; huge zoom levels saturate instead of overflowing.
    EXPECT_EQ(tile_x(std::nan(""), 5), 0);
    EXPECT_EQ(tile_y(std::nan(""), 5), 0);
    // At zoom 63 the last column, 2^63 - 1, is just the largest signed 64-bit value, while the
    // column count 2^63 itself no longer fits.
    EXPECT_EQ(tile_x(180, 63), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tile_x(0, 4294967295u), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tile_x(-180, 4294967295u), 0);
}

TEST(SeedList, TheDefaultBoxesList1710DistinctTiles) {
    auto tiles = list_seed_tiles(DEFAULT_SEED_BOXES);
    EXPECT_EQ(tiles.size(), 1710u);
    // The sum per box equals the number of distinct tiles here because the default boxes share no
    // zoom level (3 to 5, 6, 7 to 9), so nothing overlaps.
    EXPECT_EQ(*count_seed_tiles(DEFAULT_SEED_BOXES), 1710u);

    struct Range {
        std::size_t count = 0;
        // The limits start inverted, so the first tile of a zoom level sets all four of them.
        std::int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;
    };
    std::map<std::uint32_t, Range> by_zoom;
    for (const auto& t : tiles) {
        Range& r = by_zoom[t.z];
        ++r.count;
        r.x0 = std::min(r.x0, t.x), r.x1 = std::max(r.x1, t.x);
        r.y0 = std::min(r.y0, t.y), r.y1 = std::max(r.y1, t.y);
    }
    struct Expected {
        std::uint32_t z;
        std::size_t count;
        std::int64_t x0, x1, y0, y1;
    };
    // Each count is columns times rows: zoom 6 spans columns 29 to 37 and rows 17 to 25, so 9 * 9
    // = 81. As the tiles are distinct, the count together with the four limits proves that the
    // rectangle has no gaps.
    const Expected expected[] = {
        {3, 64, 0, 7, 0, 7},           {4, 256, 0, 15, 0, 15},       {5, 1024, 0, 31, 0, 31},
        {6, 81, 29, 37, 17, 25},       {7, 25, 67, 71, 42, 46},      {8, 64, 135, 142, 85, 92},
        {9, 196, 271, 284, 171, 184},
    };
    // Compared before the loop below, whose by_zoom[e.z] would itself add an empty entry for a
    // level that is missing.
    ASSERT_EQ(by_zoom.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.z);
        const Range& r = by_zoom[e.z];
        EXPECT_EQ(r.count, e.count);
        EXPECT_EQ(r.x0, e.x0);
        EXPECT_EQ(r.x1, e.x1);
        EXPECT_EQ(r.y0, e.y0);
        EXPECT_EQ(r.y1, e.y1);
    }
    // The order is part of the contract: the seed runs below pick tiles by index and expect the
    // requests in this order.
    EXPECT_TRUE(std::is_sorted(tiles.begin(), tiles.end()));
}

TEST(SeedList, OneBoxSwappedCornersAndOverlaps) {
    // The first four numbers fill the GeoBox as south, west, north, east; the last two are zmin
    // and zmax. The three levels give 25 + 64 + 196 = 285 tiles.
    SeedBox austria{45, 11.2, 50.8, 19.7, 7, 9};
    EXPECT_EQ(list_seed_tiles({austria}).size(), 285u);
    EXPECT_EQ(*count_seed_tiles({austria}), 285u);

    SeedBox swapped{50.8, 19.7, 45, 11.2, 7, 9};
    // Swapped corners are not put in order; they make an empty box. The count must then be 0 and
    // not a huge unsigned number from a negative width.
    EXPECT_TRUE(list_seed_tiles({swapped}).empty());
    EXPECT_EQ(*count_seed_tiles({swapped}), 0u);

    SeedBox reversed_zoom{45, 11.2, 50.8, 19.7, 8, 0};
    EXPECT_TRUE(list_seed_tiles({reversed_zoom}).empty());

    // Overlapping boxes: listed once, counted per box.
    EXPECT_EQ(list_seed_tiles({austria, austria}).size(), 285u);
    // 2 * 285: the limit is checked against this sum, so overlapping boxes can be refused although
    // their distinct tiles would fit.
    EXPECT_EQ(*count_seed_tiles({austria, austria}), 570u);
}

TEST(SeedList, TooManyTilesOrTooHighAZoomIsRefusedWithoutListing) {
    // The whole world from zoom 0 to 9 is 349525 tiles; to 10 it is 1398101.
    EXPECT_EQ(*count_seed_tiles({{-85, -180, 85, 180, 0, 9}}), 349525u);
    // Zoom 10 alone already holds more than a million tiles, so adding this one level tips the box
    // over SEED_TILE_LIMIT.
    auto refused = count_seed_tiles({{-85, -180, 85, 180, 0, 10}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "saeen: mehr als 1000000 Kacheln, abgelehnt (kleineres Gebiet oder weniger Zoomstufen waehlen)");
    // Billions of tiles in one zoom level: refused quickly, without overflow.
    EXPECT_FALSE(count_seed_tiles({{-85, -180, 85, 180, 30, 30}}));
    // A single point over every zoom level: one tile per level, but the arithmetic ends at 62.
    EXPECT_EQ(*count_seed_tiles({{47, 15, 47, 15, 0, 62}}), 63u);
    // The message names the first level that is out of reach, 63, and not the requested
    // 4294967295, so the check must stop there instead of walking through billions of levels.
    auto too_deep = count_seed_tiles({{47, 15, 47, 15, 0, 4294967295u}});
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().text, "saeen: Zoomstufe 63 ist zu hoch (hoechstens 62), abgelehnt");
    // An empty zoom range is no refusal, however high its numbers.
    EXPECT_EQ(*count_seed_tiles({{47, 15, 48, 16, 4294967295u, 100}}), 0u);

    // seed_tiles refuses before it prints or fetches anything.
    TempDir home;
    // cache_dir() lies below HOME, so the check at the end looks into the empty temporary
    // directory and not at a real cache.
    ScopedEnv home_variable("HOME", home.path());
    testing::internal::CaptureStdout();
    auto status = seed_tiles({{-85, -180, 85, 180, 0, 12}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(status);
    // That the directory does not even exist shows that the refusal comes before the cache is set
    // up.
    EXPECT_FALSE(std::filesystem::exists(cache_dir()));
}

TEST(BaseTileUrl, NumbersInDecimalAfterTheBaseAddress) {
    ScopedEnv base("TROPFBLICK_OSM_BASE", "https://tiles.example");
    EXPECT_EQ(base_tile_url({5, 17, 11}), "https://tiles.example/5/17/11.png");
    // The URL is put together without a range check; numbers outside the tile grid are written as
    // they are, minus sign included.
    EXPECT_EQ(base_tile_url({-1, 2, -3}), "https://tiles.example/-1/2/-3.png");
}

TEST(SeedRefusal, TheOpenStreetMapTileServerInAnySpellingIsRefused) {
    // The host has to be taken out of the address before it is compared: user name, port and path
    // drop away, %2E is decoded to a dot, and letter case and a trailing dot make no difference.
    const std::string refused[] = {
        "https://tile.openstreetmap.org",
        "https://a.tile.openstreetmap.org",
        "https://TILE.OpenStreetMap.org",
        "https://tile.openstreetmap.org.",            // the same host, written fully qualified
        "http://someone@tile.openstreetmap.org:8080/tiles",
        "https://b.TILE.openstreetmap.ORG/",
        "https://tile%2Eopenstreetmap.org",
        "https://tile.osm.org",                       // the alias
        "https://b.Tile.OSM.org./",
        "https://A.Tile.OSM.org./",
        "keine Adresse",                              // no host to judge: refused too
    };
    for (const std::string& base : refused) {
        SCOPED_TRACE(base);
        auto text = seed_refusal(base);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with("saeen: ")) << *text;
        EXPECT_NE(text->find("TROPFBLICK_OSM_BASE"), std::string::npos) << *text;
    }
    // The message quotes only the host, with its subdomain, and not the whole address.
    EXPECT_EQ(*seed_refusal("https://a.tile.openstreetmap.org"),
              "saeen: abgelehnt: TROPFBLICK_OSM_BASE zeigt auf a.tile.openstreetmap.org, und dessen Nutzungsregeln "
              "verbieten das Herunterladen vieler Kacheln im Voraus (auch fuer die Offline-Nutzung); "
              "TROPFBLICK_OSM_BASE auf einen Kachelserver setzen, der es erlaubt");

    // Lookalikes that must pass: "notile." ends in the same letters but not at a label border, and
    // ".example.net" merely has the name in front. A plain search for the text or its ending would
    // refuse them wrongly.
    for (const std::string base : {"https://tiles.example.org", "http://127.0.0.1:8080", "https://notile.openstreetmap.org",
                                   "https://tile.openstreetmap.org.example.net", "https://tile.openstreetmap.de",
                                   "https://tile.osm.org.example.net", "https://notile.osm.org"}) {
        EXPECT_EQ(seed_refusal(base), std::nullopt) << base;
    }
}

TEST(ContactRefusal, TheOpenStreetMapTileServerWithoutAContactIsAskedForNothing) {
    struct Case {
        const char* base;
        const char* contact;
        bool refused;
    };
    // Without a contact only the OpenStreetMap hosts are refused; other servers need none. The
    // literal "bad\x01" "contact" is split because a hex escape takes in every hex digit that
    // follows, and the "c" of "contact" is one.
    const Case cases[] = {
        {"https://tile.openstreetmap.org", "", true},
        {"https://TILE.OpenStreetMap.ORG.", "", true},  // another case, a trailing dot
        {"https://b.tile.openstreetmap.org/", "", true},
        {"https://tile.osm.org", "", true},
        {"https://tile.openstreetmap.org", "bad\x01" "contact", true},  // not sent, so none
        {"https://tile.openstreetmap.org", "mail@example.org", false},
        {"https://tile.openstreetmap.de", "", false},
        {"https://tile.openstreetmap.org.example.net", "", false},
        {"http://127.0.0.1:8080", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fill("{} / {}", c.base, c.contact));
        ScopedEnv contact("TROPFBLICK_CONTACT", c.contact);
        auto refused = contact_refusal(c.base);
        ASSERT_EQ(refused.has_value(), c.refused);
        if (refused) {
            // The text also reaches the user on the map page, so it has to name the variable to
            // set.
            EXPECT_NE(refused->find("TROPFBLICK_CONTACT"), std::string::npos) << *refused;
        }
    }
}

TEST(SeedRefusal, SeedStopsBeforeItCreatesListsOrFetchesAnything) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    // Should the refusal ever fail, the fetch limits end any attempt within a millisecond.
    const SeedSettings settings{.pause = 0ms, .fetch = {.pause = 0ms, .connect = 1ms, .total = 1ms}};
    for (const char* base : {"https://tile.openstreetmap.org", "https://a.tile.openstreetmap.org",
                             "https://TILE.OpenStreetMap.org"}) {
        SCOPED_TRACE(base);
        env.set("TROPFBLICK_OSM_BASE", base);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // One point at one zoom level is a single tile, so neither the tile limit nor the zoom
        // limit can cause the refusal here.
        auto status = seed_tiles({{47, 15, 47, 15, 3, 3}}, settings);
        // The refusal travels only in the returned Status; printing it is left to the caller.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().text.starts_with("saeen: abgelehnt: TROPFBLICK_OSM_BASE zeigt auf ")) << status.error().text;
        EXPECT_FALSE(std::filesystem::exists(cache_dir()));
    }
}

// Gives each seed run its own empty home and its own fake tile server, with the environment
// pointing at both.
class SeedRun : public testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path());
        env.set("TROPFBLICK_OSM_BASE", server.base());
    }

    TempDir home;
    FakeUpstream server;
    // Declared last and therefore destroyed first, while the directory and the server it refers to
    // still exist.
    ScopedEnv env;
};

// With the default pause of 250 ms after every tile, a run of 30 tiles would spend 7.5 seconds
// just waiting.
constexpr SeedSettings NO_PAUSE{.pause = 0ms, .fetch = {.pause = 1ms, .connect = 2000ms, .total = 3000ms}};

TEST_F(SeedRun, ThirtyMissingTilesGiveTwoProgressLinesAndFailuresAreReported) {
    // Zoom 3 of the whole world: 64 tiles. 34 are there already (empty files count), 30 are
    // missing; two of those fail upstream, one fails to be written.
    std::filesystem::create_directories(cache_dir());
    auto tiles = list_seed_tiles({{-85, -180, 85, 180, 3, 3}});
    // Must hold before going on, since indexes up to 63 are used below.
    ASSERT_EQ(tiles.size(), 64u);
    for (std::size_t i = 0; i < 34; ++i) {
        ASSERT_TRUE(write_file_atomic(cache_path(osm_tile_name(tiles[i])), ""));
    }
    // The body contains the request target, so every tile has bytes of its own and a tile stored
    // under a wrong name would show up.
    server.on_prefix("/3/", [](const FakeRequest& r) { return FakeReply::png(tile_png("tile " + r.target)); });
    // All three indexes are 34 or higher, so they belong to the missing tiles. In sorted order
    // index i is column i / 8, row i % 8: tile 40 is (5, 0), tile 50 is (6, 2), tile 63 is (7, 7).
    const Tile fail_a = tiles[40], fail_b = tiles[63], unwritable = tiles[50];
    auto target = [](const Tile& t) { return "/3/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png"; };
    server.on(target(fail_a), FakeReply::error(404));
    server.on(target(fail_b), FakeReply::closed());
    // The tile's final name is taken by a directory just before its answer arrives.
    std::string blocked = cache_path(osm_tile_name(unwritable));
    // The directory appears only during the request, so the run has already counted the tile as
    // missing. The inner directory keeps it from being empty, so it cannot simply be removed or
    // replaced.
    server.on(target(unwritable), [blocked](const FakeRequest&) {
        std::filesystem::create_directory(blocked);
        std::filesystem::create_directory(blocked + "/inhalt");
        return FakeReply::png(tile_png("never stored"));
    });

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto status = seed_tiles({{-85, -180, 85, 180, 3, 3}}, NO_PAUSE);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status);
    // Progress is printed after 25 tiles and at the end, and failed tiles count towards it. 30
    // missing less two failed fetches and one failed write leaves 27 loaded.
    EXPECT_EQ(out,
              "saeen: 64 Kacheln gesamt, 34 frisch, 0 zu pruefen, 30 fehlen\n"
              "  25/30\n"
              "  30/30\n"
              "saeen fertig: 27 geladen, 0 bestaetigt, 3 Fehler\n");
    std::string url_a = server.base() + target(fail_a);
    std::string expected_err_a = "  z3/" + std::to_string(fail_a.x) + "/" + std::to_string(fail_a.y) +
                                 ": holen gescheitert: " + url_a + " (HTTP-Status 404 von " + url_a + ")\n";
    EXPECT_TRUE(err.starts_with(expected_err_a)) << err;
    std::string prefix_b = "  z3/" + std::to_string(fail_b.x) + "/" + std::to_string(fail_b.y) +
                           ": holen gescheitert: " + server.base() + target(fail_b) + " (";
    // Only the start of the line is compared, because the wording for a dropped connection is not
    // fixed by this program's own text.
    EXPECT_NE(err.find(prefix_b), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);  // the failed write prints nothing

    // Requests went out one at a time in key order: by column, then row.
    auto requests = server.requests();
    std::vector<std::string> targets;
    // A failing tile may be requested several times in a row; equal neighbours are folded into
    // one, so that the list holds one entry per tile.
    for (const auto& r : requests) {
        if (targets.empty() || targets.back() != r.target) targets.push_back(r.target);
    }
    ASSERT_EQ(targets.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(targets[i], target(tiles[34 + i]));
    EXPECT_EQ(*read_file(cache_path(osm_tile_name(tiles[34]))), tile_png("tile " + target(tiles[34])));
    EXPECT_FALSE(file_present(cache_path(osm_tile_name(fail_a))));
}

}  // namespace

namespace {

TEST_F(SeedRun, FreshTilesAreSkippedAndStaleOnesConfirmedOrReplaced) {
    // Zoom 1: four tiles. (1,0,0) is fresh, (1,0,1) stale and confirmed with a 304, (1,1,0)
    // stale and replaced, (1,1,1) missing.
    std::filesystem::create_directories(cache_dir());
    const std::string last_modified = "Mon, 13 Nov 2023 22:13:20 GMT";
    // Stores a tile with its record, using the quoted bytes as the entity tag. The age is set
    // last, because writing the file would make it new again.
    auto keep = [&](const Tile& t, const std::string& bytes, long long age) {
        const std::string path = cache_path(osm_tile_name(t));
        ASSERT_TRUE(write_file_atomic(path, bytes));
        ASSERT_TRUE(write_file_atomic(tile_record_name(path), record_text({"\"" + bytes + "\"", last_modified, 0}, bytes)));
        set_file_age(path, age);
    };
    // Six days still counts as fresh, eight days no longer.
    keep({1, 0, 0}, "fresh", 6 * 86400);
    keep({1, 0, 1}, "same", 8 * 86400);
    keep({1, 1, 0}, "old", 30 * 86400);
    FakeReply not_modified;
    not_modified.status = 304;
    server.on("/1/0/1.png", not_modified);
    server.on("/1/1/0.png", FakeReply::png(tile_png("changed")));
    server.on("/1/1/1.png", FakeReply::png(tile_png("new")));

    testing::internal::CaptureStdout();
    auto status = seed_tiles({{-85, -180, 85, 180, 1, 1}}, NO_PAUSE);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status);
    // A replaced tile counts as loaded, like a missing one: two loaded and one confirmed make the
    // three requests.
    EXPECT_EQ(out,
              "saeen: 4 Kacheln gesamt, 1 frisch, 2 zu pruefen, 1 fehlen\n"
              "  3/3\n"
              "saeen fertig: 2 geladen, 1 bestaetigt, 0 Fehler\n");

    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/1/0/1.png", "/1/1/0.png", "/1/1/1.png"}));
    const FakeRequest confirmed = server.requests()[0];
    EXPECT_EQ(confirmed.header("If-None-Match"), "\"same\"");
    EXPECT_EQ(confirmed.header("If-Modified-Since"), last_modified);
    // The missing tile is asked for without conditions: a 304 would be of no use with no bytes to
    // keep.
    EXPECT_FALSE(server.requests()[2].has_header("If-None-Match"));
    EXPECT_EQ(*read_file(cache_path("osm_1_0_1.png")), "same");
    // The 304 leaves the bytes alone but resets the file's age from eight days to now; this is
    // what makes the tile fresh for the second run.
    EXPECT_LT(*file_age_seconds(cache_path("osm_1_0_1.png"), now_unix_ns()), 60);
    EXPECT_EQ(*read_file(cache_path("osm_1_1_0.png")), tile_png("changed"));
    EXPECT_EQ(*read_file(cache_path("osm_1_1_1.png")), tile_png("new"));
    EXPECT_TRUE(file_present(cache_path("osm_1_1_1.png.meta")));

    // Everything is fresh now: a second run asks nothing.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(seed_tiles({{-85, -180, 85, 180, 1, 1}}, NO_PAUSE));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "saeen: 4 Kacheln gesamt, 4 frisch, 0 zu pruefen, 0 fehlen\nsaeen fertig: 0 geladen, 0 bestaetigt, 0 Fehler\n");
    EXPECT_EQ(server.request_count(), 3u);
}

// A tile server that answers 200 with something that is not a tile (a hotel Wi-Fi's login page, an
// empty body): stale tiles keep their bytes and age, a missing one is not stored, and each counts
// as an error.
TEST_F(SeedRun, AnAnswerThatIsNoTileIsAnErrorAndReplacesNothing) {
    std::filesystem::create_directories(cache_dir());
    const std::string login = "<!DOCTYPE html><html><body>Bitte anmelden</body></html>";
    for (const std::string& body : {login, std::string()}) {
        SCOPED_TRACE(body);
        for (const Tile& t : {Tile{1, 0, 0}, Tile{1, 0, 1}}) {
            const std::string path = cache_path(osm_tile_name(t));
            // Written and aged anew for each body, so the second round starts from the same state
            // as the first.
            ASSERT_TRUE(write_file_atomic(path, tile_png("old")));
            set_file_age(path, 8 * 86400);
        }
        // Removing a file that does not exist is no error, so this also works in the first round.
        std::filesystem::remove(cache_path("osm_1_1_0.png"));
        std::filesystem::remove(cache_path("osm_1_1_1.png"));
        server.otherwise([body](const FakeRequest&) { return FakeReply::ok(body, "text/html"); });
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The Status stays good although every tile fails: it reports refusals, while failed tiles
        // appear only in the printed count and on stderr.
        ASSERT_TRUE(seed_tiles({{-85, -180, 85, 180, 1, 1}}, NO_PAUSE));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.ends_with("saeen fertig: 0 geladen, 0 bestaetigt, 4 Fehler\n")) << out;
        EXPECT_NE(err.find("keine Kachel von " + server.base() + "/1/0/0.png"), std::string::npos) << err;
        for (const char* name : {"osm_1_0_0.png", "osm_1_0_1.png"}) {
            EXPECT_EQ(*read_file(cache_path(name)), tile_png("old")) << name;
            // The old age has to survive, or the next run would take the tile for fresh and not
            // ask again.
            EXPECT_GE(*file_age_seconds(cache_path(name), now_unix_ns()), 8 * 86400) << name;
        }
        EXPECT_FALSE(file_present(cache_path("osm_1_1_0.png")));
        EXPECT_FALSE(file_present(cache_path("osm_1_1_1.png")));
    }
}

}  // namespace
