// The nowcast layer through the real service: /nowcast.json and /nowcast/{t}.png from a fake hub
// answering in the recorded shapes, the files in the cache directory, and the hub failing.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "netcdf_schreiben.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "vorlagen.hpp"
#include "tcp.hpp"

namespace {

// A run of half an hour ago, as the hub offers it (the service holds no run older than four hours).
const std::int64_t RUN = (std::time(nullptr) - 1800) / 900 * 900;

// The run's time as "%Y-%m-%d %H:%M:%S" (UTC) or in another format.
std::string utc(std::int64_t t, const char* format = "%Y-%m-%d %H:%M:%S") {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

const std::string METADATA = "/v1/grid/forecast/nowcast-v1-15min-1km/metadata";
const std::string DATA =
    "/v1/grid/forecast/nowcast-v1-15min-1km?parameters=rr&bbox=46.30,12.80,49.30,19.00&output_format=netcdf";

std::string answer() {
    NowcastAnswer a;
    a.reference = utc(RUN);
    for (int k = 0; k < 13; ++k) a.minutes.push_back(15.0 * k);
    a.rr = nowcast_test_pattern;
    return nowcast_netcdf(a);
}

}  // namespace

TEST(NowcastService, StepsOfTheRunAsDocumentAndImages) {
    FakeUpstream hub;
    hub.on(METADATA, FakeReply::json("{\"last_forecast_reftime\":\"" + utc(RUN, "%Y-%m-%dT%H:%M+00:00") +
                                     "\",\"forecast_length\":13}"));
    hub.on(DATA, FakeReply::ok(answer(), "application/x-netcdf"));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    Service service(home.path(), free_port(), env);

    // The run is fetched in the background: the document names it once it is read.
    HttpReply doc;
    std::optional<Json> json;
    for (int k = 0; k < 100; ++k) {
        doc = http_get(service.port(), "/nowcast.json");
        ASSERT_EQ(doc.status, 200) << service.err();
        auto read = parse_json(doc.body);
        ASSERT_TRUE(read);
        json = std::move(*read);
        if (json->contains("run")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(doc.headers["Content-Type"], "application/json");
    ASSERT_TRUE(json->contains("run")) << service.err();
    EXPECT_EQ((*json)["run"], RUN);
    ASSERT_EQ((*json)["frames"].size(), 13u);
    EXPECT_EQ((*json)["frames"][12]["t"], RUN + 10800);
    EXPECT_EQ(doc.body.substr(0, 88),
              R"({"bounds":{"lat_bot":46.3005,"lat_top":49.2975,"lon0":12.80095,"lon1":18.99745},"frames")");

    HttpReply image = http_get(service.port(), "/nowcast/" + std::to_string(RUN + 900) + ".png");
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.headers["Content-Type"], "image/png");
    auto rgba = decode_rgba_png(image.body);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->width, 459u);
    EXPECT_EQ(rgba->height, 333u);
    EXPECT_EQ(file_text(cache_file_of(home.path(), nowcast_image_name(RUN, RUN + 900))), image.body);

    HttpReply other = http_get(service.port(), "/nowcast/" + std::to_string(RUN + 100) + ".png");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "not found");
    // The run is fetched once; the metadata is asked once in five minutes.
    EXPECT_EQ(hub.count(DATA), 1u);
    EXPECT_EQ(hub.count(METADATA), 1u);
    // The frame index stays as it was: no nowcast in it.
    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.body.find("nowcast"), std::string::npos);
}

TEST(NowcastService, HubFailingGivesNoFramesAndALogLine) {
    FakeUpstream hub;
    hub.otherwise([](const FakeRequest&) { return FakeReply::error(500, "kaputt"); });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    Service service(home.path(), free_port(), env);

    HttpReply doc = http_get(service.port(), "/nowcast.json");
    ASSERT_EQ(doc.status, 200);
    // The bounds are the same as with a working hub, so they do not depend on its answer, and a
    // failed fetch still gives status 200 with an empty list.
    EXPECT_EQ(doc.body,
              R"({"bounds":{"lat_bot":46.3005,"lat_top":49.2975,"lon0":12.80095,"lon1":18.99745},"frames":[]})");
    EXPECT_TRUE(service.wait_for_err("nowcast: Metadaten: holen gescheitert")) << service.err();
    EXPECT_EQ(http_get(service.port(), "/nowcast/" + std::to_string(RUN) + ".png").status, 404);
    // Counted after both the document and the image request, so the second one started no new
    // attempts.
    EXPECT_EQ(hub.count(METADATA), 3u);  // three attempts, then nothing for a while
}

// A hub that takes connections and never answers (a dead mobile link) keeps neither route
// waiting: each answers within about a second, the first time and every time.
TEST(NowcastService, ASilentHubKeepsNoRouteWaiting) {
    FakeUpstream hub;
    hub.otherwise([](const FakeRequest&) { return FakeReply::hanging(); });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    Service service(home.path(), free_port(), env);
    for (int k = 0; k < 3; ++k) {
        for (const std::string& target : std::vector<std::string>{"/nowcast.json", "/nowcast/" + std::to_string(RUN) + ".png"}) {
            const auto started = std::chrono::steady_clock::now();
            HttpReply reply = http_get(service.port(), target, std::chrono::seconds(30));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << target << " " << k;
            if (target == "/nowcast.json") {
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.body,
                          R"({"bounds":{"lat_bot":46.3005,"lat_top":49.2975,"lon0":12.80095,"lon1":18.99745},"frames":[]})");
            } else {
                EXPECT_EQ(reply.status, 404);
            }
        }
    }
    EXPECT_TRUE(hub.wait_for_requests(1, std::chrono::seconds(10)));
}

