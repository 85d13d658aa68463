// The point layer with injected stations, places, weather, forecast pass and clock.
#include "punkte/punkte.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "arome/gitter.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "orte/stationsdatei.hpp"
#include "gemein/text.hpp"

namespace {

// 1'800'000'000 leaves 7200 when divided by 10800, so this is the last whole hour of its
// three-hour block. NOW_T + 3600 is itself the start of the next block, and NOW_T + 7200 lies
// inside that one. The back-off tests rely on these positions.
constexpr std::int64_t NOW_T = 1'800'000'000;  // a whole hour (1'800'000'000 = 500000 h)

// Goes through points_document, which sees only the points. Whether places stood in for the
// stations is therefore invisible to a test that compares this text; point_answer_document is
// needed for that.
std::string dump(const std::vector<Json>& points) { return points_document(points); }

// Candidate begins with the weight, whereas the Place literals further down give latitude and
// longitude first and the population last.
Candidate place(double weight, double lat, double lon) { return Candidate{weight, lat, lon, false, std::nullopt}; }
Candidate station(std::string id, double weight, double lat, double lon, bool pinned = false) {
    return Candidate{weight, lat, lon, pinned, std::move(id)};
}

// The weights serve as labels in the tests that use this, so one comparison checks both which
// candidates were kept and their order.
std::vector<double> weights_of(const std::vector<Candidate>& c) {
    std::vector<double> out;
    for (const Candidate& x : c) out.push_back(x.weight);
    return out;
}

// --- The query ---

TEST(PointsQuery, BoxNeedsExactlyFourNumbers) {
    struct Case {
        const char* query;
        bool usable;
        GeoBox box;
        std::int64_t zoom;
    };
    // What counts is the number of readable numbers: empty items and words such as x are skipped,
    // so "47,x,15,48,17" still gives four. Escaped commas are decoded before the split. The
    // largest 64-bit zoom is taken as it is, while a number too large for 64 bits falls back to 6
    // like any other unreadable zoom.
    const Case cases[] = {
        {"", false, {}, 6},
        {"z=8", false, {}, 6},
        {"bbox=", false, {}, 6},
        {"bbox=1,2,3", false, {}, 6},
        {"bbox=1,2,3,4,5", false, {}, 6},
        {"bbox=47,x,15,48,17", true, {47, 15, 48, 17}, 6},
        {"bbox=46.5,9.25,48,10&z=8", true, {46.5, 9.25, 48, 10}, 8},
        {"bbox=1,2,3,4&z=abc", true, {1, 2, 3, 4}, 6},
        {"bbox=1,2,3,4&z=", true, {1, 2, 3, 4}, 6},
        {"bbox=1,2,3,4&z=-3", true, {1, 2, 3, 4}, -3},
        {"bbox=1,2,3,4&z=9223372036854775807", true, {1, 2, 3, 4}, std::numeric_limits<std::int64_t>::max()},
        {"bbox=1,2,3,4&z=99999999999999999999", true, {1, 2, 3, 4}, 6},
        {"bbox=1%2C2%2C3%2C4&z=7", true, {1, 2, 3, 4}, 7},
        {"bbox=,,1,,2,3,4,", true, {1, 2, 3, 4}, 6},
        {"bbox=-inf,-infinity,INF,1e3", true, {-INFINITY, -INFINITY, INFINITY, 1000}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::optional<PointsQuery> q = read_points_query(c.query);
        ASSERT_EQ(q.has_value(), c.usable);
        // An unusable query has no box to compare, and reading through the empty optional would be
        // undefined.
        if (!q) continue;
        EXPECT_EQ(q->box.south, c.box.south);
        EXPECT_EQ(q->box.west, c.box.west);
        EXPECT_EQ(q->box.north, c.box.north);
        EXPECT_EQ(q->box.east, c.box.east);
        EXPECT_EQ(q->zoom, c.zoom);
    }
    // NaN is kept out of the table because it never equals itself, so the EXPECT_EQ on the box
    // edges would fail even for a correct result.
    std::optional<PointsQuery> q = read_points_query("bbox=nan,1,2,3");
    ASSERT_TRUE(q);
    EXPECT_TRUE(std::isnan(q->box.south));
}

TEST(PointsQuery, EmptyDocumentIsTheFixedText) {
    // The fixed text and the text written for an empty list have to agree byte for byte, since
    // later tests compare a whole document with EMPTY_POINTS.
    EXPECT_EQ(points_document({}), EMPTY_POINTS);
    EXPECT_EQ(EMPTY_POINTS.size(), 13u);
}

// --- Choice and spacing ---

TEST(WorldPixels, TwoToTheZoomTimes256WithoutOverflow) {
    EXPECT_EQ(world_pixels(0), 256.0);
    EXPECT_EQ(world_pixels(6), 16384.0);
    EXPECT_EQ(world_pixels(-1), 128.0);
    // Powers of two are exact in a double, so plain equality is right here. 2^62 * 256 is 2^70,
    // already beyond a 64-bit integer, so this row would catch a width computed with integer
    // shifts. The last two rows need the exponent to end in infinity or zero instead of wrapping
    // round.
    EXPECT_EQ(world_pixels(62), 256.0 * 4611686018427387904.0);
    EXPECT_EQ(world_pixels(100), std::ldexp(1.0, 108));
    EXPECT_EQ(world_pixels(std::numeric_limits<std::int64_t>::max()), INFINITY);
    EXPECT_EQ(world_pixels(std::numeric_limits<std::int64_t>::min()), 0.0);
}

TEST(ChoosePoints, HalfADegreeApartDependsOnZoom) {
    // 0.5 degrees of longitude at zoom 6 is 16384 / 720 = 22.8 px; at zoom 8 it is 91 px.
    std::vector<Candidate> two = {place(1000, 47.0, 10.0), place(5000, 47.0, 10.5)};
    // Both places share a latitude, so only the longitude can separate them. The heavier one is
    // taken first although it comes second in the list, and the other then falls at 22.8 px but
    // stays at 91 px.
    EXPECT_EQ(weights_of(choose_points(two, 6)), (std::vector<double>{5000}));
    EXPECT_EQ(weights_of(choose_points(two, 8)), (std::vector<double>{5000, 1000}));
}

TEST(ChoosePoints, SpacingIsStrictAndNeedsBothAxes) {
    // At zoom 0 (256 px) longitude -180 is x = 0 and -101.25 is x = 56 exactly.
    struct Case {
        double lat, lon;
        bool kept;
    };
    const Case cases[] = {
        {0.0, -101.25, true},   // exactly 56 px: not closer than the spacing
        {0.0, -101.24, true},   // 56.007 px
        {0.0, -101.26, false},  // 55.99 px
        {70.0, -179.0, true},   // close in x, 71 px in y
        {0.5, -179.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lon);
        // The first point weighs more, so it is always chosen and only the second one's fate
        // varies. Its distance in x is the difference in degrees * 256 / 360: 78.75 degrees give
        // exactly 56 px. The last row is about 0.36 px away in x and in y, so it is dropped,
        // whereas the row at latitude 70 is saved by y alone.
        auto chosen = choose_points({place(2, 0.0, -180.0), place(1, c.lat, c.lon)}, 0);
        EXPECT_EQ(chosen.size(), c.kept ? 2u : 1u);
    }
}

TEST(ChoosePoints, PinnedFirstAndExemptFromSpacing) {
    // At zoom 10 (262144 px) 0.0137 degrees of longitude is about 10 px.
    auto chosen = choose_points({station("heavy", 90000, 48.2, 16.37), station("pin", 1000, 48.2, 16.3837, true)}, 10);
    // The pinned station goes first despite its weight of 1000 against 90000. The heavy one then
    // lies about 10 px from it and, not being pinned, is dropped.
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].station_id, "pin");

    // Two pinned stations on top of each other are both shown; a later unpinned one is spaced
    // against them.
    chosen = choose_points({station("a", 1, 48.2, 16.37, true), station("b", 2, 48.2, 16.37, true),
                            place(99999, 48.2, 16.371)}, 10);
    ASSERT_EQ(chosen.size(), 2u);
    // Pinned stations are ordered by weight among themselves, so b with 2 precedes a with 1
    // although a was added first. The place with 99999 is under 1 px away and cannot displace
    // either.
    EXPECT_EQ(chosen[0].station_id, "b");
    EXPECT_EQ(chosen[1].station_id, "a");
}

