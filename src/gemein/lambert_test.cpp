/*
 * Holds the Lambert projection against PROJ for two sets of parameters, and the reading of grid
 * mappings against small attribute maps. For the projection, PROJ turns a table of points into
 * grid points, which must agree with forward; PROJ then turns its own grid points back, which must
 * agree with inverse. Distances are judged in metres on the grid.
 */
#include "gemein/lambert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "heim.hpp"
#include "proj_orakel.hpp"

namespace {

// PROJ's own answer: from longitude/latitude on the ellipsoid of `p` to its Lambert grid (or back
// with `inverse`), for each pair of `input`.
std::vector<std::pair<double, double>> cs2cs(const LambertParameters& p, const std::vector<std::pair<double, double>>& input,
                                             bool inverse) {
    // Eight numbers of at most 24 characters each plus the keywords stay well below 512. 17
    // significant digits carry a double over without loss.
    char lcc[512];
    std::snprintf(lcc, sizeof lcc,
                  "+proj=lcc +lat_1=%.17g +lat_2=%.17g +lat_0=%.17g +lon_0=%.17g +x_0=%.17g +y_0=%.17g +a=%.17g "
                  "+rf=%.17g",
                  p.parallel1, p.parallel2, p.origin_lat, p.origin_lon, p.false_easting, p.false_northing,
                  p.semi_major, p.inverse_flattening);
    const std::string geo = "+proj=longlat +a=" + std::to_string(p.semi_major) + " +rf=" +
                            std::to_string(p.inverse_flattening);
    // The source system comes first and the target second. On the geographic side a pair is
    // longitude, latitude; on the grid side it is x, y.
    return inverse ? proj_transform(lcc, geo, input, "%.6f") : proj_transform(geo, lcc, input, "%.6f");
}

// Points over Austria and the service's box, its corners and edges included, and one beyond.
std::vector<std::pair<double, double>> table_lon_lat() {
    // Longitude comes first here, the reverse of forward's argument order. The first point lies on
    // the central meridian at the origin latitude of the Austrian parameters, where both grid
    // values should come out at the false offsets.
    return {{13.3333333333, 47.5}, {16.3738, 48.2082}, {11.3933, 47.2692}, {9.7471, 47.5031},
            {12.8077, 46.305},     {18.9907, 49.293},  {12.8077, 49.293},  {18.9907, 46.305},
            {15.4395, 47.0707},    {14.2858, 48.3069}, {8.0908, 45.4981},  {17.7495, 49.4827},
            {10.0, 46.0},          {13.0, 49.0},       {20.5, 50.5},       {13.3333333333, 44.0}};
}

}  // namespace

TEST(Lambert, MatchesProjWithinOneMetreBothWays) {
    // All eight fields are replaced, ellipsoid included, so a value of the Austrian set wired into
    // the projection would show up as a large distance.
    LambertParameters bessel_elsewhere;
    bessel_elsewhere.parallel1 = 45.0;
    bessel_elsewhere.parallel2 = 50.5;
    bessel_elsewhere.origin_lat = 46.0;
    bessel_elsewhere.origin_lon = 12.0;
    bessel_elsewhere.false_easting = 0;
    bessel_elsewhere.false_northing = 100000;
    bessel_elsewhere.semi_major = 6377397.155;
    bessel_elsewhere.inverse_flattening = 299.1528128;
    for (const LambertParameters& p : {AUSTRIA_LAMBERT_WGS84, bessel_elsewhere}) {
        const LambertConic projection(p);
        const auto points = table_lon_lat();
        const auto proj = cs2cs(p, points, false);
        // Stops before the loop, which indexes both lists with the same `k`.
        ASSERT_EQ(proj.size(), points.size());
        std::vector<std::pair<double, double>> grid_points;
        for (std::size_t k = 0; k < points.size(); ++k) {
            // `second` is the latitude and `first` the longitude, so the pair is passed swapped.
            const LambertPoint ours = projection.forward(points[k].second, points[k].first);
            EXPECT_LT(std::hypot(ours.x - proj[k].first, ours.y - proj[k].second), 1.0)
                << points[k].first << " " << points[k].second << ": " << ours.x << " " << ours.y << " / "
                << proj[k].first << " " << proj[k].second;
            // PROJ's grid point is kept rather than ours, so that an error in forward does not
            // carry over into the input of inverse.
            grid_points.emplace_back(proj[k].first, proj[k].second);
        }
        // Back again: PROJ's longitude/latitude of PROJ's grid points, compared in metres.
        const auto back = cs2cs(p, grid_points, true);
        ASSERT_EQ(back.size(), grid_points.size());
        for (std::size_t k = 0; k < grid_points.size(); ++k) {
            const auto [lat, lon] = projection.inverse(grid_points[k].first, grid_points[k].second);
            // Both answers go through the same forward, which turns a difference in degrees into
            // one in metres.
            const LambertPoint again = projection.forward(back[k].second, back[k].first);
            const LambertPoint ours = projection.forward(lat, lon);
            EXPECT_LT(std::hypot(ours.x - again.x, ours.y - again.y), 1.0) << k;
            // Needed besides the distance: forward wraps longitudes, so an answer that is off by
            // 360 degrees would pass the check in metres. 1e-5 degrees of latitude is about 1.1
            // metres.
            EXPECT_NEAR(lat, back[k].second, 1e-5);
            EXPECT_NEAR(lon, back[k].first, 1e-5);
        }
    }
}

