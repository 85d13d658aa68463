#include "png_schreiben.hpp"

#include <png.h>

#include <csetjmp>
#include <stdexcept>

namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// rows: one buffer per image row in the layout the colour type and depth need.
std::string write_png(std::uint32_t width, std::uint32_t height, int colour_type, int bit_depth, bool interlaced,
                      std::vector<std::string>& rows, const std::vector<png_color>& palette,
                      const std::vector<png_byte>& alpha) {
    std::string out;
    std::vector<png_bytep> row_pointers;
    for (auto& row : rows) row_pointers.push_back(reinterpret_cast<png_bytep>(row.data()));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) throw std::runtime_error("png_create_write_struct");
    // Every object that needs destroying exists before this point, so the jump skips none.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng write error");
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    png_set_rows(png, info, row_pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string palette_png(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& palette,
                        const std::string& indices, bool interlaced) {
    std::vector<png_color> colours;
    std::vector<png_byte> alpha;
    for (Rgba c : palette) {
        colours.push_back({static_cast<png_byte>(c >> 24), static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8)});
        alpha.push_back(static_cast<png_byte>(c));
    }
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < height; ++y) rows.push_back(indices.substr(std::size_t{y} * width, width));
    return write_png(width, height, PNG_COLOR_TYPE_PALETTE, 8, interlaced, rows, colours, alpha);
}

std::string rgba_png(std::uint32_t width, std::uint32_t height, const std::string& pixels, int bit_depth,
                     bool interlaced) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::string row = pixels.substr(std::size_t{y} * width * 4, std::size_t{width} * 4);
        if (bit_depth == 16) {
            std::string wide;
            for (char c : row) wide.append(2, c);  // big-endian v * 257: both bytes are v
            row = wide;
        }
        rows.push_back(row);
    }
    return write_png(width, height, PNG_COLOR_TYPE_RGB_ALPHA, bit_depth, interlaced, rows, {}, {});
}

std::string grey_png(std::uint32_t width, std::uint32_t height, const std::string& values) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < height; ++y) rows.push_back(values.substr(std::size_t{y} * width, width));
    return write_png(width, height, PNG_COLOR_TYPE_GRAY, 8, false, rows, {}, {});
}

std::string tile_png(const std::string& label) { return grey_png(1, 1, std::string(1, '\0')) + label; }
