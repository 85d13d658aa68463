#include "gemein/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Accepts every event: used to find out whether the text before a given point is well-formed.
struct NullSax : nlohmann::json_sax<Json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error_position = position;
        error_text = e.what();
        return false;
    }
    std::size_t error_position = 0;
    std::string error_text;
};

}  // namespace

// Finds the byte offset of the first opening bracket that exceeds the nesting limit, scanning
// outside strings only. A linear byte scan is far cheaper than a parser callback on every value.
std::optional<std::size_t> first_too_deep_bracket(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_MAX_DEPTH) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

std::string nul_byte_error(std::string_view text, std::size_t offset) {
    return "[json.exception.parse_error.101] parse error at " + position_text(text, offset) +
           ": syntax error while parsing value - unexpected NUL byte; expected end of input";
}

Result<Json> parse_json(std::string_view text) {
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        auto before = parse_json(text.substr(0, nul));
        if (!before) return before;
        return fail(nul_byte_error(text, nul));
    }
    if (auto deep = first_too_deep_bracket(text)) {
        // A syntax error before the too-deep bracket is what a parser reads first; report that.
        NullSax sax;
        std::string_view prefix = text.substr(0, *deep);
        bool ok = Json::sax_parse(prefix.begin(), prefix.end(), &sax);
        if (!ok && !sax.error_text.empty() && sax.error_position < prefix.size()) {
            return fail(sax.error_text);
        }
        return fail("[json.exception.parse_error.101] parse error at " + position_text(text, *deep) +
                    ": nesting deeper than 128 levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

namespace {

// The shortest decimal text that reads back to the same double (std::to_chars picks fixed or
// exponent form, whichever is shorter), marked as a float: a text of digits alone gets ".0".
void append_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Printable ASCII without quote or backslash needs no escape: written as it stands. Anything
// else goes through the library's escaping (and its replacement of invalid UTF-8).
void append_string(std::string& out, const std::string& s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            append_string(out, it.key());
            out += ':';
            append_json(out, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first) out += ',';
            first = false;
            append_json(out, element);
        }
        out += ']';
        break;
    }
    case Json::value_t::number_float:
        append_float(out, value.get<double>());
        break;
    case Json::value_t::number_integer:
        append_integer(out, value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        break;
    case Json::value_t::string:
        append_string(out, *value.get_ptr<const std::string*>());
        break;
    default:  // booleans, null: the library's own text
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

}  // namespace

std::string write_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* array_member(const Json& object, std::string_view key) {
    const Json* m = member(object, key);
    return m && m->is_array() ? m : nullptr;
}

const Json* object_member(const Json& object, std::string_view key) {
    const Json* m = member(object, key);
    return m && m->is_object() ? m : nullptr;
}

std::optional<double> number_value(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<std::int64_t> integer_value(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

const std::string* string_value(const Json& value) {
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

double round_to(double x, int decimals) {
    // The powers of ten the system rounds to are exact doubles; pow gives the same values, slower
    // (the grid is built from 2 x 152,847 rounded coordinates).
    static constexpr double EXACT[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double scale = decimals >= 0 && decimals <= 8 ? EXACT[decimals] : std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
}
