// The forecast of nwp-v2-1h-1km through the real service: the hub (grid and time series) played
// by a fake server over HTTPS; the model setting as the command line sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/geojson.hpp"
#include "arome/produkte.hpp"
#include "gitter_generator.hpp"
#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"

namespace {

std::string fcst(std::int64_t t) { return "/fcst/" + std::to_string(t) + ".png"; }

class HourlyForecast : public testing::Test {
protected:
    const std::int64_t b = block_start_of(now_unix());
    TempDir home;
    FakeHourlyGeoSphere geo;
    ChildEnv env = geo.env(home.path());
};

TEST_F(HourlyForecast, ImagesAndStationFilesOfTheBlockFromGridAndTimeSeries) {
    geo.grid(b, FakeReply::gzipped(make_grid_document(small_hourly_options(b)), "application/json"));
    Service service(home.path(), free_port(), env);

    HttpReply first = http_get(service.port(), fcst(b));  // the block's first hour has its image
    ASSERT_EQ(first.status, 200) << service.err();
    EXPECT_EQ(first.headers["Content-Type"], "image/png");
    auto img = decode_rgba_png(first.body);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 4u);
    EXPECT_EQ(img->height, 3u);
    ASSERT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_forecast_url("", b)});
    const auto series = geo.series_targets();
    ASSERT_EQ(series.size(), 1u);
    // The stations of the list inside the forecast area, in list order.
    EXPECT_EQ(lat_lon_points(series[0]),
              (std::vector<std::string>{"48.2190,16.3620", "48.2550,16.4460", "47.0000,15.0000"}));
    EXPECT_EQ(file_text(cache_file_of(home.path(), station_file_name(b + 3600))),
              R"({"temps":{"11035":5.8,"11036":6.8,"11999":7.8},)"
              R"("wind":{"11035":[5.0,217.0],"11036":[5.0,217.0],"11999":[5.0,217.0]}})");
    EXPECT_NE(service.err().find("geosphere: Abschnitt " + std::to_string(b) + " geholt (Temperatur ja, Wind ja)\n"),
              std::string::npos);

    // The bounds are those of this model's grid, in the bounds and index documents alike.
    auto bounds = parse_json(http_get(service.port(), "/bounds.json").body);
    ASSERT_TRUE(bounds);
    EXPECT_NEAR((*bounds)["lat_bot"].get<double>(), 48.2175, 1e-9);
    EXPECT_NEAR((*bounds)["lon1"].get<double>(), 16.40545, 1e-9);
    auto index = parse_json(http_get(service.port(), "/index.json").body);
    ASSERT_TRUE(index);
    EXPECT_NE(write_json(*index).find(write_json(*bounds)), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(cache_file_of(home.path(), GRID_V2_FILE_NAME)));
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), GRID_FILE_NAME)));

    // A fresh hour asks for nothing again; nor does the hour without any value, which has no
    // image: the answer had none for it.
    EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
    EXPECT_EQ(geo.grid_targets().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        HttpReply none = http_get(service.port(), fcst(b + 7200));
        EXPECT_EQ(none.status, 404);
        EXPECT_EQ(none.body, "not ready");
    }
    // (The third hour also starts the prefetch of the next block, which the hub refuses.)
    const auto targets = geo.grid_targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), hourly_forecast_url("", b)), 1);
}

TEST_F(HourlyForecast, ABlockWithoutStationValuesIsNotDownloadedAgain) {
    // The time series answers a page that is not JSON: the passes write the images and no
    // station file. Requests late in the block, each starting the prefetch of the next block,
    // download each block once; the station values are not asked for again within ten minutes.
    for (std::int64_t block : {b, b + 10800}) {
        GridDocumentOptions options = small_hourly_options(block);
        options.value = [](std::string_view, int r, int c, int k) -> std::optional<double> { return (r + c + k) * 0.4; };
        geo.grid(block, FakeReply::json(make_grid_document(options)));
    }
    geo.series_reply(FakeReply::ok("<html>Wartung</html>", "text/html"));
    Service service(home.path(), free_port(), env);

    ASSERT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200) << service.err();
    // The prefetch of the next block has written its last image.
    const std::string last = cache_file_of(home.path(), "fcst_" + std::to_string(b + 21600) + ".png");
    for (int i = 0; i < 200 && !std::filesystem::exists(last); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(last)) << service.err();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a prefetch worker
    }
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_forecast_url("", b), hourly_forecast_url("", b + 10800)}));
    EXPECT_EQ(geo.series_targets().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), station_file_name(b + 3600))));
    EXPECT_EQ(service.err().find("Vorausholen"), std::string::npos) << service.err();
}