TEST(ChoosePoints, EqualWeightsKeepTheirOrder) {
    // The two places of weight 500 are less than half a pixel apart at zoom 6, so only the one
    // sorted first survives. That makes the order of equal weights visible: an unstable sort could
    // leave longitude 10.01 instead of 10.0.
    auto chosen = choose_points({place(500, 47.0, 10.0), place(500, 47.0, 10.01), place(700, 40.0, 5.0)}, 6);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].weight, 700);
    EXPECT_EQ(chosen[1].lon, 10.0);
    // A station and a place of equal weight: the station, added first, stays ahead.
    chosen = choose_points({station("s", 500, 47.0, 13.0), place(500, 47.0, 13.01)}, 6);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].station_id, "s");
}

TEST(ChoosePoints, SixtyWidelySpacedGiveTheFiftyHeaviestPinnedFirst) {
    std::vector<Candidate> c;
    // Neighbours are 5 degrees apart, about 228 px at zoom 6, so spacing removes nothing and only
    // MAX_POINTS shortens the list.
    for (int i = 0; i < 60; ++i) c.push_back(place(1000 + i, -50.0 + i, -170.0 + 5 * i));
    c.push_back(station("p", 1, 70.0, 170.0, true));
    auto chosen = choose_points(c, 6);
    ASSERT_EQ(chosen.size(), MAX_POINTS);
    EXPECT_EQ(chosen[0].station_id, "p");
    // The pinned station takes one of the fifty slots although it weighs 1, which leaves 49 for
    // places: 1059 at k = 1 down to 1011 at k = 49.
    for (std::size_t k = 1; k < chosen.size(); ++k) EXPECT_EQ(chosen[k].weight, 1059.0 - (k - 1)) << k;
}

TEST(ChoosePoints, ExtremeZoomsAndBoxesStayWellFormed) {
    std::vector<Candidate> c;
    for (int i = 0; i < 80; ++i) c.push_back(place(i, -80.0 + 2 * i, -180.0 + 4.5 * i));
    for (std::int64_t z : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5000}, std::int64_t{-1},
                           std::int64_t{0}, std::int64_t{63}, std::int64_t{64}, std::int64_t{1100},
                           std::numeric_limits<std::int64_t>::max()}) {
        auto chosen = choose_points(c, z);
        // Only the bounds are checked, because the right number differs from zoom to zoom and the
        // map width is zero at one end of this range and infinite at the other.
        EXPECT_GE(chosen.size(), 1u) << z;
        EXPECT_LE(chosen.size(), MAX_POINTS) << z;
    }
    // World 0: every point lands on one pixel, so only the heaviest is shown.
    EXPECT_EQ(choose_points(c, -5000).size(), 1u);
    // A point without a position is never too close to anything.
    c.push_back(place(100, NAN, INFINITY));
    // The new point is the heaviest with 100 and is taken first. The heaviest real point, 79,
    // still joins it, and the remaining 79 fall against that one, which makes two.
    EXPECT_EQ(choose_points(c, -5000).size(), 2u);
}

