// The read-through tile cache shared by the base-map and radar tile routes.
#pragma once

#include <string>

#include "dienst/antwort.hpp"
#include "holen/abruf.hpp"

// The tile from its cache file `name` if that can be read; otherwise fetched from `url`, stored
// (whole, under a temporary name renamed into place) and served. Answers 200 "image/png" with
// the tile, or 502 "text/plain" with the fetch error; a failed write is logged as
// "kachel schreiben: {}" and the tile is still served. No lock; any thread may call.
Response tile_from_cache_or_upstream(const std::string& url, const std::string& name,
                                     const FetchLimits& limits = FetchLimits{});
