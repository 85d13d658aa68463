// The reply of a route handler.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct Response {
    std::uint16_t status = 200;  // 200, 404, 405 or 502
    // "application/json", "image/png", "text/plain", or a type of the map page's files (karte.hpp)
    const char* content_type = "text/plain";
    std::string body;
};

inline Response json_response(std::string body) { return {200, "application/json", std::move(body)}; }
inline Response png_response(std::string body) { return {200, "image/png", std::move(body)}; }
inline Response text_response(std::uint16_t status, std::string body) { return {status, "text/plain", std::move(body)}; }
