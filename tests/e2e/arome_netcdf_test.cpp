// The forecast of nwp-v2-1h-1km from the hub's NetCDF answer through the real service: snow and
// rain in the images, the GeoJSON fallback, and the format setting as the command line sees it.
#include <gtest/gtest.h>

#include "arome/netcdf_antwort.hpp"
#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/produkte.hpp"
#include "gitter_generator.hpp"
#include "holen/dateien.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"

namespace {

std::string fcst(std::int64_t t) { return "/fcst/" + std::to_string(t) + ".png"; }

std::uint32_t rgba(const std::optional<Rgb>& c) {
    if (!c) return 0;
    return std::uint32_t{c->red} << 24 | std::uint32_t{c->green} << 16 | std::uint32_t{c->blue} << 8 | RAIN_ALPHA;
}

class NetcdfForecast : public testing::Test {
protected:
    NetcdfForecast() { env["TROPFBLICK_GEOSPHERE_FORMAT"] = "netcdf"; }

    const std::int64_t b = block_start_of(now_unix());
    TempDir home;
    FakeHourlyGeoSphere geo;
    ChildEnv env = geo.env(home.path());
};

// Snow in the two eastern columns (sf = tp), rain elsewhere.
std::optional<double> eastern_snow(const GridDocumentOptions& options, int r, int c, int k) {
    auto tp = options.value("tp", r, c, k);
    if (!tp) return std::nullopt;
    return c >= 2 ? *tp : 0.0;
}

TEST_F(NetcdfForecast, SnowAndRainFromOneRequestOfTpAndSf) {
    const GridDocumentOptions options = small_hourly_options(b);
    geo.netcdf(b, FakeReply::ok(make_grid_netcdf(options, [&](std::string_view, int r, int c, int k) {
                                    return eastern_snow(options, r, c, k);
                                }),
                                "application/x-netcdf"));
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(r.status, 200) << service.err();
    EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_netcdf_url("", b)});
    auto img = decode_rgba_png(r.body);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 4u);
    ASSERT_EQ(img->height, 3u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const int row = 2 - static_cast<int>(y), col = static_cast<int>(x);
            const double tp = *options.value("tp", row, col, 1).or_else([] { return std::optional<double>(0.0); });
            const auto want = col >= 2 ? snow_colour(tp) : rain_colour(tp);
            EXPECT_EQ(img->at(x, y), rgba(want)) << x << "," << y;
        }
    }
    EXPECT_EQ(service.err().find("NetCDF unbrauchbar"), std::string::npos) << service.err();
}

TEST_F(NetcdfForecast, AnAnswerThatIsNotNetcdfIsFetchedOnceMoreAsGeojson) {
    geo.netcdf(b, FakeReply::ok("<html>Wartungsarbeiten</html>", "text/html"));
    geo.grid(b, FakeReply::json(make_grid_document(small_hourly_options(b))));
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(r.status, 200) << service.err();
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_netcdf_url("", b), hourly_forecast_url("", b)}));
    EXPECT_NE(service.err().find("geosphere: NetCDF unbrauchbar: keine HDF5-Datei\n"), std::string::npos)
        << service.err();
}

TEST_F(NetcdfForecast, TheFormatSetting) {
    // geojson: today's request alone.
    geo.grid(b, FakeReply::json(make_grid_document(small_hourly_options(b))));
    {
        ChildEnv e = env;
        e["TROPFBLICK_GEOSPHERE_FORMAT"] = "geojson";
        Service service(home.path(), free_port(), e);
        EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200) << service.err();
        EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_forecast_url("", b)});
    }
    // Anything else: serve does not start.
    ChildEnv e = env;
    e["TROPFBLICK_GEOSPHERE_FORMAT"] = "grib";
    RunResult r = run_himmelwart({"serve", std::to_string(free_port())}, e, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Dienst: unbekanntes Gitterformat \"grib\" (bekannt: netcdf, geojson)\n");
}

}  // namespace
