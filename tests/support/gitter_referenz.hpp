// What parsing a whole grid-forecast answer and then reading it member by member gives: the
// reading rules written out once more against the generic tree of the system's JSON reader, for
// the tests and the fuzz target of the streaming reader to compare with. Header-only, so that the
// fuzz targets can use it without the test support library.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arome/geojson.hpp"
#include "gemein/json.hpp"

struct GridReference {
    struct Feature {
        std::optional<double> lon, lat;
        std::array<std::optional<std::vector<float>>, PARAMETER_COUNT> data;
    };
    std::vector<std::string> timestamps;
    std::vector<Feature> features;
};

// A value as the reader keeps it: a float, NaN for anything that is not a finite number.
inline float reference_float(const Json& element) {
    auto v = number_value(element);
    if (!v) return std::numeric_limits<float>::quiet_NaN();
    float f = static_cast<float>(*v);
    return std::isfinite(f) ? f : std::numeric_limits<float>::quiet_NaN();
}

inline GridReference reference_read(const Json& doc) {
    GridReference ref;
    if (const Json* ts = array_member(doc, "timestamps")) {
        for (const Json& t : *ts) {
            const std::string* s = string_value(t);
            ref.timestamps.push_back(s ? *s : std::string());
        }
    }
    const Json* fs = array_member(doc, "features");
    if (!fs) return ref;
    for (const Json& f : *fs) {
        GridReference::Feature out;
        if (const Json* geometry = object_member(f, "geometry")) {
            if (const Json* c = array_member(*geometry, "coordinates")) {
                if (c->size() > 0) out.lon = number_value((*c)[0]);
                if (c->size() > 1) out.lat = number_value((*c)[1]);
            }
        }
        const Json* properties = object_member(f, "properties");
        const Json* parameters = properties ? object_member(*properties, "parameters") : nullptr;
        for (std::size_t p = 0; p < PARAMETER_COUNT && parameters; ++p) {
            const Json* parameter = object_member(*parameters, PARAMETER_NAMES[p]);
            const Json* data = parameter ? array_member(*parameter, "data") : nullptr;
            if (!data) continue;
            out.data[p].emplace();
            for (const Json& e : *data) out.data[p]->push_back(reference_float(e));
        }
        ref.features.push_back(std::move(out));
    }
    return ref;
}

// Equal to the bit, or both NaN.
inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}
