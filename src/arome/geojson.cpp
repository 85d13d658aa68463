#include "arome/geojson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include <fast_float/fast_float.h>
#include <rapidjson/reader.h>

#include "gemein/json.hpp"
#include "gemein/text.hpp"

namespace {

constexpr float MISSING = std::numeric_limits<float>::quiet_NaN();

// Whether the key is the literal (compared with a fixed length, which compilers inline).
template <std::size_t N>
bool is(std::string_view key, const char (&literal)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// Receives the events of either SAX reader and keeps only what the forecast pass reads. Every
// container on the way is one frame; a key resets what its value will replace, so the last of
// several equal keys wins, as in a parsed object.
//
// Given a grid, it lays each feature on it when the feature closes, keeping only the cubes. That
// needs the time axis before the features; a document with "timestamps" after "features" makes
// it stop with needs_storing() set, and the caller reads again without a grid.
class DocumentBuilder {
public:
    DocumentBuilder(std::size_t text_size, const ForecastGrid* grid, const ParameterNames& names)
        : m_grid(grid), m_names(names) {
        // Room for the features and values of a typical answer of this size, so that the arrays
        // rarely move while they fill (a full block has ~530 bytes per feature, ~24 per value).
        if (!m_grid) {
            m_doc.features.reserve(text_size / 160 + 16);
            m_doc.values.reserve(text_size / 20 + 64);
        }
    }

    bool start_object() { return open(true); }
    bool start_array() { return open(false); }

    bool end_container() {
        --m_depth;
        if (m_grid && m_stack[m_depth].kind == Kind::Feature) {
            place_feature(*m_doc.cubes, *m_grid, m_doc.features.back(), m_doc.values, m_hint);
        }
        return true;
    }

    bool key(const char* s, std::size_t n) {
        std::string_view k(s, n);
        Frame& top = m_stack[m_depth - 1];
        m_pending = Kind::Skip;
        // Most keys of a document are those beside "data" ("name", "unit"): test them first.
        if (top.kind == Kind::Parameter) {
            if (is(k, "data")) {
                current().data[top.parameter] = {};
                m_pending = Kind::Data;
                m_pending_parameter = top.parameter;
            }
            return true;
        }
        switch (top.kind) {
        case Kind::Root:
            if (is(k, "timestamps")) {
                if (m_doc.cubes) return store_instead();
                m_doc.timestamps.clear();
                m_pending = Kind::Timestamps;
            } else if (is(k, "features")) {
                if (m_grid) {
                    if (m_doc.cubes) {
                        m_doc.cubes->clear();
                    } else if (auto cubes = make_cubes(*m_grid, m_doc.timestamps.size(), m_names)) {
                        m_doc.cubes = std::move(*cubes);
                    } else {
                        return store_instead();
                    }
                }
                m_doc.feature_count = 0;
                m_doc.features.clear();
                m_doc.values.clear();
                m_pending = Kind::Features;
            }
            break;
        case Kind::Feature:
            if (is(k, "geometry")) {
                current().position = {};
                m_pending = Kind::Geometry;
            } else if (is(k, "properties")) {
                current().data = {};
                m_pending = Kind::Properties;
            }
            break;
        case Kind::Geometry:
            if (is(k, "coordinates")) {
                current().position = {};
                m_pending = Kind::Coordinates;
            }
            break;
        case Kind::Properties:
            if (is(k, "parameters")) {
                current().data = {};
                m_pending = Kind::Parameters;
            }
            break;
        case Kind::Parameters:
            for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
                if (!m_names[p].empty() && k == m_names[p]) {
                    current().data[p] = {};
                    m_pending = Kind::Parameter;
                    m_pending_parameter = static_cast<std::uint8_t>(p);
                    break;
                }
            }
            break;
        default:
            break;
        }
        return true;
    }

    bool number(double v) {
        // The bulk of a document: the elements of the data arrays.
        if (m_depth != 0 && m_stack[m_depth - 1].kind == Kind::Data) {
            const float f = static_cast<float>(v);
            push_value(std::isfinite(f) ? f : MISSING);
            return true;
        }
        return scalar(true, v, nullptr, 0);
    }
    bool string(const char* s, std::size_t n) { return scalar(false, 0, s, n); }
    bool other() { return scalar(false, 0, nullptr, 0); }

    bool needs_storing() const { return m_needs_storing; }

    GridDocument take() {
        if (m_grid && !m_doc.cubes) {
            // No "features" member: empty cubes, so that the result is still laid on the grid.
            if (auto cubes = make_cubes(*m_grid, m_doc.timestamps.size(), m_names)) m_doc.cubes = std::move(*cubes);
        }
        if (m_grid) {
            m_doc.features.clear();
            m_doc.values.clear();
        }
        return std::move(m_doc);
    }

private:
    enum class Kind : std::uint8_t {
        Skip, Root, Timestamps, Features, Feature, Geometry, Coordinates, Properties, Parameters,
        Parameter, Data
    };
    struct Frame {
        Kind kind = Kind::Skip;
        std::uint8_t parameter = 0;
        std::uint32_t index = 0;  // elements seen so far (coordinates)
    };

    bool store_instead() {
        m_needs_storing = true;
        return false;
    }

    FeatureValues& current() { return m_doc.features.back(); }

    // One more element of "features". With a grid only the feature being read is kept.
    void new_feature() {
        ++m_doc.feature_count;
        if (m_grid) {
            m_doc.features.clear();
            m_doc.values.clear();
        }
        m_doc.features.emplace_back();
    }

    // A value inside an array of interest counts as an element; returns the kind of frame a
    // container value opens.
    Kind element(bool is_object) {
        if (m_depth == 0) return is_object ? Kind::Root : Kind::Skip;
        Frame& top = m_stack[m_depth - 1];
        switch (top.kind) {
        case Kind::Features:
            new_feature();
            return is_object ? Kind::Feature : Kind::Skip;
        case Kind::Coordinates:
            ++top.index;
            return Kind::Skip;
        case Kind::Timestamps:
            m_doc.timestamps.emplace_back();
            return Kind::Skip;
        case Kind::Data:
            push_value(MISSING);
            return Kind::Skip;
        case Kind::Root:
        case Kind::Feature:
        case Kind::Geometry:
        case Kind::Properties:
        case Kind::Parameters:
        case Kind::Parameter: {
            Kind want = m_pending;
            bool want_object = want == Kind::Feature || want == Kind::Geometry || want == Kind::Properties ||
                               want == Kind::Parameters || want == Kind::Parameter;
            bool want_array = want == Kind::Timestamps || want == Kind::Features ||
                              want == Kind::Coordinates || want == Kind::Data;
            if (is_object ? want_object : want_array) return want;
            return Kind::Skip;
        }
        default:
            return Kind::Skip;
        }
    }

    bool open(bool is_object) {
        if (m_depth >= JSON_MAX_DEPTH) return false;
        Kind kind = element(is_object);
        Frame frame{kind, 0, 0};
        if (kind == Kind::Parameter || kind == Kind::Data) frame.parameter = m_pending_parameter;
        if (kind == Kind::Data) {
            m_run = &current().data[frame.parameter];
            m_run->start = static_cast<std::uint32_t>(m_doc.values.size());
            m_run->length = 0;
        }
        m_stack[m_depth++] = frame;
        return true;
    }

    // An element of the open data array (there is at most one: containers inside it are skipped).
    void push_value(float v) {
        m_doc.values.push_back(v);
        ++m_run->length;
    }

    bool scalar(bool is_number, double v, const char* s, std::size_t n) {
        if (m_depth == 0) return true;
        Frame& top = m_stack[m_depth - 1];
        switch (top.kind) {
        case Kind::Data:
            push_value(MISSING);  // numbers are taken by number()
            break;
        case Kind::Timestamps:
            // An element that is not a text keeps its place as an empty text (no time), so that
            // the hours after it keep their own data.
            if (s) {
                m_doc.timestamps.emplace_back(s, n);
            } else {
                m_doc.timestamps.emplace_back();
            }
            break;
        case Kind::Features:
            new_feature();
            break;
        case Kind::Coordinates: {
            std::uint32_t i = top.index++;
            if (is_number && i == 0) current().position.lon = v;
            if (is_number && i == 1) current().position.lat = v;
            break;
        }
        default:
            break;
        }
        return true;
    }

    const ForecastGrid* m_grid;
    const ParameterNames& m_names;
    GridDocument m_doc;
    Frame m_stack[JSON_MAX_DEPTH];
    int m_depth = 0;
    Kind m_pending = Kind::Skip;
    std::uint8_t m_pending_parameter = 0;
    DataRun* m_run = nullptr;  // of the innermost data array opened
    PlacementHint m_hint;
    bool m_needs_storing = false;
};

constexpr double EXACT_POWERS_OF_TEN[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A JSON number (syntax already checked) the long way: fast_float's correctly rounded reading
// (Eisel-Lemire, falling back to big-number arithmetic), as exact as strtod but several times
// faster on the 17-digit coordinates of the answers. Underflow gives zero or a subnormal (kept),
// overflow infinity (refused). Integers are exact, so "-0" is 0.
[[gnu::noinline]] std::optional<double> number_of_slow(const char* s, std::size_t n) {
    double v = 0;
    auto r = fast_float::from_chars(s, s + n, v);
    if (r.ec != std::errc() || r.ptr != s + n || !std::isfinite(v)) return std::nullopt;
    if (v == 0 && std::memchr(s, '.', n) == nullptr && std::memchr(s, 'e', n) == nullptr &&
        std::memchr(s, 'E', n) == nullptr) {
        v = 0;  // an integer zero
    }
    return v;
}

// A JSON number as the system's JSON reader reads it: integers exactly, other numbers correctly
// rounded, underflow to zero or a subnormal; nothing beyond the double range.
inline std::optional<double> number_of(const char* s, std::size_t n) {
    // Most values have few digits and no exponent: a significand below 2^53 divided by an exact
    // power of ten is correctly rounded by one division.
    if (n > 16) return number_of_slow(s, n);
    const char* const end = s + n;
    const bool negative = *s == '-';
    const char* p = s + negative;
    std::uint64_t m = 0;
    const char* dot = nullptr;
    for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - 48u;
        if (d < 10) {
            m = m * 10 + d;
        } else if (*p == '.') {
            dot = p;
        } else {
            return number_of_slow(s, n);  // an exponent
        }
    }
    if (n - negative - (dot != nullptr) > 15) return number_of_slow(s, n);
    if (m == 0) return (negative && dot) ? -0.0 : 0.0;
    double v = static_cast<double>(m);
    if (dot) v /= EXACT_POWERS_OF_TEN[end - dot - 1];
    return negative ? -v : v;
}

// RapidJSON's events, numbers as text. Besides faults, it stops (and leaves the text to
// nlohmann's reader) where RapidJSON would accept what the system's JSON reader rejects: a lone
// low surrogate escape (\uDC00) and a number beyond the double range.
template <bool CheckSurrogates>
struct RapidHandler {
    DocumentBuilder& b;
    bool Null() { return b.other(); }
    bool Bool(bool) { return b.other(); }
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        auto v = number_of(s, n);
        return v && b.number(*v);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return well_formed(s, n) && b.string(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return well_formed(s, n) && b.key(s, n); }
    bool StartObject() { return b.start_object(); }
    bool EndObject(rapidjson::SizeType) { return b.end_container(); }
    bool StartArray() { return b.start_array(); }
    bool EndArray(rapidjson::SizeType) { return b.end_container(); }

