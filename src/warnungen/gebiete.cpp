/*
 * Turns projected polygon geometry into cleaned, closed rings in degrees and answers point queries
 * on them. read_outline picks the nesting by geometry type, read_polygon orients the rings and
 * read_ring converts, checks and rounds the positions; an error from any of these abandons the
 * whole outline. Rings that collapse under rounding are dropped without an error. outline_json,
 * outline_contains and outline_points work on the finished Outline and rely on its order: outer
 * ring first, then holes.
 */
#include "warnungen/gebiete.hpp"

#include <algorithm>
#include <cmath>

#include "gemein/text.hpp"
#include "warnungen/projektion.hpp"

namespace {

constexpr int DECIMALS = 5;

// Twice the signed area in degrees squared: positive for a counter-clockwise ring.
double signed_area(const Ring& ring) {
    // Shoelace sum over neighbouring positions; it needs the first position repeated at the end,
    // or the closing edge is missed. The unit square (0,0) (1,0) (1,1) (0,1) (0,0) gives 0 + 1 + 1
    // + 0 = 2, and -2 when reversed.
    double sum = 0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        sum += ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1];
    }
    return sum;
}

Result<Ring> read_ring(const Json& positions) {
    if (!positions.is_array()) return fail("Ring ist keine Liste");
    if (positions.size() < 4) return fail("Ring mit weniger als vier Punkten");
    const Json& first = positions.front();
    const Json& last = positions.back();
    Ring ring;
    ring.reserve(positions.size());
    for (const Json& position : positions) {
        if (!position.is_array() || position.size() < 2) return fail("Punkt ist kein Zahlenpaar");
        auto x = number_value(position[0]), y = number_value(position[1]);
        if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return fail("Punkt ist kein Zahlenpaar");
        const LonLat p = austria_lambert_to_wgs84(*x, *y);
        // Written as a negated "inside" test so that a NaN from the projection is refused too.
        if (!(p.lon >= OUTLINE_WEST && p.lon <= OUTLINE_EAST && p.lat >= OUTLINE_SOUTH && p.lat <= OUTLINE_NORTH)) {
            return fail(fill("Punkt {} {} außerhalb Österreichs", std::llround(*x), std::llround(*y)));
        }
        std::array<double, 2> rounded{round_to(p.lon, DECIMALS), round_to(p.lat, DECIMALS)};
        // Points that rounding joins count once.
        if (!ring.empty() && ring.back() == rounded) continue;
        ring.push_back(rounded);
    }
    // Compares the input numbers, not the rounded ones, so rounding cannot make an open ring look
    // closed. It follows the loop because that has shown first and last to be arrays of at least
    // two numbers.
    if (number_value(first[0]) != number_value(last[0]) || number_value(first[1]) != number_value(last[1])) {
        return fail("Ring nicht geschlossen");
    }
    // A closed ring needs three distinct corners plus the repeat. If C rounds onto A, then A B C A
    // becomes A B A, which encloses nothing.
    if (ring.size() < 4) ring.clear();  // shrunk to nothing by rounding: dropped
    return ring;
}

Result<Polygon> read_polygon(const Json& rings) {
    if (!rings.is_array()) return fail("Polygon ist keine Liste");
    Polygon polygon;
    for (const Json& positions : rings) {
        auto ring = read_ring(positions);
        if (!ring) return std::unexpected(ring.error());
        // Stays correct after dropped holes, because a dropped outer ring returns at once and
        // polygon is therefore not empty when a hole is read.
        const bool outer = polygon.empty();
        if (ring->empty()) {
            if (outer) return Polygon{};  // the outer ring gone: the polygon with it
            continue;
        }
        // RFC 7946: outer rings counter-clockwise, holes clockwise.
        if ((signed_area(*ring) > 0) != outer) std::reverse(ring->begin(), ring->end());
        polygon.push_back(std::move(*ring));
    }
    return polygon;
}

bool ring_contains(const Ring& ring, double lon, double lat) {
    bool inside = false;
    // Even-odd rule: each edge that crosses the point's latitude further east flips the result.
    // For the unit square and (0.5, 0.5) only the edge at longitude 1 counts, so the point is
    // inside. The strict > on both ends counts a shared corner once and keeps horizontal edges,
    // and with them a division by zero, out of the formula.
    for (std::size_t k = 0, j = ring.size() - 1; k < ring.size(); j = k++) {
        const double xi = ring[k][0], yi = ring[k][1], xj = ring[j][0], yj = ring[j][1];
        if ((yi > lat) != (yj > lat) && lon < (xj - xi) * (lat - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

}  // namespace

Result<Outline> read_outline(const Json& geometry) {
    if (!geometry.is_object()) return fail("Geometrie fehlt");
    const Json* type_field = member(geometry, "type");
    const std::string* type = type_field ? string_value(*type_field) : nullptr;
    const Json* coordinates = member(geometry, "coordinates");
    if (!type || (*type != "MultiPolygon" && *type != "Polygon")) return fail("Geometrie ist kein (Multi)Polygon");
    if (!coordinates || !coordinates->is_array()) return fail("Geometrie ohne Koordinaten");
    Outline outline;
    auto add = [&outline](const Json& rings) -> Status {
        auto polygon = read_polygon(rings);
        if (!polygon) return std::unexpected(polygon.error());
        if (!polygon->empty()) outline.push_back(std::move(*polygon));
        return {};
    };
    // A Polygon's coordinates are one list of rings; a MultiPolygon's are a list of such lists,
    // one level deeper.
    if (*type == "Polygon") {
        if (!coordinates->empty()) {
            if (auto added = add(*coordinates); !added) return std::unexpected(added.error());
        }
        return outline;
    }
    for (const Json& rings : *coordinates) {
        if (auto added = add(rings); !added) return std::unexpected(added.error());
    }
    return outline;
}

Json outline_json(const Outline& outline) {
    Json polygons = Json::array();
    for (const Polygon& polygon : outline) {
        Json rings = Json::array();
        for (const Ring& ring : polygon) {
            Json points = Json::array();
            for (const auto& p : ring) points.push_back(Json::array({p[0], p[1]}));
            rings.push_back(std::move(points));
        }
        polygons.push_back(std::move(rings));
    }
    return Json{{"coordinates", std::move(polygons)}, {"type", "MultiPolygon"}};
}

bool outline_contains(const Outline& outline, double lon, double lat) {
    for (const Polygon& polygon : outline) {
        if (polygon.empty() || !ring_contains(polygon.front(), lon, lat)) continue;
        // A hit in a hole moves on to the next polygon, since that one may cover an island inside
        // the hole.
        const bool in_hole = std::any_of(polygon.begin() + 1, polygon.end(),
                                         [&](const Ring& hole) { return ring_contains(hole, lon, lat); });
        if (!in_hole) return true;
    }
    return false;
}

std::size_t outline_points(const Outline& outline) {
    // Closing positions are counted too, so a triangle adds 4.
    std::size_t n = 0;
    for (const Polygon& polygon : outline) {
        for (const Ring& ring : polygon) n += ring.size();
    }
    return n;
}
