// Radar frames of RainViewer: the frame table, its refresh, and the /rv/ route.
//
// The frame table (frame time -> frame path, and the time of the last successful refresh) is one
// per process, behind its own mutex, which is held only to read the age, to swap in a new table
// and for lookups; never during a fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dienst/antwort.hpp"
#include "ergebnis.hpp"
#include "json.hpp"

// Tile requests refresh the frame list at most this often.
inline constexpr std::int64_t RADAR_REFRESH_SECS = 180;

// Fetches the frame list again (always when force, else only when RADAR_REFRESH_SECS or more
// have passed since the last successful refresh) and replaces the whole table.
// Error: the fetch_json text unchanged; the table stays as it was.
Status refresh_radar_frames(bool force);
// The same with another clock (Unix seconds), for tests of the refresh interval.
Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock);

// The frame table a frame-list document describes: radar.past[*] with an integer `time` and a
// string `path` beginning with "/"; other elements are skipped, a later time replaces an earlier.
std::map<std::int64_t, std::string> radar_frames_from(const Json& document);

// The frame times of the table, ascending.
std::vector<std::int64_t> radar_frame_times();

// The path of a frame in the table, or nothing.
std::optional<std::string> radar_frame_path(std::int64_t t);

// The tile host's base address, the frame path, "/512/{z}/{x}/{y}/2/1_1.png".
std::string radar_tile_url(const std::string& path, std::int64_t z, std::int64_t x, std::int64_t y);

// Route /rv/{t}/{z}/{x}/{y}.png.
Response serve_radar_tile(std::int64_t t, std::int64_t z, std::int64_t x, std::int64_t y);