TEST_F(HourlyForecast, AFailedBlockIsNotAskedForWithinAMinute) {
    // An answer that cannot be used: the block rests. Requests for its hours answer "not ready" at
    // once, /bounds.json asks for nothing, and the prefetch from the block before finds it resting.
    geo.grid(b, FakeReply::ok("<html>Wartung</html>", "text/html"));
    GridDocumentOptions before = small_hourly_options(b - 10800);
    before.value = [](std::string_view, int, int, int) -> std::optional<double> { return 1.0; };
    geo.grid(b - 10800, FakeReply::json(make_grid_document(before)));
    Service service(home.path(), free_port(), env);

    EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 404);
    ASSERT_EQ(geo.grid_targets().size(), 1u);
    const std::string resting = "GeoSphere-Abschnitt " + std::to_string(b) + " ruht nach Fehlschlag (noch ";
    for (std::int64_t t : {b + 3600, b, b + 7199}) {  // none of them starts a prefetch
        HttpReply r = http_get(service.port(), fcst(t));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "not ready");
        EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(t) + ": " + resting)) << service.err();
    }
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(b)).body, "{}");
    EXPECT_TRUE(service.wait_for_err("bounds: " + resting)) << service.err();

    EXPECT_EQ(http_get(service.port(), fcst(b - 3600)).status, 200);  // the third hour of the block before
    EXPECT_TRUE(service.wait_for_err("Vorausholen " + std::to_string(b) + ": " + resting)) << service.err();
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_forecast_url("", b), hourly_forecast_url("", b - 10800)}));
}

TEST_F(HourlyForecast, ARefusedRequestWritesNothing) {
    // No answer for the block: the hub says the slice is too large (HTTP 400).
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    // Asked once, and the hub's reason is in the log.
    EXPECT_NE(service.err().find("(HTTP-Status 400 von "), std::string::npos) << service.err();
    EXPECT_NE(service.err().find(": The data slice you requested is too large. The limit is 1000000 data points. You "
                                 "requested 1222776.)\n"),
              std::string::npos)
        << service.err();
    EXPECT_EQ(geo.grid_targets().size(), 1u);
    EXPECT_NE(service.err().find("fcst " + std::to_string(b + 3600) + ": GeoSphere-Abschnitt " + std::to_string(b) +
                                 " nicht ladbar\n"),
              std::string::npos)
        << service.err();
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
    EXPECT_TRUE(geo.series_targets().empty());
}

TEST_F(HourlyForecast, TheModelSetting) {
    // Unset or empty: the build's default, nwp-v2-1h-1km.
    geo.grid(b, FakeReply::json(make_grid_document(small_hourly_options(b))));
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        TempDir fresh;
        ChildEnv e = geo.env(fresh.path());
        e["TROPFBLICK_GEOSPHERE_MODEL"] = unset;
        Service service(fresh.path(), free_port(), e);
        EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200) << service.err();
    }
    EXPECT_EQ(geo.grid_targets().size(), 2u);

    // Anything else: serve does not start.
    ChildEnv e = geo.env(home.path());
    e["TROPFBLICK_GEOSPHERE_MODEL"] = "nwp-v1-1h-1km";
    RunResult r = run_himmelwart({"serve", std::to_string(free_port())}, e, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Dienst: unbekanntes Vorhersagemodell \"nwp-v1-1h-1km\" (bekannt: nwp-v2-1h-1km, "
                     "nwp-v1-1h-2500m)\n");
}

TEST_F(HourlyForecast, AFullBlockOfTheRealGrid) {
    GridDocumentOptions options = hourly_block_options(b);
    options.null_share = 0.001;
    const std::string doc = make_grid_document(options);
    geo.grid(b, FakeReply::gzipped(doc, "application/json"));
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(r.status, 200) << service.err();
    auto img = decode_rgba_png(r.body);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 459u);
    EXPECT_EQ(img->height, 333u);
    EXPECT_NE(service.err().find("gitter: 459 x 333 Punkte, 152847 Merkmale\n"), std::string::npos) << service.err();
    // The pixels are the hour's own values (a reading of the same answer on the same grid).
    auto read = read_grid_document(doc, nullptr, V2_GRID_PARAMETERS);
    ASSERT_TRUE(read);
    std::size_t coloured = 0, checked = 0;
    for (const FeatureValues& f : read->features) {
        const auto tp = f.series(RR_ACC, read->values);
        const int row = static_cast<int>(std::lround((*f.position.lat - 46.305) / 0.009));
        const int col = static_cast<int>(std::lround((*f.position.lon - 12.8077) / 0.0135));
        const std::uint32_t px = img->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(332 - row));
        auto colour = std::isnan(tp[1]) ? std::nullopt : rain_colour(tp[1]);
        const std::uint32_t want = colour ? (std::uint32_t{colour->red} << 24 | std::uint32_t{colour->green} << 16 |
                                             std::uint32_t{colour->blue} << 8 | RAIN_ALPHA)
                                          : 0;
        ASSERT_EQ(px, want) << row << "," << col;
        coloured += want != 0;
        ++checked;
    }
    EXPECT_EQ(checked, 152847u);
    EXPECT_GT(coloured, 1000u);
    EXPECT_LT(coloured, checked);
}

}  // namespace
