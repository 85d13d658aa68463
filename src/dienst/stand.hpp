// The status document: when the service last reached each upstream, for the map page.
#pragma once

#include <cstdint>

#include "gemein/antwort.hpp"
#include "holen/stand.hpp"
#include "gemein/json.hpp"

// {"forecast":{...},"now":now,"nowcast":{...},"radar":{...},"tiles":{...}}, each upstream as
// {"error":text|null,"failed":t|null,"ok":t|null} (Unix seconds).
Json status_document(std::int64_t now, const UpstreamStates& states);

// Route /status.json: the document of the record as it is now, with "note" in "tiles": why no
// tile is fetched (contact_refusal), or null.
Response serve_status();
