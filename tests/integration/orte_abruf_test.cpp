// Places forecasts, station list and measurements fetched from fake Open-Meteo and GeoSphere
// servers on 127.0.0.1, called in-process with a fake clock. Failed fetches take the real three
// attempts with their pauses (4.5 s each), so this binary is slow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <span>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/abruf.hpp"
#include "gemein/json.hpp"
#include "orte/orte.hpp"
#include "orte/stationen.hpp"
#include "vorlagen.hpp"

namespace {

// CLOCK captures nothing and reads this global, so assigning g_now moves the time seen by every
// later call that is given CLOCK. Nothing else advances it: the real pauses between failed
// attempts leave the fake time where it was.
std::atomic<std::int64_t> g_now{0};
const UnixClock CLOCK = [] { return g_now.load(); };

// A time far beyond everything earlier tests stored, so every process-wide cache is stale.
std::int64_t fresh_epoch() {
    // The static keeps growing for the whole process: the first test starts at 2,010,000,000, the
    // next at 2,020,000,000. A step of 10,000,000 s is about 115 days, far more than the day or so
    // that a single test moves the clock, so two tests' times cannot overlap.
    static std::int64_t epoch = 2'000'000'000;
    epoch += 10'000'000;
    return epoch;
}


// Pairs with exact binary fractions, so that the three-decimal query text reads back to them.
std::vector<LatLon> pairs(int n, double lat0) {
    // Latitude grows by 1/8 and longitude by 1/4, so pairs(120, -60) runs from (-60, -100) to
    // (-45.125, -70.25). The cache outlives a test, so each test starts at a lat0 whose range no
    // other test touches; otherwise the checks that a pair has no entry could find one left
    // behind.
    std::vector<LatLon> out;
    for (int i = 0; i < n; ++i) out.push_back({lat0 + i / 8.0, -100 + i / 4.0});
    return out;
}

std::string lat_list(std::span<const LatLon> coordinates) {
    std::string out;
    for (const LatLon& c : coordinates) {
        if (!out.empty()) out += ',';
        char buf[64];
        // Three decimals, as in the request. A step of 0.125 needs exactly three, so -59.875 is
        // printed without rounding.
        std::snprintf(buf, sizeof buf, "%.3f", c.lat);
        out += buf;
    }
    return out;
}

// A multiple of 3600 (500,000 hours), so HOUR and HOUR + 3600 are two neighbouring full hours and
// can serve as keys of the hourly table.
constexpr std::int64_t HOUR = 1'800'000'000;

// The service as it answers with timeformat=unixtime: one object for one location, else an
// array in request order. Each result carries its own coordinates as weather so that tests can
// tell which pair it was stored under: temperature = latitude, wind speed = longitude.
Json forecast_result(double lat, double lon) {
    // The second hour differs from the first (temperature lat + 1, precipitation 0.5 instead of
    // 0.0), so a lookup that took the wrong row would show. For latitude 47.25 the table holds
    // 47.25 and 48.25.
    return {{"latitude", 0.0},  // the coordinates inside results are not consulted
            {"longitude", 0.0},
            {"utc_offset_seconds", 0},
            {"timezone", "GMT"},
            {"current_units", {{"time", "unixtime"}, {"temperature_2m", "°C"}}},
            {"current", {{"time", HOUR + 900}, {"interval", 900}, {"temperature_2m", lat}, {"precipitation", 0.0},
                         {"wind_speed_10m", lon}, {"wind_direction_10m", 270}}},
            {"hourly", {{"time", {HOUR, HOUR + 3600}},
                        {"temperature_2m", {lat, lat + 1}},
                        {"precipitation", {0.0, 0.5}},
                        {"wind_speed_10m", {1.5, 2.5}},
                        {"wind_direction_10m", {90, 180}}}}};
}

// Builds the answer from the request alone: the n-th latitude and n-th longitude make the n-th
// result. A pair sent in the wrong place therefore comes back with values that do not fit the key
// it is looked up by.
FakeReply answer_forecast(const FakeRequest& r) {
    std::vector<std::string> lats = split(query_value(r.target, "latitude"), ',');
    std::vector<std::string> lons = split(query_value(r.target, "longitude"), ',');
    // Lists of unequal length cannot be paired by index, so they are refused rather than read past
    // the end of the shorter one.
    if (lats.size() != lons.size()) return FakeReply::error(400, R"({"error":true,"reason":"lists differ"})");
    Json results = Json::array();
    for (std::size_t i = 0; i < lats.size(); ++i) results.push_back(forecast_result(std::stod(lats[i]), std::stod(lons[i])));
    return FakeReply::json(write_json(results.size() == 1 ? results[0] : results));
}

// Fixture for the forecast tests. Entries and failures recorded by earlier tests stay in the
// process, so each test first jumps to a fresh time and uses coordinates of its own.
class OpenMeteo : public testing::Test {
protected:
    void SetUp() override { g_now = fresh_epoch(); }
    std::vector<FakeRequest> forecast_requests() const { return server.requests(); }

