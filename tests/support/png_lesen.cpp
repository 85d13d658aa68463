#include "png_lesen.hpp"

#include <zlib.h>

#include <cstdlib>

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

std::uint32_t RgbaImage::at(std::uint32_t x, std::uint32_t y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return be32(pixels, i);
}

std::optional<RgbaImage> decode_rgba_png(std::string_view b) {
    if (b.size() < 8 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    RgbaImage img;
    std::string idat;
    bool ended = false;
    for (std::size_t at = 8; at < b.size() && !ended;) {
        if (at + 12 > b.size()) return std::nullopt;
        const std::uint32_t length = be32(b, at);
        if (at + 12 + length > b.size()) return std::nullopt;
        const std::string_view type = b.substr(at + 4, 4), data = b.substr(at + 8, length);
        const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data() + at + 4), length + 4);
        if (crc != be32(b, at + 8 + length)) return std::nullopt;
        if (type == "IHDR") {
            if (length != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0) return std::nullopt;
            img.width = be32(data, 0);
            img.height = be32(data, 4);
        } else if (type == "IDAT") {
            idat.append(data);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (!ended || img.width == 0 || img.height == 0) return std::nullopt;
    const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
    std::string raw((stride + 1) * img.height, '\0');
    uLongf raw_len = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_len != raw.size()) {
        return std::nullopt;
    }
    img.pixels.assign(stride * img.height, '\0');
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const unsigned char filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = static_cast<unsigned char>(raw[y * (stride + 1) + 1 + i]);
            const int a = i >= 4 ? static_cast<unsigned char>(img.pixels[y * stride + i - 4]) : 0;
            const int up = y > 0 ? static_cast<unsigned char>(img.pixels[(y - 1) * stride + i]) : 0;
            const int c = (i >= 4 && y > 0) ? static_cast<unsigned char>(img.pixels[(y - 1) * stride + i - 4]) : 0;
            int v;
            switch (filter) {
            case 0: v = x; break;
            case 1: v = x + a; break;
            case 2: v = x + up; break;
            case 3: v = x + (a + up) / 2; break;
            case 4: v = x + paeth(a, up, c); break;
            default: return std::nullopt;
            }
            img.pixels[y * stride + i] = static_cast<char>(v & 0xFF);
        }
    }
    return img;
}