    // With UTF-8 validated on input, a surrogate code point (ED A0..BF xx) can only come from an
    // escape; RapidJSON rejects lone high surrogates but lets lone low ones through.
    static bool well_formed(const char* s, std::size_t n) {
        if constexpr (!CheckSurrogates) return true;
        const void* p = std::memchr(s, 0xED, n);
        while (p) {
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(p) - s);
            if (at + 1 < n && static_cast<unsigned char>(s[at + 1]) >= 0xA0) return false;
            p = std::memchr(s + at + 1, 0xED, n - at - 1);
        }
        return true;
    }
};

// True when every byte is ASCII other than NUL and the text holds no backslash: then no string
// has an escape or needs UTF-8 checks, and parsing in place only turns each closing quote of a
// string into a NUL, which restore_quotes undoes.
bool plain_ascii(const std::string& bytes) {
    // 16 bytes at a time with the compiler's vector types (SSE2 or NEON where available).
    using Bytes = std::int8_t __attribute__((vector_size(16)));
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    Bytes bad{};
    const Bytes zero{}, backslash = zero + static_cast<std::int8_t>('\\');
    for (; i + 16 <= n; i += 16) {
        Bytes w;
        std::memcpy(&w, p + i, 16);
        bad |= (w <= zero) | (w == backslash);  // NUL, bytes from 0x80 up (negative), backslash
    }
    bool any = false;
    for (int k = 0; k < 16; ++k) any |= bad[k] != 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        any |= c == 0 || c >= 0x80 || c == '\\';
    }
    return !any;
}

