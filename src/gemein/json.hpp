// JSON reading and writing rules of the whole system.
//
// Reading: whole documents into nlohmann::json (a member missing or of the wrong type counts as
// absent; the callers decide what that means), nesting deeper than 128 levels is an error, and the
// error text is the parser's description, which names line and column.
// Writing: compact, object keys in ascending byte order, shortest round-trip floats that always
// carry a fraction or exponent (19.0), non-finite floats as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gemein/ergebnis.hpp"

using Json = nlohmann::json;

inline constexpr int JSON_MAX_DEPTH = 128;

// Parses one whole document (UTF-8, surrounding whitespace allowed, nothing after it).
// Error: the parser's one-line description naming line and column.
Result<Json> parse_json(std::string_view text);

// The library's reader stops at a NUL byte as at the end of the text, so that "[1]\0x" would
// read as [1]. Every reader gives it only the text before the first NUL and, when that holds a
// whole document, fails with this error, the NUL being at `offset` of `text`.
std::string nul_byte_error(std::string_view text, std::size_t offset);

// Offset of the first opening bracket, outside strings, that lies deeper than JSON_MAX_DEPTH:
// a linear byte scan, far cheaper than a parser callback on every value.
std::optional<std::size_t> first_too_deep_bracket(std::string_view text);

// Serializes by the writing rules above. Invalid UTF-8 in strings is replaced by U+FFFD.
std::string write_json(const Json& value);

// Member access that treats a missing member or a wrong type as absent.
const Json* member(const Json& object, std::string_view key);          // object member, any type
const Json* array_member(const Json& object, std::string_view key);    // only if an array
const Json* object_member(const Json& object, std::string_view key);   // only if an object
std::optional<double> number_value(const Json& value);                 // any JSON number
std::optional<std::int64_t> integer_value(const Json& value);          // integer that fits i64
const std::string* string_value(const Json& value);                    // only if a string

// round(x * 10^decimals) / 10^decimals with halves rounded away from zero.
double round_to(double x, int decimals);