// --- Candidates ---

TEST(Candidates, PlacesOutsideTheForecastAreaOnly) {
    const GeoBox europe{40, 0, 55, 25};
    // The weights are labels. The first three pairs straddle the south, west and north edges of
    // the forecast area by 0.01 degrees, and a place exactly on an edge counts as inside, so 1, 3
    // and 5 drop out. 7 lies just south of the box, while 8 sits on its north-east corner and is
    // kept, so the edges of the box belong to it too.
    std::vector<Place> places = {{46.3, 15.0, 1}, {46.29, 15.0, 2}, {47.0, 12.8, 3}, {47.0, 12.79, 4},
                                 {49.3, 19.0, 5}, {49.31, 19.0, 6}, {39.9, 10.0, 7}, {55.0, 25.0, 8}};
    std::vector<Candidate> out;
    add_place_candidates(out, places, europe);
    EXPECT_EQ(weights_of(out), (std::vector<double>{2, 4, 6, 8}));
    for (const Candidate& c : out) EXPECT_FALSE(c.pinned || c.station_id);
}

TEST(Candidates, WalkStopsAtThreeHundredButAddsOnePlaceAfterManyStations) {
    std::vector<Place> places;
    // The latitudes run from 40.0 to 43.99, south of the forecast area and inside the box, so each
    // place qualifies and only the limit can end the walk.
    for (int i = 0; i < 400; ++i) places.push_back({40.0 + i * 0.01, 5.0, double(i)});
    const GeoBox box{30, 0, 50, 10};

    std::vector<Candidate> out;
    add_place_candidates(out, places, box);
    EXPECT_EQ(out.size(), MAX_CANDIDATES);
    // The 300th place in file order has weight 299. Heavier places further down the file are not
    // reached, so the order of the file decides who becomes a candidate at all.
    EXPECT_EQ(out.back().weight, 299);

    out.assign(310, station("s", 1000, 47, 15));
    add_place_candidates(out, places, box);
    ASSERT_EQ(out.size(), 311u);
    // Weight 0 is the first place of the file, so the walk took one and then stopped, even though
    // the 310 stations were already over the limit.
    EXPECT_EQ(out.back().weight, 0);

    out.assign(299, station("s", 1000, 47, 15));
    add_place_candidates(out, places, box);
    EXPECT_EQ(out.size(), 300u);
}

TEST(Candidates, StationsNeedATemperatureOrASpeed) {
    // A Station literal is latitude, longitude, weight, id, pinned. Each id names what is special
    // about it: "d" has only a wind direction, "none" gets no entry in the values, and "out" has a
    // temperature but lies north of the box.
    std::vector<Station> stations = {{48.0, 16.0, 5000, "t", false},  {48.0, 16.1, 5000, "w", true},
                                     {48.0, 16.2, 5000, "d", false},  {48.0, 16.3, 5000, "none", false},
                                     {50.0, 16.0, 5000, "out", false}, {48.0, 16.4, 5000, "empty", false}};
    StationValueMap values;
    values["t"].temperature = 3.0;
    values["w"].wind_speed = 2.0;
    values["d"].wind_direction = 90.0;
    values["out"].temperature = 1.0;
    // The bare subscript is a statement with an effect: it creates an entry without any values.
    // This covers a station that is present in the measurements but reports nothing, as opposed to
    // "none", which is absent.
    values["empty"];
    std::vector<Candidate> out;
    add_station_candidates(out, stations, values, GeoBox{47, 15, 49, 17});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].station_id, "t");
    EXPECT_EQ(out[1].station_id, "w");
    EXPECT_TRUE(out[1].pinned);
    EXPECT_EQ(out[1].weight, 5000);
}

// --- Point objects ---

