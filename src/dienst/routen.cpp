#include "dienst/routen.hpp"

#include "arome/routen.hpp"
#include "dienst/index.hpp"
#include "dienst/karte.hpp"
#include "holen/grundkarte.hpp"
#include "holen/radar.hpp"
#include "orte/punkte.hpp"
#include "text.hpp"

Response route_request(std::string_view path, std::string_view query) {
    if (path == "/index.json") return serve_index();
    if (path == "/bounds.json") return serve_bounds(query);
    if (auto n = match_path(path, "/points/", ".json", 1)) return serve_points((*n)[0], query);
    if (auto n = match_path(path, "/osm/", ".png", 3)) return serve_base_tile((*n)[0], (*n)[1], (*n)[2]);
    if (auto n = match_path(path, "/rv/", ".png", 4)) return serve_radar_tile((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
    if (auto n = match_path(path, "/fcst/", ".png", 1)) return serve_forecast_image((*n)[0]);
    if (path == "/") return serve_page();
    if (path.starts_with(PAGE_PREFIX)) return serve_page_file(path.substr(PAGE_PREFIX.size()));
    return text_response(404, "not found");
}

std::optional<std::vector<std::int64_t>> match_path(std::string_view path, std::string_view prefix,
                                                    std::string_view suffix, std::size_t count) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (!rest.ends_with(suffix)) return std::nullopt;
    rest.remove_suffix(suffix.size());
    std::vector<std::int64_t> numbers;
    numbers.reserve(count);
    while (true) {
        auto slash = rest.find('/');
        auto number = parse_i64(rest.substr(0, slash));
        if (!number || numbers.size() == count) return std::nullopt;
        numbers.push_back(*number);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (numbers.size() != count) return std::nullopt;
    return numbers;
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string key = url_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : url_decode(piece.substr(eq + 1));
        map.insert_or_assign(std::move(key), std::move(value));
    }
    return map;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two bytes as an unsigned 8-bit hexadecimal number; a leading '+' is accepted as the first byte.
std::optional<unsigned char> hex_byte(char a, char b) {
    int lo = hex_digit(b);
    if (lo < 0) return std::nullopt;
    if (a == '+') return static_cast<unsigned char>(lo);
    int hi = hex_digit(a);
    if (hi < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
}

}  // namespace

std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size()) {
            if (auto b = hex_byte(s[i + 1], s[i + 2])) {
                out.push_back(static_cast<char>(*b));
                i += 2;
            } else {
                out.push_back('%');
            }
        } else {
            out.push_back(c);
        }
    }
    return to_utf8_lossy(out);
}
