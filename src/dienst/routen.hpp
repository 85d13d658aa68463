// The URL layout of the local service: route table, path matcher, query parser.
// Pure functions apart from the handlers they call; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dienst/antwort.hpp"

using QueryMap = std::map<std::string, std::string>;

// Dispatches a GET to the first matching route; 404 "not found" when none matches. Never fails.
Response route_request(std::string_view path, std::string_view query);

// The `count` signed 64-bit numbers between prefix and suffix, separated by '/', or nothing.
std::optional<std::vector<std::int64_t>> match_path(std::string_view path, std::string_view prefix,
                                                    std::string_view suffix, std::size_t count);

// Pieces split at '&' (empty ones skipped), key and value split at the first '=', both decoded;
// a later value for the same key replaces an earlier one.
QueryMap parse_query(std::string_view query);

// '+' is a space, "%hh" a byte; anything else stays. Invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view s);
