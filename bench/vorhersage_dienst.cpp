// The forecast pass through the running service: himmelwart serve fetches a full-size answer from
// a fake GeoSphere on 127.0.0.1 (plain, then gzip-encoded), and the time of the first
// /fcst/{t}.png request and the service's peak RSS (VmHWM) are measured.
//
//   vorhersage_dienst DOCUMENT [ROUNDS]
//
// DOCUMENT is an answer for the hours 11:00 to 15:00 UTC of 2024-05-01 (gitter_dokument's
// default), or 12:00 to 15:00 for nwp-v2-1h-1km (gitter_dokument --hourly; the service runs the
// model of TROPFBLICK_GEOSPHERE_MODEL, passed through from this process). Each round starts a fresh service with an empty cache directory, so each pass also
// downloads, builds the grid and writes grid.json; a second pass in the same service (the next
// block, from the same answer shifted by three hours) runs with the grid known. For comparison,
// the download alone (fetch_bytes in this process from the same fake server) is timed as well.
// These rounds run the GeoJSON format (TROPFBLICK_GEOSPHERE_FORMAT=geojson).
//
// With BENCH_NETCDF naming a NetCDF-4 answer for the same first block (netcdf_bench writes one
// with BENCH_WRITE_NETCDF), a last set of rounds runs nwp-v2-1h-1km in the NetCDF format: the
// service's peak RSS after the first block (the one the file holds) against the idle service.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "holen/abruf.hpp"
#include "holen/dateien.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"

