// The forecast of nwp-v2-1h-1km from the hub's NetCDF answer through the real service: snow and
// rain in the images, the GeoJSON fallback, the format setting as the command line sees it, and
// what users see of a block's life: prefetch, fresh files, restarts, failed passes and the rest.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "arome/netcdf_antwort.hpp"
#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/produkte.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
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

    std::string cache(const std::string& name) const { return cache_file_of(home.path(), name); }
    std::string image(std::int64_t t) const { return cache("fcst_" + std::to_string(t) + ".png"); }

    // The hub's NetCDF answer for a block of the small grid with a value in every cell and hour,
    // so that each of its four hours gets an image.
    void answer_block(std::int64_t block) {
        GridDocumentOptions options = small_hourly_options(block);
        options.value = [](std::string_view, int r, int c, int k) -> std::optional<double> { return (r + c + k) * 0.4; };
        geo.netcdf(block, FakeReply::ok(make_grid_netcdf(options), "application/x-netcdf"));
    }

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
    EXPECT_EQ(geo.server().requests().front().header("User-Agent"), "tropfblick-n950/2.0 (personal use)");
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
    // The station values of the same pass, from the time series.
    EXPECT_EQ(file_text(cache_file_of(home.path(), station_file_name(b + 3600))),
              R"({"temps":{"11035":5.8,"11036":6.8,"11999":7.8},)"
              R"("wind":{"11035":[5.0,217.0],"11036":[5.0,217.0],"11999":[5.0,217.0]}})");

    // The hour without any value has no image, and asking for it again downloads nothing: the
    // answer had none for it. (The third hour also starts the prefetch of the next block, which
    // the hub refuses.)
    for (int i = 0; i < 3; ++i) {
        HttpReply none = http_get(service.port(), fcst(b + 7200));
        EXPECT_EQ(none.status, 404);
        EXPECT_EQ(none.body, "not ready");
    }
    const auto targets = geo.grid_targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), hourly_netcdf_url("", b)), 1);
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

// Polls until the file exists, for at most 20 s.
bool wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(NetcdfForecast, TheThirdHourPrefetchesTheNextBlockOnce) {
    const std::int64_t next = b + 10800;
    answer_block(b);
    answer_block(next);
    Service service(home.path(), free_port(), env);

    EXPECT_EQ(http_get(service.port(), fcst(b)).status, 200) << service.err();
    EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
    EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_netcdf_url("", b)}) << "no prefetch from the first two hours";

    // The third hour: the next block is downloaded in the background, all four of its images.
    EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    ASSERT_TRUE(wait_for_file(image(next + 10800))) << service.err();
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_netcdf_url("", b), hourly_netcdf_url("", next)}));
    for (std::int64_t t = next; t <= next + 10800; t += 3600) {
        HttpReply r = http_get(service.port(), fcst(t));
        ASSERT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, file_text(image(t)));
        EXPECT_TRUE(decode_rgba_png(r.body)) << t;
    }

    // The next block is fresh now: a later request of the third hour has nothing to prefetch.
    EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    EXPECT_EQ(http_get(service.port(), fcst(b + 10800)).status, 200);
    EXPECT_EQ(geo.grid_targets().size(), 2u);
    EXPECT_EQ(service.err().find("Vorausholen"), std::string::npos) << service.err();
}

TEST_F(NetcdfForecast, BoundsFromAPassAndAFreshBlockAfterARestart) {
    answer_block(b);
    {
        Service service(home.path(), free_port(), env);
        EXPECT_EQ(http_get(service.port(), "/bounds.json").body, "{}");
        EXPECT_TRUE(geo.grid_targets().empty());
        // "t" runs the pass of its block for the bounds.
        HttpReply r = http_get(service.port(), "/bounds.json?t=" + std::to_string(b + 1234));
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body, "{}") << service.err();
        EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_netcdf_url("", b)});
    }
    const std::string bounds = [&] {
        // A restart with the grid file: the fresh block is served without a request.
        Service service(home.path(), free_port(), env);
        std::string known = http_get(service.port(), "/bounds.json").body;
        EXPECT_NE(known, "{}");
        EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
        EXPECT_EQ(geo.grid_targets().size(), 1u);
        // An image three hours old is not fresh: its request runs a pass, which renders it again.
        set_file_age(image(b + 3600), 10800);
        HttpReply r = http_get(service.port(), fcst(b + 3600));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(geo.grid_targets().size(), 2u);
        EXPECT_TRUE(is_fresh(image(b + 3600)));
        EXPECT_EQ(r.body, file_text(image(b + 3600)));
        return known;
    }();
    // Without the grid file there is no grid to trust the fresh files with: the pass downloads.
    std::filesystem::remove(cache(GRID_V2_FILE_NAME));
    Service service(home.path(), free_port(), env);
    EXPECT_EQ(http_get(service.port(), "/bounds.json").body, "{}");
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(b)).body, bounds);
    EXPECT_EQ(geo.grid_targets().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(cache(GRID_V2_FILE_NAME)));
}

