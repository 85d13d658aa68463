// The query string of a request target ("bbox=...&z=..."), decoded into keys and values.
// Pure functions; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>

using QueryMap = std::map<std::string, std::string>;

// Pieces split at '&' (empty ones skipped), key and value split at the first '=', both decoded;
// a later value for the same key replaces an earlier one.
QueryMap parse_query(std::string_view query);

// '+' is a space, "%hh" a byte; anything else stays. Invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view s);
