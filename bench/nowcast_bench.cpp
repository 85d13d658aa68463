// The nowcast layer's figures: the bytes of a run for the service's box, the time to make a run's
// 13 images against the forecast pass's four images from GeoJSON (same run, same machine), and
// the service's peak RSS through /nowcast.json against the idle service.
//
//   nowcast_bench [ROUNDS]      (0: the bytes alone)
//
// The nowcast answers are written as the hub writes them (real 431 x 701 grid, int16 x 0.01,
// chunks of one step, zlib 4 + shuffle, 2-D lat/lon): "wet" has showers drifting east over about
// 15 % of the grid in every step, "dry" none. The forecast block is netcdf_bench's (nwp-v2-1h-1km,
// GeoJSON, the grid known). Per round the forecast pass and then the nowcast's images, each
// writing its files below a fresh directory under $BENCH_DIR (default: the system's temporary
// directory), after one pass of each that learns the grid (the forecast's grid, the nowcast's
// pixel cells: both kept between runs by the service); the medians of wall-clock and processor time (this process and the reader's child)
// and of the per-round ratio nowcast / forecast; and the processor time of encoding the same 13
// images' pixels alone against the forecast pass. Output lines are key=value pairs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/geojson.hpp"
#include "arome/modell.hpp"
#include "attrappe.hpp"
#include "bild/png.hpp"
#include "gitter_generator.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"
#include "jetzt/bilder.hpp"
#include "netcdf_schreiben.hpp"
#include "prozess.hpp"
#include "tcp.hpp"

