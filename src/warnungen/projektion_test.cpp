#include "warnungen/projektion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "proj_orakel.hpp"

namespace {

// PROJ's answer: from EPSG:31287 written out (Bessel, the datum shift EPSG:1618 as +towgs84,
// which PROJ applies as a position vector) to WGS84, or back, for each pair of `input`.
std::vector<std::pair<double, double>> cs2cs(const std::vector<std::pair<double, double>>& input, bool to_wgs84) {
    const std::string mgi =
        "+proj=lcc +lat_1=49 +lat_2=46 +lat_0=47.5 +lon_0=13.33333333333333 +x_0=400000 +y_0=400000 +ellps=bessel "
        "+towgs84=577.326,90.129,463.919,5.137,1.474,5.297,2.4232 +units=m +no_defs";
    const std::string wgs84 = "+proj=longlat +datum=WGS84 +no_defs";
    return to_wgs84 ? proj_transform(mgi, wgs84, input, "%.9f") : proj_transform(wgs84, mgi, input, "%.9f");
}

// Metres between two WGS84 points a few metres apart.
double metres_apart(double lon1, double lat1, double lon2, double lat2) {
    const double rad = 3.14159265358979323846 / 180.0;
    const double dy = (lat2 - lat1) * rad * 6371000.0;
    const double dx = (lon2 - lon1) * rad * 6371000.0 * std::cos(lat1 * rad);
    return std::hypot(dx, dy);
}

}  // namespace

// Easting/northing over the range live answers cover (E 112,553-685,409, N 275,487-570,407) and
// a little beyond, corners included.
TEST(WarningProjection, MatchesProjWithinOneMetreBothWays) {
    std::vector<std::pair<double, double>> grid;
    for (double e : {100000.0, 112553.0, 259438.0, 400000.0, 538000.0, 685409.0, 700000.0}) {
        for (double n : {260000.0, 275487.0, 379657.0, 400000.0, 483564.0, 570407.0, 590000.0}) grid.emplace_back(e, n);
    }
    const auto proj = cs2cs(grid, true);
    ASSERT_EQ(proj.size(), grid.size());
    std::vector<std::pair<double, double>> lon_lat;
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const LonLat ours = austria_lambert_to_wgs84(grid[k].first, grid[k].second);
        EXPECT_LT(metres_apart(ours.lon, ours.lat, proj[k].first, proj[k].second), 1.0)
            << grid[k].first << " " << grid[k].second << ": " << ours.lon << " " << ours.lat << " / " << proj[k].first
            << " " << proj[k].second;
        lon_lat.push_back(proj[k]);
    }
    const auto back = cs2cs(lon_lat, false);
    ASSERT_EQ(back.size(), lon_lat.size());
    for (std::size_t k = 0; k < lon_lat.size(); ++k) {
        const LambertPoint ours = wgs84_to_austria_lambert(lon_lat[k].first, lon_lat[k].second);
        EXPECT_LT(std::hypot(ours.x - back[k].first, ours.y - back[k].second), 1.0) << k;
        EXPECT_LT(std::hypot(ours.x - grid[k].first, ours.y - grid[k].second), 1.0) << k;
    }
}

// Without the datum shift the outlines would lie about a hundred metres off: the shift is applied.
TEST(WarningProjection, ShiftsTheDatum) {
    const LonLat shifted = austria_lambert_to_wgs84(378089, 433444);
    EXPECT_LT(metres_apart(shifted.lon, shifted.lat, 13.04, 47.80), 2.0) << shifted.lon << " " << shifted.lat;
    const auto [lat, lon] = LambertConic(AUSTRIA_LAMBERT_MGI).inverse(378089, 433444);
    EXPECT_GT(metres_apart(lon, lat, shifted.lon, shifted.lat), 50.0);
}