TEST(PointObject, KeysValuesAndRounding) {
    struct Case {
        PointWeather weather;
        const char* json;  // nullptr: no object
    };
    // Halves round away from zero: 12.25 becomes 12.3 and -0.05 becomes -0.1. Directions are
    // rounded but not brought into a range, so 359.5 gives 360 and -90.4 gives -90, while 1e300
    // fits no integer and is left out. A direction without a speed is dropped, and precipitation
    // gets a colour at 0.1 but not at 0.05. Direction and rain alone do not make a point.
    const Case cases[] = {
        {{12.3, 3.4, 270.0, {}}, R"({"d":270,"lat":48.2,"lon":16.37,"v":12.3,"w":3.4})"},
        {{12.25, 3.25, 359.5, {}}, R"({"d":360,"lat":48.2,"lon":16.37,"v":12.3,"w":3.3})"},
        {{-0.05, {}, {}, {}}, R"({"lat":48.2,"lon":16.37,"v":-0.1})"},
        {{5.0, {}, {}, {}}, R"({"lat":48.2,"lon":16.37,"v":5.0})"},
        {{{}, 2.0, {}, {}}, R"({"lat":48.2,"lon":16.37,"w":2.0})"},
        {{7.0, {}, 180.0, {}}, R"({"lat":48.2,"lon":16.37,"v":7.0})"},
        {{{}, {}, 180.0, 3.0}, nullptr},
        {{{}, {}, {}, {}}, nullptr},
        {{1.0, 1.0, 1e300, {}}, R"({"lat":48.2,"lon":16.37,"v":1.0,"w":1.0})"},
        {{1.0, 1.0, -90.4, {}}, R"({"d":-90,"lat":48.2,"lon":16.37,"v":1.0,"w":1.0})"},
        {{1.0, {}, {}, 0.05}, R"({"lat":48.2,"lon":16.37,"v":1.0})"},
        {{1.0, {}, {}, 0.1}, R"({"c":"#6eaaff","lat":48.2,"lon":16.37,"v":1.0})"},
        {{1.0, {}, {}, 2.5}, R"({"c":"#00a03c","lat":48.2,"lon":16.37,"v":1.0})"},
        {{1.0, {}, {}, 500.0}, R"({"c":"#aa00aa","lat":48.2,"lon":16.37,"v":1.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "none");
        std::optional<Json> o = point_object(48.2, 16.37, c.weather);
        ASSERT_EQ(o.has_value(), c.json != nullptr);
        if (o) {
            EXPECT_EQ(write_json(*o), c.json);
        }
    }
}

// --- Injected world ---

// Stations, measurements, places and Open-Meteo weather held in memory; every call is counted.
struct FakeWorld {
    // The clock lambda reads this through the object, so a test can move the time after it has
    // called sources().
    std::int64_t now = NOW_T;
    Result<StationValueMap> measured = StationValueMap{};
    Result<std::vector<Station>> stations = std::vector<Station>{};
    PlaceList places;
    std::map<std::pair<double, double>, PlaceForecast> weather;
    std::vector<Status> pass_results;  // one per pass, in order; later passes repeat the last
    std::function<void(std::int64_t)> pass_effect;  // e.g. writes station files
    BackoffTable backoff;

    int measured_calls = 0;
    int station_calls = 0;
    std::vector<std::int64_t> passes;
    std::vector<std::vector<LatLon>> refreshed;

    // The lambdas hold a pointer to this object, so it must outlive any build that uses them,
    // including one in the background. They also change the counters without a lock; a test with a
    // background build should call wait_for_points_build before it reads them.
    PointSources sources() {
        PointSources s;
        s.clock = [this] { return now; };
        s.station_values = [this] {
            ++measured_calls;
            return measured;
        };
        s.stations = [this] {
            ++station_calls;
            return stations;
        };
        // The places are copied when sources() is called, unlike the other fields, which are read
        // at each call. A change to the places afterwards needs a new sources(), which build and
        // build_answer obtain each time.
        auto list = std::make_shared<const PlaceList>(places);
        s.place_list = [list] { return list; };
        // A span does not own its elements, so the coordinates are copied out for the test to look
        // at later.
        s.refresh_places = [this](std::span<const LatLon> c) { refreshed.emplace_back(c.begin(), c.end()); };
        s.place_weather = [this](double lat, double lon, std::optional<std::int64_t> hour) -> std::optional<PlaceWeather> {
            // The lookup compares doubles exactly, so the key must be written with the same
            // literals as the place. A place without an entry has no weather and yields no point.
            auto it = weather.find({lat, lon});
            if (it == weather.end()) return std::nullopt;
            if (!hour) return it->second.current;
            auto h = it->second.hourly.find(*hour);
            if (h == it->second.hourly.end()) return std::nullopt;
            return h->second;
        };
        s.forecast_pass = [this](std::int64_t block) -> Status {
            // The pass is recorded first, because its result is picked by the new count: pass n
            // gets entry n - 1, and later ones repeat the last. With one entry, the third pass
            // reads min(3, 1) - 1 = 0. The return for an empty list keeps that index from going
            // below zero.
            passes.push_back(block);
            if (pass_effect) pass_effect(block);
            if (pass_results.empty()) return {};
            return pass_results[std::min(passes.size(), pass_results.size()) - 1];
        };
        // A table of its own keeps failures in one test from holding back passes in another, which
        // would happen with the process-wide one.
        s.backoff = &backoff;
        return s;
    }

    std::vector<Json> build(std::int64_t t, const GeoBox& box, std::int64_t zoom = 6) {
        return build_points(t, box, zoom, sources());
    }
    PointAnswer build_answer(std::int64_t t, const GeoBox& box, std::int64_t zoom = 6) {
        return build_point_answer(t, box, zoom, sources());
    }
};

const GeoBox VIENNA_BOX{46.5, 15.5, 48.5, 17.0};  // inside the forecast area
const GeoBox WEST_BOX{47.0, 9.0, 48.0, 10.0};     // west of it

// The file is written first and then given its age. The tests below put the limit at 10800
// seconds: 10799 is still fresh, 10800 is stale. A failed ASSERT here leaves only this helper, and
// the calling test runs on.
void write_station_file(std::int64_t hour, const std::string& text, long long age_seconds = 0) {
    const std::string path = station_file_path(hour);
    ASSERT_TRUE(write_file_atomic(path, text));
    set_file_age(path, age_seconds);
}

// GoogleTest builds a new fixture object for each test, so the counters, the back-off table and
// the changes a test makes to w start afresh.
class PointLayer : public testing::Test {
protected:
    void SetUp() override {
        w.stations = std::vector<Station>{{48.2, 16.37, 50000, "11035", true}, {47.0, 15.6, 3000, "11111", false}};
        StationValueMap m;
        m["11035"] = {12.3, 3.4, 270.0};
        m["11111"] = {{}, 1.25, {}};
        w.measured = m;
        // The first two places lie west of the forecast area and the third inside it. Only the
        // first has weather here. The third is by far the heaviest, so it would lead the unpinned
        // points if it were wrongly shown once a test gives it weather.
        w.places.in_file_order = {{47.5, 9.5, 20000}, {47.2, 9.9, 8000}, {48.0, 16.0, 1e6}};
        PlaceForecast f;
        // PlaceWeather is temperature, precipitation, wind speed, wind direction. The 7.0 is
        // therefore rain, and it must not turn up as a colour in answers for the present.
        f.current = {4.0, 7.0, 2.0, 45.0};
        f.hourly[NOW_T + 3600] = {6.0, 0.1, 3.0, 90.0};
        f.hourly[NOW_T] = {5.0, 0.05, 1.0, 80.0};
        w.weather[{47.5, 9.5}] = f;
    }

    TempHome home;
    FakeWorld w;
};

TEST_F(PointLayer, PresentUsesMeasurementsAndCurrentConditions) {
    GeoBox both{46.0, 9.0, 49.0, 17.0};
    // NOW_T + 60 is the last second that counts as the present, and a moment a day ago is answered
    // with the measurements of now as well.
    for (std::int64_t t : {NOW_T + 60, NOW_T, NOW_T - 86400}) {
        SCOPED_TRACE(t);
        testing::internal::CaptureStderr();
        std::string doc = dump(w.build(t, both));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The pinned station first; the place inside the forecast area is no candidate; the
        // second place is too close to the first at zoom 6 and has no weather anyway.
        EXPECT_EQ(doc, R"({"points":[{"d":270,"lat":48.2,"lon":16.37,"v":12.3,"w":3.4},)"
                       R"({"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0},)"
                       R"({"lat":47.0,"lon":15.6,"w":1.3}]})");
    }
    EXPECT_EQ(w.measured_calls, 3);
    EXPECT_TRUE(w.passes.empty());
    ASSERT_EQ(w.refreshed.size(), 3u);
    // Only places that were actually chosen are refreshed; the one dropped by spacing costs no
    // request.
    ASSERT_EQ(w.refreshed[0].size(), 1u);
    EXPECT_EQ(w.refreshed[0][0].lat, 47.5);
}

// A build that waits for its upstream: the request is answered at once from what is held (no
// measurements yet, the place forecasts cached), the build goes on alone, other requests
// meanwhile start none of their own, and what it fetched is held for the next answer that
// cannot wait.
TEST_F(PointLayer, ASlowBuildGoesOnInTheBackgroundAndTheAnswerIsWhatIsHeld) {
    using namespace std::chrono_literals;
    // The held stations belong to the process and not to the fixture. They are forgotten here so
    // that the first answer really has none, and again at the end so that nothing reaches the next
    // test.
    forget_held_stations();
    const GeoBox both{46.0, 9.0, 49.0, 17.0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    PointSources slow = w.sources();
    // The capture copies the old function before the new one is assigned, so the wrapper calls the
    // original and not itself. The shared future is copied in too, and the build's thread blocks
    // on it until the gate opens.
    slow.station_values = [opened, measured = slow.station_values] {
        opened.wait();
        return measured();
    };
    const std::string place_only = R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})";
    const std::string everything = R"({"points":[{"d":270,"lat":48.2,"lon":16.37,"v":12.3,"w":3.4},)"
                                   R"({"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0},)"
                                   R"({"lat":47.0,"lon":15.6,"w":1.3}]})";
    const auto started = std::chrono::steady_clock::now();
    // The gate is still closed, so these two calls can return only by giving up on the build. If
    // either waited for its end, the test would hang here, because the gate opens further down.
    EXPECT_EQ(dump(build_points_promptly(NOW_T, both, 6, 100ms, slow)), place_only);
    EXPECT_EQ(dump(build_points_promptly(NOW_T, WEST_BOX, 6, 50ms, slow)), place_only);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // The gate has to open before the wait, otherwise the build could never end. After the wait
    // the counters can be read without racing the build's thread.
    gate.set_value();
    wait_for_points_build();
    EXPECT_EQ(w.measured_calls, 1) << "one build for both requests";
    EXPECT_EQ(w.refreshed.size(), 1u) << "only the build refreshes places";
    EXPECT_EQ(dump(build_points(NOW_T, both, 6, held_point_sources(w.sources()))), everything);
    EXPECT_EQ(w.measured_calls, 1) << "what is held asks no upstream";
    // Held measurements age like the cache in front of the upstream.
    w.now = NOW_T + 600;
    // After 600 seconds the held measurements are too old. The station list is still held, but a
    // station without values is no candidate, so just the place remains.
    EXPECT_EQ(dump(build_points(NOW_T, both, 6, held_point_sources(w.sources()))),
              R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})");
    w.now = NOW_T;
    // A build that comes in time is the answer.
    EXPECT_EQ(dump(build_points_promptly(NOW_T, both, 6, 60s, w.sources())), everything);
    forget_held_stations();
}

