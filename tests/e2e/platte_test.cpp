// Disk faults: writes that fail while the service runs, and processes killed in the middle of
// their work. A tile is served whatever happens to its cache file, and no file under a final
// name is ever shorter than what it should hold.
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "arome/gitter.hpp"
#include "holen/dateien.hpp"
#include "attrappe.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "orte/stationsdatei.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"
#include "png_schreiben.hpp"

namespace {

using namespace std::chrono_literals;

// Ignores SIGXFSZ while it lives; a child started meanwhile keeps ignoring it after exec.
struct IgnoreFileSizeSignal {
    IgnoreFileSizeSignal() { m_old = ::signal(SIGXFSZ, SIG_IGN); }
    ~IgnoreFileSizeSignal() { ::signal(SIGXFSZ, m_old); }
    sighandler_t m_old;
};

TEST(DiskFaults, WritesBeyondTheFileSizeLimitFailButTheTileIsServed) {
    FakeUpstream osm;
    const std::string big = tile_png(std::string(300 * 1024, 'b'));
    osm.on("/11/1/1.png", FakeReply::png(big));
    osm.on("/11/1/2.png", FakeReply::png(tile_png("small tile")));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    std::optional<Service> service;
    {
        IgnoreFileSizeSignal ignore;
        service.emplace(home.path(), free_port(), env);
    }
    // No file of the service may grow beyond 64 KiB from now on (its log file included).
    rlimit limit{64 * 1024, 64 * 1024};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

    HttpReply r = http_get(service->port(), "/osm/11/1/1.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big);
    EXPECT_TRUE(service->wait_for_err("kachel schreiben: "));
    EXPECT_EQ(service->err(), "kachel schreiben: File too large (os error 27)\n");
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{}) << "neither the tile nor its temporary";

    // Fetched again next time (nothing was cached), and a tile under the limit is stored.
    EXPECT_TRUE(http_get(service->port(), "/osm/11/1/1.png").body == big);
    EXPECT_EQ(osm.count("/11/1/1.png"), 2u);
    EXPECT_EQ(http_get(service->port(), "/osm/11/1/2.png").body, tile_png("small tile"));
    EXPECT_EQ(cache_files(home.path()), (std::vector<std::string>{"osm_11_1_2.png", "osm_11_1_2.png.meta"}));
    EXPECT_EQ(file_text(cache_dir_of(home.path()) + "/osm_11_1_2.png"), tile_png("small tile"));
}

TEST(DiskFaults, ACacheDirectoryReplacedByAFileWhileServing) {
    FakeUpstream osm;
    osm.on("/11/2/1.png", FakeReply::png(tile_png("tile")));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env);
    std::filesystem::remove_all(cache_dir_of(home.path()));
    { std::ofstream(cache_dir_of(home.path())) << "not a directory"; }

    HttpReply r = http_get(service.port(), "/osm/11/2/1.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tile_png("tile"));
    EXPECT_TRUE(service.wait_for_err("kachel schreiben: "));
    EXPECT_EQ(service.err(), "kachel schreiben: Not a directory (os error 20)\n");
    EXPECT_EQ(file_text(cache_dir_of(home.path())), "not a directory");
}

// Tile (zoom 9, x, y) of the seed below: a few MiB each, so that a kill often lands in a write.
std::string seed_tile(const std::string& target) {
    std::string bytes(3 * 1024 * 1024 + target.size() * 4099, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 512) bytes[i] = target[i / 512 % target.size()];
    return tile_png(bytes);
}

TEST(DiskFaults, SeedRunsKilledAtAnyMomentLeaveOnlyWholeTiles) {
    FakeUpstream osm;
    std::map<std::string, std::string> sent;  // target -> bytes
    std::mutex mu;
    osm.on_prefix("/9/", [&](const FakeRequest& r) {
        std::string bytes = seed_tile(r.target);
        std::lock_guard lock(mu);
        sent[r.target] = bytes;
        return FakeReply::png(bytes);
    });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    std::filesystem::create_directories(cache_dir_of(home.path()));  // a run killed at once makes none
    // Zoom 9 over a small box around Vienna: 3 x 3 tiles.
    const std::vector<std::string> args = {"seed", "47.6", "16.0", "48.6", "17.0", "9", "9"};

    int kills = 0;
    for (int round = 0; round < 12; ++round) {
        RunResult run = run_himmelwart(args, env, std::chrono::milliseconds(120 + 53 * round));
        if (run.exit_status == -1) ++kills;
        // Every tile under its final name holds exactly what the tile server sent.
        for (const auto& e : std::filesystem::directory_iterator(cache_dir_of(home.path()))) {
            std::string name = e.path().filename();
            // (A tile's record names the bytes it belongs to; one that does not match counts as none.)
            if (!name.starts_with("osm_") || name.ends_with(".meta")) continue;
            // osm_9_X_Y.png -> /9/X/Y.png
            std::string target = "/" + name.substr(4, name.size() - 8) + ".png";
            std::replace(target.begin(), target.end(), '_', '/');
            std::string expected;
            {
                std::lock_guard lock(mu);
                ASSERT_TRUE(sent.count(target)) << name;
                expected = sent[target];
            }
            std::string on_disk = file_text(e.path());
            ASSERT_EQ(on_disk.size(), expected.size()) << name << " after round " << round;
            ASSERT_TRUE(on_disk == expected) << name;
        }
    }
    EXPECT_GE(kills, 6) << "the runs must be cut short";
    std::cout << "platte: " << kills << " of 12 seed runs killed\n";
    // A last run completes the set. Temporaries a kill left behind never carry a tile's name (the
    // service sweeps them at its next start once they are a minute old).
    RunResult last = run_himmelwart(args, env, 60s);
    EXPECT_EQ(last.exit_status, 0) << last.err;
    std::vector<std::string> names;
    for (const std::string& name : cache_files(home.path())) {
        if (name.starts_with(".schreiben-") || name.ends_with(".meta")) continue;
        names.push_back(name);
    }
    EXPECT_EQ(names.size(), 9u);
    for (const std::string& name : names) {
        EXPECT_TRUE(name.starts_with("osm_9_")) << name;
        std::string target = "/" + name.substr(4, name.size() - 8) + ".png";
        std::replace(target.begin(), target.end(), '_', '/');
        EXPECT_TRUE(file_text(cache_dir_of(home.path()) + "/" + name) == seed_tile(target)) << name;
    }
}

// The images' size and the grid file of a model.
struct ForecastShape {
    std::uint32_t width;
    std::uint32_t height;
    std::string grid_file;
};
const ForecastShape V1_SHAPE{AREA_LON_COUNT, AREA_LAT_COUNT, "grid.json"};
const ForecastShape V2_SHAPE{HOURLY_AREA_LON_COUNT, HOURLY_AREA_LAT_COUNT, GRID_V2_FILE_NAME};

// Removes every image and station file of the cache, so that the next pass has a whole block to
// write again.
void remove_forecast_files(const TempDir& home) {
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir_of(home.path()))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("fcst_") || name.starts_with("temps_")) std::filesystem::remove(entry.path());
    }
}

