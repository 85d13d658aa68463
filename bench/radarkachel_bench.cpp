// One radar tile deeper than zoom 7, made from its zoom-7 ancestor as the radar route makes it
// (decode_png, enlarge_radar_tile, encode_png), against the baseline of encoding a 512 x 512
// image alone, which every made tile needs anyway.
//
//   radarkachel_bench [ROUNDS]   median wall time per tile of each mode and the median of the
//                                per-round ratios to the baseline; key=value lines
//
// The ancestor is a palette image like RainViewer's tiles, with rain over about a third of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bild/png.hpp"
#include "holen/radar.hpp"
#include "png_schreiben.hpp"

namespace {

double seconds_per_tile(const std::function<std::size_t()>& make, int tiles) {
    auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < tiles; ++i) bytes += make();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (bytes == 0) std::abort();
    return took.count() / tiles;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int tiles = 20;
    std::vector<Rgba> palette{0};
    for (Rgba k = 1; k < 16; ++k) palette.push_back((k * 16) << 24 | (255 - k * 12) << 16 | (k * 5) << 8 | 0xc0);
    std::string indices;
    for (int row = 0; row < 512; ++row) {
        for (int col = 0; col < 512; ++col) {
            int rain = (col / 40 + row / 30) % 3 == 0 ? 1 + (col * row / 97) % 15 : 0;
            indices += static_cast<char>(rain);
        }
    }
    const std::string ancestor = palette_png(512, 512, palette, indices);
    const RgbaPixels decoded = *decode_png(ancestor);
    const std::string enlarged = enlarge_radar_tile(decoded, 3, 5, 3);

    std::vector<double> base, full, ratio;
    for (int r = 0; r < rounds; ++r) {
        double b = seconds_per_tile([&] { return encode_png(512, 512, enlarged).size(); }, tiles);
        double f = seconds_per_tile(
            [&] {
                auto image = decode_png(ancestor);
                return encode_png(512, 512, enlarge_radar_tile(*image, 3, 5, 3)).size();
            },
            tiles);
        base.push_back(b);
        full.push_back(f);
        ratio.push_back(f / b);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("mode=encode_png ms_per_tile=%.2f\n", median(base) * 1000);
    std::printf("mode=decode_enlarge_encode ms_per_tile=%.2f ratio_to_encode_png=%.2f\n", median(full) * 1000,
                median(ratio));
    std::printf("ancestor_bytes=%zu tile_bytes=%zu\n", ancestor.size(), encode_png(512, 512, enlarged).size());
}
