// The reply of a route handler.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct Response {
    std::uint16_t status = 200;  // 200, 404, 405, 502 or 503
    // "application/json", "image/png", "text/plain", or a type of the map page's files (karte.hpp)
    const char* content_type = "text/plain";
    std::string body;
    // Seconds after which asking again makes sense, sent as a Retry-After header when not 0
    // (with a 503: the service is willing, an upstream's request budget is spent).
    std::uint32_t retry_after = 0;
};

inline Response json_response(std::string body) { return {200, "application/json", std::move(body)}; }
inline Response png_response(std::string body) { return {200, "image/png", std::move(body)}; }
inline Response text_response(std::uint16_t status, std::string body) { return {status, "text/plain", std::move(body)}; }