// Every forecast file under its final name is whole: images decode completely (chunk check
// sums, zlib stream, size of the grid), station files and the grid file read as what they are.
void expect_whole_forecast_files(const TempDir& home, std::size_t* images, std::size_t* station_files,
                                 const ForecastShape& shape = V1_SHAPE) {
    for (const std::string& name : cache_files(home.path())) {
        std::string bytes = file_text(cache_dir_of(home.path()) + "/" + name);
        if (name.starts_with("fcst_")) {
            auto image = decode_rgba_png(bytes);
            ASSERT_TRUE(image) << name << " (" << bytes.size() << " bytes) is not a whole PNG";
            EXPECT_EQ(image->width, shape.width) << name;
            EXPECT_EQ(image->height, shape.height) << name;
            ++*images;
        } else if (name.starts_with("temps_")) {
            auto values = parse_station_forecast(bytes);
            ASSERT_TRUE(values) << name << ": " << values.error().text;
            EXPECT_FALSE(values->empty()) << name;
            ++*station_files;
        } else if (name == shape.grid_file) {
            EXPECT_TRUE(grid_from_file_text(bytes).usable()) << bytes.substr(0, 200);
        } else {
            EXPECT_TRUE(name.starts_with(".schreiben-")) << name;
        }
    }
}

