// The point layer /points/{t}.json through the real service, with the GeoSphere data hub (TAWES
// stations and the grid forecast) and Open-Meteo played by fake HTTPS servers. The places are
// the shipped cities.json beside the executable.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "attrappe.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "gemein/text.hpp"
#include "vorlagen.hpp"
#include "zeit/zeit.hpp"

namespace {

// A points request, asked again while the service answers from what it holds because its build
// still fetches ("pending"): the answer of the finished build.
HttpReply points_built(std::uint16_t port, const std::string& target) {
    HttpReply r = http_get(port, target);
    for (int i = 0; i < 60 && r.body.find("\"pending\":true") != std::string::npos; ++i) r = http_get(port, target);
    return r;
}

// Runs the service as a child process against two local fake upstreams and checks three things:
// the JSON bodies it returns, the requests it sent and the text it wrote to stderr. The fixture
// registers default answers and points the environment at the fakes. A test then swaps answers or
// prepares cache files, starts its own service, and sends requests in a fixed order. That order
// matters, because request counts add up over a test and later requests rely on what earlier ones
// left in the cache.
const std::string TAWES = "/v1/station/current/tawes-v1-10min";
const std::string GRID = "/v1/grid/forecast/nwp-v1-1h-2500m";
const std::string OPEN_METEO = "/v1/forecast";

// Station 11035 (Wien/Hohe Warte) alone; the places there lie inside the forecast area.
const std::string HOHE_WARTE_BOX = "48.24,16.35,48.26,16.36";
// Kept at full precision because the expected body is compared as text, so a rounded coordinate
// would fail the test.
const double HOHE_WARTE_LAT = 48.24861111111111, HOHE_WARTE_LON = 16.35638888888889;
// Innsbruck, west of the forecast area.
const double INNSBRUCK[4] = {47.2, 11.3, 47.3, 11.5};
// The same four bounds as the array above, as query text. The two must change together, since one
// selects the expected places and the other is what the service is asked for.
const std::string INNSBRUCK_BOX = "47.2,11.3,47.3,11.5";


// Rounds to the form the upstream request is expected to carry, so 47.26543 becomes "47.265".
std::string three_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The places of the shipped file inside the box, heaviest first (ties in file order).
std::vector<std::array<double, 3>> places_in(const double box[4]) {
    // Expected places come from the shipped file itself, so edited coordinates carry over to the
    // tests. The number of places in the Innsbruck box does not, as one test insists on four.
    std::filesystem::path beside = std::filesystem::path(HIMMELWART_BIN).parent_path() / "cities.json";
    Json all = *parse_json(file_text(beside.string()));
    std::vector<std::array<double, 3>> out;
    for (const Json& p : all) {
        // A place is a plain array and its meaning lies in the position: latitude, longitude, then
        // the weight used for sorting.
        double lat = p[0], lon = p[1], pop = p[2];
        if (box[0] <= lat && lat <= box[2] && box[1] <= lon && lon <= box[3]) out.push_back({lat, lon, pop});
    }
    // Upstream answers are matched to places by position, so equal weights need a defined order. A
    // plain sort could swap them and pair a place with the wrong values.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a[2] > b[2]; });
    return out;
}

// Open-Meteo with timeformat=unixtime: per requested pair, current conditions and the hours
// `first_hour` and the next one; the first hour rains 0.1 mm, the second 0.05 mm.
std::int64_t g_first_hour = 0;
// Reads g_first_hour when the request arrives, so a test that compares hourly values has to set it
// before asking the service. The current values differ from both hours, so a body built from the
// wrong section shows up.
FakeReply open_meteo_hourly(const FakeRequest& r) {
    std::vector<std::string> lats = split(query_value(r.target, "latitude"), ',');
    Json results = Json::array();
    // Only the latitudes are counted, which gives one result for each requested place.
    for (std::size_t i = 0; i < lats.size(); ++i) {
        results.push_back({{"current", {{"temperature_2m", 1.0}, {"wind_speed_10m", 2.0}, {"wind_direction_10m", 200}}},
                           {"hourly", {{"time", {g_first_hour, g_first_hour + 3600}},
                                       {"temperature_2m", {-3.25, -4.0}},
                                       {"precipitation", {0.1, 0.05}},
                                       {"wind_speed_10m", {4.0, 5.0}},
                                       {"wind_direction_10m", {359.6, 10}}}}});
    }
    // A lone place is answered with a bare object and several with an array, so the service meets
    // both shapes.
    return FakeReply::json(write_json(results.size() == 1 ? results[0] : results));
}

// Each test holds its Service as a local variable, so the child is gone before the fakes and the
// home directory declared here are destroyed.
class Points : public testing::Test {
protected:
    Points() : geosphere(Tls::trusted), open_meteo(Tls::trusted) {
        env = upstream_env(home.path());
        env["TROPFBLICK_GEOSPHERE_BASE"] = geosphere.base();
        env["TROPFBLICK_OPENMETEO_BASE"] = open_meteo.base();
        geosphere.on(TAWES + "/metadata", FakeReply::json(upstream_file("geosphere_tawes_metadata_2022-12-15.json")));
        // The question mark keeps this rule apart from the metadata path, which continues with a
        // slash after the same beginning.
        geosphere.on_prefix(TAWES + "?", [](const FakeRequest&) {
            return FakeReply::json(upstream_file("geosphere_tawes_current_11035_2026-10-17.json"));
        });
        // Captures the fixture and looks at grid_answer on each request, so a test can choose the
        // answer after construction, as long as it does so before the service asks.
        geosphere.on_prefix(GRID + "?", [this](const FakeRequest&) { return grid_answer; });
        open_meteo.on_prefix(OPEN_METEO + "?", [](const FakeRequest&) {
            return FakeReply::json(upstream_file("openmeteo_multi_current_4loc_2026-10-06.json"));
        });
    }