TEST_F(NetcdfForecast, AFailedPassServesAnOlderImageAndTheBlockRests) {
    // No answer for the block: the hub refuses it as too large, and it is not asked as GeoJSON.
    const std::int64_t t = b + 3600;
    std::filesystem::create_directories(std::filesystem::path(image(t)).parent_path());
    { std::ofstream(image(t), std::ios::binary) << "older image"; }
    set_file_age(image(t), 12000);
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), fcst(t));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Content-Type"], "image/png");
    EXPECT_EQ(r.body, "older image");
    EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_netcdf_url("", b)});
    EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(t) + ": GeoSphere-Abschnitt " + std::to_string(b) +
                                     " nicht ladbar\n"))
        << service.err();

    // Within the minute after it: the older image again, and "not ready" for an hour without one,
    // both without a request.
    EXPECT_EQ(http_get(service.port(), fcst(t)).body, "older image");
    HttpReply none = http_get(service.port(), fcst(b));  // (the block's first hour, which prefetches nothing)
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "not ready");
    EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(b) + ": GeoSphere-Abschnitt " + std::to_string(b) +
                                     " ruht nach Fehlschlag (noch "))
        << service.err();
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(b)).body, "{}");
    EXPECT_TRUE(service.wait_for_err("bounds: GeoSphere-Abschnitt " + std::to_string(b) + " ruht nach Fehlschlag (noch "))
        << service.err();
    EXPECT_EQ(geo.grid_targets().size(), 1u);
    EXPECT_EQ(file_text(image(t)), "older image");

    // Nor does the prefetch from the third hour of the block before ask for it.
    answer_block(b - 10800);
    EXPECT_EQ(http_get(service.port(), fcst(b - 3600)).status, 200);
    EXPECT_TRUE(service.wait_for_err("Vorausholen " + std::to_string(b) + ": GeoSphere-Abschnitt " + std::to_string(b) +
                                     " ruht nach Fehlschlag (noch "))
        << service.err();
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_netcdf_url("", b), hourly_netcdf_url("", b - 10800)}));
}

TEST_F(NetcdfForecast, AnAnswerWithoutHoursGivesNoImage) {
    GridDocumentOptions options = small_hourly_options(b);
    options.hours = 0;
    geo.netcdf(b, FakeReply::ok(make_grid_netcdf(options), "application/x-netcdf"));
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    EXPECT_EQ(geo.grid_targets(), std::vector<std::string>{hourly_netcdf_url("", b)});
    EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(b + 3600) + ": GeoSphere-Antwort ohne Daten\n")) << service.err();
    EXPECT_TRUE(geo.series_targets().empty());
}

TEST_F(NetcdfForecast, ABlockWithoutStationValuesIsNotDownloadedAgain) {
    // The time series answers a page that is not JSON: the passes write the images and no
    // station file. Requests late in the block, each starting the prefetch of the next block,
    // download each block once; the station values are not asked for again within ten minutes.
    answer_block(b);
    answer_block(b + 10800);
    geo.series_reply(FakeReply::ok("<html>Wartung</html>", "text/html"));
    Service service(home.path(), free_port(), env);

    ASSERT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200) << service.err();
    ASSERT_TRUE(wait_for_file(image(b + 21600))) << service.err();  // the prefetch's last image
    for (int i = 0; i < 4; ++i) EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    EXPECT_EQ(http_get(service.port(), fcst(b + 14400)).status, 200);
    EXPECT_EQ(geo.grid_targets(), (std::vector<std::string>{hourly_netcdf_url("", b), hourly_netcdf_url("", b + 10800)}));
    EXPECT_EQ(geo.series_targets().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), station_file_name(b + 3600))));
    EXPECT_EQ(service.err().find("Vorausholen"), std::string::npos) << service.err();
}