TEST_F(PointLayer, ForecastMomentUsesTheStationFileAndTheHour) {
    // t = now + 61 lies in the hour NOW_T (a whole hour), block NOW_T - NOW_T % 10800.
    write_station_file(NOW_T, R"({"temps":{"11035":-2.5,"11111":1.0},"wind":{"11035":[4.0,180.0]}})", 60);
    // One second past the slack turns the request into a forecast moment. The station without wind
    // in the file shows only its temperature, and the 0.05 of rain stored for this hour is too
    // little for a colour.
    std::string doc = dump(w.build(NOW_T + 61, GeoBox{46.0, 9.0, 49.0, 17.0}));
    EXPECT_EQ(doc, R"({"points":[{"d":180,"lat":48.2,"lon":16.37,"v":-2.5,"w":4.0},)"
                   R"({"d":80,"lat":47.5,"lon":9.5,"v":5.0,"w":1.0},)"
                   R"({"lat":47.0,"lon":15.6,"v":1.0}]})");
    EXPECT_EQ(w.measured_calls, 0);
    EXPECT_TRUE(w.passes.empty());
    EXPECT_FALSE(w.backoff.entry(block_start_of(NOW_T)));

    // The next hour, west of the forecast area: rain of 0.1 mm at the place gives the first colour.
    doc = dump(w.build(NOW_T + 3600 + 5, WEST_BOX));
    EXPECT_EQ(doc, R"({"points":[{"c":"#6eaaff","d":90,"lat":47.5,"lon":9.5,"v":6.0,"w":3.0}]})");
    EXPECT_TRUE(w.passes.empty());  // west of the forecast area: no stations, no pass
}

TEST_F(PointLayer, BoxWestOfTheForecastAreaAsksNoStationSource) {
    std::string doc = dump(w.build(NOW_T, WEST_BOX));
    EXPECT_EQ(doc, R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})");
    // The text is not compared, since the place has no forecast for that hour. The call is there
    // for the counters, which must stay at zero for a forecast moment too.
    doc = dump(w.build(NOW_T + 7200, WEST_BOX));
    EXPECT_EQ(w.measured_calls + w.station_calls, 0);
    EXPECT_TRUE(w.passes.empty());
    // A box whose east edge is exactly 12.8 touches the area.
    w.build(NOW_T, GeoBox{47.0, 9.0, 48.0, 12.8});
    EXPECT_EQ(w.measured_calls, 1);
}

