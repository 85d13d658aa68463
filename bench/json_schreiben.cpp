// The JSON writer against the library's own dump (the writer before shortest floats), on the two
// documents the service writes most: a point-layer answer of 50 points and the grid file of the
// real forecast grid (222 x 167 axes).
//   json_schreiben [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gemein/json.hpp"

namespace {

Json points_document() {
    Json points = Json::array();
    for (int i = 0; i < 50; ++i) {
        points.push_back(Json{{"d", 180 + i}, {"lat", 47.123 + i * 0.0137}, {"lon", 15.5 + i * 0.0211},
                              {"v", -3.2 + i * 0.3}, {"w", 4.5 + i * 0.1}});
    }
    return Json{{"points", points}};
}

Json grid_document() {
    Json lats = Json::array(), lons = Json::array();
    for (int m = 0; m < 167; ++m) lats.push_back(46.311 + m * 0.018);
    for (int n = 0; n < 222; ++n) lons.push_back(12.806 + n * 0.028);
    return Json{{"bounds", Json{{"lat_bot", 46.302}, {"lat_top", 49.308}, {"lon0", 12.792}, {"lon1", 19.008}}},
                {"fbbox", Json::array({46.3, 12.8, 49.3, 19.0})},
                {"lats", lats},
                {"lons", lons}};
}

template <typename F>
double seconds(int rounds, F f) {
    std::size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < rounds; ++k) bytes += f().size();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (bytes == 0) std::abort();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const Json docs[] = {points_document(), grid_document()};
    const char* names[] = {"Punkte (50)", "grid.json"};
    for (int d = 0; d < 2; ++d) {
        const Json& doc = docs[d];
        const double library = seconds(rounds, [&] { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); });
        const double ours = seconds(rounds, [&] { return write_json(doc); });
        std::printf("%s: Bibliothek %.3f s, write_json %.3f s, Verhaeltnis %.2f (%d Runden)\n", names[d], library, ours,
                    ours / library, rounds);
    }
}
