// RainViewer allows 100 requests per minute from one address, its API and its tile host
// together. Every attempt of fetch_bytes to either base address first takes a slot from one
// process-wide budget of RAINVIEWER_REQUESTS_PER_WINDOW requests in any RAINVIEWER_WINDOW; when
// none is free the attempt waits for one, and the waiting counts against the attempt's overall
// time limit. Other hosts pass without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "ergebnis.hpp"
#include "holen/abruf.hpp"

inline constexpr std::size_t RAINVIEWER_REQUESTS_PER_WINDOW = 99;
inline constexpr std::chrono::milliseconds RAINVIEWER_WINDOW{60000};

// At most `limit` requests in any span of `window` (by the time each was let through).
class RequestBudget {
public:
    RequestBudget(std::size_t limit, std::chrono::milliseconds window) : m_limit(limit), m_window(window) {}

    // Waits until a request may go out and counts it: the time waited. Nothing (and nothing
    // counted) as soon as it is clear that no slot frees within `patience`.
    std::optional<std::chrono::milliseconds> take(std::chrono::milliseconds patience);

    std::size_t limit();
    std::chrono::milliseconds window();

    // Another limit and window, forgetting the requests counted so far (tests only).
    void reset(std::size_t limit, std::chrono::milliseconds window);

private:
    std::mutex m_mutex;
    std::condition_variable m_never_notified;  // a timed wait that lets go of the mutex
    std::size_t m_limit;
    std::chrono::milliseconds m_window;
    std::deque<std::chrono::steady_clock::time_point> m_sent;  // oldest first
};

// The process-wide budget of the RainViewer API and tile host.
RequestBudget& rainviewer_budget();

// True for a URL under the RainViewer API's or tile host's base address.
bool is_rainviewer_url(const std::string& url);

// Lets one attempt at `url` go out: `limits` with the time waited for a RainViewer slot taken off
// the overall limit (the connection limit no longer than what is left). Error: the attempt's
// failure description when no slot frees within the overall limit.
Result<FetchLimits> admit_request(const std::string& url, const FetchLimits& limits);
