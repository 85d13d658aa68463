#include "gemein/abfrage.hpp"

#include <optional>

#include "gemein/text.hpp"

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
