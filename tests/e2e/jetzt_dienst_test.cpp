// The nowcast layer through the real service: /nowcast.json and /nowcast/{t}.png from a fake hub
// answering in the recorded shapes, the files in the cache directory, and the hub failing.
#include <gtest/gtest.h>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "json.hpp"
#include "netcdf_schreiben.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"

namespace {

// Starts the service as a child process with its hub address pointed at a fake, then asks for the
// nowcast document and images over HTTP. In the first test the hub serves metadata and a generated
// netCDF grid, and the replies, the cached image and the number of hub requests are checked. In
// the second the hub answers every request with an error. All expected times are offsets in
// seconds from this run time.
constexpr std::int64_t RUN = 1794490200;  // 2026-11-12 13:30 UTC

const std::string METADATA = "/v1/grid/forecast/nowcast-v1-15min-1km/metadata";
const std::string DATA =
    "/v1/grid/forecast/nowcast-v1-15min-1km?parameters=rr&bbox=46.30,12.80,49.30,19.00&output_format=netcdf";

// Builds 13 steps at 0, 15, ... 180 minutes after the reference, which is the same moment as RUN.
// Step 12 is therefore RUN + 180 * 60 = RUN + 10800.
std::string answer() {
    NowcastAnswer a;
    a.reference = "2026-11-12 13:30:00";
    for (int k = 0; k < 13; ++k) a.minutes.push_back(15.0 * k);
    a.rr = nowcast_test_pattern;
    return nowcast_netcdf(a);
}

}  // namespace

TEST(NowcastService, StepsOfTheRunAsDocumentAndImages) {
    FakeUpstream hub;
    hub.on(METADATA, FakeReply::json(R"({"last_forecast_reftime":"2026-11-12T13:30+00:00","forecast_length":13})"));
    hub.on(DATA, FakeReply::ok(answer(), "application/x-netcdf"));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    // The child receives its environment when the service is constructed, so the hub address has
    // to be in the map by then.
    env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
    Service service(home.path(), free_port(), env);

    HttpReply doc = http_get(service.port(), "/nowcast.json");
    ASSERT_EQ(doc.status, 200) << service.err();
    EXPECT_EQ(doc.headers["Content-Type"], "application/json");
    auto json = parse_json(doc.body);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["run"], RUN);
    ASSERT_EQ((*json)["frames"].size(), 13u);
    EXPECT_EQ((*json)["frames"][12]["t"], RUN + 10800);
    // Compares the raw text because the parsed document would not show key order or how the
    // numbers are written. The prefix of 88 characters ends right after the "frames" key.
    EXPECT_EQ(doc.body.substr(0, 88),
              R"({"bounds":{"lat_bot":46.3005,"lat_top":49.2975,"lon0":12.80095,"lon1":18.99745},"frames")");

    HttpReply image = http_get(service.port(), "/nowcast/" + std::to_string(RUN + 900) + ".png");
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.headers["Content-Type"], "image/png");
    auto rgba = decode_rgba_png(image.body);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->width, 459u);
    EXPECT_EQ(rgba->height, 333u);
    // The cache file is named after the time of the step, not of the run, and holds the same bytes
    // as the reply.
    EXPECT_EQ(file_text(cache_file_of(home.path(), "nowcast_" + std::to_string(RUN + 900) + ".png")), image.body);

    // Steps are 900 seconds apart, so RUN + 100 falls between two of them. The hub counts below
    // also cover this request: it caused no further fetch.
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