TEST_F(PointLayer, PresentNeverShowsRain) {
    w.weather[{47.5, 9.5}].current.precipitation = 20.0;
    EXPECT_EQ(dump(w.build(NOW_T, WEST_BOX)), R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})");
}

TEST_F(PointLayer, FailingSourcesAreLoggedAndOnlyShortenTheAnswer) {
    w.measured = fail("holen gescheitert: x (y)");
    w.stations = fail("holen gescheitert: m (n)");
    testing::internal::CaptureStderr();
    std::string doc = dump(w.build(NOW_T, GeoBox{46.0, 9.0, 49.0, 17.0}));
    // The text is compared as a whole, so the order matters: the measurements are asked before the
    // station list, and the list is asked even when the measurements have failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stationswerte: holen gescheitert: x (y)\nstationen: holen gescheitert: m (n)\n");
    EXPECT_EQ(doc, R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})");
}

// While the stations cannot be had, places inside the forecast area stand in for them with their
// Open-Meteo values, and the document says so; once the stations return the places go again.
TEST_F(PointLayer, PlacesStandInForMissingStationsInsideTheForecastArea) {
    // This gives the place inside the area the weather it lacks in the fixture. Without it,
    // standing in for the stations would produce no point to look for.
    PlaceForecast vienna;
    vienna.current = {3.0, 0.0, 5.0, 300.0};
    vienna.hourly[NOW_T + 3600] = {2.0, 0.5, 6.0, 310.0};
    w.weather[{48.0, 16.0}] = vienna;
    const std::string usual = R"({"points":[{"d":270,"lat":48.2,"lon":16.37,"v":12.3,"w":3.4},)"
                              R"({"lat":47.0,"lon":15.6,"w":1.3}]})";
    EXPECT_EQ(point_answer_document(w.build_answer(NOW_T, VIENNA_BOX)), usual);

    struct Case {
        const char* what;
        std::function<void(FakeWorld&)> break_it;
        std::int64_t t;
        const char* point;
    };
    const Case cases[] = {
        {"station list fails", [](FakeWorld& f) { f.stations = fail("holen gescheitert: s (HTTP-Status 503)"); }, NOW_T,
         R"({"d":300,"lat":48.0,"lon":16.0,"v":3.0,"w":5.0})"},
        {"measurements fail", [](FakeWorld& f) { f.measured = fail("holen gescheitert: m (HTTP-Status 503)"); }, NOW_T,
         R"({"d":300,"lat":48.0,"lon":16.0,"v":3.0,"w":5.0})"},
        {"no measurements at all", [](FakeWorld& f) { f.measured = StationValueMap{}; }, NOW_T,
         R"({"d":300,"lat":48.0,"lon":16.0,"v":3.0,"w":5.0})"},
        // A forecast hour without a station file whose pass fails: the place's hour, with its rain.
        {"forecast pass fails", [](FakeWorld& f) { f.pass_results = {fail("GeoSphere-Abschnitt x nicht ladbar")}; },
         NOW_T + 3600 + 5, R"({"c":"#3c78f5","d":310,"lat":48.0,"lon":16.0,"v":2.0,"w":6.0})"},
    };
    // Each case breaks the world in place, so the good values are kept and put back after the
    // build. pass_results is not restored; that does no harm because its case comes last and the
    // checks after the loop ask for the present or for the west, where no pass runs.
    const auto measured = w.measured;
    const auto stations = w.stations;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.break_it(w);
        testing::internal::CaptureStderr();
        const std::string doc = point_answer_document(w.build_answer(c.t, VIENNA_BOX));
        testing::internal::GetCapturedStderr();
        w.measured = measured;
        w.stations = stations;
        auto parsed = parse_json(doc);
        ASSERT_TRUE(parsed) << doc;
        EXPECT_EQ((*parsed)["note"], std::string(PLACES_FOR_STATIONS_NOTE)) << doc;
        EXPECT_NE(doc.find(c.point), std::string::npos) << doc;
    }
    // The stations are back: the usual answer, no note.
    EXPECT_EQ(point_answer_document(w.build_answer(NOW_T, VIENNA_BOX)), usual);
    // Outside the forecast area nothing changes: the usual places, no note.
    w.stations = fail("holen gescheitert: s (HTTP-Status 503)");
    // The station list still fails here, but a box outside the area does not ask for it, so there
    // is neither a gap to fill nor a note.
    EXPECT_EQ(point_answer_document(w.build_answer(NOW_T, WEST_BOX)),
              R"({"points":[{"d":45,"lat":47.5,"lon":9.5,"v":4.0,"w":2.0}]})");
}

