// The forecast pass on a full block, against the floor: a bare scan of the same bytes by
// RapidJSON's SAX reader.
//
//   vorhersage_bench zeit DOCUMENT [ROUNDS [MODE...]]   wall and CPU time of the modes (all by
//                                                       default; "floor" always), round by round
//   vorhersage_bench speicher MODE DOCUMENT     peak resident set size of one mode (own process)
//   vorhersage_bench zaehlen MODE DOCUMENT      one run of the mode with callgrind's counting on
//                                               (valgrind --tool=callgrind --instr-atstart=no)
//
// Modes:
//   floor        RapidJSON Reader, default flags, a handler that does nothing (the floor)
//   floor-strict the same with UTF-8 validation and full-precision numbers
//   leser        read_grid_document as the pass uses it (values kept per feature)
//   nlohmann     the same reading through nlohmann's SAX interface
//   lauf         the whole pass after the download (reading, cubes, images, station files) with
//                the grid already known, as for every pass but the first
//   lauf-erst    the first pass, which also builds the grid and writes grid.json
// The pass is that of the forecast model set by TROPFBLICK_GEOSPHERE_MODEL (the build's default
// when unset); DOCUMENT must be an answer of that model (gitter_dokument, with --hourly for
// nwp-v2-1h-1km). The pass writes into $HOME/MyDocs/tropfblick/cache below a fresh directory under
// $BENCH_DIR (default: the system's temporary directory).
//
// "zeit" runs the modes one after the other in every round, so that each round compares them
// under the same load, and prints per mode the median wall and CPU time and the median of the
// per-round ratios to the floor. Output lines are key=value pairs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/reader.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "arome/gitter.hpp"
#include "arome/lauf.hpp"
#include "arome/geojson.hpp"
#include "arome/zeitreihe.hpp"
#include "holen/upstream.hpp"
#include "holen/dateien.hpp"
#include "vorhersage_attrappe.hpp"

namespace {

struct NoHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NoHandler> {};

template <unsigned Flags>
bool scan(const std::string& bytes) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(bytes.c_str());
    NoHandler h;
    return !reader.Parse<Flags>(stream, h).IsError();
}

// Stations spread over the forecast area, about as many as the TAWES network has there.
std::vector<Station> bench_stations() {
    std::vector<Station> out;
    for (int i = 0; i < 280; ++i) {
        Station s;
        s.lat = FORECAST_BBOX.south + 0.1 + (i % 20) * 0.14;
        s.lon = FORECAST_BBOX.west + 0.1 + (i / 20) * 0.42;
        s.id = std::to_string(11000 + i);
        out.push_back(s);
    }
    return out;
}

// The fake hub's time-series answers, made once per URL before the timing starts (warm_series):
// making them is the hub's work, not the pass's.
std::map<std::string, std::string>& series_answers() {
    static std::map<std::string, std::string> answers;
    return answers;
}

std::string series_answer(const std::string& url) {
    auto [it, added] = series_answers().try_emplace(url);
    if (added) {
        it->second = make_series_answer(url, [](std::size_t n, std::string_view p, int k) -> std::optional<double> {
            if (p == "2t") return 4.0 + static_cast<double>(n % 7) + k * 0.3;
            if (p == "10u") return 2.5;
            if (p == "10v") return -1.5;
            return std::nullopt;
        });
    }
    return it->second;
}

void remove_products() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("fcst_") || name.starts_with("temps_")) std::filesystem::remove(entry.path(), ec);
    }
}