namespace {

constexpr std::int64_t BLOCK = 1714564800;

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The same answer for the block three hours later: every timestamp moved by three hours.
std::string shifted(std::string doc) {
    const std::string from[] = {"2024-05-01T11:00", "2024-05-01T12:00", "2024-05-01T13:00", "2024-05-01T14:00", "2024-05-01T15:00"};
    const std::string to[] = {"2024-05-01T14:00", "2024-05-01T15:00", "2024-05-01T16:00", "2024-05-01T17:00", "2024-05-01T18:00"};
    for (int i = 4; i >= 0; --i) {
        for (std::size_t at = 0; (at = doc.find(from[i], at)) != std::string::npos; at += to[i].size()) doc.replace(at, from[i].size(), to[i]);
    }
    return doc;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: vorhersage_dienst DOKUMENT [RUNDEN]\n");
        return 1;
    }
    auto first = read_file(argv[1]);
    if (!first) {
        std::fprintf(stderr, "%s: %s\n", argv[1], first.error().text.c_str());
        return 1;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string second = shifted(*first);

    for (bool gzip : {false, true}) {
        std::vector<double> first_ms, second_ms, rss, fetch_ms;
        long idle = 0;
        for (int round = 0; round < rounds; ++round) {
            FakeUpstream geo;
            geo.on("/v1/station/current/tawes-v1-10min/metadata",
                   FakeReply::json(R"({"parameters":[{"name":"TL"}],"stations":[{"id":"11035","lat":48.2,"lon":16.36}]})"));
            geo.otherwise([&](const FakeRequest& r) {
                if (r.target.starts_with("/v1/timeseries/")) {
                    return FakeReply::json(make_series_answer(r.target, [](std::size_t n, std::string_view p, int) {
                        return p == "2t" ? std::optional<double>(4.0 + static_cast<double>(n)) : std::nullopt;
                    }));
                }
                const std::string& doc = r.target.find("end=2024-05-01T18:00") != std::string::npos ? second : *first;
                return gzip ? FakeReply::gzipped(doc, "application/json") : FakeReply::json(doc);
            });
            TempDir home;
            ChildEnv env = upstream_env(home.path());
            env["TROPFBLICK_GEOSPHERE_BASE"] = geo.base();
            env["TROPFBLICK_GEOSPHERE_FORMAT"] = "geojson";
            if (const char* m = std::getenv("BENCH_MALLOC_MMAP_THRESHOLD")) env["MALLOC_MMAP_THRESHOLD_"] = m;
            Service service(home.path(), free_port(), env);
            idle = peak_rss_kib(service.pid());

            auto t0 = std::chrono::steady_clock::now();
            HttpReply a = http_get(service.port(), "/fcst/" + std::to_string(BLOCK + 3600) + ".png");
            auto t1 = std::chrono::steady_clock::now();
            HttpReply b = http_get(service.port(), "/fcst/" + std::to_string(BLOCK + 10800 + 3600) + ".png");
            auto t2 = std::chrono::steady_clock::now();
            if (a.status != 200 || b.status != 200) {
                std::fprintf(stderr, "Antwort %d/%d\n%s", a.status, b.status, service.err().c_str());
                return 1;
            }
            first_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            second_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            rss.push_back(static_cast<double>(peak_rss_kib(service.pid())));

            // The download alone, by this process through the same client code.
            auto f0 = std::chrono::steady_clock::now();
            auto body = fetch_bytes(geo.base() + "/v1/grid/forecast/nwp-v1-1h-2500m?end=2024-05-01T15:00");
            auto f1 = std::chrono::steady_clock::now();
            if (!body || body->size() != first->size()) {
                std::fprintf(stderr, "holen: %s\n", body ? "falsche Laenge" : body.error().text.c_str());
                return 1;
            }
            fetch_ms.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());
        }
        std::printf("kodierung=%s runden=%d erster_lauf_ms=%.1f zweiter_lauf_ms=%.1f nur_holen_ms=%.1f rss_spitze_kib=%.0f "
                    "rss_leer_kib=%ld dokument_bytes=%zu\n",
                    gzip ? "gzip" : "keine", rounds, median(first_ms), median(second_ms), median(fetch_ms), median(rss), idle,
                    first->size());
    }
    if (const char* path = std::getenv("BENCH_NETCDF")) {
        auto netcdf = read_file(path);
        if (!netcdf) {
            std::fprintf(stderr, "%s: %s\n", path, netcdf.error().text.c_str());
            return 1;
        }
        std::vector<double> ms, rss;
        long idle = 0;
        for (int round = 0; round < rounds; ++round) {
            FakeUpstream geo;
            geo.on("/v1/station/current/tawes-v1-10min/metadata",
                   FakeReply::json(R"({"parameters":[{"name":"TL"}],"stations":[{"id":"11035","lat":48.2,"lon":16.36}]})"));
            geo.otherwise([&](const FakeRequest& r) {
                if (r.target.starts_with("/v1/timeseries/")) {
                    return FakeReply::json(make_series_answer(r.target, [](std::size_t n, std::string_view p, int) {
                        return p == "2t" ? std::optional<double>(4.0 + static_cast<double>(n)) : std::nullopt;
                    }));
                }
                if (r.target.find("output_format=netcdf") != std::string::npos) {
                    return FakeReply::ok(*netcdf, "application/x-netcdf");
                }
                return FakeReply::error(500, "only NetCDF here");
            });
            TempDir home;
            ChildEnv env = upstream_env(home.path());
            env["TROPFBLICK_GEOSPHERE_BASE"] = geo.base();
            env["TROPFBLICK_GEOSPHERE_MODEL"] = "nwp-v2-1h-1km";
            env["TROPFBLICK_GEOSPHERE_FORMAT"] = "netcdf";
            Service service(home.path(), free_port(), env);
            idle = peak_rss_kib(service.pid());
            auto t0 = std::chrono::steady_clock::now();
            HttpReply a = http_get(service.port(), "/fcst/" + std::to_string(BLOCK + 3600) + ".png");
            auto t1 = std::chrono::steady_clock::now();
            if (a.status != 200) {
                std::fprintf(stderr, "Antwort %d\n%s", a.status, service.err().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            rss.push_back(static_cast<double>(peak_rss_kib(service.pid())));
        }
        std::printf("format=netcdf runden=%d erster_lauf_ms=%.1f rss_spitze_kib=%.0f rss_leer_kib=%ld dokument_bytes=%zu\n",
                    rounds, median(ms), median(rss), idle, netcdf->size());
    }
    return 0;
}