TEST_F(PointLayer, NonsenseBoxesGiveWellFormedAnswers) {
    const double inf = INFINITY, nan = NAN;
    // In turn: no number at all, the whole plane, a box with its edges swapped, and the same with
    // infinite edges.
    const GeoBox boxes[] = {{nan, nan, nan, nan}, {-inf, -inf, inf, inf}, {49, 17, 46, 9}, {inf, inf, -inf, -inf}};
    for (const GeoBox& b : boxes) {
        for (std::int64_t z : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-7}, std::int64_t{6},
                               std::int64_t{5000}, std::numeric_limits<std::int64_t>::max()}) {
            std::string doc = dump(w.build(NOW_T, b, z));
            auto parsed = parse_json(doc);
            ASSERT_TRUE(parsed) << doc;
            EXPECT_TRUE((*parsed)["points"].is_array());
        }
    }
    // Comparisons with NaN are false, so no point lies inside such a box and the answer is empty,
    // not unrestricted.
    EXPECT_EQ(dump(w.build(NOW_T, boxes[0])), EMPTY_POINTS);
}

TEST_F(PointLayer, SixtyPlacesWithWeatherGiveFifty) {
    w.stations = std::vector<Station>{};
    w.places.in_file_order.clear();
    w.weather.clear();
    // Steps of 2 degrees are about 91 px at zoom 6, so spacing drops none, and all sixty lie far
    // south of the forecast area. The temperature equals the index, which makes the first point 59
    // and the fiftieth 10.
    for (int i = 0; i < 60; ++i) {
        Place p{-50.0 + i, -170.0 + 2 * i, 1000.0 + i};
        w.places.in_file_order.push_back(p);
        w.weather[{p.lat, p.lon}].current = {double(i), {}, {}, {}};
    }
    std::vector<Json> points = w.build(NOW_T, GeoBox{-90, -180, 90, 180});
    ASSERT_EQ(points.size(), 50u);
    EXPECT_EQ(points[0]["v"], 59.0);
    EXPECT_EQ(points[49]["v"], 10.0);
    ASSERT_EQ(w.refreshed.size(), 1u);
    // The refresh comes after the choice: it asks for the fifty chosen places, heaviest first, and
    // not for all sixty candidates.
    EXPECT_EQ(w.refreshed[0].size(), 50u);
    EXPECT_EQ(w.refreshed[0][0].lat, -50.0 + 59);
}

// --- Station files ---

