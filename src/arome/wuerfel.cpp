#include "arome/wuerfel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float MISSING = std::numeric_limits<float>::quiet_NaN();

}  // namespace

void ForecastCubes::clear() {
    for (auto& c : cube) std::fill(c.begin(), c.end(), MISSING);
    std::fill(snow.begin(), snow.end(), MISSING);
}

Result<ForecastCubes> make_cubes(const ForecastGrid& grid, std::size_t ntimes, const ParameterNames& names) {
    ForecastCubes cubes;
    cubes.nlat = grid.lats.size();
    cubes.nlon = grid.lons.size();
    cubes.ntimes = ntimes;
    // Sizes are checked in 64 bits: on the phone std::size_t has 32.
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
    const std::uint64_t cells = static_cast<std::uint64_t>(cubes.nlat) * cubes.nlon;
    if (cubes.nlat != 0 && cells / cubes.nlat != cubes.nlon) return fail("Gitter zu gross");
    if (ntimes != 0 && cells > limit / ntimes) return fail("Gitter zu gross");
    const std::size_t length = static_cast<std::size_t>(cells * ntimes);
    for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
        if (!names[p].empty()) cubes.cube[p].assign(length, MISSING);
    }
    return cubes;
}

void place_feature(ForecastCubes& cubes, const ForecastGrid& grid, const FeatureValues& f,
                   const std::vector<float>& values, PlacementHint& hint) {
    if (!f.position.lon || !f.position.lat || !f.data[RR_ACC].present()) return;
    const std::size_t i = hint.i = nearest_index_from(grid.lats, *f.position.lat, hint.i);
    const std::size_t j = hint.j = nearest_index_from(grid.lons, *f.position.lon, hint.j);
    const auto rr = f.series(RR_ACC, values), t2m = f.series(T2M, values);
    const auto u = f.series(U10M, values), v = f.series(V10M, values);
    const std::size_t hours = std::min(cubes.ntimes, rr.size());
    for (std::size_t k = 0; k < hours; ++k) {
        const std::size_t n = cubes.at(k, i, j);
        // No amount of precipitation is negative: such a value is the hub's fill value (-1000 at
        // a run's start) and counts as missing.
        if (!std::isnan(rr[k]) && rr[k] >= 0.0f) cubes.cube[RR_ACC][n] = rr[k];
        if (k < t2m.size() && !std::isnan(t2m[k])) cubes.cube[T2M][n] = t2m[k];
        if (k < u.size() && k < v.size() && !std::isnan(u[k]) && !std::isnan(v[k])) {
            cubes.cube[U10M][n] = u[k];
            cubes.cube[V10M][n] = v[k];
        }
    }
}
