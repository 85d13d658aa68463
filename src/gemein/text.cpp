/*
 * Checks and repairs UTF-8, and parses numbers so that the whole text must match or nothing is
 * returned. The UTF-8 functions walk the bytes sequence by sequence: one helper measures a
 * well-formed sequence, the other tells how many bytes of a broken one to skip. For floating
 * point, the grammar is checked by hand first, and strtod only converts what has passed.
 */
#include "gemein/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 if it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n;
    // Range allowed for the second byte. Four lead bytes narrow it; later bytes always have the
    // full range.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // After 0xE0 a smaller second byte would be an overlong form; after 0xED a larger one
        // would encode a surrogate, as ED A0 80 does with U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        // Below 0x90 the value would fit three bytes; after 0xF4, anything above 0x8F would exceed
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, since a sequence may be cut off by the end
    // of the text.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

// Length of the longest prefix of a well-formed sequence starting at s[i] (at least 1).
std::size_t maximal_prefix_length(std::string_view s, std::size_t i) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
    if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    std::size_t k = 1;
    // For E2 82 78 the byte 82 fits and 78 does not, so the result is 2. A byte that cannot lead
    // leaves `n` at 0 and the result at 1, which keeps the caller moving forward.
    while (k < n && i + k < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
        ++k;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    // Only a first estimate: a single bad byte grows into the three bytes of the mark.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n != 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // One U+FFFD for the maximal prefix of a well-formed sequence (at least one byte).
        std::size_t take = maximal_prefix_length(s, i);
        out.append("\xEF\xBF\xBD");
        i += take;
    }
    return out;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    // std::from_chars takes a minus but no plus, so the plus is removed here. Without the second
    // test "+-1" would then be read as -1.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty() || (s.size() == 1 && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first foreign character, so "1.5" would give 1 without the
    // check of `ptr`. Overflow is reported through `ec`.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_f64(std::string_view s) {
    // Accept exactly: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits], or
    // [+-] inf | infinity | nan in any letter case. No spaces, no hexadecimal.
    std::size_t i = 0;
    // Moves the shared position `i` past a run of digits and returns how many there were.
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    auto lower_rest = [&] {
        std::string w;
        for (char c : s.substr(i)) w.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return w;
    };
    std::string word = lower_rest();
    if (word == "inf" || word == "infinity" || word == "nan") {
        double v = word == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                 : std::numeric_limits<double>::infinity();
        // `word` is not empty here, so `s` has a first character to look at.
        return s.front() == '-' ? -v : v;
    }
    std::size_t whole = digits();
    std::size_t frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac = digits();
    }
    // One side of the point may be empty, as in "5." or ".5", but not both.
    if (whole == 0 && frac == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise. Too large a number
    // such as "1e999" comes back as infinity.
    std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

std::string os_error_text(int error_number) {
    return fill("{} (os error {})", std::system_category().message(error_number), error_number);
}
