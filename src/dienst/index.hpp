// The index document: radar and forecast frames with labels, the forecast image bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gemein/antwort.hpp"
#include "gemein/json.hpp"

inline constexpr std::int64_t INDEX_PAST_WINDOW_SECS = 3900;
inline constexpr std::int64_t INDEX_FORECAST_STEP_SECS = 3600;
inline constexpr std::int64_t INDEX_FORECAST_HORIZON_SECS = 172800;

// The document for the time `now` from the radar frame times (ascending) and the forecast
// image bounds ({} without a grid).
Json index_document(std::int64_t now, const std::vector<std::int64_t>& radar_times, const Json& bounds);

// How long an index request waits for the frame list it asks for.
inline constexpr std::chrono::milliseconds INDEX_FRAME_LIST_WAIT{900};

// Asks for the radar frames again (always, unless the last refresh failed within a minute) and
// waits for them at most INDEX_FRAME_LIST_WAIT: a refresh that takes longer goes on in the
// background. Then serializes the document for `now` with the frames the table holds (none
// before the first refresh) and grid_bounds(). Never fails.
std::string build_index_document(std::int64_t now);

// Route /index.json.
Response serve_index();
