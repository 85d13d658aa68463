#include "bild/png.hpp"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <vector>

#include "gemein/text.hpp"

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

namespace {

// libpng reports errors by a long jump to the setjmp of the function that called it. Every
// function here that sets one holds no object with a destructor, so the jump skips none.
struct PngInput {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string_view bytes;
    std::size_t at = 0;
    char message[160] = "";

    ~PngInput() { png_destroy_read_struct(&png, &info, nullptr); }
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
    std::snprintf(input->message, sizeof input->message, "%s", message ? message : "?");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void read_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (input->bytes.size() - input->at < length) png_error(png, "Datei zu kurz");
    std::memcpy(data, input->bytes.data() + input->at, length);
    input->at += length;
}

// Reads the header and asks libpng for 8-bit RGBA rows whatever the file holds: palette and
// transparency expanded, 16-bit samples scaled, grey made colour, opaque alpha added, the
// interlace passes combined. No gamma or colour-space conversion: the samples stay as stored.
bool read_png_header(PngInput& input, std::uint32_t& width, std::uint32_t& height) {
    if (setjmp(png_jmpbuf(input.png))) return false;
    png_set_read_fn(input.png, &input, read_png_bytes);
    png_read_info(input.png, input.info);
    width = png_get_image_width(input.png, input.info);
    height = png_get_image_height(input.png, input.info);
    if (std::uint64_t{width} * height > PNG_DECODE_MAX_PIXELS) return true;  // refused by the caller
    png_set_expand(input.png);
    png_set_scale_16(input.png);
    png_set_gray_to_rgb(input.png);
    png_set_add_alpha(input.png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(input.png);
    png_read_update_info(input.png, input.info);
    if (png_get_rowbytes(input.png, input.info) != std::size_t{width} * 4) png_error(input.png, "kein RGBA");
    return true;
}

bool read_png_rows(PngInput& input, png_bytepp rows) {
    if (setjmp(png_jmpbuf(input.png))) return false;
    png_read_image(input.png, rows);
    return true;
}

}  // namespace

Result<RgbaPixels> decode_png(std::string_view bytes) {
    PngInput input;
    input.bytes = bytes;
    input.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, on_png_error, on_png_warning);
    if (input.png) input.info = png_create_info_struct(input.png);
    if (!input.info) return fail("PNG unlesbar: libpng nicht verfuegbar");

    std::uint32_t width = 0, height = 0;
    if (!read_png_header(input, width, height)) return fail(fill("PNG unlesbar: {}", input.message));
    const std::uint64_t count = std::uint64_t{width} * height;
    if (count == 0 || count > PNG_DECODE_MAX_PIXELS) {
        return fail(fill("PNG unlesbar: {} x {} Pixel", width, height));
    }

    RgbaPixels out{width, height, {}};
    std::vector<png_bytep> rows;
    try {
        out.pixels.assign(static_cast<std::size_t>(count) * 4, '\0');
        rows.resize(height);
    } catch (const std::bad_alloc&) {
        return fail(fill("PNG unlesbar: {} x {} Pixel: zu wenig Speicher", width, height));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        rows[y] = reinterpret_cast<png_bytep>(out.pixels.data()) + std::size_t{y} * width * 4;
    }
    if (!read_png_rows(input, rows.data())) return fail(fill("PNG unlesbar: {}", input.message));
    return out;
}
