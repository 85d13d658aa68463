// The read-through tile cache shared by the base-map and radar tile routes.
#pragma once

#include <string>

#include "gemein/antwort.hpp"
#include "holen/abruf.hpp"
#include "holen/dateien.hpp"

#include <optional>

// The tile of cache file `name` when it can be read (any failure is a miss).
std::optional<Response> cached_tile(const std::string& name);
// The answer to a tile whose fetch failed: 503 with Retry-After when an upstream's request budget
// is spent, else 502 "text/plain" with the error text.
Response fetch_failure_response(Error error);
// Fetches the tile, stores it at `path` and answers as tile_from_cache_or_upstream on a miss.
Response fetch_and_store_tile(const std::string& url, const std::string& path, const FetchLimits& limits);

// The tile from its cache file `name` if that can be read; otherwise fetched from `url`, stored
// (whole, under a temporary name renamed into place) and served. Answers 200 "image/png" with
// the tile, or 502 "text/plain" with the fetch error; a failed write is logged as
// "kachel schreiben: {}" and the tile is still served. A fetch refused by an upstream's spent
// request budget answers 503 with its Retry-After instead of 502. No lock; any thread may call.
Response tile_from_cache_or_upstream(const std::string& url, const std::string& name,
                                     const FetchLimits& limits = FetchLimits{});