void restore_quotes(std::string& bytes) {
    for (char* p = bytes.data(); (p = static_cast<char*>(std::memchr(p, '\0', bytes.size() - static_cast<std::size_t>(p - bytes.data())))); ) {
        *p++ = '"';
    }
}

struct NlohmannHandler : nlohmann::json_sax<Json> {
    explicit NlohmannHandler(DocumentBuilder& builder) : b(builder) {}
    bool null() override { return b.other(); }
    bool boolean(bool) override { return b.other(); }
    bool number_integer(number_integer_t v) override { return b.number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return b.number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return b.number(v); }
    bool string(string_t& s) override { return b.string(s.data(), s.size()); }
    bool binary(binary_t&) override { return b.other(); }
    bool start_object(std::size_t) override { return b.start_object(); }
    bool key(string_t& s) override { return b.key(s.data(), s.size()); }
    bool end_object() override { return b.end_container(); }
    bool start_array(std::size_t) override { return b.start_array(); }
    bool end_array() override { return b.end_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
    DocumentBuilder& b;
    std::string error;
};

}  // namespace

namespace {

enum class Outcome { Read, Faulty, NeedsStoring };

Outcome read_rapidjson(std::string& bytes, const ForecastGrid* grid, const ParameterNames& names, GridDocument& out,
                       std::string& error) {
    DocumentBuilder builder(bytes.size(), grid, names);
    rapidjson::Reader reader;
    rapidjson::ParseResult r;
    if (plain_ascii(bytes)) {
        RapidHandler<false> handler{builder};
        rapidjson::InsituStringStream stream(bytes.data());
        r = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
        if (r.IsError()) restore_quotes(bytes);
    } else if (std::memchr(bytes.data(), '\0', bytes.size())) {
        // Parsing in place ends at a NUL byte as at the end of the text; nlohmann's reader
        // words the fault.
        error = "NUL-Byte im Text";
        return Outcome::Faulty;
    } else {
        // RapidJSON's UTF-8 check takes all tail bytes of a sequence before judging them, so a
        // text ending in a lead byte would be read up to three bytes past its end: the copy is
        // padded. It is parsed in place, like ASCII text: from a read-only stream RapidJSON
        // collects strings and numbers on its own stack, whose first use adds an offset to a null
        // pointer (undefined behaviour in RapidJSON 1.1.0); a failure leaves `bytes` unchanged.
        std::string work;
        work.reserve(bytes.size() + 4);
        work.assign(bytes);
        work.append(4, '\0');
        RapidHandler<true> handler{builder};
        rapidjson::InsituStringStream stream(work.data());
        r = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                         rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
    }
    if (!r.IsError()) {
        out = builder.take();
        return Outcome::Read;
    }
    if (builder.needs_storing()) return Outcome::NeedsStoring;
    error = fill("RapidJSON-Fehler {} bei Byte {}", static_cast<int>(r.Code()), r.Offset());
    return Outcome::Faulty;
}

}  // namespace

