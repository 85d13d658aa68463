/*
 * Checks the way from query to finished document, and the request limits of the cache, against one
 * fixed moment. Requests go to callables handed in as the fetch setting; the main one builds an
 * answer around the point it finds in the URL and counts its calls. Time is passed as an argument,
 * so hours go by without sleeping. Expected sentences and times follow from the offsets between
 * RUN, the nowcast's first step, and NOW, five minutes later.
 */
#include "jetzt/regen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jetzt/jetzt.hpp"
#include "vorlagen.hpp"

namespace {

// Thursday 2026-11-12 13:05 UTC, 14:05 in Vienna (the unit tests run with TZ=Europe/Vienna).
constexpr std::int64_t NOW = 1794488700;
constexpr std::int64_t RUN = 1794488400;  // 13:00 UTC, the nowcast run's first step
constexpr std::int64_t MIN = 60, HOUR = 3600;

// Steps start at RUN, 300 s before NOW, so the first is already running. Twelve rates reach RUN +
// 3 h, 17:00 in Vienna.
std::vector<NowcastRate> nowcast(std::vector<double> rates) {
    std::vector<NowcastRate> steps;
    for (std::size_t k = 0; k < rates.size(); ++k) steps.push_back({RUN + static_cast<std::int64_t>(k) * 900, rates[k]});
    return steps;
}

// Model hours ending at RUN + 4 h ... RUN + 48 h, dry but for those given (by the hour's end).
PointForecast model(std::vector<std::pair<std::int64_t, ModelHour>> wet = {}) {
    PointForecast f{RUN - 3 * HOUR, {}};
    // The first hour begins at RUN + 3 h, exactly where a nowcast of twelve steps ends, so the two
    // join without overlap.
    for (std::int64_t t = RUN + 4 * HOUR; t <= NOW + 48 * HOUR; t += HOUR) {
        ModelHour h{t, 0.0, false};
        // Matched by the pair's first value; the t inside the given ModelHour is ignored, which is
        // why callers can write 0 there.
        for (const auto& [end, w] : wet) {
            if (end == t) h = {t, w.mm, w.snow};
        }
        f.hours.push_back(h);
    }
    return f;
}

TEST(PlaceQueryTest, TakesExactlyTwoUsableNumbers) {
    struct Case {
        const char* query;
        bool ok;
    };
    // strtod itself accepts "0x10", "nan" and "inf", so these rows test the checks made after it;
    // "48.2%00" is not decoded and fails on the text left over.
    const Case cases[] = {
        {"lat=48.2&lon=16.37", true},          {"lon=16.37&lat=48.2", true},
        {"lat=-90&lon=180", true},             {"lat=48.2", false},
        {"", false},                           {"lat=abc&lon=16", false},
        {"lat=nan&lon=16", false},             {"lat=NaN&lon=16", false},
        {"lat=inf&lon=16", false},             {"lat=1e999&lon=16", false},
        {"lat=0x10&lon=16", false},            {"lat=91&lon=16", false},
        {"lat=48&lon=181", false},             {"lat=48&lat=47&lon=16", false},
        {"lat=48&lon=16&z=3", false},          {"lat=&lon=16", false},
        {"lat&lon=16", false},                 {"lat=48.2%00&lon=16", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_place_query(c.query).has_value(), c.ok) << c.query;
    auto p = parse_place_query("lat=48.2&lon=16.37");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->lat, 48.2);
    EXPECT_DOUBLE_EQ(p->lon, 16.37);
}

TEST(RainSentenceTest, TableOfRules) {
    struct Case {
        const char* why;
        std::optional<std::vector<NowcastRate>> nowcast;
        std::optional<PointForecast> forecast;
        std::string text;
        std::optional<std::int64_t> from, until;
    };
    const std::vector<double> dry(12, 0.0);
    std::vector<double> later = dry;  // rain from 13:30 UTC to 14:00 UTC
    // Step 2 starts 1800 s after RUN and 1500 s after NOW, which gives the 25 minutes; the
    // stronger 0.8 is still below 1, hence "leichter".
    later[2] = 0.5;
    later[3] = 0.8;
    std::vector<double> now_until = dry;  // raining, dry from 15:15 local
    for (int k = 0; k < 9; ++k) now_until[k] = 2.0;
    const std::vector<double> wet(12, 3.0);
    std::vector<double> below = dry;
    below[1] = 0.09;
    // In the row with rain from the model, the hour ending at RUN + 20 h starts at RUN + 19 h,
    // 08:00 UTC on Friday, written as "Fr 09:00". In the rows where rain is falling, from is NOW
    // and not RUN, because the running step is clipped.
    const Case cases[] = {
        {"rain soon", nowcast(later), model(), "Trocken bis 14:30, dann leichter Regen (in 25 min)", RUN + 30 * MIN,
         RUN + HOUR},
        {"rain now", nowcast(now_until), model(), "Regen jetzt, Ende gegen 16:15", NOW, RUN + 135 * MIN},
        {"rain throughout", nowcast(wet), std::nullopt, "Regen hält die nächsten drei Stunden an", NOW, std::nullopt},
        {"rain from the model", nowcast(dry), model({{RUN + 20 * HOUR, {0, 0.4, false}}}),
         "Die nächsten drei Stunden trocken, Regen ab Fr 09:00", RUN + 19 * HOUR, RUN + 20 * HOUR},
        {"dry throughout", nowcast(dry), model(), "Bis Sa 14:00 kein Regen erwartet", std::nullopt, std::nullopt},
        {"below the threshold is dry", nowcast(below), std::nullopt, "Bis 17:00 kein Regen erwartet", std::nullopt,
         std::nullopt},
        {"snow, model alone", std::nullopt, model({{RUN + 5 * HOUR, {0, 1.5, true}}}), "Schnee ab 18:00 (laut Modell)",
         RUN + 4 * HOUR, RUN + 5 * HOUR},
        {"nothing known", std::nullopt, std::nullopt, "Für diesen Ort gibt es keine Kurzfristvorhersage", std::nullopt,
         std::nullopt},
        {"a run of the past only", std::vector<NowcastRate>{{RUN - 1800, 1.0}}, std::nullopt, "Für diesen Ort gibt es keine Kurzfristvorhersage",
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const RainSentence s = rain_sentence(c.nowcast, c.forecast, NOW);
        EXPECT_EQ(s.text, c.text) << c.why;
        EXPECT_EQ(s.from, c.from) << c.why;
        EXPECT_EQ(s.until, c.until) << c.why;
    }
}

// Each boundary (1, 4 and 16 mm/h) is tried just below and exactly on it, and 0.1 shows that the
// rain threshold itself counts as wet.
TEST(RainSentenceTest, StrengthWordsAtTheScaleClasses) {
    const std::pair<double, const char*> cases[] = {
        {0.1, "leichter"}, {0.99, "leichter"}, {1.0, "mäßiger"}, {3.99, "mäßiger"},
        {4.0, "starker"},  {15.9, "starker"},  {16.0, "sehr starker"}, {80.0, "sehr starker"},
    };
    for (const auto& [mmh, word] : cases) {
        std::vector<double> rates(12, 0.0);
        rates[4] = mmh;
        EXPECT_EQ(rain_sentence(nowcast(rates), std::nullopt, NOW).text,
                  std::string("Trocken bis 15:00, dann ") + word + " Regen (in 55 min)")
            << mmh;
    }
}

TEST(NowcastAtTest, ReadsThePixelTheImageDrawsThere) {
    NowcastRun run{RUN, {RUN, RUN + 900}, nullptr};
    EXPECT_FALSE(nowcast_at(run, 48.2, 16.37)) << "a run without rates";
    auto rates = std::make_shared<std::vector<NowcastRates>>(
        2, NowcastRates(static_cast<std::size_t>(NOWCAST_WIDTH) * NOWCAST_HEIGHT, 0));
    // The pixel of row i from the south, column j: top row first.
    const std::uint32_t i = 210, j = 264;
    // Worked out here and not taken from the lookup; the other pixels stay 0, so reading a wrong
    // row or column gives 0 and not 1.5.
    const std::size_t pixel = static_cast<std::size_t>(NOWCAST_HEIGHT - 1 - i) * NOWCAST_WIDTH + j;
    (*rates)[0][pixel] = 150;
    (*rates)[1][pixel] = 25;
    run.rates = rates;
    // The point lies slightly off the pixel's centre in both directions, so the lookup must round
    // to the nearest index.
    const double lat = NOWCAST_LAT0 + NOWCAST_DLAT * i + 0.004, lon = NOWCAST_LON0 + NOWCAST_DLON * j - 0.006;
    auto steps = nowcast_at(run, lat, lon);
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_DOUBLE_EQ((*steps)[0].mmh, 1.5);
    EXPECT_DOUBLE_EQ((*steps)[1].mmh, 0.25);
    EXPECT_EQ((*steps)[1].t, RUN + 900);
    EXPECT_FALSE(nowcast_at(run, 52.52, 13.405)) << "outside the grid";
    (*rates)[1][pixel] = NOWCAST_NO_RATE;
    EXPECT_FALSE(nowcast_at(run, lat, lon)) << "a step without a value is no number";
}

TEST(PlaceSeriesTest, ReadsTheHubsAnswerForOnePoint) {
    const Json answer = upstream_json("geosphere_nwp-v2-1h-1km_timeseries_2026-11-01.json");
    const double lat = 46.629, lon = 14.1442;
    auto f = read_place_series(answer, lat, lon);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->run, 1793545200);  // 2026-11-01T15:00
    EXPECT_EQ(f->hours.size(), 60u) << "the run's own hour has no amount";
    for (const ModelHour& h : f->hours) EXPECT_GE(h.mm, 0.0);

    EXPECT_FALSE(read_place_series(answer, 48.2, 16.37)) << "another point";
    Json bad = answer;
    // Hours 1 to 4 are spoiled in turn: a null, a fill value, a negative amount and a stamp that
    // is a number and not text. Each costs only its own hour.
    auto& tp = bad["features"][0]["properties"]["parameters"]["tp"]["data"];
    tp[1] = nullptr;
    tp[2] = 9.96921e36;
    tp[3] = -999.0;
    bad["timestamps"][4] = 1793560000;
    // Only the stamps are shortened; the reader stops at the shorter list, so the last ten amounts
    // go too and 60 - 4 - 10 = 46 hours remain.
    bad["timestamps"].erase(bad["timestamps"].end() - 10, bad["timestamps"].end());
    auto fewer = read_place_series(bad, lat, lon);
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->hours.size(), 60u - 4 - 10);
    for (const ModelHour& h : fewer->hours) EXPECT_LT(h.mm, 500.0);
    bad.erase("reference_time");
    EXPECT_FALSE(read_place_series(bad, lat, lon));
    EXPECT_FALSE(read_place_series(upstream_json("geosphere_error_point_outside_bounds.json"), lat, lon));
}

