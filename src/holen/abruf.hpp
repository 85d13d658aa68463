// All outgoing traffic of the process: blocking HTTP(S) GET with three attempts.
// Any thread may call; calls share nothing but the library set-up made once. The process must
// ignore SIGPIPE (start-up does): the client is told not to touch signals.
#pragma once

#include <chrono>
#include <string>

#include "ergebnis.hpp"
#include "json.hpp"

// The fixed limits of every upstream request. Only tests pass other values.
struct FetchLimits {
    std::chrono::milliseconds pause{1500};    // after every failed attempt, the last one included
    std::chrono::milliseconds connect{30000}; // per TCP connection set-up
    std::chrono::milliseconds total{45000};   // per attempt, redirects and body included
};

// The whole (gzip-decoded) body of a GET. Error: "holen gescheitert: {url} ({cause})".
Result<std::string> fetch_bytes(const std::string& url);
Result<std::string> fetch_bytes(const std::string& url, const FetchLimits& limits);

// fetch_bytes, then the body parsed as one JSON document. Error: the fetch error unchanged, or
// "{url}: {parser description}" (not retried).
Result<Json> fetch_json(const std::string& url);
Result<Json> fetch_json(const std::string& url, const FetchLimits& limits);