Result<GridDocument> read_grid_document_rapidjson(std::string& bytes, const ForecastGrid* grid,
                                                 const ParameterNames& names) {
    GridDocument doc;
    std::string error;
    Outcome outcome = read_rapidjson(bytes, grid && grid->usable() ? grid : nullptr, names, doc, error);
    if (outcome == Outcome::NeedsStoring) outcome = read_rapidjson(bytes, nullptr, names, doc, error);
    if (outcome == Outcome::Read) return doc;
    return fail(error);
}

Result<GridDocument> read_grid_document_nlohmann(const std::string& bytes, const ParameterNames& names) {
    // nlohmann's reader ends at a NUL byte: it reads the text before one, and the NUL is refused.
    const std::size_t nul = bytes.find('\0');
    std::string_view text = std::string_view(bytes).substr(0, nul);
    if (auto deep = first_too_deep_bracket(text)) {
        // The system's JSON reader words this fault from the text up to that bracket alone.
        auto parsed = parse_json(text.substr(0, *deep + 1));
        return fail(parsed ? std::string("nesting deeper than 128 levels") : parsed.error().text);
    }
    DocumentBuilder builder(bytes.size(), nullptr, names);
    NlohmannHandler handler(builder);
    if (!Json::sax_parse(text.begin(), text.end(), &handler)) {
        return fail(handler.error.empty() ? std::string("parse error") : handler.error);
    }
    if (nul != std::string::npos) return fail(nul_byte_error(bytes, nul));
    return builder.take();
}

Result<GridDocument> read_grid_document(std::string bytes, const ForecastGrid* grid, const ParameterNames& names) {
    if (auto doc = read_grid_document_rapidjson(bytes, grid, names)) return doc;
    // Faulty, or a text on which RapidJSON and the system's JSON reader differ: read it again
    // with the system's reader, which decides and words the fault.
    return read_grid_document_nlohmann(bytes, names);
}

void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc) {
    PlacementHint hint;
    for (const FeatureValues& f : doc.features) place_feature(cubes, grid, f, doc.values, hint);
}
