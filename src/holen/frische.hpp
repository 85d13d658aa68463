// How long a base-map tile stays fresh, and the companion record kept beside it: the validators
// that let upstream answer "not modified" and the lifetime upstream gave the tile.
//
// Everything here comes from upstream answers or from files on the phone, so every value is
// checked before it is kept, and checked again when it is read back: nothing unchecked ever
// reaches a request header. A value that fails its check is dropped as if it had not been sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A tile is fresh for at least this long after it was fetched or last confirmed, however short a
// lifetime its upstream gives.
inline constexpr std::int64_t TILE_MIN_FRESH_SECS = 7 * 86400;
// Longer entity tags are ignored.
inline constexpr std::size_t ETAG_MAX_BYTES = 256;
// A max-age above this (the largest delta-seconds value HTTP asks a cache to handle) is ignored.
inline constexpr std::int64_t MAX_AGE_LIMIT_SECS = 2147483647;

// The seconds since 1970 of an HTTP date in any of its three forms (RFC 9110: the preferred one
// and the two obsolete ones), or nothing. Read by the C library in the C locale, not by libcurl,
// whose static phone build has a 32-bit time_t while the program uses a 64-bit one.
std::optional<std::int64_t> read_http_date(std::string_view text);

// The companion record of one tile. Empty texts and a zero lifetime mean "none given".
struct TileRecord {
    std::string etag;           // the ETag as received (quotes and a W/ prefix included)
    std::string last_modified;  // the Last-Modified HTTP date as received
    std::int64_t lifetime_secs = 0;

    bool operator==(const TileRecord&) const = default;
};

// What an answer's headers (names lower-cased, as FetchedAnswer gives them) say about keeping it.
struct CachePolicy {
    TileRecord record;
    bool lifetime_given = false;  // a usable max-age or Expires was sent
    bool no_store = false;        // Cache-Control: no-store: serve the tile, keep nothing
};

// Reads ETag, Last-Modified, Cache-Control (max-age, no-store), Expires and Date. The lifetime is
// max-age when usable, else Expires minus Date (minus now_secs when Date is missing or unusable),
// never below 0. Ignored: an ETag that is empty, longer than ETAG_MAX_BYTES or holds a blank or
// control character; a date that does not parse; a Last-Modified after now_secs; a max-age that is
// not plain digits or above MAX_AGE_LIMIT_SECS.
CachePolicy cache_policy(const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t now_secs);

// Seconds the tile stays fresh: the longer of TILE_MIN_FRESH_SECS and the record's lifetime.
std::int64_t fresh_secs(const TileRecord& record);

// The headers of a conditional request with the record's validators: "If-None-Match: {etag}" and
// "If-Modified-Since: {last_modified}", each only when present.
std::vector<std::string> conditional_headers(const TileRecord& record);

// The record's text, bound to the tile bytes it belongs to (their length and CRC-32).
std::string record_text(const TileRecord& record, std::string_view tile);

// The record of a record file, or nothing when the text is damaged, holds a value that fails its
// check, or belongs to other tile bytes than `tile`.
std::optional<TileRecord> parse_record(std::string_view text, std::string_view tile);