TEST(DiskFaults, ForecastPassesKilledAtAnyMomentLeaveOnlyWholeFiles) {
    FakeGeoSphere geo;
    const std::int64_t block = block_start_of(now_unix());
    // A full block of the real grid (~18 MB), so that a pass takes long enough to be cut.
    GridDocumentOptions doc_options;
    doc_options.first_hour = block - 3600;
    geo.answer(block, 1, FakeReply::gzipped(make_grid_document(doc_options), "application/json"));
    // Three runs, each in a home of its own, the kills a little later each time.
    for (int extra_ms : {0, 2, 6}) {
        SCOPED_TRACE(extra_ms);
        TempDir home;
        const ChildEnv env = geo.env(home.path());
        const std::string target = "/fcst/" + std::to_string(block + 3600) + ".png";

        // Each service is killed a little after its pass has the download in hand ("geholt"), while
        // it lays the values on the grid, or right after it has written its first image
        // ("gerendert"), while it writes the others and the station files.
        struct Kill {
            const char* after;
            int ms;
        };
        const Kill kills[] = {{" geholt (", 0},   {" gerendert", 0}, {" gerendert", 0},   {" geholt (", 20},
                              {" gerendert", 0},  {" gerendert", 3}, {" geholt (", 100},  {" gerendert", 10},
                              {" gerendert", 30}, {" geholt (", 300}, {" geholt (", 800}, {" geholt (", 2000},
                              {" geholt (", 5000}};
        std::size_t images = 0, station_files = 0;
        int killed_passes = 0;
        std::string progress;
        for (const Kill& kill : kills) {
            std::optional<Service> service;
            service.emplace(home.path(), free_port(), env);
            std::uint16_t port = service->port();
            auto reply = std::async(std::launch::async, [port, &target] { return http_get(port, target, std::chrono::seconds(120)); });
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (service->err().find(kill.after) == std::string::npos &&
                   reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kill.ms + extra_ms));
            bool finished = reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            service.reset();  // SIGKILL
            killed_passes += !finished;
            reply.get();
            images = station_files = 0;
            expect_whole_forecast_files(home, &images, &station_files);
            if (HasFailure()) return;
            progress += " " + std::to_string(images) + "+" + std::to_string(station_files);
            // Once the image asked for is there, it is served without a pass. A pass that ended
            // before its kill (a fast machine, or the kill's moment came late) proves nothing about
            // being cut: until two were cut, the block's images and station files go again (a pass
            // keeps the fresh ones and would have almost nothing left to do), so that the next
            // service runs a whole pass again.
            if (std::filesystem::exists(cache_file_of(home.path(), "fcst_" + std::to_string(block + 3600) + ".png"))) {
                if (killed_passes >= 2) break;
                remove_forecast_files(home);
            }
        }
        EXPECT_GE(killed_passes, 2) << "the passes must be cut short";
        std::cout << "platte: " << killed_passes << " services killed in the middle of a pass; images+station files after each:"
                  << progress << "\n";

        // A pass left alone completes the block.
        Service service(home.path(), free_port(), env);
        HttpReply r = http_get(service.port(), target, std::chrono::seconds(120));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(decode_rgba_png(r.body));
        images = station_files = 0;
        expect_whole_forecast_files(home, &images, &station_files);
        EXPECT_GE(images, 1u);
        EXPECT_GE(station_files, 2u);
    }
}

// The same for the current model: a full block of its grid as the hub's NetCDF answer, read by
// the service's reading child. Services are killed while that child reads, while the pass lays
// the values on the grid, and while it writes its images and station files.
TEST(DiskFaults, CurrentModelPassesKilledAtAnyMomentLeaveOnlyWholeFiles) {
    FakeHourlyGeoSphere geo;
    const std::int64_t block = block_start_of(now_unix());
    geo.netcdf(block, FakeReply::ok(make_grid_netcdf(hourly_block_options(block)), "application/x-netcdf"));
    TempDir home;
    ChildEnv env = geo.env(home.path());
    env["TROPFBLICK_GEOSPHERE_FORMAT"] = "netcdf";
    const std::string target = "/fcst/" + std::to_string(block + 3600) + ".png";
    const std::string image = cache_file_of(home.path(), "fcst_" + std::to_string(block + 3600) + ".png");

    // After "geosphere: " the grid request has arrived (the first line of a pass is logged once
    // the answer is read: "gitter: " on a service without the grid, "geholt" after the station
    // values), then the kill comes `ms` later.
    struct Kill {
        const char* after;
        int ms;
    };
    const Kill kills[] = {{"", 30},          {"gitter: ", 0},  {" geholt (", 0},  {" gerendert", 0}, {"", 150},
                          {" gerendert", 2}, {" geholt (", 5}, {"gitter: ", 20},  {" gerendert", 10}, {"", 400}};
    std::size_t images = 0, station_files = 0;
    int killed_passes = 0;
    std::string progress;
    for (const Kill& kill : kills) {
        std::optional<Service> service;
        service.emplace(home.path(), free_port(), env);
        const std::size_t asked = geo.grid_targets().size();
        std::uint16_t port = service->port();
        auto reply = std::async(std::launch::async, [port, &target] { return http_get(port, target, std::chrono::seconds(120)); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto reached = [&] {
            return *kill.after == '\0' ? geo.grid_targets().size() > asked : service->err().find(kill.after) != std::string::npos;
        };
        while (!reached() && reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kill.ms));
        bool finished = reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        service.reset();  // SIGKILL
        killed_passes += !finished;
        reply.get();
        images = station_files = 0;
        expect_whole_forecast_files(home, &images, &station_files, V2_SHAPE);
        if (HasFailure()) return;
        progress += " " + std::to_string(images) + "+" + std::to_string(station_files);
        // As above: a pass that ended before its kill proves nothing; until two were cut, the
        // block's files go again.
        if (std::filesystem::exists(image)) {
            if (killed_passes >= 2) break;
            remove_forecast_files(home);
        }
    }
    EXPECT_GE(killed_passes, 2) << "the passes must be cut short";
    std::cout << "platte: " << killed_passes << " services of the current model killed in the middle of a pass; "
              << "images+station files after each:" << progress << "\n";

    // A pass left alone completes the block.
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), target, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 200) << service.err();
    EXPECT_TRUE(decode_rgba_png(r.body));
    images = station_files = 0;
    expect_whole_forecast_files(home, &images, &station_files, V2_SHAPE);
    EXPECT_GE(images, 1u);
    EXPECT_GE(station_files, 2u);
}

}  // namespace
