// Writes a grid-forecast answer of the real shape and size to a file, for the forecast benchmark.
//   gitter_dokument OUT [--hourly] [--hours N] [--kelvin] [--nulls SHARE] [--seed N] [--first-hour UNIX]
// --hourly: an nwp-v2-1h-1km answer (1 km grid, "tp" only, 4 hours from 2024-05-01T12:00 unless
// given) instead of nwp-v1-1h-2500m; it must come first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gitter_generator.hpp"
#include "holen/dateien.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: gitter_dokument AUSGABE [--hourly] [--hours N] [--kelvin] [--nulls ANTEIL] [--seed N] [--first-hour UNIX]\n");
        return 1;
    }
    GridDocumentOptions options;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--hourly") {
            options = hourly_block_options(1714564800);
            continue;
        }
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--hours") options.hours = std::atoi(next());
        else if (a == "--kelvin") options.kelvin = true;
        else if (a == "--nulls") options.null_share = std::atof(next());
        else if (a == "--seed") options.seed = static_cast<std::uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--first-hour") options.first_hour = std::strtoll(next(), nullptr, 10);
        else {
            std::fprintf(stderr, "unbekannte Angabe: %s\n", a.c_str());
            return 1;
        }
    }
    std::string doc = make_grid_document(options);
    if (auto written = write_file_atomic(argv[1], doc); !written) {
        std::fprintf(stderr, "%s: %s\n", argv[1], written.error().text.c_str());
        return 1;
    }
    std::printf("%s: %zu Bytes, %d Merkmale, %d Stunden\n", argv[1], doc.size(), options.lat_count * options.lon_count, options.hours);
    return 0;
}
