// The path matcher, the query parser and the percent decoder, on any bytes of a request target.
// Whatever the target, a matched route yields only numbers, and the cache file names built from
// them hold nothing but the name's letters, digits, '-' and '_'.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gemein/abfrage.hpp"
#include "dienst/routen.hpp"
#include "holen/dateien.hpp"
#include "gemein/text.hpp"

namespace {

void check_name(const std::string& name) {
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.';
        if (!ok) std::abort();
    }
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view target(reinterpret_cast<const char*>(data), size);
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (auto n = match_path(path, "/points/", ".json", 1)) {
        if (n->size() != 1) std::abort();
        check_name(station_file_name((*n)[0]));
    }
    if (auto n = match_path(path, "/osm/", ".png", 3)) {
        if (n->size() != 3) std::abort();
        check_name(osm_tile_name({(*n)[0], (*n)[1], (*n)[2]}));
    }
    if (auto n = match_path(path, "/rv/", ".png", 4)) {
        if (n->size() != 4) std::abort();
        check_name(radar_tile_name((*n)[0], {(*n)[1], (*n)[2], (*n)[3]}));
    }
    if (auto n = match_path(path, "/fcst/", ".png", 1)) {
        if (n->size() != 1) std::abort();
        check_name(forecast_image_name((*n)[0]));
    }
    // Any piece count, also with an empty prefix and suffix.
    if (!path.empty()) {
        std::size_t count = static_cast<unsigned char>(path[0]) % 6;
        if (auto n = match_path(path.substr(1), "", "", count)) {
            if (n->size() != count) std::abort();
        }
    }

    std::string decoded = url_decode(target);
    if (!is_valid_utf8(decoded)) std::abort();
    // One byte never grows to more than the three bytes of U+FFFD.
    if (decoded.size() > 3 * size) std::abort();
    for (const auto& [key, value] : parse_query(query)) {
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) std::abort();
    }
    return 0;
}