    // Matches by prefix, so the bare TAWES path would count metadata requests too. Callers add
    // "/metadata" or "?" to tell the two apart.
    std::size_t requests_to(const FakeUpstream& server, const std::string& prefix) const {
        auto all = server.requests();
        return std::count_if(all.begin(), all.end(), [&](const FakeRequest& r) { return r.target.starts_with(prefix); });
    }

    std::string cache_file(const std::string& name) const { return cache_file_of(home.path(), name); }

    TempDir home;
    FakeUpstream geosphere;
    FakeUpstream open_meteo;
    ChildEnv env;
    // Grid requests fail unless a test provides a document, so a pass nobody expected cannot yield
    // values unnoticed.
    FakeReply grid_answer = FakeReply::error(500);
};

TEST_F(Points, PresentMomentMeasuredStationsAndPlacesOutsideTheArea) {
    Service service(home.path(), free_port(), env);
    const std::int64_t now = now_unix();

    // West of the forecast area: places only, with the service's current conditions (the real
    // four-location answer, matched by position), no request to the data hub.
    HttpReply west = points_built(service.port(), fill("/points/{}.json?bbox={}&z=18", now, INNSBRUCK_BOX));
    EXPECT_EQ(west.status, 200);
    EXPECT_EQ(west.headers["Content-Type"], "application/json");
    auto places = places_in(INNSBRUCK);
    ASSERT_EQ(places.size(), 4u);
    const double answered[4][2] = {{15.9, 1.5}, {10.1, 11.7}, {10.3, 3.7}, {10.3, 8.9}};
    Json expected = {{"points", Json::array()}};
    std::string lats;
    for (std::size_t i = 0; i < places.size(); ++i) {
        expected["points"].push_back({{"lat", places[i][0]}, {"lon", places[i][1]}, {"v", answered[i][0]}, {"w", answered[i][1]}});
        lats += (i ? "," : "") + three_decimals(places[i][0]);
    }
    EXPECT_EQ(west.body, write_json(expected));
    EXPECT_EQ(geosphere.request_count(), 0u);
    ASSERT_EQ(open_meteo.request_count(), 1u);
    EXPECT_EQ(query_value(open_meteo.requests()[0].target, "latitude"), lats);

    // Inside: the measurement of Hohe Warte (the real TAWES answer), in one request for all the
    // stations of the real metadata.
    HttpReply vienna = points_built(service.port(), fill("/points/{}.json?bbox={}", now, HOHE_WARTE_BOX));
    EXPECT_EQ(vienna.body, write_json(Json{{"points", {{{"d", 77}, {"lat", HOHE_WARTE_LAT}, {"lon", HOHE_WARTE_LON},
                                                        {"v", 13.2}, {"w", 1.1}}}}}));
    EXPECT_EQ(requests_to(geosphere, TAWES + "/metadata"), 1u);
    ASSERT_EQ(requests_to(geosphere, TAWES + "?"), 1u);
    std::string measurement;
    for (const FakeRequest& r : geosphere.requests()) {
        if (r.target.starts_with(TAWES + "?")) measurement = r.target;
    }
    EXPECT_TRUE(measurement.starts_with(TAWES + "?parameters=TL&parameters=FF&parameters=DD&station_ids=")) << measurement;
    EXPECT_EQ(split(query_value(measurement, "station_ids"), ',').size(), 228u);
    EXPECT_EQ(requests_to(geosphere, GRID), 0u);

    // A moment a day ago is the present too: the cached measurements, no pass.
    HttpReply past = points_built(service.port(), fill("/points/{}.json?bbox={}", now - 86400, HOHE_WARTE_BOX));
    EXPECT_EQ(past.body, vienna.body);
    EXPECT_EQ(geosphere.request_count(), 2u);

    EXPECT_TRUE(service.wait_for_err("messwerte: 1 Stationen (Temperatur und Wind)\n"));
    EXPECT_EQ(service.err().find("stationswerte"), std::string::npos) << service.err();
}

TEST_F(Points, ForecastMomentReadsFreshStationFilesAndHourlyPlaces) {
    const std::int64_t t = now_unix() + 7200;
    const std::int64_t hour = t - t % 3600;
    std::filesystem::create_directories(cache_file(""));
    {
        std::ofstream(cache_file(fill("temps_{}.json", hour))) << R"({"temps":{"11035":-1.5},"wind":{"11035":[6.0,225.0]}})";
    }
    g_first_hour = hour;
    open_meteo.on_prefix(OPEN_METEO + "?", open_meteo_hourly);
    Service service(home.path(), free_port(), env);

    HttpReply vienna = points_built(service.port(), fill("/points/{}.json?bbox={}", t, HOHE_WARTE_BOX));
    EXPECT_EQ(vienna.body, write_json(Json{{"points", {{{"d", 225}, {"lat", HOHE_WARTE_LAT}, {"lon", HOHE_WARTE_LON},
                                                        {"v", -1.5}, {"w", 6.0}}}}}));
    EXPECT_EQ(requests_to(geosphere, GRID), 0u);         // fresh file: no pass
    EXPECT_EQ(requests_to(geosphere, TAWES + "?"), 0u);  // no measurements for a later moment

    // West of the area at the same moment: the hourly forecast of the hour, with the rain colour;
    // the next hour's 0.05 mm gives none. No request to the data hub.
    const std::size_t hub_before = geosphere.request_count();
    auto places = places_in(INNSBRUCK);
    HttpReply west = points_built(service.port(), fill("/points/{}.json?bbox={}&z=18", t, INNSBRUCK_BOX));
    Json doc = *parse_json(west.body);
    ASSERT_EQ(doc["points"].size(), places.size());
    EXPECT_EQ(write_json(doc["points"][0]), write_json(Json{{"c", "#6eaaff"}, {"d", 360}, {"lat", places[0][0]},
                                                            {"lon", places[0][1]}, {"v", -3.3}, {"w", 4.0}}));
    HttpReply later = points_built(service.port(), fill("/points/{}.json?bbox={}&z=18", t + 3600, INNSBRUCK_BOX));
    EXPECT_EQ(write_json((*parse_json(later.body))["points"][0]),
              write_json(Json{{"d", 10}, {"lat", places[0][0]}, {"lon", places[0][1]}, {"v", -4.0}, {"w", 5.0}}));
    EXPECT_EQ(geosphere.request_count(), hub_before);
    EXPECT_EQ(service.err().find("Rueckzug"), std::string::npos) << service.err();
}

TEST_F(Points, ForecastMomentRunsTheRealPassForMissingStationFiles) {
    const std::int64_t t = now_unix() + 7200;
    const std::int64_t hour = t - t % 3600;
    const std::int64_t block = hour - hour % 10800;
    GridDocumentOptions doc_options;
    doc_options.first_hour = block - 3600;
    doc_options.hours = 5;
    doc_options.lat_first = 285;  // about 48.11 to 48.45 north
    doc_options.lat_count = 20;
    doc_options.lon_first = 380;  // about 16.14 to 16.67 east
    doc_options.lon_count = 20;
    doc_options.extra_members = false;
    doc_options.value = [](std::string_view p, int, int, int k) -> std::optional<double> {
        if (p == "t2m") return 10.0 + k;
        if (p == "u10m") return 0.0;
        if (p == "v10m") return -5.0;
        return 0.0;  // rr_acc
    };
    grid_answer = FakeReply::json(make_grid_document(doc_options));
    Service service(home.path(), free_port(), env);

    HttpReply vienna = points_built(service.port(), fill("/points/{}.json?bbox={}", t, HOHE_WARTE_BOX));
    const double k = static_cast<double>((hour - (block - 3600)) / 3600);
    EXPECT_EQ(vienna.body, write_json(Json{{"points", {{{"d", 0}, {"lat", HOHE_WARTE_LAT}, {"lon", HOHE_WARTE_LON},
                                                        {"v", 10.0 + k}, {"w", 5.0}}}}}))
        << service.err();
    EXPECT_EQ(requests_to(geosphere, GRID), 1u);
    EXPECT_TRUE(std::filesystem::exists(cache_file(fill("temps_{}.json", hour))));

    // Another hour of the block: its file is fresh now, no second pass.
    HttpReply next = points_built(service.port(), fill("/points/{}.json?bbox={}", block + 10800, HOHE_WARTE_BOX));
    EXPECT_EQ((*parse_json(next.body))["points"][0]["v"], 14.0);
    EXPECT_EQ(requests_to(geosphere, GRID), 1u);
    EXPECT_EQ(service.err().find("Rueckzug"), std::string::npos) << service.err();
}

TEST_F(Points, FailingPassBacksOffWithoutNewPasses) {
    grid_answer = FakeReply::json(R"({"timestamps":[],"features":[]})");
    Service service(home.path(), free_port(), env);
    const std::int64_t t = now_unix() + 4 * 3600;
    const std::int64_t hour = t - t % 3600;
    const std::int64_t block = hour - hour % 10800;

    HttpReply first = points_built(service.port(), fill("/points/{}.json?bbox={}", t, HOHE_WARTE_BOX));
    EXPECT_EQ(first.status, 200);
    // No station values for the hour: the places would stand in, but none here has an Open-Meteo
    // value, so no note promises their values.
    const std::string stand_in = R"({"points":[]})";
    EXPECT_EQ(first.body, stand_in);
    EXPECT_EQ(requests_to(geosphere, GRID), 1u);
    const std::string backoff = fill("temps-Rueckzug Abschnitt {}: Versuch 1, naechster in 30s\n", block);
    const std::string failure = "stationswerte: GeoSphere-Antwort ohne Daten\n";
    std::string err = service.err();
    ASSERT_NE(err.find(backoff), std::string::npos) << err;
    EXPECT_EQ(err.find(failure), err.find(backoff) + backoff.size()) << err;

    // Within the 30 s: no pass for any hour of the block, nothing more printed about it.
    for (std::int64_t h : {hour, block, block + 7200 + 1799}) {
        EXPECT_EQ(points_built(service.port(), fill("/points/{}.json?bbox={}", h, HOHE_WARTE_BOX)).body, stand_in);
    }
    EXPECT_EQ(requests_to(geosphere, GRID), 1u);
    EXPECT_EQ(service.err(), err);

    // The next block has a back-off of its own.
    points_built(service.port(), fill("/points/{}.json?bbox={}", block + 10800, HOHE_WARTE_BOX));
    EXPECT_EQ(requests_to(geosphere, GRID), 2u);
    EXPECT_NE(service.err().find(fill("temps-Rueckzug Abschnitt {}: Versuch 1, naechster in 30s\n", block + 10800)),
              std::string::npos);
}

TEST_F(Points, AnyQueryGivesAWellFormedDocument) {
    open_meteo.on_prefix(OPEN_METEO + "?", open_meteo_hourly);
    Service service(home.path(), free_port(), env);
    const std::string empty = R"({"points":[]})";
    struct Case {
        std::string target;
        bool exactly_empty;
    };
    const Case cases[] = {
        {"/points/1700000000.json", true},
        {"/points/1700000000.json?", true},
        {"/points/1700000000.json?bbox=1,2,3", true},
        {"/points/1700000000.json?bbox=1,2,3,4,5", true},
        {"/points/1700000000.json?bbox=x,y,z,w", true},
        {"/points/1700000000.json?bbox=nan,nan,nan,nan&z=6", true},
        {"/points/1700000000.json?bbox=47,x,11.3,47.3,11.5&z=abc", false},
        {"/points/1700000000.json?bbox=-inf,-inf,inf,inf&z=99999999999999999999", false},
        {"/points/1700000000.json?bbox=-90,-180,90,180&z=9223372036854775807", false},
        {"/points/1700000000.json?bbox=-90,-180,90,180&z=-9223372036854775808", false},
        {"/points/1700000000.json?bbox=inf,inf,-inf,-inf&z=1100", true},
        {"/points/-9223372036854775808.json?bbox=47.2,11.3,47.3,11.5", false},
        {"/points/9223372036854775807.json?bbox=48,16,48.5,16.5&z=-3", false},
        {"/points/1700000000.json?bbox=%FF%FE,1,2,3,4&z=%00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = points_built(service.port(), c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["Content-Type"], "application/json");
        if (c.exactly_empty) {
            EXPECT_EQ(r.body, empty);
            continue;
        }
        auto doc = parse_json(r.body);
        ASSERT_TRUE(doc) << r.body;
        ASSERT_TRUE((*doc)["points"].is_array()) << r.body;
        EXPECT_LE((*doc)["points"].size(), 50u);
        EXPECT_EQ(write_json(*doc), r.body);
    }
    // The dropped piece leaves 47.2, 11.3, 47.3, 11.5: the Innsbruck places.
    HttpReply dropped = http_get(service.port(), "/points/1700000000.json?bbox=47.2,x,11.3,47.3,11.5&z=18");
    EXPECT_EQ((*parse_json(dropped.body))["points"].size(), places_in(INNSBRUCK).size());
    EXPECT_EQ(::kill(service.pid(), 0), 0);  // still running
}

}  // namespace
