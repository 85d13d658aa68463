// The index document: radar and forecast frames with labels, the forecast image bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "antwort.hpp"
#include "json.hpp"

inline constexpr std::int64_t INDEX_PAST_WINDOW_SECS = 3900;
inline constexpr std::int64_t INDEX_FORECAST_STEP_SECS = 3600;
inline constexpr std::int64_t INDEX_FORECAST_HORIZON_SECS = 172800;

// The document for the time `now` from the radar frame times (ascending) and the forecast
// image bounds ({} without a grid).
Json index_document(std::int64_t now, const std::vector<std::int64_t>& radar_times, const Json& bounds);

// Refreshes the radar frames (always; a failure is logged as "rv index: {}"), then serializes
// the document for `now` with the frames of the table and grid_bounds(). Never fails.
std::string build_index_document(std::int64_t now);

// Route /index.json.
Response serve_index();
