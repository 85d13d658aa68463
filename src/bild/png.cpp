#include "bild/png.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

std::string deflate_zlib(const std::string& raw) {
    uLong bound = compressBound(static_cast<uLong>(raw.size()));
    std::string out(bound, '\0');
    uLongf len = bound;
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    if (rc != Z_OK) {
        // Compression into a buffer of compressBound size cannot fail short of memory exhaustion.
        std::fputs("png: zlib compress2 failed\n", stderr);
        std::abort();
    }
    out.resize(len);
    return out;
}

}  // namespace

std::string write_png_chunk(std::string_view type, std::string_view data) {
    std::string chunk;
    chunk.reserve(12 + data.size());
    put_u32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.append(type.substr(0, 4));
    chunk.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(4 + data.size()));
    put_u32(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

std::string encode_png(std::uint32_t width, std::uint32_t height, std::string_view pixels) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    const std::size_t need = row_bytes * height;
    if (row_bytes / 4 != width || (height != 0 && need / height != row_bytes) || pixels.size() < need) {
        std::fputs("png: pixel buffer shorter than width * height * 4\n", stderr);
        std::abort();
    }
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + row_bytes));
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(pixels.substr(static_cast<std::size_t>(y) * row_bytes, row_bytes));
    }
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr.append({'\x08', '\x06', '\x00', '\x00', '\x00'});

    std::string png = "\x89PNG\r\n\x1a\n";
    png += write_png_chunk("IHDR", ihdr);
    png += write_png_chunk("IDAT", deflate_zlib(raw));
    png += write_png_chunk("IEND", "");
    return png;
}

const std::string& transparent_tile_png() {
    static const std::string* const png = new std::string(encode_png(1, 1, std::string(4, '\0')));
    return *png;
}
