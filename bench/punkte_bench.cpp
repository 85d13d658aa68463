// The point layer per request with warm caches, against a bare walk over the places.
//
// Everything the service uses is real: the shipped cities.json (copied beside this program), the
// station list and measurement caches, the Open-Meteo cache, the station files of the cache
// directory. Their data comes once from fake upstreams on 127.0.0.1 (the captured TAWES metadata
// with its 228 stations, measurements and Open-Meteo answers made up for every request); each
// case is run once before it is timed, so the timed requests find every cache warm and make no
// request at all (the program checks that and stops otherwise).
//
// Cases (Google Benchmark names):
//   walk/<box>            the baseline: the 49,418 places tested against the box and the
//                         forecast area, nothing kept but a count
//   serve_points/<box>/<moment>   the whole handler: query, build_points, the points document
// Boxes: austria (stations and places, zoom 7), europe (zoom 5, the walk ends at 300 candidates),
// tirol (zoom 12, few places: the walk covers the whole file). Moments: now (measurements,
// current conditions) and later (t = now + 2 h: the hour's station file, hourly forecasts).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "arome/gitter.hpp"
#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "orte/orte.hpp"
#include "punkte/punkte.hpp"
#include "orte/stationen.hpp"
#include "orte/stationsdatei.hpp"
#include "prozess.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

struct Box {
    const char* name;
    GeoBox box;
    std::int64_t zoom;
};

const Box BOXES[] = {
    {"austria", {46.0, 9.0, 49.5, 17.5}, 7},
    {"europe", {35.0, -10.0, 60.0, 30.0}, 5},
    {"tirol", {47.0, 10.5, 47.5, 12.0}, 12},
};

std::int64_t g_now = 0;
FakeUpstream* g_geosphere = nullptr;
FakeUpstream* g_open_meteo = nullptr;

std::string query_value(const std::string& target, const std::string& key) {
    std::size_t pos = target.find("?" + key + "=");
    if (pos == std::string::npos) pos = target.find("&" + key + "=");
    if (pos == std::string::npos) return "";
    std::size_t start = pos + key.size() + 2;
    return target.substr(start, target.find('&', start) - start);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Measurements for every station asked for.
FakeReply measurements(const FakeRequest& r) {
    Json features = Json::array();
    int i = 0;
    for (const std::string& id : split(query_value(r.target, "station_ids"))) {
        ++i;
        features.push_back({{"properties",
                             {{"station", id},
                              {"parameters",
                               {{"TL", {{"data", {5.0 + i % 20}}}},
                                {"FF", {{"data", {0.5 * (i % 9)}}}},
                                {"DD", {{"data", {(i * 37) % 360}}}}}}}}});
    }
    return FakeReply::json(write_json(Json{{"features", features}}));
}

// Current conditions and 48 hours for every pair asked for.
FakeReply forecasts(const FakeRequest& r) {
    std::size_t n = split(query_value(r.target, "latitude")).size();
    const std::int64_t first = g_now - g_now % 3600 - 3600;
    Json results = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        Json time = Json::array(), temp = Json::array(), rain = Json::array(), speed = Json::array(),
             dir = Json::array();
        for (int h = 0; h < 48; ++h) {
            time.push_back(first + 3600 * h);
            temp.push_back(10.0 + (h + i) % 7);
            rain.push_back(0.1 * ((h + i) % 5));
            speed.push_back(1.0 + h % 4);
            dir.push_back((h * 30 + i) % 360);
        }
        results.push_back({{"current", {{"temperature_2m", 12.5}, {"wind_speed_10m", 3.0}, {"wind_direction_10m", 250}}},
                           {"hourly", {{"time", time},
                                       {"temperature_2m", temp},
                                       {"precipitation", rain},
                                       {"wind_speed_10m", speed},
                                       {"wind_direction_10m", dir}}}});
    }
    return FakeReply::json(write_json(results.size() == 1 ? results[0] : results));
}

