// The URL layout of the local service: route table and path matcher.
// Pure functions apart from the handlers they call; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/antwort.hpp"

// Dispatches a GET to the first matching route; 404 "not found" when none matches. Never fails.
Response route_request(std::string_view path, std::string_view query);

// The `count` signed 64-bit numbers between prefix and suffix, separated by '/', or nothing.
std::optional<std::vector<std::int64_t>> match_path(std::string_view path, std::string_view prefix,
                                                    std::string_view suffix, std::size_t count);
