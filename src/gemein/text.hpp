// Small text helpers shared by every subsystem: message templates, number parsing, UTF-8 checks,
// operating-system error texts.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text_detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
template <std::integral I>
void append(std::string& out, I v) {
    if constexpr (std::same_as<I, bool>) {
        out.append(v ? "true" : "false");
    } else {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}
}  // namespace text_detail

// Fills the "{}" slots of a message template in order: fill("kachel schreiben: {}", err).
// Slots without an argument stay as "{}"; surplus arguments are dropped.
template <typename... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    auto one = [&](const auto& arg) {
        auto pos = tmpl.find("{}");
        if (pos == std::string_view::npos) return;
        out.append(tmpl.substr(0, pos));
        text_detail::append(out, arg);
        tmpl.remove_prefix(pos + 2);
    };
    (one(args), ...);
    out.append(tmpl);
    return out;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// A signed 64-bit decimal integer: optional '+' or '-', then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s);

// A decimal floating-point number as the C library's strtod reads it (sign, digits, fraction,
// exponent, hexadecimal, "inf", "infinity", "nan" in any case), with nothing before or after it.
std::optional<double> parse_f64(std::string_view s);

// The operating system's description of an error number followed by the number:
// "Address already in use (os error 98)". Thread-safe.
std::string os_error_text(int error_number);