    // The server must be declared before the environment setting: members are initialised in this
    // order, and base needs the address of a running server. They are destroyed in reverse, so the
    // setting goes before the server does. The station fixture relies on the same order.
    FakeUpstream server;
    ScopedEnv base{"TROPFBLICK_OPENMETEO_BASE", server.base()};
};

// Follows 120 pairs through the whole path: split into requests of 50, 50 and 20, stored under
// their own coordinates, then read back for now and for an hour.
TEST_F(OpenMeteo, BatchesOfFiftyInOrder) {
    server.on_prefix("/v1/forecast?", answer_forecast);
    std::vector<LatLon> coordinates = pairs(120, -60);
    // Kept because g_now moves later, while fetched_at must equal the time of this refresh.
    const std::int64_t t0 = g_now;

    testing::internal::CaptureStderr();
    refresh_place_forecasts(coordinates, CLOCK);
    std::string err = testing::internal::GetCapturedStderr();

    // Compared as a whole, so the order of the batches and the absence of any further message are
    // checked too.
    EXPECT_EQ(err, "open-meteo: 50 Orte geladen\nopen-meteo: 50 Orte geladen\nopen-meteo: 20 Orte geladen\n");
    std::vector<FakeRequest> requests = forecast_requests();
    ASSERT_EQ(requests.size(), 3u);
    std::span<const LatLon> all{coordinates};
    EXPECT_EQ(query_value(requests[0].target, "latitude"), lat_list(all.subspan(0, 50)));
    EXPECT_EQ(query_value(requests[1].target, "latitude"), lat_list(all.subspan(50, 50)));
    EXPECT_EQ(query_value(requests[2].target, "latitude"), lat_list(all.subspan(100, 20)));
    EXPECT_TRUE(requests[0].target.starts_with("/v1/forecast?latitude=-60.000,-59.875,"));
    EXPECT_TRUE(requests[0].target.ends_with("&timeformat=unixtime&timezone=UTC")) << requests[0].target;

    // For the first pair (-60, -100) this expects temperature -60 and wind speed -100 now, and
    // temperature -59 with precipitation 0.5 at HOUR + 3600.
    for (const LatLon& c : coordinates) {
        auto now = place_weather_at(c.lat, c.lon, NOW);
        ASSERT_TRUE(now) << c.lat;
        EXPECT_EQ(now->temperature, c.lat);
        EXPECT_EQ(now->wind_speed, c.lon);
        EXPECT_EQ(now->wind_direction, 270.0);
        auto later = place_weather_at(c.lat, c.lon, HOUR + 3600);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->temperature, c.lat + 1);
        EXPECT_EQ(later->precipitation, 0.5);
        EXPECT_FALSE(place_weather_at(c.lat, c.lon, HOUR + 7200)) << "hour not in the table, though current exists";
        EXPECT_FALSE(place_weather_at(c.lat, c.lon, HOUR + 1)) << "only the exact key";
        EXPECT_EQ(cached_place_forecast(c.lat, c.lon)->fetched_at, t0);
    }
    // Latitude -60 and longitude -99 were both fetched, but in different pairs (i = 0 and i = 4),
    // so a match on one half of the key is not enough.
    EXPECT_FALSE(place_weather_at(-60.0, -99.0, NOW)) << "no entry for a pair never fetched";
    // In the query text this latitude would also read -60.000; the cache compares the double
    // itself and not its rounded text.
    EXPECT_FALSE(place_weather_at(-60.0 + 1e-12, -100, NOW)) << "keys compare bit for bit";

