// The download attempts of the forecast pass through the real service against a fake GeoSphere
// that refuses requests: a refusal (400) is final at once, an outage (503) costs the client's
// three tries and pauses (4.5 s). The discontinued model asks six requests in turn, the current
// one a single NetCDF request that a failure does not repeat as GeoJSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "arome/gitter.hpp"
#include "arome/lauf_v2.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"

namespace {

std::string fcst(std::int64_t t) { return "/fcst/" + std::to_string(t) + ".png"; }

class ForecastDownload : public ForecastServiceTest {
protected:
    const std::int64_t b = block_start_of(now_unix());
};

// The "geosphere: ..." lines of a log, in order.
std::vector<std::string> geosphere_lines(const std::string& log) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = log.find("geosphere: ", at)) != std::string::npos;) {
        std::size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end - at));
        at = end;
    }
    return out;
}

TEST_F(ForecastDownload, TheThirdAttemptWithoutWindAnswers) {
    GridDocumentOptions options = small_forecast_options(b - 3600);
    options.with_wind = false;
    geo.answer(b, 3, FakeReply::json(make_grid_document(options)));
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), fcst(b));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(geo.attempts(b), (std::vector<int>{1, 2, 3}));  // a 400 is not asked again
    auto lines = geosphere_lines(service.err());
    ASSERT_EQ(lines.size(), 3u) << service.err();
    for (int a = 0; a < 2; ++a) {
        const std::string url = geo.base() + forecast_target(b, a + 1);
        EXPECT_TRUE(lines[static_cast<std::size_t>(a)].starts_with("geosphere: holen gescheitert: " + url + " (")) << lines[a];
        // The hub's explanation comes with the status.
        EXPECT_TRUE(lines[static_cast<std::size_t>(a)].ends_with("(HTTP-Status 400 von " + url + ": nein)")) << lines[a];
    }
    EXPECT_EQ(lines[2], "geosphere: Abschnitt " + std::to_string(b) + " geholt (Temperatur ja, Wind nein)");

    auto img = decode_rgba_png(r.body);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(3, 0), small_forecast_pixel(1, 3, 0));
    // Temperatures without wind: the wind cubes stayed empty.
    EXPECT_EQ(file_text(cache("temps_" + std::to_string(b) + ".json")), R"({"temps":{"11035":10.1,"11036":12.1},"wind":{}})");
}

TEST_F(ForecastDownload, AllSixAttemptsFailing) {
    geo.otherwise(FakeReply::error(503, "Wartung"));
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), fcst(b + 3600), std::chrono::seconds(120));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    EXPECT_EQ(geo.attempts(b).size(), 18u);  // six requests, three tries each
    const std::string log = service.err();
    auto lines = geosphere_lines(log);
    ASSERT_EQ(lines.size(), 6u) << log;
    for (int a = 0; a < 6; ++a) {
        EXPECT_TRUE(lines[static_cast<std::size_t>(a)].starts_with("geosphere: holen gescheitert: " + geo.base() + forecast_target(b, a + 1) + " ("))
            << lines[static_cast<std::size_t>(a)];
    }
    EXPECT_TRUE(log.ends_with("fcst " + std::to_string(b + 3600) + ": GeoSphere-Abschnitt " + std::to_string(b) + " nicht ladbar\n")) << log;
    EXPECT_FALSE(std::filesystem::exists(cache("grid.json")));
}

TEST(CurrentModelDownload, ARefusalIsFinalAtOnceAnOutageCostsThreeTries) {
    const std::int64_t b = block_start_of(now_unix());
    struct Case {
        int status;
        std::string body;
        std::size_t tries;
        std::string cause;  // the end of the logged failure
    };
    const Case cases[] = {
        {400, R"({"detail":"The data slice you requested is too large."})", 1,
         ": The data slice you requested is too large.)"},
        {503, "Wartung", 3, ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TempDir home;
        FakeHourlyGeoSphere geo;
        geo.netcdf(b, FakeReply::error(c.status, c.body));
        ChildEnv env = geo.env(home.path());
        env["TROPFBLICK_GEOSPHERE_FORMAT"] = "netcdf";
        Service service(home.path(), free_port(), env);

        HttpReply r = http_get(service.port(), fcst(b + 3600), std::chrono::seconds(60));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "not ready");
        EXPECT_EQ(geo.grid_targets(), std::vector<std::string>(c.tries, hourly_netcdf_url("", b)));
        const std::string url = geo.base() + hourly_netcdf_url("", b);
        auto lines = geosphere_lines(service.err());
        ASSERT_EQ(lines.size(), 1u) << service.err();
        EXPECT_TRUE(lines[0].starts_with("geosphere: holen gescheitert: " + url + " (")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("HTTP-Status " + std::to_string(c.status) + " von " + url + c.cause)) << lines[0];
        EXPECT_TRUE(service.err().ends_with("fcst " + std::to_string(b + 3600) + ": GeoSphere-Abschnitt " +
                                            std::to_string(b) + " nicht ladbar\n"))
            << service.err();
        EXPECT_TRUE(geo.series_targets().empty());
        EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
    }
}

}  // namespace
