// PNG encoding of the images the system renders (forecast images, the transparent placeholder,
// enlarged radar tiles) and decoding of radar tiles fetched from upstream (libpng).
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gemein/ergebnis.hpp"

// A complete PNG file of an 8-bit RGBA image (rows top first, no padding): one IHDR, one IDAT
// (zlib level 6, filter "None" on every row), one IEND. `pixels` must hold at least
// width * height * 4 bytes; extra bytes are ignored. A shorter buffer is a caller's bug and aborts.
std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view pixels);

// One chunk: big-endian data length, the four type bytes, the data, CRC-32 of type and data.
std::string write_png_chunk(std::string_view type, std::string_view data);

// The 1x1 image whose only pixel is (0, 0, 0, 0).
const std::string& transparent_tile_png();

// An 8-bit RGBA image: rows top first, width * 4 bytes each, straight (not premultiplied) alpha.
struct RgbaPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;
};

// Larger images are refused before any pixel memory is taken (a radar tile is 512 x 512).
inline constexpr std::uint64_t PNG_DECODE_MAX_PIXELS = 2048 * 2048;

// Any PNG (every colour type and bit depth, palette transparency, interlaced) as 8-bit RGBA,
// the samples as stored (16-bit ones scaled to 8 bits; no gamma or colour-space conversion).
// Error: "PNG unlesbar: {libpng's description}", also for an image of more than
// PNG_DECODE_MAX_PIXELS pixels or one without pixels.
Result<RgbaPixels> decode_png(std::string_view bytes);