namespace {

constexpr std::int64_t BLOCK = 1714564800;
constexpr std::int64_t RUN = 1794490200;  // 2026-11-12 13:30 UTC

// Showers drifting east (netcdf_bench's forecast field): wet where a slow wave is high.
std::optional<double> rain(int r, int c, int k) {
    const double wave = std::sin(r * 0.021 + 0.7) * std::cos((c - 2.0 * k) * 0.017) +
                        0.35 * std::sin((r + c) * 0.043 - k * 0.3);
    const double mm = (wave - 0.66) * 12.0;
    if (mm <= 0) return 0.0;
    return std::round(mm * 1000.0) / 1000.0;
}

double nowcast_rain(std::size_t k, double x, double y) {
    const int c = static_cast<int>((x - 20000) / 1000), r = static_cast<int>((y - 190000) / 1000);
    return *rain(r, c, static_cast<int>(k)) / 4.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double processor_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

struct Cost {
    double wall = 0, cpu = 0;
};
Cost cost_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = processor_seconds();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processor_seconds() - cpu};
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The whole grid, or the cells of the service's box (46.30-49.30 N, 12.80-19.00 E projected:
// x 359-720 km, y 267-620 km, the grid's own ends included).
std::string answer(bool wet, bool box = false) {
    NowcastAnswer a;
    if (box) {
        a.x0 = 359000;
        a.y0 = 267000;
        a.nx = 362;
        a.ny = 354;
    }
    a.reference = "2026-11-12 13:30:00";
    for (int k = 0; k < 13; ++k) a.minutes.push_back(15.0 * k);
    if (wet) a.rr = nowcast_rain;
    return nowcast_netcdf(a);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string wet = answer(true), dry = answer(false);
    std::printf("nowcast_bytes_wet=%zu nowcast_bytes_dry=%zu steps=13 grid=431x701\n", wet.size(), dry.size());
    std::printf("nowcast_bytes_wet=%zu nowcast_bytes_dry=%zu steps=13 grid=354x362 (box)\n", answer(true, true).size(),
                answer(false, true).size());
    if (rounds < 1) return 0;

    GridDocumentOptions options = hourly_block_options(BLOCK);
    options.value = [](std::string_view, int r, int c, int k) { return rain(r, c, k); };
    const std::string geojson = make_grid_document(options);

    const std::filesystem::path base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR")
                                                                : std::filesystem::temp_directory_path();
    const std::filesystem::path home = base / ("nowcast_bench_" + std::to_string(::getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("TROPFBLICK_GEOSPHERE_MODEL", "nwp-v2-1h-1km", 1);
    setenv("TROPFBLICK_GEOSPHERE_FORMAT", "geojson", 1);
    const std::string cache = (home / "MyDocs/tropfblick/cache").string();
    std::filesystem::create_directories(cache);
    auto clear = [&] {
        for (const auto& e : std::filesystem::directory_iterator(cache)) {
            if (e.path().filename().string().rfind("grid", 0) != 0) std::filesystem::remove(e.path());
        }
    };
    auto forecast_pass = [&] {
        ForecastSources sources{[&](const std::string& url) -> Result<std::string> {
                                    if (url == hourly_forecast_url(geosphere_base(), BLOCK)) return geojson;
                                    return fail("holen gescheitert: " + url + " (HTTP 400)");
                                },
                                []() -> Result<std::vector<Station>> { return std::vector<Station>{}; }};
        if (Status s = prepare_forecast_block(BLOCK, sources); !s) {
            std::fprintf(stderr, "Vorhersage: %s\n", s.error().text.c_str());
            std::exit(1);
        }
    };
    std::vector<std::string> pngs;  // the images of the last pass
    auto nowcast_images = [&] {
        pngs.clear();
        auto run = make_nowcast_images(wet, std::numeric_limits<std::int64_t>::min(),
                                       [&](std::int64_t reference, std::int64_t t, const std::string& png) {
                                           pngs.push_back(png);
                                           return write_file_atomic(cache_path(nowcast_image_name(reference, t)), png);
                                       });
        if (!run || run->times.size() != 13) {
            std::fprintf(stderr, "nowcast: %s\n", run ? "nicht 13 Schritte" : run.error().text.c_str());
            std::exit(1);
        }
    };
    forecast_pass();  // learns the grid
    nowcast_images();  // learns its grid's pixel cells
    // The PNG encoding of the same 13 images alone (the encoder and its level are fixed): the
    // part of the nowcast's time that no reading or drawing can save.
    std::vector<std::string> rgba;
    for (const std::string& png : pngs) rgba.push_back(decode_png(png)->pixels);
    auto encode_only = [&] {
        for (const std::string& px : rgba) {
            if (encode_png(NOWCAST_WIDTH, NOWCAST_HEIGHT, px).empty()) std::exit(1);
        }
    };

    std::vector<double> f_wall, n_wall, f_cpu, n_cpu, wall_ratio, cpu_ratio, png_cpu, png_ratio;
    for (int i = 0; i < rounds; ++i) {
        clear();
        const Cost f = cost_of(forecast_pass);
        const Cost n = cost_of(nowcast_images);
        const Cost p = cost_of(encode_only);
        png_cpu.push_back(p.cpu), png_ratio.push_back(p.cpu / f.cpu);
        f_wall.push_back(f.wall), n_wall.push_back(n.wall), f_cpu.push_back(f.cpu), n_cpu.push_back(n.cpu);
        wall_ratio.push_back(n.wall / f.wall), cpu_ratio.push_back(n.cpu / f.cpu);
        std::printf("round=%d forecast_s=%.3f nowcast_s=%.3f forecast_cpu_s=%.3f nowcast_cpu_s=%.3f\n", i, f.wall,
                    n.wall, f.cpu, n.cpu);
    }
    std::printf("median forecast_4_images_s=%.3f nowcast_13_images_s=%.3f ratio=%.3f forecast_cpu_s=%.3f "
                "nowcast_cpu_s=%.3f cpu_ratio=%.3f\n",
                median(f_wall), median(n_wall), median(wall_ratio), median(f_cpu), median(n_cpu), median(cpu_ratio));
    std::printf("median png_13_encode_cpu_s=%.3f png_cpu_ratio=%.3f\n", median(png_cpu), median(png_ratio));
    std::filesystem::remove_all(home);

    // Through the service: the first /nowcast.json fetches and draws the run.
    std::vector<double> rss, ms;
    long idle = 0;
    for (int round = 0; round < rounds; ++round) {
        FakeUpstream hub;
        hub.on("/v1/grid/forecast/nowcast-v1-15min-1km/metadata",
               FakeReply::json(R"({"last_forecast_reftime":"2026-11-12T13:30+00:00"})"));
        hub.otherwise([&](const FakeRequest& r) {
            if (r.target.find("output_format=netcdf") != std::string::npos) {
                return FakeReply::ok(wet, "application/x-netcdf");
            }
            return FakeReply::error(404, "not found");
        });
        TempDir service_home;
        ChildEnv env = upstream_env(service_home.path());
        env["TROPFBLICK_GEOSPHERE_BASE"] = hub.base();
        Service service(service_home.path(), free_port(), env);
        idle = peak_rss_kib(service.pid());
        const auto t0 = std::chrono::steady_clock::now();
        HttpReply doc = http_get(service.port(), "/nowcast.json");
        const auto t1 = std::chrono::steady_clock::now();
        if (doc.status != 200 || doc.body.find("\"run\":1794490200") == std::string::npos) {
            std::fprintf(stderr, "Antwort %d %s\n%s", doc.status, doc.body.c_str(), service.err().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        rss.push_back(static_cast<double>(peak_rss_kib(service.pid())));
    }
    std::printf("service runden=%d erster_lauf_ms=%.1f rss_spitze_kib=%.0f rss_leer_kib=%ld rss_zuwachs_kib=%.0f\n",
                rounds, median(ms), median(rss), idle, median(rss) - static_cast<double>(idle));
    return 0;
}
