// The warning service's answers: any bytes as a getWarnstatus answer and as a
// getWarningsForCoords answer (with status 200 and 404), and as a Last-Modified value. What is
// kept must be drawable: a known type and level, an end after the start, and outlines of closed
// rings of at least four points inside Austria's margin, outer rings counter-clockwise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gemein/json.hpp"
#include "warnungen/lesen.hpp"

namespace {

void check_outline(const Outline& outline) {
    for (const Polygon& polygon : outline) {
        if (polygon.empty()) std::abort();
        for (std::size_t k = 0; k < polygon.size(); ++k) {
            const Ring& ring = polygon[k];
            if (ring.size() < 4 || ring.front() != ring.back()) std::abort();
            double area = 0;
            for (std::size_t j = 0; j < ring.size(); ++j) {
                const auto& p = ring[j];
                if (!(p[0] >= OUTLINE_WEST && p[0] <= OUTLINE_EAST && p[1] >= OUTLINE_SOUTH && p[1] <= OUTLINE_NORTH)) {
                    std::abort();
                }
                if (j + 1 < ring.size()) area += p[0] * ring[j + 1][1] - ring[j + 1][0] * p[1];
            }
            if ((k == 0 && area < 0) || (k > 0 && area > 0)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_last_modified(text);
    auto document = parse_json(text);
    if (!document) return 0;
    if (auto status = read_warnstatus(*document)) {
        for (const MapWarning& w : status->warnings) {
            if (w.type < 1 || w.type > WARNING_TYPES || w.level < 1 || w.level > WARNING_LEVELS) std::abort();
            if (w.end <= w.start || w.outline.empty()) std::abort();
            check_outline(w.outline);
        }
    }
    for (long code : {200L, 404L}) {
        auto place = read_place_warnings(code, *document);
        if (!place) continue;
        if (place->outside && code != 404) std::abort();
        check_outline(place->outline);
        for (const PlaceWarning& w : place->warnings) {
            if (w.type < 1 || w.type > WARNING_TYPES || w.level < 1 || w.level > WARNING_LEVELS || w.end <= w.start) {
                std::abort();
            }
        }
    }
    return 0;
}
