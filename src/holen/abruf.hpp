// All outgoing traffic of the process: blocking HTTP(S) GET with three attempts.
// Any thread may call; calls share nothing but the TLS set-up made once.
#pragma once

#include <string>

#include "ergebnis.hpp"
#include "json.hpp"

// The whole (gzip-decoded) body of a GET. Error: "holen gescheitert: {url} ({cause})".
Result<std::string> fetch_bytes(const std::string& url);

// fetch_bytes, then the body parsed as one JSON document. Error: the fetch error unchanged, or
// "{url}: {parser description}" (not retried).
Result<Json> fetch_json(const std::string& url);
