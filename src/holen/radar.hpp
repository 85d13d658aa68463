// Radar frames of RainViewer: the frame table, its refresh, and the /rv/ route.
//
// The frame table (frame time -> frame path, the times of the last successful and the last
// failed refresh, and the refresh in flight) is one per process, behind its own mutex, which is
// held only to read the ages, to start or finish a refresh, to swap in a new table and for
// lookups; never during a fetch. At most one frame-list fetch is in flight at a time.
//
// RainViewer serves radar tiles only up to RADAR_MAX_UPSTREAM_ZOOM; above it its tile host
// answers every tile with the same grey "Zoom Level Not Supported" board. A deeper tile is cut
// from its ancestor at that zoom and enlarged (nearest neighbour, so the radar colours stay as
// RainViewer drew them): tiles of one ancestor share one fetch and one cache file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bild/png.hpp"
#include "gemein/antwort.hpp"
#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"
#include "gemein/json.hpp"
#include "gemein/kartennetz.hpp"

// Tile requests refresh the frame list at most this often after a successful refresh ...
inline constexpr std::int64_t RADAR_REFRESH_SECS = 180;
// ... and at most this often after a failed one.
inline constexpr std::int64_t RADAR_RETRY_SECS = 60;

// The deepest zoom level at which RainViewer's tile host draws radar tiles.
inline constexpr std::int64_t RADAR_MAX_UPSTREAM_ZOOM = 7;
// The deepest zoom level the radar route answers with radar; deeper tiles are transparent.
inline constexpr std::int64_t RADAR_MAX_ZOOM = 24;
// The edge of every radar tile, upstream and enlarged, in pixels.
inline constexpr std::uint32_t RADAR_TILE_PIXELS = 512;

// Fetches the frame list again and replaces the whole table. With force it always fetches, or
// joins the fetch already in flight and returns its outcome. Without force it returns success
// at once while a fetch is in flight (it joins it while no refresh has ever succeeded), and
// within RADAR_REFRESH_SECS of the last successful or RADAR_RETRY_SECS of the last failed refresh.
// Error: the fetch_json text unchanged; the table stays as it was.
// An exception on the way goes on to the caller; the fetch is over all the same, and those who
// joined it get the error "Abruf der Radarbildliste abgebrochen".
Status refresh_radar_frames(bool force);
// The same with another clock (Unix seconds) and other fetch limits or another fetch, for tests.
// The frame list's requests always count against rainviewer_budget(), as do those of the tiles.
using RadarFrameListFetch = std::function<Result<Json>(const std::string& url)>;
Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock,
                            const FetchLimits& limits = FetchLimits{});
Status refresh_radar_frames(bool force, const std::function<std::int64_t()>& clock, const RadarFrameListFetch& fetch);

// For the index document: fetches the frame list as a forced refresh does (or joins the fetch in
// flight), except within RADAR_RETRY_SECS of a failed refresh: then it fetches nothing and returns
// success at once, so that without network the index answers from the table held (possibly
// empty) instead of waiting for three attempts every time. The fetch runs on a thread of its own
// (which logs a failure as "rv index: {}"), and the caller waits for it at most `wait`: its
// outcome (error as refresh_radar_frames), or nothing when it is still under way. Then it goes
// on in the background and swaps in its table when it ends, for the next request to find.
std::optional<Status> refresh_radar_frames_for_index(const std::function<std::int64_t()>& clock,
                                                     std::chrono::milliseconds wait,
                                                     const RadarFrameListFetch& fetch = {});

// For the tile route: when the table is due for a refresh by the rules of a refresh without
// force, starts one on a thread of its own, which logs a failure as "rv index: {}". The outcome
// of the refresh under way (started now or before), or nothing when none is. An empty fetch
// is fetch_json with the fixed limits.
std::optional<std::shared_future<Status>> refresh_radar_frames_in_background(const std::function<std::int64_t()>& clock,
                                                                             const RadarFrameListFetch& fetch = {});

// The frame table a frame-list document describes: radar.past[*] with an integer `time` and a
// string `path` beginning with "/"; other elements are skipped, a later time replaces an earlier.
std::map<std::int64_t, std::string> radar_frames_from(const Json& document);

// The frame times of the table, ascending.
std::vector<std::int64_t> radar_frame_times();

// The path of a frame in the table, or nothing.
std::optional<std::string> radar_frame_path(std::int64_t t);

// The tile host's base address, the frame path, "/512/{z}/{x}/{y}/2/1_1.png".
std::string radar_tile_url(const std::string& path, const Tile& tile);

// The 512 x 512 RGBA pixels of tile (z, x, y) cut from its ancestor `levels` zoom levels up (an
// image of any size): pixel (px, py) takes the ancestor's column
// floor(((x mod 2^levels) * 512 + px) * width / (512 * 2^levels)) and the row likewise.
std::string enlarge_radar_tile(const RgbaPixels& ancestor, std::int64_t levels, std::int64_t x, std::int64_t y);

// Route /rv/{t}/{z}/{x}/{y}.png: the transparent 1x1 tile for a tile outside the world (x or y
// outside 0 ... 2^z - 1, z outside 0 ... RADAR_MAX_ZOOM) or a frame not in the table; up to
// RADAR_MAX_UPSTREAM_ZOOM the tile host's tile through the tile cache; deeper the enlarged
// ancestor, cached as its own file. An ancestor that cannot be fetched or decoded answers 502;
// one refused by RainViewer's spent request budget 503 with Retry-After, keeping nothing.
// A tile of a frame in the table never waits for the frame list: a refresh that is due runs in
// the background. A request for a frame not in the table waits for a refresh under way, at most
// one attempt's time limit, and then looks again.
Response serve_radar_tile(std::int64_t t, const Tile& tile);
// The same with another tile fetch in place of tile_from_cache_or_upstream(url, name) (tests).
using RadarTileFetch = std::function<Response(const std::string& url, const std::string& name)>;
Response serve_radar_tile(std::int64_t t, const Tile& tile, const RadarTileFetch& fetch_tile);