    // All fresh: nothing is requested an hour later.
    g_now = t0 + FORECAST_MAX_AGE_SECS;
    testing::internal::CaptureStderr();
    // The age now equals the limit exactly, and the limit still counts as fresh, so the request
    // count stays at three.
    refresh_place_forecasts(coordinates, CLOCK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(OpenMeteo, AFailedBatchStopsTheRefresh) {
    std::vector<LatLon> coordinates = pairs(120, -40);
    // The latitude of pair 50 is -40 + 50/8 = -33.75, sent as -33.750. It opens the second batch
    // and so tells that batch from the first, which starts with -40.000.
    const std::string second_first_lat = lat_list(std::span<const LatLon>{coordinates}.subspan(50, 1));
    server.on_prefix("/v1/forecast?", [&](const FakeRequest& r) {
        // The comma makes the whole first number match and requires that more follow it.
        if (query_value(r.target, "latitude").starts_with(second_first_lat + ",")) {
            return FakeReply::error(429, R"({"error":true,"reason":"Minutely API request limit exceeded. Please try again in one minute."})");
        }
        return answer_forecast(r);
    });

    testing::internal::CaptureStderr();
    refresh_place_forecasts(coordinates, CLOCK);
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<FakeRequest> requests = forecast_requests();
    // A 429 is tried again, unlike the 400 in the next test: one request for the first batch plus
    // three for the second make four.
    ASSERT_EQ(requests.size(), 4u) << "the first batch, then three attempts of the second; no third";
    for (int i = 1; i < 4; ++i) EXPECT_EQ(requests[i].target, requests[1].target);
    std::vector<std::string> lines = split(err, '\n');
    // Two messages give three parts, because the text ends in a newline.
    ASSERT_EQ(lines.size(), 3u) << err;
    EXPECT_EQ(lines[0], "open-meteo: 50 Orte geladen");
    EXPECT_TRUE(lines[1].starts_with("open-meteo: holen gescheitert: " + server.base() + requests[1].target + " ("))
        << lines[1];
    EXPECT_NE(lines[1].find("429"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "");

    // Pairs 0 to 49 keep what the first batch brought. Pairs 50 to 99 were refused and 100 to 119
    // were never asked for, so neither group has an entry.
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        EXPECT_EQ(cached_place_forecast(coordinates[i].lat, coordinates[i].lon).has_value(), i < 50) << i;
    }

    // For a minute after the failure nothing is asked for; then the missing pairs are.
    const std::int64_t failed = g_now;
    // The last second of the rest. One second later the rest is over, so the end of the interval
    // is exclusive.
    g_now = failed + FAILED_UPSTREAM_REST_SECS - 1;
    refresh_place_forecasts(coordinates, CLOCK);
    EXPECT_EQ(forecast_requests().size(), 4u);
    g_now = failed + FAILED_UPSTREAM_REST_SECS;
    // The first 50 pairs are only a minute old and still fresh, so the request starts at pair 50
    // again and meets the same refusal. Three more attempts raise the count from 4 to 7, and the
    // last 20 pairs are again not reached.
    refresh_place_forecasts(coordinates, CLOCK);
    EXPECT_EQ(forecast_requests().size(), 7u) << "the second batch again, refused again in three attempts";
}

TEST_F(OpenMeteo, StaleAfter3600SecondsAndKeptWhenTheRefreshFails) {
    // The handler captures this by reference, so flipping it changes the later answers without
    // registering another handler.
    std::atomic<bool> refuse{false};
    server.on_prefix("/v1/forecast?", [&](const FakeRequest& r) {
        if (refuse) return FakeReply::error(400, R"({"error":true,"reason":"Cannot initialize WeatherVariable from invalid String value"})");
        return answer_forecast(r);
    });
    const std::vector<LatLon> one{{47.25, 11.375}};
    const std::int64_t t0 = g_now;
    refresh_place_forecasts(one, CLOCK);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(server.requests()[0].target.starts_with("/v1/forecast?latitude=47.250&longitude=11.375&hourly="));

    // An entry is stale only when its age exceeds 3600 s: at t0 + 3600 it is reused, at t0 + 3601
    // it is requested.
    g_now = t0 + 3600;
    refresh_place_forecasts(one, CLOCK);
    EXPECT_EQ(server.request_count(), 1u) << "3600 s old is still fresh";

    refuse = true;
    g_now = t0 + 3601;
    testing::internal::CaptureStderr();
    refresh_place_forecasts(one, CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.request_count(), 2u) << "stale at 3601 s: requested once (a 400 is final)";
    EXPECT_TRUE(err.starts_with("open-meteo: holen gescheitert: " + server.base() + "/v1/forecast?latitude=47.250&"))
        << err;
    EXPECT_NE(err.find("400"), std::string::npos) << err;
    auto kept = place_weather_at(47.25, 11.375, NOW);
    ASSERT_TRUE(kept) << "the stale entry stays in use";
    EXPECT_EQ(kept->temperature, 47.25);
    // The failed refresh must not renew the time stamp. Were it set to t0 + 3601, the old values
    // would pass as fresh for another hour.
    EXPECT_EQ(cached_place_forecast(47.25, 11.375)->fetched_at, t0);

    refuse = false;
    // This is 99 s after the failure at t0 + 3601, so the rest of a minute is over. Any time
    // before t0 + 3661 would still be answered without a request.
    g_now = t0 + 3700;
    refresh_place_forecasts(one, CLOCK);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(cached_place_forecast(47.25, 11.375)->fetched_at, t0 + 3700);
}

// The stale pair is fetched at t0 and the two fresh ones at t0 + 100. At t0 + 3601 their ages are
// 3601 s and 3501 s, on either side of the limit.
TEST_F(OpenMeteo, OnlyMissingAndStalePairsAreRequestedInTheirOrder) {
    server.on_prefix("/v1/forecast?", answer_forecast);
    const LatLon fresh{30.5, 5.5}, stale{31.5, 6.5}, fresh2{32.5, 7.5}, missing{33.5, 8.5};
    const std::int64_t t0 = g_now;
    std::vector<LatLon> first{stale};
    refresh_place_forecasts(first, CLOCK);
    g_now = t0 + 100;
    std::vector<LatLon> second{fresh, fresh2};
    refresh_place_forecasts(second, CLOCK);
    ASSERT_EQ(server.request_count(), 2u);

    g_now = t0 + 3601;
    // Wanted and unwanted pairs alternate, so the expected lists (33.5 then 31.5) show both that
    // fresh pairs are left out and that the caller's order survives.
    std::vector<LatLon> mixed{missing, fresh, stale, fresh2};
    refresh_place_forecasts(mixed, CLOCK);
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(query_value(server.requests()[2].target, "latitude"), "33.500,31.500");
    EXPECT_EQ(query_value(server.requests()[2].target, "longitude"), "8.500,6.500");
}

TEST_F(OpenMeteo, ResultsMatchedByPosition) {
    // The query text tells the two calls apart: a list of latitudes has a comma after 20.125, a
    // lone latitude is followed directly by the next parameter.
    const std::vector<LatLon> three{{20.125, 1.25}, {20.25, 2.5}, {20.375, 3.75}};
    const std::vector<LatLon> single{{21.5, 4.5}};
    // Two results for three pairs; three results for one pair.
    server.on_prefix("/v1/forecast?latitude=20.125,", [](const FakeRequest&) {
        // The results carry -1 and -2, which match none of the requested coordinates, so only
        // their position can decide where they are stored.
        return FakeReply::json(write_json(Json::array({forecast_result(-1, -1), forecast_result(-2, -2)})));
    });
    server.on_prefix("/v1/forecast?latitude=21.500&", [](const FakeRequest&) {
        return FakeReply::json(write_json(Json::array({forecast_result(-3, -3), forecast_result(-4, -4), forecast_result(-5, -5)})));
    });

    testing::internal::CaptureStderr();
    refresh_place_forecasts(three, CLOCK);
    refresh_place_forecasts(single, CLOCK);
    // The message counts the pairs asked for, not the results received: it says 3 although two
    // came back, and 1 although three did.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open-meteo: 3 Orte geladen\nopen-meteo: 1 Orte geladen\n");
    EXPECT_EQ(place_weather_at(20.125, 1.25, NOW)->temperature, -1.0);
    EXPECT_EQ(place_weather_at(20.25, 2.5, NOW)->temperature, -2.0);
    // The third pair had no result at its position, so it gets no entry at all, not even one
    // without values.
    EXPECT_FALSE(place_weather_at(20.375, 3.75, NOW));
    // The first result belongs to the only pair; the two surplus ones are dropped.
    EXPECT_EQ(place_weather_at(21.5, 4.5, NOW)->temperature, -3.0);
}

TEST_F(OpenMeteo, ASingleObjectAnswerAndAnAnswerWithoutData) {
    const std::vector<LatLon> one{{22.5, 5.5}}, other{{23.5, 6.5}};
    server.on_prefix("/v1/forecast?latitude=22.500&", answer_forecast);  // one object, not an array
    server.on_prefix("/v1/forecast?latitude=23.500&", [](const FakeRequest&) {
        // Valid JSON with neither current nor hourly data, so the fetch succeeds and an entry is
        // stored that holds no values.
        return FakeReply::json(R"({"latitude":23.5,"longitude":6.5,"generationtime_ms":0.1})");
    });
    refresh_place_forecasts(one, CLOCK);
    refresh_place_forecasts(other, CLOCK);
    EXPECT_EQ(place_weather_at(22.5, 5.5, NOW)->wind_speed, 5.5);
    EXPECT_EQ(place_weather_at(22.5, 5.5, HOUR)->temperature, 22.5);

    auto empty = place_weather_at(23.5, 6.5, NOW);
    ASSERT_TRUE(empty) << "an entry without current still answers NOW";
    EXPECT_FALSE(empty->temperature || empty->precipitation || empty->wind_speed || empty->wind_direction);
    // The hour needs a row in the hourly table, and this entry has none. Only NOW answers from an
    // entry without data.
    EXPECT_FALSE(place_weather_at(23.5, 6.5, HOUR));
}

TEST_F(OpenMeteo, AnAnswerThatIsNotJsonIsNotRetried) {
    server.on_prefix("/v1/forecast?", [](const FakeRequest&) {
        // The status is a success, so the transfer itself is complete and the failure first
        // appears when the body is parsed.
        return FakeReply::ok("<html><body>Bad Gateway</body></html>", "text/html");
    });
    // Sixty pairs would need two batches. A single request therefore shows two things: the first
    // batch was not repeated, and the second was not started after it.
    std::vector<LatLon> coordinates = pairs(60, 60);
    testing::internal::CaptureStderr();
    refresh_place_forecasts(coordinates, CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(server.request_count(), 1u) << "a parse failure ends the call after one transfer";
    EXPECT_TRUE(err.starts_with("open-meteo: " + server.base() + server.requests()[0].target + ": ")) << err;
    EXPECT_NE(err.find("parse error"), std::string::npos) << err;
    EXPECT_FALSE(cached_place_forecast(60, -100));
}

// --- Stations ---

const std::string DATASET = "/v1/station/current/tawes-v1-10min";
// Globals of one file are initialised from top to bottom, so DATASET has to stay above this line.
const std::string METADATA = DATASET + "/metadata";

// Fixture for station list and measurements. Both are kept for the whole process, so the jump in
// time is what makes every test begin with a real fetch instead of the previous test's stations.
class Stations : public testing::Test {
protected:
    void SetUp() override {
        g_now = fresh_epoch();
        places();  // its one-time load message is not part of what the tests capture
    }

    FakeUpstream server;
    ScopedEnv base{"TROPFBLICK_GEOSPHERE_BASE", server.base()};
};

TEST_F(Stations, RealMetadataLoadsAndIsReusedForADay) {
    const std::string text = upstream_file("geosphere_tawes_metadata_2022-12-15.json");
    server.on(METADATA, FakeReply::json(text));
    const std::int64_t t0 = g_now;

    testing::internal::CaptureStderr();
    auto stations = station_list(CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stations) << stations.error().text;

    // Parsed a second time, independently of the code under test, to compare ids index by index.
    // This works because the list keeps the order of the metadata and drops none of these 228
    // stations.
    Json metadata = Json::parse(text);
    ASSERT_EQ(stations->size(), 228u);
    auto places_now = places();
    for (std::size_t i = 0; i < stations->size(); ++i) {
        const Station& s = (*stations)[i];
        EXPECT_EQ(s.id, metadata["stations"][i]["id"].get<std::string>());
        // The weight is recomputed from the same place list and the station's own position, so
        // exact equality of the two numbers can be expected.
        EXPECT_EQ(s.weight, station_weight(places_now->by_latitude, s.lat, s.lon));
    }
    EXPECT_TRUE(err.ends_with("stationen: 228 (Parameter TL)\n")) << err;
    EXPECT_EQ(station_temperature_parameter(), "TL");

    // For the station list the constant is the last age that is still reused, 86399 s; the list is
    // fetched again from one second later.
    g_now = t0 + STATION_LIST_MAX_AGE_SECS;
    auto again = station_list(CLOCK);
    ASSERT_TRUE(again);
    EXPECT_EQ(server.count(METADATA), 1u) << "86399 s old: reused";
    EXPECT_EQ(again->size(), 228u);

    g_now = t0 + 86400;
    ASSERT_TRUE(station_list(CLOCK));
    EXPECT_EQ(server.count(METADATA), 2u) << "86400 s old: fetched again";
}

TEST_F(Stations, FailuresAreReturnedNotPrinted) {
    std::atomic<bool> down{false};
    server.on(METADATA, [&](const FakeRequest&) {
        return down ? FakeReply::error(503, "maintenance") : FakeReply::json(upstream_file("geosphere_tawes_metadata_2026-10-18_trimmed.json"));
    });
    const std::int64_t t0 = g_now;
    ASSERT_TRUE(station_list(CLOCK));

    down = true;
    // The list from t0 has just expired. Unlike a place forecast, an expired list is not handed
    // out when its refresh fails; the caller gets the error.
    g_now = t0 + 86400;
    testing::internal::CaptureStderr();
    auto list = station_list(CLOCK);
    // Measurements need the station list first, so this call ends with the list's error, passed on
    // unchanged. The clock has not moved since the failure, so it makes no attempt of its own.
    auto values = fetch_station_values(CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(list);
    ASSERT_FALSE(values);
    EXPECT_TRUE(list.error().text.starts_with("holen gescheitert: " + server.base() + METADATA + " (")) << list.error().text;
    EXPECT_NE(list.error().text.find("503"), std::string::npos);
    EXPECT_EQ(values.error().text, list.error().text);
    EXPECT_EQ(err, "");
    EXPECT_EQ(server.count(METADATA), 4u) << "one success, then three attempts; the second call waits for none";

    // For a minute the failure answers at once, even once the server is back.
    down = false;
    // The server answers again by now, so an unchanged request count proves that the error comes
    // from the rest and not from a new fetch.
    g_now = t0 + 86400 + FAILED_UPSTREAM_REST_SECS - 1;
    auto resting = station_list(CLOCK);
    ASSERT_FALSE(resting);
    EXPECT_EQ(resting.error().text, list.error().text);
    EXPECT_EQ(server.count(METADATA), 4u);
    g_now = t0 + 86400 + FAILED_UPSTREAM_REST_SECS;
    auto back = station_list(CLOCK);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 35u);
}

TEST_F(Stations, MeasurementsInOneRequestReusedForTenMinutes) {
    // Covers the forms a station can take: an id given as a number becomes the text 735, a missing
    // is_active counts as active, and false removes the station. The temperature parameter is
    // found as lower-case tl and is used in that spelling from here on.
    server.on(METADATA, FakeReply::json(R"({"parameters":[{"name":"tl"},{"name":"FF"},{"name":"DD"}],"stations":[
        {"id":735,"lat":47.0,"lon":15.4,"is_active":true},
        {"id":"11035","lat":48.2486,"lon":16.3564},
        {"id":"off","lat":47.1,"lon":15.1,"is_active":false}]})"));
    // The exact request expected: the parameter name as the metadata spells it, and both active
    // stations in one list in metadata order.
    const std::string measurements =
        DATASET + "?parameters=tl&parameters=FF&parameters=DD&station_ids=735,11035&output_format=geojson";
    std::atomic<bool> down{false};
    server.on(measurements, [&](const FakeRequest&) {
        if (down) return FakeReply::error(500, "boom");
        // The last element of each data list counts. Station 735 takes 283.15 and not 4.9; station
        // 11035 ends in null and so has no temperature, rather than falling back to 13.2. Its id
        // is a number here and text in the metadata, and still matches.
        return FakeReply::json(R"({"type":"FeatureCollection","timestamps":["2026-10-17T19:10+00:00","2026-10-17T19:20+00:00"],
            "features":[
             {"type":"Feature","properties":{"station":"735","parameters":{
                "tl":{"name":"Lufttemperatur","unit":"°C","data":[4.9,283.15]},
                "FF":{"data":[1.04]},"DD":{"data":[200.0]}}}},
             {"type":"Feature","properties":{"station":11035,"parameters":{
                "tl":{"data":[13.2,null]},"FF":{"data":[null,2.25]},"DD":{"data":[80,359.5]}}}}]})");
    });
    const std::int64_t t0 = g_now;

    testing::internal::CaptureStderr();
    auto values = fetch_station_values(CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(values) << values.error().text;
    EXPECT_NE(err.find("stationen: 2 (Parameter tl)\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("messwerte: 2 Stationen (Temperatur und Wind)\n")) << err;
    ASSERT_EQ(values->size(), 2u);
    // 283.15 less 273.15 is 10.0: the value is converted although its unit says °C.
    EXPECT_EQ(values->at("735").temperature, 10.0);
    EXPECT_EQ(values->at("735").wind_speed, 1.0);
    EXPECT_EQ(values->at("735").wind_direction, 200.0);
    EXPECT_EQ(values->at("11035").temperature, std::nullopt);
    // Wind speed is rounded to one decimal, 2.25 up to 2.3 and 1.04 down to 1.0. Direction is
    // rounded to whole degrees, so 359.5 becomes 360 and is not wrapped to 0.
    EXPECT_EQ(values->at("11035").wind_speed, 2.3);
    EXPECT_EQ(values->at("11035").wind_direction, 360.0);
    EXPECT_EQ(server.count(measurements), 1u);

    // Measurements are reused while younger than 600 s. At exactly 600 s they are fetched again,
    // whereas a place forecast is still reused at its limit.
    g_now = t0 + 599;
    ASSERT_TRUE(fetch_station_values(CLOCK));
    EXPECT_EQ(server.count(measurements), 1u) << "599 s: reused";
    g_now = t0 + 600;
    ASSERT_TRUE(fetch_station_values(CLOCK));
    EXPECT_EQ(server.count(measurements), 2u) << "600 s: fetched again";
    EXPECT_EQ(server.count(METADATA), 1u) << "the station list is still a day fresh";

    down = true;
    // The last good fetch was at t0 + 600, so the values are again exactly 600 s old and must be
    // requested, while the station list remains valid.
    g_now = t0 + 1200;
    testing::internal::CaptureStderr();
    auto failed = fetch_station_values(CLOCK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("holen gescheitert: " + server.base() + measurements + " ("))
        << failed.error().text;
    // Taken after the failed attempts, so the checks below count only what is sent from here on.
    const std::size_t asked = server.count(measurements);
    down = false;
    g_now = t0 + 1200 + FAILED_UPSTREAM_REST_SECS - 1;
    ASSERT_FALSE(fetch_station_values(CLOCK)) << "resting after the failure";
    EXPECT_EQ(server.count(measurements), asked);
    g_now = t0 + 1200 + FAILED_UPSTREAM_REST_SECS;
    ASSERT_TRUE(fetch_station_values(CLOCK));
    EXPECT_EQ(server.count(measurements), asked + 1);
}

// The clock stands still throughout, so age cannot be the reason for any repeated fetch; only the
// emptiness of the result is.
TEST_F(Stations, EmptyResultsAreNeverReused) {
    // With no parameters listed the temperature parameter falls back to TL, which both the
    // messages and the measurement request below expect.
    server.on(METADATA, FakeReply::json(R"({"parameters":[],"stations":[{"id":"","lat":1,"lon":2}]})"));
    // The request is sent even though there is no station to name, and its empty answer counts as
    // a success.
    server.on(DATASET + "?parameters=TL&parameters=FF&parameters=DD&station_ids=&output_format=geojson",
              FakeReply::json(R"({"type":"FeatureCollection","features":[]})"));

    testing::internal::CaptureStderr();
    auto first = station_list(CLOCK);
    auto second = station_list(CLOCK);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(err, "stationen: 0 (Parameter TL)\nstationen: 0 (Parameter TL)\n");
    EXPECT_EQ(server.count(METADATA), 2u);

    testing::internal::CaptureStderr();
    auto a = fetch_station_values(CLOCK);
    auto b = fetch_station_values(CLOCK);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->empty());
    // Two list calls made two requests. Each measurement call then fetches the list and the
    // measurements anew, which adds four and makes six.
    EXPECT_EQ(server.request_count(), 6u) << "list and measurements fetched on both calls";
    EXPECT_NE(err.find("messwerte: 0 Stationen (Temperatur und Wind)\n"), std::string::npos) << err;
}

}  // namespace
