// Every shared cache of the service at once, in one process, from many threads, while forecast
// passes and prefetch workers run: the radar table, the grid cache, the prefetch set, the places,
// the stations and measurements, the place forecasts and the back-off table. Run under
// ThreadSanitizer too; the answers must stay right all the while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/routen.hpp"
#include "attrappe.hpp"
#include "bild/png.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "holen/radar.hpp"
#include "gemein/json.hpp"
#include "orte/orte.hpp"
#include "punkte/punkte.hpp"
#include "punkte/rueckzug.hpp"
#include "orte/stationen.hpp"
#include "png_lesen.hpp"
#include "testzertifikate.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

// Every shared cache at once against `geo`, a fake hub (FakeGeoSphere or FakeHourlyGeoSphere)
// whose grid answers for the three blocks from `b0` are good and whose answer for the fourth
// fails, so that its passes fail and the point layer backs off from it.
template <class Hub>
void all_shared_caches_together(Hub& geo, std::int64_t b0) {
    TempHome home;
    FakeUpstream radar_api, radar_tiles, meteo;
    const std::int64_t failing = b0 + 3 * BLOCK_SECS;
    geo.server().on_prefix("/v1/station/current/tawes-v1-10min?", [](const FakeRequest&) {
        return FakeReply::json(R"({"features":[
            {"properties":{"station":"11035","parameters":{"TL":{"data":[12.5]},"FF":{"data":[3.0]},"DD":{"data":[90]}}}},
            {"properties":{"station":11036,"parameters":{"TL":{"data":[11.0]}}}}]})");
    });
    radar_api.on("/public/weather-maps.json", [](const FakeRequest&) {
        return FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/r/a"},{"time":1700000600,"path":"/r/b"}]}})");
    });
    radar_tiles.otherwise([](const FakeRequest& r) { return FakeReply::png("tile " + r.target); });
    meteo.on_prefix("/v1/forecast?", [](const FakeRequest&) {
        return FakeReply::json(R"({"current":{"temperature_2m":7.5,"wind_speed_10m":2.0},"hourly":{"time":[],"temperature_2m":[]}})");
    });
    ScopedEnv upstreams;
    upstreams.set("TROPFBLICK_GEOSPHERE_BASE", geo.base());
    upstreams.set("TROPFBLICK_RAINVIEWER_API_BASE", radar_api.base());
    upstreams.set("TROPFBLICK_RAINVIEWER_TILE_BASE", radar_tiles.base());
    upstreams.set("TROPFBLICK_OPENMETEO_BASE", meteo.base());
    upstreams.set("SSL_CERT_FILE", test_ca_file());
    forget_grid_for_tests();

    testing::internal::CaptureStderr();
    std::atomic<int> wrong{0};
    std::atomic<int> images{0};
    std::vector<std::thread> threads;
    // Forecast images of every hour of the three good blocks, from several threads; the hours in
    // a block's third hour schedule prefetch workers for the next block.
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 2; ++round) {
                for (int h = 0; h < 8; ++h) {
                    std::int64_t t = b0 + ((h + w * 3) % 8 + 1) * 3600;
                    Response r = serve_forecast_image(t);
                    if (r.status == 200 && decode_rgba_png(r.body)) {
                        ++images;
                    } else if (!(r.status == 404 && r.body == "not ready")) {
                        ++wrong;
                    }
                }
            }
        });
    }
    // Bounds and grid, read while the first pass builds the grid.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            Json bounds = grid_bounds();
            if (!bounds.is_object() || !(bounds.empty() || bounds.size() == 4)) ++wrong;
            Response r = serve_bounds("t=" + std::to_string(b0 + 3600));
            if (r.status != 200) ++wrong;
            ForecastGrid grid = load_grid();
            if (grid.usable() && (grid.lats.size() != 3 || grid.lons.size() != 4)) ++wrong;
        }
    });
    // The point layer now and at forecast hours (station files, passes, the back-off table).
    threads.emplace_back([&] {
        const std::string query = "bbox=46.0,12.0,49.5,19.5&z=7";
        for (int i = 0; i < 15; ++i) {
            for (std::int64_t t : {now_unix(), b0 + 3600, b0 + 2 * 3600, failing + 3600}) {
                Response r = serve_points(t, query);
                if (r.status != 200 || !parse_json(r.body)) ++wrong;
            }
        }
    });
    // The back-off table from another side, for blocks nobody asks for.
    threads.emplace_back([&] {
        BackoffTable& table = backoff_table();
        for (int i = 0; i < 300; ++i) {
            std::int64_t block = 1000 * BLOCK_SECS + (i % 7) * BLOCK_SECS;
            if (table.may_run(block, 0)) table.record_failure(block, 0);
            if (i % 3 == 0) table.record_success(block);
            (void)table.entry(failing);
        }
    });
    // Radar frames and tiles.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            if (!refresh_radar_frames(i % 2 == 0)) ++wrong;
            Response r = serve_radar_tile(1700000000, {5, i, 1});
            if (r.status != 200 || r.body != "tile /r/a/512/5/" + std::to_string(i) + "/1/2/1_1.png") ++wrong;
            if (serve_radar_tile(1, {5, i, 1}).body != transparent_tile_png()) ++wrong;
            if (radar_frame_times().size() != 2) ++wrong;
        }
    });
    // Stations, measurements, places and place forecasts directly.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            auto stations = station_list();
            if (!stations || stations->size() != 3) ++wrong;
            auto values = fetch_station_values();
            if (!values || values->count("11035") != 1) ++wrong;
            if (places() != places()) ++wrong;
            std::vector<LatLon> pairs{{40.0 + i, 5.0}, {41.0, 6.0 + i}};
            refresh_place_forecasts(pairs);
            auto w = place_weather_at(40.0 + i, 5.0, NOW);
            if (!w || w->temperature != 7.5) ++wrong;
        }
    });
    for (auto& t : threads) t.join();
    // A point-layer build or a bounds pass that a request stopped waiting for ends by itself.
    wait_for_points_build();
    wait_for_bounds_pass();

    // The prefetch workers started meanwhile finish by themselves.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    auto pending = [&] {
        for (int i = 0; i <= 4; ++i) {
            if (prefetch_pending(b0 + i * BLOCK_SECS)) return true;
        }
        return false;
    };
    while (pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(pending());
    EXPECT_EQ(wrong.load(), 0) << log;
    EXPECT_GT(images.load(), 0);
    for (int h = 1; h <= 8; ++h) EXPECT_TRUE(hour_done(b0 + h * 3600)) << "hour " << h << "\n" << log;
    EXPECT_TRUE(backoff_table().entry(failing).has_value());
    EXPECT_EQ(log.find("stationen: holen"), std::string::npos) << log;
}