// A hub answering every point of the area with a dry two days, and the Berlin point with its
// "outside of dataset bounds".
struct FakeHub {
    std::atomic<int> requests{0};
    double tp = 0.0, sf = 0.0;
    Result<std::string> operator()(const std::string& url) {
        ++requests;
        double lat = 0, lon = 0;
        // Eight characters, the length of "lat_lon=", are skipped to reach the two numbers; the
        // answer can then carry the place that was asked for.
        const auto at = url.find("lat_lon=");
        if (at == std::string::npos || std::sscanf(url.c_str() + at + 8, "%lf,%lf", &lat, &lon) != 2) return fail("bad url");
        if (!FORECAST_BBOX_CONTAINS(lat, lon)) {
            // The wording contains the text fetch looks for, so the cell is remembered as outside
            // and not treated as a failure.
            return fail("holen gescheitert: " + url + " (Status 400: Requested point is outside of dataset bounds!)");
        }
        Json stamps = Json::array(), tps = Json::array(), sfs = Json::array();
        // 49 stamps from RUN on; the first has null amounts and is skipped by the reader, so 48
        // hours are read.
        for (int k = 0; k <= 48; ++k) {
            char text[40];
            const std::time_t t = static_cast<std::time_t>(RUN + k * HOUR);
            std::tm tm{};
            gmtime_r(&t, &tm);
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M+00:00", &tm);
            stamps.push_back(text);
            tps.push_back(k == 0 ? Json(nullptr) : Json(tp));
            sfs.push_back(k == 0 ? Json(nullptr) : Json(sf));
        }
        // The coordinates are longitude first and repeat the requested point, otherwise the reader
        // would refuse the answer as another place. The run is one hour older than RUN.
        Json doc{{"reference_time", "2026-11-12T12:00+00:00"},
                 {"timestamps", stamps},
                 {"features", Json::array({Json{{"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}},
                                                {"properties", {{"parameters", {{"tp", {{"data", tps}}},
                                                                                {"sf", {{"data", sfs}}}}}}}}})}};
        return write_json(doc);
    }
    static bool FORECAST_BBOX_CONTAINS(double lat, double lon) { return lat < 49.0 && lon < 19.0 && lat > 46.3; }
};

// The lambda holds a reference, so the hub must outlive the PlaceForecasts; the tests declare it
// first, so it is destroyed last. The wait of 5 s lets the fake's answer arrive within the call
// that asks.
PlaceForecasts::Settings settings(FakeHub& hub) {
    return {"http://127.0.0.1:9", std::chrono::milliseconds(5000),
            [&hub](const std::string& url) { return hub(url); }};
}

TEST(PlaceForecastsTest, OneRequestPerCellAndRun) {
    FakeHub hub;
    PlaceForecasts forecasts(settings(hub));
    auto first = forecasts.at(48.2082, 16.3738, NOW);
    ASSERT_TRUE(first) << "a quick answer is waited for";
    EXPECT_EQ(first->hours.size(), 48u);
    // The small shifts stay within the cell, and the run's age reaches 4440 s at most, under the
    // 10800 s from which a newer one is asked for.
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(forecasts.at(48.2082 + 0.001, 16.3738 - 0.002, NOW + k * 60));
    EXPECT_EQ(hub.requests, 1) << "the same cell, the same run";
    // Once the run is three hours old and the last request an hour ago, the next run is asked.
    EXPECT_TRUE(forecasts.at(48.2082, 16.3738, NOW + 3 * HOUR));
    forecasts.wait_idle();
    EXPECT_EQ(hub.requests, 2);
}

TEST(PlaceForecastsTest, OutsideTheBoundsIsRememberedAndOutsideTheAreaNeverAsked) {
    FakeHub hub;
    PlaceForecasts forecasts(settings(hub));
    // Inside the forecast box, beyond the fake's bounds.
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(forecasts.at(49.295, 16.0, NOW + k * HOUR));
    forecasts.wait_idle();
    // Even four hours later the cell is not asked again, unlike one that failed, which rests for
    // 600 s.
    EXPECT_EQ(hub.requests, 1);
    EXPECT_FALSE(forecasts.at(52.52, 13.405, NOW));
    EXPECT_EQ(hub.requests, 1);
}

TEST(PlaceForecastsTest, AFailingHubIsNotAskedInALoop) {
    std::atomic<int> requests{0};
    PlaceForecasts forecasts({"http://127.0.0.1:9", std::chrono::milliseconds(5000), [&](const std::string&) {
                                  ++requests;
                                  return Result<std::string>(fail("holen gescheitert: Status 500"));
                              }});
    // The last call comes 99 * 6 = 594 s after the first, still within the rest of 600 s; the
    // single call below comes at exactly 600 s, which is enough to ask again.
    for (int k = 0; k < 100; ++k) EXPECT_FALSE(forecasts.at(48.2, 16.37, NOW + k * 6));
    forecasts.wait_idle();
    EXPECT_EQ(requests, 1) << "the cell rests after a failure";
    forecasts.at(48.2, 16.37, NOW + PLACE_FAILURE_REST_SECS);
    forecasts.wait_idle();
    EXPECT_EQ(requests, 2);
}

TEST(PlaceForecastsTest, AWalkThroughSixtyCellsInAnHourCostsAtMostTwentyRequests) {
    FakeHub hub;
    PlaceForecasts forecasts(settings(hub));
    int answered = 0;
    // One cell a minute to the east, each asked three times (the page follows the position).
    for (int minute = 0; minute < 60; ++minute) {
        const double lon = 15.0 + 0.0135 * minute;
        for (int k = 0; k < 3; ++k) {
            // A cell that gets its request is answered for all three calls; once 20 requests are
            // used up, the other 40 cells get nothing.
            if (forecasts.at(47.5, lon, NOW + minute * 60 + k * 10)) ++answered;
        }
    }
    forecasts.wait_idle();
    EXPECT_EQ(hub.requests, static_cast<int>(PLACE_CELLS_PER_HOUR));
    EXPECT_EQ(forecasts.requests(), PLACE_CELLS_PER_HOUR);
    EXPECT_EQ(answered, 3 * static_cast<int>(PLACE_CELLS_PER_HOUR));
    // The next hour has a budget again.
    EXPECT_TRUE(forecasts.at(47.5, 17.0, NOW + 3660));
    // By NOW + 3660 the request times NOW and NOW + 60 have left the one-hour window, so the new
    // cell can be asked.
    EXPECT_EQ(hub.requests, static_cast<int>(PLACE_CELLS_PER_HOUR) + 1);
}

TEST(PlaceRouteTest, ADocumentWithWhatIsKnownAndNoFetchForABadQuery) {
    FakeHub hub;
    hub.tp = 2.0;
    hub.sf = 1.5;
    PlaceForecasts forecasts(settings(hub));
    std::atomic<int> nowcast_requests{0};
    NowcastSource::Settings ns;
    ns.base = "http://127.0.0.1:9";
    ns.dataset = "nowcast-v1-15min-1km";
    ns.wait = std::chrono::milliseconds(2000);
    ns.fetch = [&](const std::string&) {
        ++nowcast_requests;
        return Result<std::string>(fail("holen gescheitert: abgelehnt"));
    };
    NowcastSource source(ns);
    for (const char* query : {"lat=48.2", "lat=x&lon=1", "lat=48.2&lon=16.37&lat=48.2", "lat=nan&lon=16.37"}) {
        const Response r = serve_place_from(source, forecasts, query, NOW);
        EXPECT_EQ(r.status, 404) << query;
        EXPECT_EQ(r.body, "not found");
    }
    EXPECT_EQ(hub.requests, 0);
    EXPECT_EQ(nowcast_requests, 0);

    const Response r = serve_place_from(source, forecasts, "lat=48.2082&lon=16.3738", NOW);
    ASSERT_EQ(r.status, 200);
    EXPECT_STREQ(r.content_type, "application/json");
    auto doc = parse_json(r.body);
    ASSERT_TRUE(doc);
    EXPECT_TRUE((*doc)["nowcast"].is_null()) << "the run was refused";
    ASSERT_TRUE((*doc)["forecast"].is_object());
    EXPECT_EQ((*doc)["forecast"]["hours"].size(), 48u);
    EXPECT_EQ((*doc)["forecast"]["hours"][0], Json::parse(R"({"mm":2.0,"snow":true,"t":1794492000})"));
    EXPECT_EQ((*doc)["text"], "Schnee hält bis Sa 14:00 an (laut Modell)") << r.body;
    // The first hour began at RUN, before NOW, so its start is clipped to NOW; since all 48 hours
    // are wet, no end is known.
    EXPECT_EQ((*doc)["rain_from"], NOW);
    EXPECT_TRUE((*doc)["rain_until"].is_null());
    source.held();
}

}  // namespace