TEST_F(PointLayer, StationFileReading) {
    const std::int64_t h = NOW_T + 3600;
    struct Case {
        const char* text;
        const char* values;  // id:temperature/speed/direction, "-" for absent
    };
    // Damage stays local. A value of the wrong type leaves its id in the map without that value,
    // [null,5] keeps the direction without a speed, and a section that is no object is ignored.
    // The expected text also relies on the map being walked in ascending order of the ids.
    const Case cases[] = {
        {R"({"temps":{"1":2.5,"2":-1.0},"wind":{"1":[3.0,270.0],"3":[1.5]}})", "1:2.5/3/270 2:-1/-/- 3:-/1.5/-"},
        {R"({"temps":{"1":2.5}})", "1:2.5/-/-"},
        {R"({"temps":{"1":"warm","2":null},"wind":{"1":"x","2":[null,5],"4":[]}})", "1:-/-/- 2:-/-/5 4:-/-/-"},
        {R"({"temps":[1,2],"wind":7})", ""},
        {R"([1,2,3])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_station_file(h, c.text);
        std::string got;
        auto show = [](const std::optional<double>& v) {
            if (!v) return std::string("-");
            std::string s = write_json(*v);
            return s.ends_with(".0") ? s.substr(0, s.size() - 2) : s;
        };
        for (const auto& [id, v] : read_station_forecast(h)) {
            if (!got.empty()) got += ' ';
            got += id + ":" + show(v.temperature) + "/" + show(v.wind_speed) + "/" + show(v.wind_direction);
        }
        EXPECT_EQ(got, c.values);
    }

    testing::internal::CaptureStderr();
    write_station_file(h, "{\"temps\":");
    EXPECT_TRUE(read_station_forecast(h).empty());
    std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix and the single line break are checked, so the parser may word its message as
    // it likes.
    EXPECT_TRUE(err.starts_with("stationswerte: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_station_forecast(h + 3600).empty());  // missing: silently empty
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PointLayer, StationFileWithTemperaturesOnlyGivesNoWind) {
    write_station_file(NOW_T + 3600, R"({"temps":{"11035":3.0,"11111":4.0}})");
    EXPECT_EQ(dump(w.build(NOW_T + 3600, VIENNA_BOX)),
              R"({"points":[{"lat":48.2,"lon":16.37,"v":3.0},{"lat":47.0,"lon":15.6,"v":4.0}]})");
}

// --- Back-off ---

TEST(Backoff, Schedule) {
    // The index is the number of failed passes. None and one both give 30 seconds, then the delay
    // doubles up to 480 at five, and from six on it stays at 10800, the length of a block. The
    // largest count must give the same and not overflow through doubling.
    const std::int64_t expected[] = {30, 30, 60, 120, 240, 480, 10800, 10800, 10800};
    for (std::uint32_t n = 0; n < 9; ++n) EXPECT_EQ(backoff_delay(n), expected[n]) << n;
    EXPECT_EQ(backoff_delay(std::numeric_limits<std::uint32_t>::max()), 10800);
}

TEST_F(PointLayer, FailingPassesBackOffByTheSchedule) {
    const std::int64_t hour = NOW_T + 7200;
    const std::int64_t block = block_start_of(hour);
    w.pass_results = {fail("GeoSphere-Abschnitt 1 nicht ladbar")};
    const PointSources s = w.sources();

    const std::int64_t start = NOW_T;
    // Measured from the start, the passes fall due at 0, 30, 90, 210, 450, 930 and 11730 seconds,
    // and the eighth at 22530.
    std::int64_t due = start;  // when the next pass may run
    const std::int64_t delays[] = {30, 60, 120, 240, 480, 10800, 10800};
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        // A second before the pass is due: no pass, nothing printed.
        if (n > 1) {
            w.now = due - 1;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(station_forecast_values(hour, s).empty());
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(w.passes.size(), std::size_t(n - 1));
        }
        // The due second itself already allows the pass, while the second before it did not.
        w.now = due;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(station_forecast_values(hour, s).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  fill("temps-Rueckzug Abschnitt {}: Versuch {}, naechster in {}s\n", block, n, delays[n - 1]) +
                      "stationswerte: GeoSphere-Abschnitt 1 nicht ladbar\n");
        ASSERT_EQ(w.passes.size(), std::size_t(n));
        EXPECT_EQ(w.passes.back(), block);
        due += delays[n - 1];
        EXPECT_EQ(w.backoff.entry(block)->next_attempt, due);
    }
    // Another block of the same day is not held back.
    EXPECT_TRUE(w.backoff.may_run(block + 10800, w.now));

    // While backing off, no pass is run and a stale file of the hour is not read; a fresh one
    // (written by another pass meanwhile) is.
    write_station_file(hour, R"({"temps":{"11035":1.5}})", 20000);
    w.now = due - 1;
    EXPECT_TRUE(station_forecast_values(hour, s).empty());
    // A fresh file is used even though the block is still backing off, so freshness has to be
    // tested before the back-off table.
    write_station_file(hour, R"({"temps":{"11035":1.5}})", 10799);
    EXPECT_EQ(station_forecast_values(hour, s).at("11035").temperature, 1.5);
    // Made stale again on purpose: a fresh file would answer the call below without a pass, and
    // the entry would never be cleared.
    write_station_file(hour, R"({"temps":{"11035":1.5}})", 20000);
    EXPECT_EQ(w.passes.size(), 7u);

    // A pass that succeeds and leaves the hour's file fresh clears the entry.
    w.now = due;
    w.pass_results = {Status{}};
    w.pass_effect = [&](std::int64_t) { write_station_file(hour, R"({"temps":{"11035":2.5}})"); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(station_forecast_values(hour, s).at("11035").temperature, 2.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(w.backoff.entry(block));
}

TEST_F(PointLayer, FailedPassWithAStaleFileGivesNoStationValues) {
    // The stale file of the hour is not read after a failed pass: the stations stay out, the
    // places outside the forecast area are still there.
    write_station_file(NOW_T, R"({"temps":{"11035":-2.5,"11111":1.0},"wind":{"11035":[4.0,180.0]}})", 10800);
    w.pass_results = {fail("GeoSphere-Antwort ohne Daten")};
    testing::internal::CaptureStderr();
    std::string doc = dump(w.build(NOW_T + 61, GeoBox{46.0, 9.0, 49.0, 17.0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fill("temps-Rueckzug Abschnitt {}: Versuch 1, naechster in 30s\n", block_start_of(NOW_T)) +
                  "stationswerte: GeoSphere-Antwort ohne Daten\n");
    EXPECT_EQ(doc, R"({"points":[{"d":80,"lat":47.5,"lon":9.5,"v":5.0,"w":1.0}]})");
    EXPECT_EQ(w.passes, std::vector<std::int64_t>{block_start_of(NOW_T)});
}

TEST_F(PointLayer, PassThatLeavesNoFreshFileBacksOffAndShowsNoStaleValues) {
    // A pass that succeeded without station values (the list or the time series unavailable)
    // leaves the file of an earlier run: its values are not shown, the places still are.
    const std::int64_t hour = NOW_T + 3600;
    const std::int64_t block = block_start_of(hour);
    write_station_file(hour, R"({"temps":{"11035":8.0,"11111":8.0}})", 10800);  // just stale
    w.pass_results = {Status{}};
    testing::internal::CaptureStderr();
    std::string doc = dump(w.build(hour + 5, GeoBox{46.0, 9.0, 49.0, 17.0}));
    // The pass itself reported success, so only the back-off line appears. Success alone is not
    // enough: the block backs off unless the hour's file is fresh afterwards.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fill("temps-Rueckzug Abschnitt {}: Versuch 1, naechster in 30s\n", block));
    EXPECT_EQ(doc, R"({"points":[{"c":"#6eaaff","d":90,"lat":47.5,"lon":9.5,"v":6.0,"w":3.0}]})");
    EXPECT_EQ(w.passes.size(), 1u);
    // While the block backs off, the same.
    EXPECT_TRUE(station_forecast_values(hour, w.sources()).empty());
    EXPECT_EQ(w.passes.size(), 1u);
}

TEST_F(PointLayer, FreshFileNeedsNoPassAndLeavesTheTableAlone) {
    const std::int64_t hour = NOW_T + 3600;
    const std::int64_t block = block_start_of(hour);
    w.pass_results = {fail("kaputt")};
    w.now = NOW_T;
    testing::internal::CaptureStderr();
    station_forecast_values(hour, w.sources());  // fails once: entry with one attempt
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(w.backoff.entry(block)->attempts, 1u);
    write_station_file(hour, R"({"temps":{"11111":8.0}})", 10790);
    // The file stays fresh although w.now jumps by 100000 seconds, so its age is not judged by the
    // injected clock. The block could run a pass by now, and it is the file alone that makes one
    // unnecessary.
    w.now = NOW_T + 100000;  // long past next_attempt
    EXPECT_EQ(station_forecast_values(hour, w.sources()).at("11111").temperature, 8.0);
    EXPECT_EQ(w.passes.size(), 1u);
    // Reading a fresh file does not clear the entry, so the earlier failure still counts towards
    // the next delay.
    EXPECT_EQ(w.backoff.entry(block)->attempts, 1u);
}

}  // namespace
