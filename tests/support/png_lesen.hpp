// Reads the PNG files the system writes (8-bit RGBA, no interlace, one zlib stream over all
// IDAT chunks) back into pixels, so that tests can compare images pixel by pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;  // rows top first, 4 bytes per pixel

    // The pixel at column x, row y as 0xRRGGBBAA.
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const;
};

// Nothing when the bytes are not such a PNG (signature, chunk CRCs, IHDR, zlib stream, filters).
std::optional<RgbaImage> decode_rgba_png(std::string_view bytes);
