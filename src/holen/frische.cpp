#include "holen/frische.hpp"

#include <locale.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

#include "gemein/text.hpp"

namespace {

// The first line of every record file; a record of another layout is no record.
constexpr std::string_view RECORD_HEADER = "tropfblick-kachel 1";
// HTTP dates are about 29 characters; anything much longer is not one.
constexpr std::size_t DATE_MAX_BYTES = 64;
// A record file is a few lines; a larger one is damaged.
constexpr std::size_t RECORD_MAX_BYTES = 1024;

std::vector<std::string> split_text(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool valid_etag(std::string_view etag) {
    if (etag.empty() || etag.size() > ETAG_MAX_BYTES) return false;
    // Visible characters only (and bytes of other scripts): no blank, no control character.
    return std::all_of(etag.begin(), etag.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7F;
    });
}

// The seconds since 1970 of an HTTP date in any of its three forms (the preferred one and the two
// obsolete ones a recipient must still accept), or nothing. The text must also be short and
// printable so that it can go into a header as it is. The C library's strptime reads it, in the
// C locale whatever the process's locale; libcurl's curl_getdate is not used because the phone's
// static libcurl is built with a 32-bit time_t while the program uses a 64-bit one.
std::optional<std::int64_t> http_date(std::string_view text) {
    if (text.empty() || text.size() > DATE_MAX_BYTES) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::nullopt;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    const std::string copy(text);
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm fields{};
        const char* end = ::strptime_l(copy.c_str(), format, &fields, c_locale);
        if (end == nullptr || *end != '\0') continue;
        const std::tm parsed = fields;
        const std::int64_t seconds = ::timegm(&fields);
        // timegm moves a day that does not exist (31 February) into the next month: not a date.
        if (fields.tm_mday != parsed.tm_mday || fields.tm_mon != parsed.tm_mon || fields.tm_year != parsed.tm_year) {
            continue;
        }
        return seconds;
    }
    return std::nullopt;
}

std::optional<std::int64_t> plain_number(std::string_view digits, std::int64_t limit) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > limit) return std::nullopt;
    return value;
}

std::uint32_t crc_of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), chunk);
        bytes.remove_prefix(chunk);
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::optional<std::int64_t> read_http_date(std::string_view text) { return http_date(text); }

CachePolicy cache_policy(const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t now_secs) {
    CachePolicy policy;
    std::optional<std::int64_t> max_age, expires, date;
    bool max_age_seen = false, expires_seen = false, date_seen = false;
    for (const auto& [name, value] : headers) {
        if (name == "etag") {
            if (policy.record.etag.empty() && valid_etag(value)) policy.record.etag = value;
        } else if (name == "last-modified") {
            auto when = http_date(value);
            if (policy.record.last_modified.empty() && when && *when <= now_secs) policy.record.last_modified = value;
        } else if (name == "cache-control") {
            for (const std::string& piece : split_text(value, ',')) {
                const std::string directive = lowered(trimmed(piece));
                if (directive == "no-store") policy.no_store = true;
                if (directive.starts_with("max-age=") && !max_age_seen) {
                    max_age_seen = true;
                    max_age = plain_number(trimmed(std::string_view(directive).substr(8)), MAX_AGE_LIMIT_SECS);
                }
            }
        } else if (name == "expires" && !expires_seen) {
            expires_seen = true;
            expires = http_date(value);
        } else if (name == "date" && !date_seen) {
            date_seen = true;
            date = http_date(value);
        }
    }
    if (max_age) {
        policy.record.lifetime_secs = *max_age;
        policy.lifetime_given = true;
    } else if (expires) {
        const std::int64_t base = date ? *date : now_secs;
        std::int64_t lifetime = 0;
        if (!__builtin_sub_overflow(*expires, base, &lifetime)) {
            policy.record.lifetime_secs = std::max<std::int64_t>(lifetime, 0);
            policy.lifetime_given = true;
        }
    }
    return policy;
}

std::int64_t fresh_secs(const TileRecord& record) { return std::max(TILE_MIN_FRESH_SECS, record.lifetime_secs); }

std::vector<std::string> conditional_headers(const TileRecord& record) {
    std::vector<std::string> headers;
    if (valid_etag(record.etag)) headers.push_back("If-None-Match: " + record.etag);
    if (http_date(record.last_modified)) headers.push_back("If-Modified-Since: " + record.last_modified);
    return headers;
}

std::string record_text(const TileRecord& record, std::string_view tile) {
    std::string text = fill("{}\nsize {}\ncrc32 {}\nlifetime {}\n", RECORD_HEADER, tile.size(), crc_of(tile),
                            record.lifetime_secs);
    if (valid_etag(record.etag)) text += fill("etag {}\n", record.etag);
    if (http_date(record.last_modified)) text += fill("last-modified {}\n", record.last_modified);
    return text;
}

std::optional<TileRecord> parse_record(std::string_view text, std::string_view tile) {
    if (text.size() > RECORD_MAX_BYTES || !text.ends_with('\n')) return std::nullopt;
    std::vector<std::string> lines = split_text(text.substr(0, text.size() - 1), '\n');
    if (lines.empty() || lines[0] != RECORD_HEADER) return std::nullopt;
    TileRecord record;
    std::optional<std::int64_t> size, crc, lifetime;
    bool etag = false, last_modified = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::string_view key(line.data(), space);
        const std::string_view value = std::string_view(line).substr(space + 1);
        if (key == "size" && !size) {
            size = plain_number(value, std::numeric_limits<std::int64_t>::max());
            if (!size) return std::nullopt;
        } else if (key == "crc32" && !crc) {
            crc = plain_number(value, std::numeric_limits<std::uint32_t>::max());
            if (!crc) return std::nullopt;
        } else if (key == "lifetime" && !lifetime) {
            lifetime = plain_number(value, std::numeric_limits<std::int64_t>::max());
            if (!lifetime) return std::nullopt;
        } else if (key == "etag" && !etag && valid_etag(value)) {
            etag = true;
            record.etag = value;
        } else if (key == "last-modified" && !last_modified && http_date(value)) {
            last_modified = true;
            record.last_modified = value;
        } else {
            return std::nullopt;
        }
    }
    if (!size || !crc || !lifetime) return std::nullopt;
    if (static_cast<std::uint64_t>(*size) != tile.size() || static_cast<std::uint32_t>(*crc) != crc_of(tile)) {
        return std::nullopt;
    }
    record.lifetime_secs = *lifetime;
    return record;
}
