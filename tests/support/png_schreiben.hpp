// Writes PNG files of every colour type, bit depth and interlace method with libpng, for tests
// of the decoder and of enlarged radar tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An RGBA colour as 0xRRGGBBAA.
using Rgba = std::uint32_t;

// A palette image: `indices` holds width * height palette indices, rows top first; the palette
// entries' alpha values go into a tRNS chunk.
std::string palette_png(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& palette,
                        const std::string& indices, bool interlaced = false);

// A truecolour image with alpha from 8-bit RGBA pixels (rows top first), written with 8 or 16 bits
// per sample (a 16-bit sample v * 257 for the 8-bit value v).
std::string rgba_png(std::uint32_t width, std::uint32_t height, const std::string& pixels, int bit_depth = 8,
                     bool interlaced = false);

// A greyscale image without alpha from 8-bit grey values.
std::string grey_png(std::uint32_t width, std::uint32_t height, const std::string& values);

// A base-map tile as the cache sees it: a PNG (1 x 1 grey) followed by `label`, so that tiles of
// a test are told apart by their bytes.
std::string tile_png(const std::string& label);
