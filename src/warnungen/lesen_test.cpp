/*
 * Checks the readers of the warning service's answers, and the helpers for ids, dates and labels,
 * against recorded documents and against small ones pasted together from strings. The recorded
 * ones fix the values a full answer must give. The pasted ones vary a detail and look at whether
 * an entry is kept, left out, or turns the whole answer into an error.
 */
#include "warnungen/lesen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "heim.hpp"
#include "vorlagen.hpp"

namespace {

// A getWarnstatus feature with the given properties and geometry (EPSG:31287).
std::string feature(const std::string& properties, const std::string& geometry) {
    // Both arguments are pasted in as raw JSON, unchecked, so a case can hand null, a wrong type
    // or a missing key straight to the reader.
    return R"({"type":"Feature","geometry":)" + geometry + R"(,"properties":)" + properties + "}";
}
// A square of 10 km a side in metres, easting first: north, east, south and back. It runs
// clockwise and repeats its first point, so the closed ring has five points.
const std::string SQUARE =
    R"({"type":"MultiPolygon","coordinates":[[[[380000,430000],[380000,440000],[390000,440000],[390000,430000],[380000,430000]]]]})";
const std::string GOOD = R"({"warnid":"w1c1v1","wtype":2,"wlevel":1,"start":"1784044800","end":"1784088000","gemeinden":["50101"]})";

// Twice the signed area by the shoelace sum, positive for a counter-clockwise ring:
// (0,0),(1,0),(1,1),(0,1),(0,0) gives 0 + 1 + 1 + 0 = 2. The ring must repeat its first point, or
// its last edge is missing. Writing k + 1 < size keeps an empty ring from wrapping the unsigned
// size.
double ring_area(const Ring& ring) {
    double sum = 0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) sum += ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1];
    return sum;
}

}  // namespace

TEST(Warnstatus, ReadsTheRecordedShape) {
    auto status = read_warnstatus(upstream_json("geosphere_warn_getWarnstatus_RECONSTRUCTED.json"));
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(status->left_out.empty());
    ASSERT_EQ(status->warnings.size(), 4u);
    const MapWarning& storm = status->warnings[0];
    EXPECT_EQ(storm.id, "w4711c3v2");
    EXPECT_EQ(storm.type, 5);
    EXPECT_EQ(storm.level, 2);
    EXPECT_EQ(storm.start, 1784030400);
    EXPECT_EQ(storm.end, 1784059200);
    EXPECT_EQ(storm.municipalities, (std::vector<std::string>{"70101", "70354"}));
    ASSERT_EQ(storm.outline.size(), 2u);
    for (const MapWarning& w : status->warnings) {
        for (const Polygon& polygon : w.outline) {
            // Clockwise in the answer, counter-clockwise (RFC 7946) here, closed, 5 decimals.
            EXPECT_GT(ring_area(polygon.front()), 0) << w.id;
            // Exact equality of doubles: the closing point must come out of conversion and
            // rounding identical to the first, not merely close.
            EXPECT_EQ(polygon.front().front(), polygon.front().back());
            for (const auto& p : polygon.front()) {
                EXPECT_EQ(p[0], round_to(p[0], 5));
                // The two ranges do not overlap, so swapped axes fail here too: a latitude of 47
                // is not below 17.2.
                EXPECT_TRUE(p[0] > 9.5 && p[0] < 17.2 && p[1] > 46.3 && p[1] < 49.1) << p[0] << " " << p[1];
            }
        }
    }
    // Innsbruck's outline holds Innsbruck, Vienna's warning Vienna.
    EXPECT_TRUE(outline_contains(storm.outline, 11.39, 47.27));
    EXPECT_FALSE(outline_contains(storm.outline, 16.37, 48.21));
    EXPECT_TRUE(outline_contains(status->warnings[2].outline, 16.3738, 48.2082));
}

