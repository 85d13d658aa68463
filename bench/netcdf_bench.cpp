// The nwp-v2-1h-1km block as NetCDF-4 (tp and sf) against GeoJSON (tp alone), on the real grid
// of the forecast box and one realistic field: rain on about 15 % of the box in smooth areas,
// snow on part of the rain, zero elsewhere, both answers made from the same values (the NetCDF
// one as the hub writes it: int32 x 0.001, chunks of one hour, zlib 4 + shuffle).
//
//   netcdf_bench [ROUNDS]
//
// Prints the bytes of both answers and their ratio, then per round, one format after the other:
// reading the answer onto the known grid alone (read_netcdf_block against read_grid_document),
// and the whole pass after the download (reading, cubes, images, station files); the medians of
// the per-round ratios NetCDF / GeoJSON of wall-clock and of processor time (this process and
// the reader's child process). Output lines are key=value pairs. With BENCH_WRITE_NETCDF=path the
// NetCDF answer is also written there (for vorhersage_dienst). The pass writes below a fresh directory under $BENCH_DIR (default: the
// system's temporary directory).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arome/netcdf_antwort.hpp"
#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/geojson.hpp"
#include "arome/modell.hpp"
#include "gitter_generator.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"

namespace {

constexpr std::int64_t BLOCK = 1714564800;

// Showers in smooth cells drifting east: wet where a slow wave is above its 85th percentile.
std::optional<double> rain(int r, int c, int k) {
    const double wave = std::sin(r * 0.021 + 0.7) * std::cos((c - 2.0 * k) * 0.017) +
                        0.35 * std::sin((r + c) * 0.043 - k * 0.3);
    const double mm = (wave - 0.66) * 12.0;
    if (mm <= 0) return 0.0;
    return std::round(mm * 1000.0) / 1000.0;
}

// Snow where the rain falls in the western and northern part (the Alps in winter, roughly).
std::optional<double> snow(int r, int c, int k) {
    auto tp = rain(r, c, k);
    if (!tp || *tp == 0) return 0.0;
    if (c < 200 || r > 250) return *tp;
    return 0.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Processor seconds of this process and of its reaped children (the NetCDF reader runs in one).
double processor_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Wall-clock and processor seconds of f. On a shared machine the processor time is the steadier
// figure (and the one a phone's battery pays); the wall time also holds the waits for a core.
struct Cost {
    double wall = 0, cpu = 0;
};
Cost cost_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = processor_seconds();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processor_seconds() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    GridDocumentOptions options = hourly_block_options(BLOCK);
    options.value = [](std::string_view, int r, int c, int k) { return rain(r, c, k); };
    const std::string geojson = make_grid_document(options);
    const std::string netcdf =
        make_grid_netcdf(options, [](std::string_view, int r, int c, int k) { return snow(r, c, k); });

    std::size_t wet = 0, snowy = 0, cells = 0;
    for (int k = 0; k < options.hours; ++k) {
        for (int r = 0; r < options.lat_count; ++r) {
            for (int c = 0; c < options.lon_count; ++c) {
                ++cells;
                if (*rain(r, c, k) > 0) ++wet;
                if (*snow(r, c, k) > 0) ++snowy;
            }
        }
    }
    if (const char* path = std::getenv("BENCH_WRITE_NETCDF")) {
        if (auto written = write_file_atomic(path, netcdf); !written) {
            std::fprintf(stderr, "%s: %s\n", path, written.error().text.c_str());
            return 1;
        }
    }
    std::printf("values=%zu wet_share=%.3f snow_share=%.3f\n", cells, double(wet) / cells, double(snowy) / cells);
    std::printf("geojson_bytes=%zu netcdf_bytes=%zu ratio=%.4f one_in=%.1f netcdf_bytes_per_value=%.3f\n",
                geojson.size(), netcdf.size(), double(netcdf.size()) / geojson.size(),
                double(geojson.size()) / netcdf.size(), double(netcdf.size()) / (2.0 * cells));

    const std::filesystem::path base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR")
                                                                : std::filesystem::temp_directory_path();
    const std::filesystem::path home = base / ("netcdf_bench_" + std::to_string(::getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("TROPFBLICK_GEOSPHERE_MODEL", "nwp-v2-1h-1km", 1);
    const std::string cache = (home / "MyDocs/tropfblick/cache").string();

    auto pass = [&](const char* format) {
        setenv("TROPFBLICK_GEOSPHERE_FORMAT", format, 1);
        // Only the grid file stays: every pass writes its images and station files anew.
        for (const auto& e : std::filesystem::directory_iterator(cache)) {
            if (e.path().filename().string().rfind("grid", 0) != 0) std::filesystem::remove(e.path());
        }
        ForecastSources sources{[&](const std::string& url) -> Result<std::string> {
                                    if (url == hourly_netcdf_url(geosphere_base(), BLOCK)) return netcdf;
                                    if (url == hourly_forecast_url(geosphere_base(), BLOCK)) return geojson;
                                    return fail("holen gescheitert: " + url + " (HTTP 400)");
                                },
                                []() -> Result<std::vector<Station>> { return std::vector<Station>{}; }};
        Status s = prepare_forecast_block(BLOCK, sources);
        if (!s) {
            std::fprintf(stderr, "pass %s: %s\n", format, s.error().text.c_str());
            std::exit(1);
        }
    };
    std::filesystem::create_directories(cache);
    pass("geojson");  // learns the grid

    // Per round and figure (read alone, whole pass): GeoJSON and NetCDF wall and processor seconds.
    struct Row {
        std::vector<double> g_wall, n_wall, g_cpu, n_cpu, wall_ratio, cpu_ratio;
        void add(Cost g, Cost n) {
            g_wall.push_back(g.wall), n_wall.push_back(n.wall), g_cpu.push_back(g.cpu), n_cpu.push_back(n.cpu);
            wall_ratio.push_back(n.wall / g.wall), cpu_ratio.push_back(n.cpu / g.cpu);
        }
        void print(const char* what) const {
            std::printf("median %s geojson_s=%.3f netcdf_s=%.3f ratio=%.3f geojson_cpu_s=%.3f netcdf_cpu_s=%.3f "
                        "cpu_ratio=%.3f\n",
                        what, median(g_wall), median(n_wall), median(wall_ratio), median(g_cpu), median(n_cpu),
                        median(cpu_ratio));
        }
    };
    Row read_row, pass_row;
    for (int i = 0; i < rounds; ++i) {
        ForecastGrid grid = load_grid();
        const Cost g = cost_of([&] {
            auto doc = read_grid_document(geojson, &grid, V2_GRID_PARAMETERS);
            if (!doc || !doc->cubes) std::exit(1);
        });
        const Cost n = cost_of([&] {
            auto block = read_netcdf_block(netcdf, BLOCK, grid);
            if (!block) std::exit(1);
        });
        read_row.add(g, n);
        std::printf("round=%d read geojson_s=%.3f netcdf_s=%.3f geojson_cpu_s=%.3f netcdf_cpu_s=%.3f\n", i, g.wall,
                    n.wall, g.cpu, n.cpu);
    }
    read_row.print("read");

    for (int i = 0; i < rounds; ++i) {
        const Cost g = cost_of([&] { pass("geojson"); });
        const Cost n = cost_of([&] { pass("netcdf"); });
        pass_row.add(g, n);
        std::printf("round=%d pass geojson_s=%.3f netcdf_s=%.3f geojson_cpu_s=%.3f netcdf_cpu_s=%.3f\n", i, g.wall,
                    n.wall, g.cpu, n.cpu);
    }
    pass_row.print("pass");
    std::filesystem::remove_all(home);
    return 0;
}
