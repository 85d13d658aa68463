// Base-map tiles: the /osm/ route and the `seed` run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gemein/antwort.hpp"
#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"
#include "gemein/kartennetz.hpp"

// An area to pre-load and its zoom levels.
struct SeedBox {
    GeoBox area;
    std::uint32_t zmin, zmax;  // inclusive
};

inline const std::vector<SeedBox> DEFAULT_SEED_BOXES = {
    {{-85.0, -180.0, 85.0, 180.0}, 3, 5},  // the whole world
    {{34.0, -12.0, 62.0, 30.0}, 6, 6},     // Europe
    {{45.0, 11.2, 50.8, 19.7}, 7, 9},      // Austria and its surroundings
};

// A seed run refuses to list more tiles than this (counted per box, before overlaps are removed).
inline constexpr std::uint64_t SEED_TILE_LIMIT = 1'000'000;
// Zoom levels above this lie outside the tile arithmetic of the seed run (2^z must fit a signed
// 64-bit column number); a seed box reaching beyond it is refused.
inline constexpr std::uint32_t SEED_MAX_ZOOM = TILE_MAX_ZOOM;

struct SeedSettings {
    std::chrono::milliseconds pause{250};  // after every tile, the last one included
    FetchLimits fetch{};
};

// The host of a tile server's base address as the client library reads it (percent escapes
// decoded), in lower case and without trailing dots; nothing when it names no host.
std::optional<std::string> tile_server_host(const std::string& base);

// The OpenStreetMap tile server: tile.openstreetmap.org, its alias tile.osm.org, and every name
// below either (a host as tile_server_host gives it).
bool is_osm_tile_host(const std::string& host);

// Why no tile may be fetched from the tile server at `base` now, or nothing: the OpenStreetMap
// tile server wants a caching service to name a contact in its User-Agent, so while no contact
// is sent (sent_contact) nothing is asked of it. The text is German, names TROPFBLICK_CONTACT and
// serves as the body of a missing tile, the start-up line and the map page's note.
std::optional<std::string> contact_refusal(const std::string& base);

// Why a seed run from the tile server at `base` is refused, or nothing when it may run: the
// OpenStreetMap tile server (is_osm_tile_host, in any letter case)
// forbids bulk downloads, also for offline use. An address whose host cannot be read is refused
// too. The text is German and meant for stderr.
std::optional<std::string> seed_refusal(const std::string& base);

// Loads every tile of the boxes that is missing and asks upstream about every one that is no
// longer fresh (a 304 renews it), one request at a time, reporting on stdout and stderr; fresh
// tiles are skipped. Error (nothing fetched, nothing printed): the tile server is one that
// seed_refusal refuses, or the boxes would list too many tiles or reach beyond SEED_MAX_ZOOM;
// the text is German and meant for stderr.
Status seed_tiles(const std::vector<SeedBox>& boxes);
Status seed_tiles(const std::vector<SeedBox>& boxes, const SeedSettings& settings);

// The number of tiles the boxes list (the sum over the boxes, overlaps counted twice), worked out
// without listing them. Error: the refusal text of seed_tiles.
Result<std::uint64_t> count_seed_tiles(const std::vector<SeedBox>& boxes);

// Every distinct tile of the boxes, sorted. Only for boxes that count_seed_tiles accepts.
std::vector<Tile> list_seed_tiles(const std::vector<SeedBox>& boxes);

// The upstream URL of a base-map tile: the tile server's base address and /{z}/{x}/{y}.png.
std::string base_tile_url(const Tile& tile);

// Route /osm/{z}/{x}/{y}.png: the cached tile at once, with a renewal in the background when it
// is no longer fresh; a missing tile is fetched and kept with its record (unless upstream says
// no-store). 502 (or 503) with the fetch error when a missing tile cannot be fetched. While
// contact_refusal refuses the tile server: the cached tile as it is, never renewed, or 503 with
// the refusal's text, and no request.
Response serve_base_tile(const Tile& tile);
// The same with the renewer (and its clock and fetch limits) handed in.
class TileRenewer;
Response serve_base_tile(const Tile& tile, TileRenewer& renewer);