std::string load(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().text.c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr std::int64_t BLOCK = 1714564800;  // the generator's default hours: 11:00 .. 15:00 UTC

// Runs one mode once on a fresh copy of the document; returns false on failure. Preparing the
// input (copy, removing the last pass's files) is not part of the measured time.
struct Run {
    std::string mode;
    std::function<bool(std::string)> work;
    std::function<void(std::string original)> prepare;
};

std::vector<Run> runs() {
    auto pass = [](std::string bytes) {
        // nwp-v2-1h-1km (TROPFBLICK_GEOSPHERE_MODEL) also asks for the stations' time series.
        ForecastSources sources{[&](const std::string& url) -> Result<std::string> {
                                    if (url.find("/v1/timeseries/") != std::string::npos) return series_answer(url);
                                    return std::move(bytes);
                                },
                                [] { return Result<std::vector<Station>>(bench_stations()); }};
        return prepare_forecast_block(BLOCK, sources).has_value();
    };
    auto warm_series = [] {
        const std::vector<Station> inside = stations_in_forecast_area(bench_stations());
        for (std::size_t first = 0; first < inside.size(); first += SERIES_STATIONS_PER_REQUEST) {
            const std::span<const Station> batch(inside.data() + first,
                                                 std::min(SERIES_STATIONS_PER_REQUEST, inside.size() - first));
            series_answer(station_series_url(geosphere_base(), batch, BLOCK));
        }
    };
    auto known_grid = [pass, warm_series](std::string original) {
        warm_series();
        if (!load_grid().usable()) pass(std::move(original));  // a first pass learns the grid
        remove_products();
    };
    auto no_grid = [warm_series](std::string) {
        warm_series();
        remove_products();
        forget_grid_for_tests();
        std::filesystem::remove(grid_file_path());
    };
    return {
        {"floor", [](std::string b) { return scan<rapidjson::kParseDefaultFlags>(b); }, [](std::string) {}},
        {"floor-strict",
         [](std::string b) { return scan<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(b); },
         [](std::string) {}},
        {"leser", [](std::string b) { return read_grid_document(std::move(b)).has_value(); }, [](std::string) {}},
        {"nlohmann", [](std::string b) { return read_grid_document_nlohmann(b).has_value(); }, [](std::string) {}},
        {"lauf-erst", pass, no_grid},
        {"lauf", pass, known_grid},
    };
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const bool single = command == "speicher" || command == "zaehlen";
    if (argc < 3 || (command != "zeit" && !single) || (single && argc < 4)) {
        std::fprintf(stderr, "Aufruf: vorhersage_bench zeit DOKUMENT [RUNDEN [MODUS...]] | speicher|zaehlen MODUS DOKUMENT\n");
        return 1;
    }
    const char* base = std::getenv("BENCH_DIR");
    std::filesystem::path home = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                                 ("vorhersage-bench-" + std::to_string(::getpid()));
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(cache_dir());

    std::vector<Run> all = runs();
    int status = 0;
    if (single) {
        const std::string mode = argv[2], path = argv[3];
        auto run = std::find_if(all.begin(), all.end(), [&](const Run& r) { return r.mode == mode; });
        if (run == all.end()) {
            std::fprintf(stderr, "unbekannter Modus: %s\n", mode.c_str());
            return 1;
        }
        std::size_t size = 0;
        bool ok;
        {
            run->prepare(load(path));
            std::string bytes = load(path);
            size = bytes.size();
            CALLGRIND_START_INSTRUMENTATION;
            ok = run->work(std::move(bytes));
            CALLGRIND_STOP_INSTRUMENTATION;
        }
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("modus=%s rss_kib=%ld dokument_bytes=%zu\n", mode.c_str(), u.ru_maxrss, size);
        status = ok ? 0 : 1;
    } else {
        const std::string path = argv[2];
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
        if (argc > 4) {
            std::vector<std::string> wanted(argv + 4, argv + argc);
            std::erase_if(all, [&](const Run& r) {
                return r.mode != "floor" && std::find(wanted.begin(), wanted.end(), r.mode) == wanted.end();
            });
        }
        const std::string original = load(path);
        std::map<std::string, std::vector<double>> wall, cpu, ratio_wall, ratio_cpu;
        for (int round = 0; round < rounds; ++round) {
            double floor_wall = 0, floor_cpu = 0;
            for (const Run& run : all) {
                run.prepare(original);
                std::string bytes = original;
                const double c0 = cpu_ms();
                const auto w0 = std::chrono::steady_clock::now();
                const bool ok = run.work(std::move(bytes));
                const double w = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
                const double c = cpu_ms() - c0;
                if (!ok) {
                    std::fprintf(stderr, "%s gescheitert\n", run.mode.c_str());
                    return 1;
                }
                if (run.mode == "floor") {
                    floor_wall = w;
                    floor_cpu = c;
                }
                wall[run.mode].push_back(w);
                cpu[run.mode].push_back(c);
                ratio_wall[run.mode].push_back(w / floor_wall);
                ratio_cpu[run.mode].push_back(c / floor_cpu);
            }
        }
        for (const Run& run : all) {
            std::printf("modus=%s runden=%d wand_ms=%.1f cpu_ms=%.1f wand_x_floor=%.2f cpu_x_floor=%.2f dokument_bytes=%zu\n",
                        run.mode.c_str(), rounds, median(wall[run.mode]), median(cpu[run.mode]),
                        median(ratio_wall[run.mode]), median(ratio_cpu[run.mode]), original.size());
        }
    }
    std::filesystem::remove_all(home);
    return status;
}