TEST(Nebenlaeufig, AllSharedCachesTogetherWithPasses) {
    ScopedTimeZone time_zone("Europe/Vienna");
    FakeGeoSphere geo;
    // Four blocks from now on, each answered by the first download attempt; the last block's
    // answer holds no features.
    const std::int64_t b0 = block_start_of(now_unix());
    for (int i = 0; i < 3; ++i) {
        std::int64_t block = b0 + i * BLOCK_SECS;
        geo.answer(block, 1, FakeReply::json(make_grid_document(small_forecast_options(block - 3600))));
    }
    geo.otherwise(FakeReply::json(R"({"timestamps":[],"features":[]})"));
    all_shared_caches_together(geo, b0);
}

// The same with the current model and its NetCDF answers, each read by a child process of its
// own while the other threads run; the hub refuses the last block as too large.
TEST(Nebenlaeufig, AllSharedCachesTogetherWithPassesOfTheCurrentModel) {
#if defined(__SANITIZE_ADDRESS__)
    // The reading child is forked from this process while the other threads allocate; this
    // toolchain's AddressSanitizer runtime does not hold its own locks across fork, so the child
    // can spin on one of them until its read limit (60 s) ends it.
    GTEST_SKIP() << "AddressSanitizer: allocator locks not held across fork";
#endif
    ScopedTimeZone time_zone("Europe/Vienna");
    FakeHourlyGeoSphere geo;
    const std::int64_t b0 = block_start_of(now_unix());
    for (int i = 0; i < 3; ++i) {
        std::int64_t block = b0 + i * BLOCK_SECS;
        GridDocumentOptions options = small_hourly_options(block);
        options.value = [](std::string_view, int r, int c, int k) -> std::optional<double> { return (r + c + k) * 0.4; };
        geo.netcdf(block, FakeReply::ok(make_grid_netcdf(options), "application/x-netcdf"));
    }
    all_shared_caches_together(geo, b0);
    // Each good block downloaded once however many threads wanted it, and none as GeoJSON.
    const std::vector<std::string> targets = geo.grid_targets();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::count(targets.begin(), targets.end(), hourly_netcdf_url("", b0 + i * BLOCK_SECS)), 1) << i;
    }
    for (const std::string& target : targets) EXPECT_EQ(target.find("geojson"), std::string::npos) << target;
}

}  // namespace
