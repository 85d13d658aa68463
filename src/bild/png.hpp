// PNG encoding of the images the system renders (forecast images, the transparent placeholder).
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A complete PNG file of an 8-bit RGBA image (rows top first, no padding): one IHDR, one IDAT
// (zlib level 6, filter "None" on every row), one IEND. `pixels` must hold at least
// width * height * 4 bytes; extra bytes are ignored. A shorter buffer is a caller's bug and aborts.
std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view pixels);

// One chunk: big-endian data length, the four type bytes, the data, CRC-32 of type and data.
std::string write_png_chunk(std::string_view type, std::string_view data);

// The 1x1 image whose only pixel is (0, 0, 0, 0).
const std::string& transparent_tile_png();
