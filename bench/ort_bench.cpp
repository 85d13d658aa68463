// The figures of /place.json: the answer's time from held data (a nowcast run of 12 steps with
// its rates, 48 model hours held for the cell) against a named baseline in the same run, the JSON
// round trip of the same document (parse_json + write_json); the bytes of one forecast request
// for one point (the recorded answer cut to what the route asks: tp, sf, 49 hours); and the
// requests per hour for users moving through cells at several speeds.
//
//   ort_bench [ROUNDS] [FIXTURES_DIR]     (defaults: 2000 rounds, tests/fixtures/upstream)
//
// Output lines are key=value pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/zeitreihe.hpp"
#include "zeit/zeit.hpp"
#include "jetzt/regen.hpp"
#include "gemein/json.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::int64_t T_NOW = 1794488700;
constexpr std::int64_t T_RUN = 1794488400;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double micros(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string fixtures = argc > 2 ? argv[2] : "tests/fixtures/upstream";

    NowcastRun run{T_RUN, {}, nullptr};
    auto rates = std::make_shared<std::vector<NowcastRates>>();
    for (int k = 0; k < 12; ++k) {
        run.times.push_back(T_RUN + 900 * k);
        NowcastRates step(static_cast<std::size_t>(NOWCAST_WIDTH) * NOWCAST_HEIGHT);
        for (std::size_t p = 0; p < step.size(); ++p) step[p] = static_cast<std::uint16_t>((p * 7 + k * 13) % 300);
        rates->push_back(std::move(step));
    }
    run.rates = rates;
    PointForecast forecast{T_RUN - 3600, {}};
    for (int h = 1; h <= 49; ++h) forecast.hours.push_back({T_RUN + 3600 * h, h % 5 ? 0.0 : 1.2, h > 30});
    // The model's hours held for the cell: the answer is there before the rounds start.
    auto hub = [&](const std::string& url) {
                                  const auto at = url.find("lat_lon=");
                                  double lat = 0, lon = 0;
                                  std::sscanf(url.c_str() + at + 8, "%lf,%lf", &lat, &lon);
                                  Json stamps = Json::array(), tp = Json::array(), sf = Json::array();
                                  for (const ModelHour& h : forecast.hours) {
                                      stamps.push_back(utc_minute_stamp(h.t) + "+00:00");
                                      tp.push_back(h.mm);
                                      sf.push_back(h.snow ? h.mm : 0.0);
                                  }
                                  Json doc{{"reference_time", utc_minute_stamp(T_RUN - 3600) + "+00:00"},
                                           {"timestamps", stamps},
                                           {"features", Json::array({Json{{"geometry", {{"coordinates", {lon, lat}}}},
                                                                          {"properties", {{"parameters", {{"tp", {{"data", tp}}}, {"sf", {{"data", sf}}}}}}}}})}};
                                  return Result<std::string>(write_json(doc));
                              };
    PlaceForecasts forecasts({"http://127.0.0.1:9", std::chrono::milliseconds(5000), hub});
    const char* query = "lat=48.20820&lon=16.37380";
    if (!forecasts.at(48.2082, 16.3738, T_NOW)) {
        std::fprintf(stderr, "keine Modellstunden gehalten\n");
        return 1;
    }
    std::string answer;
    std::vector<double> route, baseline, ratio;
    for (int r = 0; r < rounds; ++r) {
        const double a = micros([&] {
            const auto point = parse_place_query(query);
            answer = place_document(&run, forecasts.at(point->lat, point->lon, T_NOW), *point, T_NOW);
        });
        const double b = micros([&] {
            auto doc = parse_json(answer);
            answer = write_json(*doc);
        });
        route.push_back(a);
        baseline.push_back(b);
        ratio.push_back(a / b);
    }
    std::printf("rounds=%d\nanswer_bytes=%zu\nroute_us=%.1f\nbaseline_json_roundtrip_us=%.1f\nratio=%.2f\n", rounds,
                answer.size(), median(route), median(baseline), median(ratio));

    // Bytes of one request's answer: the recorded one-point answer cut to tp and sf, 49 hours.
    std::ifstream in(fixtures + "/geosphere_nwp-v2-1h-1km_timeseries_2026-11-01.json");
    std::stringstream text;
    text << in.rdbuf();
    if (auto doc = parse_json(text.str())) {
        Json cut = *doc;
        auto& parameters = cut["features"][0]["properties"]["parameters"];
        Json kept = Json::object();
        for (const char* name : {"tp", "sf"}) {
            Json p = parameters[name];
            p["data"] = Json(std::vector<Json>(p["data"].begin(), p["data"].begin() + std::min<std::size_t>(49, p["data"].size())));
            kept[name] = p;
        }
        parameters = kept;
        cut["timestamps"] = Json(std::vector<Json>(cut["timestamps"].begin(), cut["timestamps"].begin() + 49));
        std::printf("recorded_answer_bytes=%zu\nforecast_request_bytes=%zu\n", text.str().size(), write_json(cut).size());
    }

    // Requests in the first hour for users crossing cells at several speeds (km/h, cells of
    // about 1 km), each asking twice a minute.
    for (int speed : {5, 20, 60, 120}) {
        int requests = 0;
        PlaceForecasts counted({"http://127.0.0.1:9", std::chrono::milliseconds(0), [&](const std::string& url) {
                                    ++requests;
                                    return hub(url);
                                }});
        for (int s = 0; s < 3600; s += 30) {
            const double km = speed * s / 3600.0;
            counted.at(47.5, 15.0 + km * SERIES_MATCH_LON, T_NOW + s);
            counted.wait_idle();
        }
        std::printf("walk_kmh=%d cells=%d requests_per_hour=%d\n", speed, speed + 1, requests);
    }
    return 0;
}
