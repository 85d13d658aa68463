// All outgoing traffic of the process: blocking HTTP(S) GET with three attempts.
// Any thread may call; calls share nothing but the library set-up made once. The process must
// ignore SIGPIPE (start-up does): the client is told not to touch signals.
#pragma once

#include <cstddef>
#include <cstdint>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"

// After an upstream failed, the caches in front of it (station list, measurements, place
// forecasts) ask it again only after this many seconds: without network a request answers at once
// with what is held instead of waiting for three attempts every time.
inline constexpr std::int64_t FAILED_UPSTREAM_REST_SECS = 60;

class FetchBudget;

// Whom a request serves: the user looking at the map, or prefetching for later (which leaves a
// budget's last slots to the first).
enum class Priority { foreground, prefetch };

// The fixed limits of every upstream request. Only tests pass other values. A caller whose
// upstream counts requests hands its budget over: every request the fetch sends (each attempt,
// each redirect followed) asks it for a slot first, and a 429 answer is told to it
// (kontingent.hpp). Without a budget nothing is counted.
struct FetchLimits {
    std::chrono::milliseconds pause{1500};    // after every failed attempt, the last one included
    std::chrono::milliseconds connect{30000}; // per TCP connection set-up
    std::chrono::milliseconds total{45000};   // per attempt, redirects and body included
    FetchBudget* budget = nullptr;
    Priority priority = Priority::foreground;
};

// The whole (gzip-decoded) body of a GET. Error: "holen gescheitert: {url} ({cause})". A status
// of 400 or more fails an attempt, naming the status and the URL, followed by ": {detail}" when
// the answer is a JSON object with a string `detail` (at most 200 characters, without control
// characters). A 4xx other than 408 and 429 is not tried again, nor is a request that finds the
// handed budget without a slot (kontingent.hpp; the error tells retry_after_secs). A 429 answer
// whose budget pauses for it is not tried again either (the error tells the pause). A status
// failure's error carries the status.
Result<std::string> fetch_bytes(const std::string& url);
Result<std::string> fetch_bytes(const std::string& url, const FetchLimits& limits);

// What a request asks beyond a GET under the fixed limits.
struct FetchOptions {
    bool head = false;              // HEAD instead of GET: the status and headers, no body
    std::size_t max_body = 0;       // bytes (decoded); a longer answer fails, not tried again; 0: none
    bool answer_not_found = false;  // a 404 is an answer with its body, not a failure
};

// A whole answer below 400 (or a 404 asked for by FetchOptions) with its status and the header lines of the final response (names
// lower-cased, values without surrounding blanks, at most 100 lines, in the order received).
struct FetchedAnswer {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// fetch_bytes with further request headers ("Name: value" each, already checked by the caller:
// no line breaks), answering the status and headers as well. A 304 is an answer, not a failure.
Result<FetchedAnswer> fetch_answer(const std::string& url, const std::vector<std::string>& extra_headers,
                                   const FetchLimits& limits);
Result<FetchedAnswer> fetch_answer(const std::string& url, const std::vector<std::string>& extra_headers,
                                   const FetchLimits& limits, const FetchOptions& options);

// The User-Agent of every request: "tropfblick-n950/2.0 (personal use)", with "; {contact}"
// before the closing parenthesis when a contact is set (upstream.hpp) and holds no control
// character.
std::string user_agent();

// The contact that user_agent sends: the setting unless it holds a control character; empty
// when none is sent.
std::string sent_contact();

// fetch_bytes, then the body parsed as one JSON document. Error: the fetch error unchanged, or
// "{url}: {parser description}" (not retried).
Result<Json> fetch_json(const std::string& url);
Result<Json> fetch_json(const std::string& url, const FetchLimits& limits);
