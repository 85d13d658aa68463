// The outlines of warned areas and municipalities: a GeoJSON Polygon or MultiPolygon of the
// warning service in EPSG:31287 read into WGS84 rings ready for RFC 7946 (longitude first, the
// outer ring counter-clockwise and holes clockwise, rounded to 5 decimals), and whether a point
// lies inside. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"

using Ring = std::vector<std::array<double, 2>>;  // [longitude, latitude], first point repeated at the end
using Polygon = std::vector<Ring>;                 // the outer ring, then holes
using Outline = std::vector<Polygon>;

// Where a warning outline may lie: Austria and a margin (WGS84 degrees). A point beyond is a
// displaced outline, not a warning.
inline constexpr double OUTLINE_WEST = 9.0, OUTLINE_EAST = 17.7, OUTLINE_SOUTH = 45.9, OUTLINE_NORTH = 49.5;

// The outline of a geometry object. Empty (not an error) for a geometry with no coordinates.
// Errors, for the whole outline: another type, a position that is not two finite numbers, a ring
// of fewer than four positions or one that does not close, a point outside the margin above.
Result<Outline> read_outline(const Json& geometry);

// The outline as GeoJSON geometry: {"coordinates":[...],"type":"MultiPolygon"}.
Json outline_json(const Outline& outline);

// Whether the point lies inside the outline (inside an outer ring and in none of its holes).
bool outline_contains(const Outline& outline, double lon, double lat);

// The number of positions of the outline.
std::size_t outline_points(const Outline& outline);
