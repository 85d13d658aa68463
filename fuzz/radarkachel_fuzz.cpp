// A radar ancestor tile: any bytes as the answer of the tile host, decoded and enlarged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bild/png.hpp"
#include "holen/radar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = decode_png(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!image) return 0;
    // A decoded image has pixels and exactly width * height RGBA quadruples.
    if (image->width == 0 || image->height == 0 ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
        std::abort();
    }
    for (std::int64_t levels : {1, 9}) {
        if (enlarge_radar_tile(*image, levels, 5, 3).size() != std::size_t{RADAR_TILE_PIXELS} * RADAR_TILE_PIXELS * 4) {
            std::abort();
        }
    }
    return 0;
}