TEST(Lambert, ParametersFromTheGridMapping) {
    using Attributes = std::map<std::string, std::vector<double>>;
    // A complete set that the error cases below copy and spoil in one place. Its ellipsoid differs
    // from the struct's presets, so the check on `semi_major` proves that the attribute was read.
    const Attributes full{{"standard_parallel", {46.0, 49.0}}, {"latitude_of_projection_origin", {47.5}},
                          {"longitude_of_central_meridian", {13.3333333333}}, {"false_easting", {400000.0}},
                          {"false_northing", {400000.0}}, {"semi_major_axis", {6377397.155}},
                          {"inverse_flattening", {299.1528128}}};
    auto p = lambert_from_mapping("lambert_conformal_conic", full);
    // The outer test asks whether reading succeeded, the inner one whether a projection was
    // described at all.
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->parallel2, 49.0);
    EXPECT_EQ((*p)->semi_major, 6377397.155);

    // Nothing of the projection's own: EPSG:31287's stand.
    auto none = lambert_from_mapping("", Attributes{{"semi_major_axis", {6378137.0}}});
    // Success with an empty optional: an ellipsoid alone does not describe a projection.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // One parallel: the tangent cone; no ellipsoid: WGS84.
    auto one = lambert_from_mapping("lambert_conformal_conic",
                                    Attributes{{"standard_parallel", {47.0}}, {"latitude_of_projection_origin", {47.0}},
                                               {"longitude_of_central_meridian", {13.0}}});
    ASSERT_TRUE(one && *one);
    // The single value is copied into both parallels, and their equality is what makes the
    // constructor take the sine instead of the quotient of logarithms.
    EXPECT_EQ((*one)->parallel1, (*one)->parallel2);
    EXPECT_EQ((*one)->semi_major, 6378137.0);

    Attributes no_origin = full;
    // The other two projection attributes remain, so this counts as an incomplete projection and
    // not as an absent one.
    no_origin.erase("latitude_of_projection_origin");
    Attributes bad_axis = full;
    // The axis given in kilometres falls below the lower limit of 6e6 metres.
    bad_axis["semi_major_axis"] = {6378.137};
    Attributes bad_parallel = full;
    bad_parallel["standard_parallel"] = {NAN, 49.0};
    // The first row keeps the full attributes, so only its name can be the reason for refusal.
    for (const auto& [name, attributes] : std::vector<std::pair<std::string, Attributes>>{
             {"transverse_mercator", full}, {"lambert_conformal_conic", no_origin},
             {"lambert_conformal_conic", bad_axis}, {"lambert_conformal_conic", bad_parallel}}) {
        // Tests the outer result: an empty optional would count as success and fail here.
        EXPECT_FALSE(lambert_from_mapping(name, attributes)) << name;
    }
}
