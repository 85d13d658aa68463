// Writes a nowcast answer of the data hub (as nowcast_netcdf makes it) to a file, for fake hubs
// outside the C++ tests (the browser test's Python hub):
//
//   nowcast_antwort <file> <reference> <steps> [kanten|trocken]
//
// <reference> "YYYY-MM-DD HH:MM:SS" (UTC) is the run's reference time; the steps lie 15 minutes
// apart from it (0, 15, ... minutes). "kanten" (the default) is nowcast_test_pattern, "trocken"
// no precipitation anywhere. Exit status 0 on success, 2 on wrong arguments, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "netcdf_schreiben.hpp"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "Aufruf: %s <Datei> <Bezugszeit \"YYYY-MM-DD HH:MM:SS\"> <Schritte> [kanten|trocken]\n",
                     argv[0]);
        return 2;
    }
    const std::string pattern = argc == 5 ? argv[4] : "kanten";
    char* end = nullptr;
    const long steps = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || steps < 0 || steps > 64 || (pattern != "kanten" && pattern != "trocken")) {
        std::fprintf(stderr, "nowcast_antwort: Schritte 0 bis 64, Muster kanten oder trocken\n");
        return 2;
    }
    try {
        NowcastAnswer answer;
        answer.reference = argv[2];
        for (long k = 0; k < steps; ++k) answer.minutes.push_back(15.0 * static_cast<double>(k));
        if (pattern == "kanten") answer.rr = nowcast_test_pattern;
        const std::string bytes = nowcast_netcdf(answer);
        std::ofstream out(argv[1], std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) throw std::runtime_error("nicht geschrieben");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nowcast_antwort: %s\n", e.what());
        return 1;
    }
    return 0;
}