TEST_F(NetcdfForecast, AFullBlockOfTheRealGrid) {
    // tp in steps of 0.1 mm up to 4.9 mm, missing at every 97th point.
    GridDocumentOptions options = hourly_block_options(b);
    options.value = [](std::string_view, int r, int c, int k) -> std::optional<double> {
        if ((r * 459 + c) % 97 == 0) return std::nullopt;
        return ((r * 7 + c * 3 + k) % 50) * 0.1;
    };
    geo.netcdf(b, FakeReply::ok(make_grid_netcdf(options), "application/x-netcdf"));
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(r.status, 200) << service.err();
    auto img = decode_rgba_png(r.body);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, static_cast<std::uint32_t>(HOURLY_AREA_LON_COUNT));
    ASSERT_EQ(img->height, static_cast<std::uint32_t>(HOURLY_AREA_LAT_COUNT));
    EXPECT_NE(service.err().find("gitter: 459 x 333 Punkte, 152847 Merkmale\n"), std::string::npos) << service.err();
    std::size_t coloured = 0;
    for (int row = 0; row < HOURLY_AREA_LAT_COUNT; ++row) {
        for (int col = 0; col < HOURLY_AREA_LON_COUNT; ++col) {
            const auto tp = options.value("tp", row, col, 1);
            const std::uint32_t want = tp ? rgba(rain_colour(*tp)) : 0;
            const auto x = static_cast<std::uint32_t>(col), y = static_cast<std::uint32_t>(HOURLY_AREA_LAT_COUNT - 1 - row);
            ASSERT_EQ(img->at(x, y), want) << row << "," << col;
            coloured += want != 0;
        }
    }
    EXPECT_GT(coloured, 100000u);
}

// The state letter of a process from /proc ('R', 'S', 'T', 'Z', ...) and its parent; state '\0'
// when it is gone.
std::pair<char, pid_t> process_state(pid_t pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 4 > stat.size()) return {'\0', 0};
    return {stat[end + 2], static_cast<pid_t>(std::atol(stat.c_str() + end + 4))};
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (process_state(pid).second == parent) out.push_back(pid);
    }
    return out;
}

TEST_F(NetcdfForecast, AReadingChildDoesNotOutliveTheService) {
    // The reading child of a full block is caught and stopped, as a read that hangs would be;
    // when the service is killed, the child must end with it rather than stay behind for good.
    geo.netcdf(b, FakeReply::ok(make_grid_netcdf(hourly_block_options(b)), "application/x-netcdf"));
    std::optional<Service> service;
    service.emplace(home.path(), free_port(), env);
    const pid_t parent = service->pid();
    auto reply = std::async(std::launch::async, [port = service->port(), t = fcst(b + 3600)] {
        return http_get(port, t, std::chrono::seconds(60));
    });
    pid_t child = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child == 0 && reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        for (pid_t c : children_of(parent)) {
            if (::kill(c, SIGSTOP) == 0) child = c;
        }
    }
    ASSERT_NE(child, 0) << "no reading child seen\n" << service->err();
    for (int i = 0; i < 1000 && process_state(child).first != 'T'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(process_state(child).first, 'T');
    service.reset();  // SIGKILL
    reply.get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto ended = [&] {
        const char state = process_state(child).first;
        return state == '\0' || state == 'Z' || state == 'X';
    };
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char state = process_state(child).first;
    if (!ended()) ::kill(child, SIGKILL);
    EXPECT_TRUE(state == '\0' || state == 'Z' || state == 'X') << "the reading child is left in state " << state;
}

TEST_F(NetcdfForecast, HoursAtTheEndsOfTheTimeRangeAreNotReady) {
    // Their blocks reach beyond what 64 bits hold: nothing is asked for, nothing overflows.
    Service service(home.path(), free_port(), env);
    for (std::int64_t t : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        HttpReply r = http_get(service.port(), fcst(t));
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "not ready");
        EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(t) + ": GeoSphere-Abschnitt " +
                                         std::to_string(block_start_of(t)) + " nicht ladbar\n"))
            << service.err();
    }
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(std::numeric_limits<std::int64_t>::max())).body, "{}");
    EXPECT_TRUE(geo.grid_targets().empty());
    EXPECT_TRUE(geo.series_targets().empty());
}

}  // namespace
