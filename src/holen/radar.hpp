// Radar frames of RainViewer: the frame table, its refresh, and the /rv/ route.
#pragma once

#include <cstdint>
#include <vector>

#include "dienst/antwort.hpp"
#include "ergebnis.hpp"

// Fetches the frame list again (always when force, else at most every 180 s).
// Error: the fetch_json text unchanged.
Status refresh_radar_frames(bool force);

// The frame times of the table, ascending.
std::vector<std::int64_t> radar_frame_times();

// Route /rv/{t}/{z}/{x}/{y}.png.
Response serve_radar_tile(std::int64_t t, std::int64_t z, std::int64_t x, std::int64_t y);