// The station file of an hour with every listed station, as the forecast pass writes it.
void write_station_file(std::int64_t hour) {
    auto stations = station_list();
    if (!stations) {
        std::fprintf(stderr, "stationen: %s\n", stations.error().text.c_str());
        std::exit(1);
    }
    StationHour file;
    int i = 0;
    for (const Station& s : *stations) {
        ++i;
        file.temps[s.id] = round_to(2.0 + i % 15 * 0.7, 1);
        file.wind[s.id] = {round_to(0.3 * (i % 11), 1), double((i * 53) % 360)};
    }
    if (!write_file_atomic(station_file_path(hour), write_json(station_hour_document(file)))) std::exit(1);
}

std::string query_of(const Box& b) {
    return fill("bbox={},{},{},{}&z={}", write_json(b.box.south), write_json(b.box.west),
                write_json(b.box.north), write_json(b.box.east), b.zoom);
}

void walk(benchmark::State& state, const Box& b) {
    std::shared_ptr<const PlaceList> list = places();
    for (auto _ : state) {
        std::size_t n = 0;
        for (const Place& p : list->in_file_order) {
            if (!b.box.contains(p.lat, p.lon) || FORECAST_BBOX.contains(p.lat, p.lon)) continue;
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.counters["places"] = static_cast<double>(list->in_file_order.size());
    state.counters["points"] = 0;
    state.counters["bytes"] = 0;
}

void serve(benchmark::State& state, const Box& b, std::int64_t t) {
    const std::string query = query_of(b);
    Response warm = serve_points(t, query);  // fills the caches this case needs
    const std::size_t requests_before = g_geosphere->request_count() + g_open_meteo->request_count();
    std::size_t points = 0;
    for (auto _ : state) {
        Response r = serve_points(t, query);
        points = r.body.size();
        benchmark::DoNotOptimize(r);
    }
    if (g_geosphere->request_count() + g_open_meteo->request_count() != requests_before) {
        state.SkipWithError("a timed request went upstream: caches not warm");
    }
    auto doc = parse_json(warm.body);
    state.counters["points"] = doc ? static_cast<double>((*doc)["points"].size()) : -1;
    state.counters["bytes"] = static_cast<double>(points);
    state.counters["places"] = static_cast<double>(places()->in_file_order.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() + "/MyDocs/tropfblick/cache");
    FakeUpstream geosphere, open_meteo;
    g_geosphere = &geosphere;
    g_open_meteo = &open_meteo;
    geosphere.on("/v1/station/current/tawes-v1-10min/metadata",
                 FakeReply::json(file_text(std::string(FIXTURES_DIR) + "/upstream/geosphere_tawes_metadata_2022-12-15.json")));
    geosphere.on_prefix("/v1/station/current/tawes-v1-10min?", measurements);
    open_meteo.on_prefix("/v1/forecast?", forecasts);
    ::setenv("TROPFBLICK_GEOSPHERE_BASE", geosphere.base().c_str(), 1);
    ::setenv("TROPFBLICK_OPENMETEO_BASE", open_meteo.base().c_str(), 1);
    for (const char* name : {"TROPFBLICK_OSM_BASE", "TROPFBLICK_RAINVIEWER_API_BASE", "TROPFBLICK_RAINVIEWER_TILE_BASE"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }

    g_now = now_unix();
    const std::int64_t later = g_now + 7200;
    write_station_file(later - later % 3600);
    if (places()->in_file_order.empty()) {
        std::fprintf(stderr, "no places beside the program\n");
        return 1;
    }

    for (const Box& b : BOXES) {
        benchmark::RegisterBenchmark(fill("walk/{}", b.name).c_str(), [&b](benchmark::State& s) { walk(s, b); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fill("serve_points/{}/now", b.name).c_str(),
                                     [&b](benchmark::State& s) { serve(s, b, g_now); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fill("serve_points/{}/later", b.name).c_str(),
                                     [&b, later](benchmark::State& s) { serve(s, b, later); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