TEST(Warnstatus, LeavesOutWhatCannotBeShown) {
    struct Case {
        const char* what;
        std::string feature;
        bool kept;
    };
    // The last easting is 380001 instead of 380000: a gap of one metre already counts as not
    // closed.
    const std::string open_ring =
        R"({"type":"MultiPolygon","coordinates":[[[[380000,430000],[380000,440000],[390000,440000],[390000,430000],[380001,430000]]]]})";
    // One easting has a digit too many, 3900000; a single bad point costs the whole warning.
    const std::string far_away =
        R"({"type":"MultiPolygon","coordinates":[[[[380000,430000],[380000,440000],[3900000,440000],[390000,430000],[380000,430000]]]]})";
    // Geometry cases keep GOOD and property cases keep SQUARE, so the detail named is what
    // decides. The second and third cases show what else is accepted: numeric id and times, no
    // municipality list, and a Polygon whose ring has four points, the fewest for a closed
    // triangle.
    const Case cases[] = {
        {"good", feature(GOOD, SQUARE), true},
        {"warnid as number", feature(R"({"warnid":4533,"wtype":2,"wlevel":1,"start":1784044800,"end":1784088000})", SQUARE), true},
        {"a plain Polygon", feature(GOOD, R"({"type":"Polygon","coordinates":[[[380000,430000],[380000,440000],[390000,440000],[380000,430000]]]})"), true},
        {"level 4", feature(R"({"warnid":"w1c1v1","wtype":2,"wlevel":4,"start":"1784044800","end":"1784088000"})", SQUARE), false},
        {"type 0", feature(R"({"warnid":"w1c1v1","wtype":0,"wlevel":1,"start":"1784044800","end":"1784088000"})", SQUARE), false},
        {"level as text", feature(R"({"warnid":"w1c1v1","wtype":2,"wlevel":"gelb","start":"1784044800","end":"1784088000"})", SQUARE), false},
        {"start after end", feature(R"({"warnid":"w1c1v1","wtype":2,"wlevel":1,"start":"1784088000","end":"1784044800"})", SQUARE), false},
        {"local text only", feature(R"({"warnid":"w1c1v1","wtype":2,"wlevel":1,"start":"14.07.2026 18:00","end":"15.07.2026 06:00"})", SQUARE), false},
        {"no times", feature(R"({"warnid":"w1c1v1","wtype":2,"wlevel":1})", SQUARE), false},
        {"empty geometry", feature(GOOD, R"({"type":"MultiPolygon","coordinates":[]})"), false},
        {"no geometry", feature(GOOD, "null"), false},
        {"ring does not close", feature(GOOD, open_ring), false},
        {"point far outside Austria", feature(GOOD, far_away), false},
        {"coordinate as text", feature(GOOD, R"({"type":"MultiPolygon","coordinates":[[[["380000",430000],[380000,440000],[390000,440000],[380000,430000]]]]})"), false},
        {"ring of three", feature(GOOD, R"({"type":"MultiPolygon","coordinates":[[[[380000,430000],[380000,440000],[380000,430000]]]]})"), false},
        {"a point", feature(GOOD, R"({"type":"Point","coordinates":[380000,430000]})"), false},
        {"not an object", "17", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto doc = parse_json(R"({"type":"FeatureCollection","features":[)" + c.feature + "]}");
        ASSERT_TRUE(doc);
        auto status = read_warnstatus(*doc);
        // One unusable feature must not fail the document; it only moves from warnings to
        // left_out.
        ASSERT_TRUE(status) << status.error().text;
        EXPECT_EQ(status->warnings.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(status->left_out.size(), c.kept ? 0u : 1u);
    }
}

TEST(Warnstatus, ErrorAnswersAreNoAnswer) {
    // All are valid JSON, so the refusal comes from the reader. An empty list instead of an error
    // would read as "no warnings".
    for (const char* text : {R"({"type":"Error","msg":"kaputt"})", R"({"type":"error","msg":"Internal"})",
                             R"({"type":"FeatureCollection"})", R"([1,2])", R"("text")"}) {
        auto doc = parse_json(text);
        ASSERT_TRUE(doc);
        EXPECT_FALSE(read_warnstatus(*doc)) << text;
    }
}

TEST(Warnstatus, MapIdsOfRegularWarnings) {
    EXPECT_EQ(parse_map_warning_id("w4711c3v2"), (WarningKey{4711, 3, 2}));
    EXPECT_EQ(parse_map_warning_id("w10c202607140v11"), (WarningKey{10, 202607140, 11}));
    EXPECT_EQ(map_warning_id({4711, 3, 2}), "w4711c3v2");
    // In turn: an automatic id, no v part, a trailing letter, no number after w, no leading w,
    // empty text, and a negative number.
    for (const char* id : {"gwa575630", "w4711c3", "w4711c3v2x", "wc3v2", "4711", "", "w-1c3v2"}) {
        EXPECT_FALSE(parse_map_warning_id(id)) << id;
    }
}

TEST(LastModified, ZoneNamesAndGmt) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // The first two name one instant: 15:05:12 CEST is two hours ahead of GMT, so 13:05:12. CET is
    // one hour ahead, so 23:13:20 is 22:13:20 GMT. The fourth shows that the weekday may be
    // missing, the sixth that the seconds may not.
    const Case cases[] = {
        {"Tue, 14 Jul 2026 15:05:12 CEST", 1784034312},
        {"Tue, 14 Jul 2026 13:05:12 GMT", 1784034312},
        {"Tue, 14 Nov 2023 23:13:20 CET", 1700000000},
        {"14 Jul 2026 15:05:12 +0200", 1784034312},
        {"Tue, 14 Jul 2026 15:05:12 PST", std::nullopt},
        {"Tue, 14 Jul 2026 15:05 CEST", std::nullopt},
        {"2026-07-14T15:05:12+02:00", std::nullopt},
        {"", std::nullopt},
        {"Tue, 14 Foo 2026 15:05:12 CEST", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_last_modified(c.text), c.want) << c.text;
}

TEST(PlaceWarnings, ReadsTheRecordedShapes) {
    auto place = read_place_warnings(200, upstream_json("geosphere_warn_getWarningsForCoords_RECONSTRUCTED.json"));
    ASSERT_TRUE(place) << place.error().text;
    EXPECT_FALSE(place->outside);
    EXPECT_EQ(place->municipality, 70101);
    EXPECT_EQ(place->name, "Innsbruck");
    EXPECT_TRUE(outline_contains(place->outline, 11.39, 47.27));
    ASSERT_EQ(place->warnings.size(), 2u);
    const PlaceWarning& storm = place->warnings[1];
    EXPECT_EQ(storm.key, (WarningKey{4711, 3, 2}));
    EXPECT_EQ(storm.type, 5);
    EXPECT_EQ(storm.level, 2);
    EXPECT_EQ(storm.start, 1784030400);
    EXPECT_EQ(storm.end, 1784059200);
    EXPECT_NE(storm.auswirkungen.find("* Blitzschlag"), std::string::npos);

    // A municipality without warnings is a success with an empty list, distinct from outside and
    // from an error.
    auto none = read_place_warnings(200, upstream_json("geosphere_warn_getWarningsForCoords_none_RECONSTRUCTED.json"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->name, "Linz");
    EXPECT_TRUE(none->warnings.empty());
}

TEST(PlaceWarnings, OutsideIsItsOwnStateAndOnlyThat) {
    auto doc = parse_json(R"({"type":"Error","msg":"Could not find municipal for coords."})");
    ASSERT_TRUE(doc);
    auto outside = read_place_warnings(404, *doc);
    ASSERT_TRUE(outside);
    EXPECT_TRUE(outside->outside);
    // The same error with another status, or another 404, is a failure.
    EXPECT_FALSE(read_place_warnings(500, *doc));
    EXPECT_FALSE(read_place_warnings(200, *doc));
    // A 404 whose JSON is not the service's error answer says nothing about the place.
    EXPECT_FALSE(read_place_warnings(404, *parse_json(R"({"detail":"not here"})")));
    EXPECT_FALSE(read_place_warnings(200, *parse_json(R"({"type":"Feature","properties":{}})")));
}

TEST(PlaceWarnings, JoinsSegmentsAndDropsWhatCannotBeDated) {
    // The texts begin and end are the same in each entry, so differing times can only come from
    // rawinfo; a null raw leaves that key out altogether.
    auto entry = [](int warnid, int chgid, int verlaufid, const char* raw) {
        return "{\"type\":\"Warning\",\"properties\":{\"warnid\":" + std::to_string(warnid) + ",\"chgid\":" +
               std::to_string(chgid) + ",\"verlaufid\":" + std::to_string(verlaufid) +
               ",\"warntypid\":6,\"warnstufeid\":1,\"begin\":\"15.08.2026 00:00\",\"end\":\"15.08.2026 23:59\","
               "\"text\":\"rev " + std::to_string(chgid) + "\",\"auswirkungen\":\"\",\"empfehlungen\":null" +
               (raw ? std::string(",\"rawinfo\":") + raw : std::string()) + "}}";
    };
    // day1 spans 1786831140 - 1786744800 = 86340 seconds, 23 hours 59 minutes; day2 starts 60
    // seconds after it ends.
    const char* day1 = R"({"wtype":6,"wlevel":1,"start":"1786744800","end":"1786831140"})";
    const char* day2 = R"({"wtype":6,"wlevel":2,"start":"1786831200","end":"1786917540"})";
    const std::string list = entry(10, 202608150, 11, day1) + "," + entry(10, 202608151, 11, day1) + "," +
                             entry(10, 202608150, 21, day2) + "," + entry(10, 202608150, 31, nullptr) + "," +
                             entry(11, 1, 1, R"({"wtype":6,"wlevel":1,"start":"1786831140","end":"1786744800"})");
    auto doc = parse_json(R"({"type":"Feature","geometry":{"type":"MultiPolygon","coordinates":[]},"properties":)"
                          R"({"location":{"type":"Municipal","properties":{"gemeindenr":50101,"name":"Salzburg"}},)"
                          R"("warnings":[)" + list + "]}}");
    ASSERT_TRUE(doc);
    auto place = read_place_warnings(200, *doc);
    ASSERT_TRUE(place) << place.error().text;
    // An empty geometry is no error here, whereas in the map layer it costs the warning.
    EXPECT_TRUE(place->outline.empty());
    ASSERT_EQ(place->warnings.size(), 2u);
    // Two revisions of segment 11: the newer one; segment 21 apart; no rawinfo and end before start left out.
    EXPECT_EQ(place->warnings[0].key, (WarningKey{10, 202608151, 11}));
    EXPECT_EQ(place->warnings[0].text, "rev 202608151");
    EXPECT_EQ(place->warnings[0].empfehlungen, "");
    EXPECT_EQ(place->warnings[1].key.verlaufid, 21);
    EXPECT_EQ(place->warnings[1].start, 1786831200);
    // The older revision of segment 11 is superseded, not left out, and so not counted: of five
    // entries two are kept, one is replaced and two are left out.
    EXPECT_EQ(place->left_out.size(), 2u);
}

TEST(WarningLabel, GermanWithLocalTimes) {
    // The expected hours are Austrian local time; without a fixed zone they would follow the
    // machine running the test.
    ScopedTimeZone vienna("Europe/Vienna");
    // 1784059200 is Tue 14 Jul 2026 22:00 CEST.
    EXPECT_EQ(warning_label(5, 2, 1784030400, 1784059200, 1784037600), "Gewitter, Stufe orange, bis Di 22:00");
    // now is 16:00 local time and the start, 18:00, lies after it, so the label names both ends.
    EXPECT_EQ(warning_label(2, 1, 1784044800, 1784088000, 1784037600), "Regen, Stufe gelb, ab Di 18:00 bis Mi 06:00");
    EXPECT_EQ(warning_label(7, 3, 1784030400, 1784059200, 1784037600), "Kälte, Stufe rot, bis Di 22:00");
}
