// The streaming reader of the grid-forecast answer, against the system's JSON reader: for any
// bytes, both reject or both accept, with the same error text; an accepted document gives the
// values that reading the parsed tree member by member gives, and laying them on a grid while
// reading gives the same cubes as laying them afterwards.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arome/geojson.hpp"
#include "gitter_referenz.hpp"
#include "gemein/json.hpp"

namespace {

bool same_double(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

void check_features(const GridDocument& doc, const std::vector<GridReference::Feature>& ref) {
    if (doc.features.size() != ref.size() || doc.feature_count != ref.size()) std::abort();
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const FeatureValues& f = doc.features[i];
        if (!same_double(f.position.lon, ref[i].lon) || !same_double(f.position.lat, ref[i].lat)) std::abort();
        for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
            if (f.data[p].present() != ref[i].data[p].has_value()) std::abort();
            if (!ref[i].data[p]) continue;
            auto series = f.series(static_cast<ForecastParameter>(p), doc.values);
            if (series.size() != ref[i].data[p]->size()) std::abort();
            for (std::size_t k = 0; k < series.size(); ++k) {
                if (!same_bits(series[k], (*ref[i].data[p])[k])) std::abort();
            }
        }
    }
}

const ForecastGrid& small_grid() {
    static const ForecastGrid grid{Json::object(), {48.0, 48.5, 49.0}, {16.0, 16.5}};
    return grid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json(text);
    auto stored = read_grid_document(text);
    auto on_grid = read_grid_document(text, &small_grid());
    if (!parsed) {
        if (stored || on_grid) std::abort();
        if (stored.error().text != parsed.error().text || on_grid.error().text != parsed.error().text) std::abort();
        return 0;
    }
    if (!stored || !on_grid) std::abort();
    if (stored->cubes) std::abort();
    const GridReference ref = reference_read(*parsed);
    if (stored->timestamps != ref.timestamps) std::abort();
    check_features(*stored, ref.features);

    if (on_grid->timestamps != stored->timestamps || on_grid->feature_count != stored->feature_count) std::abort();
    if (on_grid->cubes) {
        auto expected = make_cubes(small_grid(), stored->timestamps.size());
        if (!expected) std::abort();
        fill_cubes(*expected, small_grid(), *stored);
        for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
            if (on_grid->cubes->cube[p].size() != expected->cube[p].size()) std::abort();
            for (std::size_t n = 0; n < expected->cube[p].size(); ++n) {
                if (!same_bits(on_grid->cubes->cube[p][n], expected->cube[p][n])) std::abort();
            }
        }
    } else {
        check_features(*on_grid, ref.features);
    }
    return 0;
}
