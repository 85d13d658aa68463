#include "bild/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "png_schreiben.hpp"

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Decodes the PNGs this encoder writes (one IDAT, filter 0 everywhere) back to RGBA.
std::string decode_rgba(const std::string& png, std::uint32_t& width, std::uint32_t& height) {
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    width = be32(png, 16);
    height = be32(png, 20);
    EXPECT_EQ(png[24], 8);   // bit depth
    EXPECT_EQ(png[25], 6);   // RGBA
    std::uint32_t idat_len = be32(png, 33);
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    std::string raw(static_cast<std::size_t>(height) * (1 + width * 4), '\0');
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                         reinterpret_cast<const Bytef*>(png.data() + 41), idat_len),
              Z_OK);
    std::string pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(raw[y * (1 + width * 4)], 0) << "filter byte of row " << y;
        pixels.append(raw.substr(y * (1 + width * 4) + 1, width * 4));
    }
    return pixels;
}

TEST(Png, TransparentPlaceholderIsExactlyTheseBytes) {
    const unsigned char expected[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
        0x89, 0x00, 0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x02, 0x00,
        0x00, 0x05, 0x00, 0x01, 0x7A, 0x5E, 0xAB, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44,
        0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(transparent_tile_png(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(Png, RoundTripsPixelsExactly) {
    const std::uint32_t w = 37, h = 23;
    std::string pixels(w * h * 4, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7919) % 251);
    std::uint32_t dw = 0, dh = 0;
    std::string png = encode_png(w, h, pixels);
    EXPECT_EQ(decode_rgba(png, dw, dh), pixels);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    EXPECT_EQ(png.substr(41, 2), "\x78\x9C");                      // zlib, level 6
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
    EXPECT_EQ(be32(png, 33) + 57, png.size());                      // exactly one IDAT, nothing else
}

TEST(Png, IgnoresBytesBeyondTheImage) {
    std::string pixels(2 * 2 * 4, '\x11');
    EXPECT_EQ(encode_png(2, 2, pixels + "extra bytes"), encode_png(2, 2, pixels));
}

TEST(Png, ChunkCrcCoversTypeAndData) {
    std::string chunk = write_png_chunk("IEND", "");
    EXPECT_EQ(chunk, std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
}

TEST(PngDeathTest, ShortBufferStopsInsteadOfReadingPast) {
    EXPECT_DEATH(encode_png(4, 4, std::string(10, '\0')), "shorter");
}

// A test image: every pixel different in every channel, alpha included.
std::string test_pixels(std::uint32_t w, std::uint32_t h) {
    std::string pixels;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            pixels += static_cast<char>(x * 11 + y);
            pixels += static_cast<char>(y * 13 + x);
            pixels += static_cast<char>(x ^ y);
            pixels += static_cast<char>(255 - x - y);
        }
    }
    return pixels;
}

TEST(PngDecode, EveryColourTypeDepthAndInterlaceGivesTheSameRgba) {
    const std::uint32_t w = 19, h = 11;
    const std::string rgba = test_pixels(w, h);
    std::vector<Rgba> palette;
    std::string indices;
    std::string palette_rgba, grey, grey_rgba;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        indices += static_cast<char>((i * 37) % 200);
    }
    for (std::uint32_t k = 0; k < 200; ++k) palette.push_back(k * 0x01030507u + (k % 3 == 0 ? 0 : 0x80));
    for (unsigned char index : indices) {
        Rgba c = palette[index];
        for (int shift : {24, 16, 8, 0}) palette_rgba += static_cast<char>(c >> shift);
    }
    for (std::uint32_t i = 0; i < w * h; ++i) {
        grey += static_cast<char>(i * 3);
        grey_rgba += std::string(3, static_cast<char>(i * 3)) + '\xff';
    }
    struct Case {
        const char* name;
        std::string png;
        const std::string& expected;
    };
    const Case cases[] = {
        {"RGBA 8 bit", rgba_png(w, h, rgba), rgba},
        {"RGBA 8 bit interlaced", rgba_png(w, h, rgba, 8, true), rgba},
        {"RGBA 16 bit", rgba_png(w, h, rgba, 16), rgba},
        {"RGBA 16 bit interlaced", rgba_png(w, h, rgba, 16, true), rgba},
        {"palette with transparency", palette_png(w, h, palette, indices), palette_rgba},
        {"palette interlaced", palette_png(w, h, palette, indices, true), palette_rgba},
        {"grey", grey_png(w, h, grey), grey_rgba},
        {"written by encode_png", encode_png(w, h, rgba), rgba},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_png(c.png);
        ASSERT_TRUE(image) << image.error().text;
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->height, h);
        EXPECT_EQ(image->pixels, c.expected);
    }
}

TEST(PngDecode, WhatIsNoUsablePngIsAnErrorNeverACrash) {
    const std::string good = rgba_png(64, 64, test_pixels(64, 64));
    std::string huge = encode_png(1, 1, std::string(4, '\0'));
    // IHDR of 3000 x 3000 pixels (with its CRC made right): refused before the pixels are read.
    std::string ihdr = huge.substr(16, 13);
    ihdr.replace(0, 8, std::string("\0\0\x0b\xb8\0\0\x0b\xb8", 8));
    huge.replace(8, 25, write_png_chunk("IHDR", ihdr));
    std::string bad_crc = good;
    bad_crc[good.size() / 2] ^= 0x55;
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"empty", ""},
             {"text", "<html>Zoom Level Not Supported</html>"},
             {"signature only", good.substr(0, 8)},
             {"cut after the header", good.substr(0, 40)},
             {"cut in the pixel data", good.substr(0, good.size() / 2)},
             {"damaged pixel data", bad_crc},
             {"too many pixels", huge},
         }) {
        SCOPED_TRACE(name);
        auto image = decode_png(bytes);
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().text.starts_with("PNG unlesbar: ")) << image.error().text;
    }
}

}  // namespace