// /place.json through the real service: the nowcast of the run held at the point, the model's
// hours from the time series once fetched in the background, one request per cell, a point the
// hub calls outside its bounds asked once, and no request for a query it cannot use.
TEST(PlaceService, RainAtAPlaceFromTheRunAndTheTimeSeries) {
    FakeUpstream hub;
    hub.on(METADATA, FakeReply::json("{\"last_forecast_reftime\":\"" + utc(RUN, "%Y-%m-%dT%H:%M+00:00") +
                                     "\",\"forecast_length\":13}"));
    hub.on(DATA, FakeReply::ok(answer(), "application/x-netcdf"));
    const std::string series = "/v1/timeseries/forecast/nwp-v2-1h-1km?";
    const std::string outside = upstream_file("geosphere_error_point_outside_bounds.json");
    hub.otherwise([&](const FakeRequest& r) {
        if (r.target.rfind(series, 0) != 0) return FakeReply::error(404, "{}");
        if (r.target.find("lat_lon=49.2") != std::string::npos) return FakeReply::error(400, outside);
        const auto at = r.target.find("lat_lon=") + 8;
        const std::string lat = r.target.substr(at, r.target.find(',', at) - at);
        const std::string lon = r.target.substr(r.target.find(',', at) + 1, r.target.find('&', at) - r.target.find(',', at) - 1);
        const std::int64_t first = RUN - RUN % 3600;
        std::string stamps, tp, sf;
        for (int k = 0; k <= 48; ++k) {
            stamps += (k ? ",\"" : "\"") + utc(first + 3600 * k, "%Y-%m-%dT%H:%M+00:00") + "\"";
            tp += k == 0 ? "null" : ",1.0";
            sf += k == 0 ? "null" : ",0.0";
        }
        return FakeReply::json("{\"reference_time\":\"" + utc(first, "%Y-%m-%dT%H:%M+00:00") + "\",\"timestamps\":[" +
                               stamps + "],\"features\":[{\"geometry\":{\"type\":\"Point\",\"coordinates\":[" + lon + "," +
                               lat + "]},\"properties\":{\"parameters\":{\"tp\":{\"data\":[" + tp + "]},\"sf\":{\"data\":[" +
                               sf + "]}}}}]}");
    });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    Service service(home.path(), free_port(), env);

    for (const char* bad : {"/place.json", "/place.json?lat=48.2", "/place.json?lat=48.2&lon=x",
                            "/place.json?lat=48.2&lon=16.37&lon=16.37", "/place.json?lat=48.2&lon=16.37&k=1"}) {
        HttpReply reply = http_get(service.port(), bad);
        EXPECT_EQ(reply.status, 404) << bad;
        EXPECT_EQ(reply.body, "not found");
    }
    EXPECT_EQ(hub.request_count(), 0u) << "nothing fetched for a query it cannot use";

    std::optional<Json> doc;
    for (int k = 0; k < 100; ++k) {
        const auto started = std::chrono::steady_clock::now();
        HttpReply reply = http_get(service.port(), "/place.json?lat=48.2082&lon=16.3738", std::chrono::seconds(30));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        ASSERT_EQ(reply.status, 200) << service.err();
        EXPECT_EQ(reply.headers["Content-Type"], "application/json");
        auto read = parse_json(reply.body);
        ASSERT_TRUE(read);
        doc = std::move(*read);
        if ((*doc)["nowcast"].is_object() && (*doc)["forecast"].is_object()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE((*doc)["nowcast"].is_object()) << service.err();
    EXPECT_EQ((*doc)["nowcast"]["run"], RUN);
    EXPECT_EQ((*doc)["nowcast"]["steps"].size(), 13u);
    ASSERT_TRUE((*doc)["forecast"].is_object()) << service.err();
    EXPECT_GE((*doc)["forecast"]["hours"].size(), 46u);
    EXPECT_TRUE((*doc)["text"].is_string());
    for (int k = 0; k < 5; ++k) http_get(service.port(), "/place.json?lat=48.2085&lon=16.3740");
    std::size_t asked = 0;
    for (const FakeRequest& r : hub.requests()) asked += r.target.rfind(series, 0) == 0;
    EXPECT_EQ(asked, 1u) << "one request for the cell";

    for (int k = 0; k < 5; ++k) {
        HttpReply reply = http_get(service.port(), "/place.json?lat=49.25&lon=16.0");
        ASSERT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("\"forecast\":null"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    asked = 0;
    for (const FakeRequest& r : hub.requests()) asked += r.target.rfind(series, 0) == 0;
    EXPECT_EQ(asked, 2u) << "outside the bounds: asked once";
}
