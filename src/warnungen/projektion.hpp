// The coordinates of the warning service: EPSG:31287 (MGI / Austria Lambert: Lambert conformal
// conic on the Bessel 1841 ellipsoid, MGI datum), easting and northing in metres, to WGS84
// longitude and latitude. Pure functions; any thread may call them.
#pragma once

#include "gemein/lambert.hpp"

// EPSG:31287's projection on its own ellipsoid (Bessel 1841).
inline constexpr LambertParameters AUSTRIA_LAMBERT_MGI{46.0, 49.0, 47.5, 13.0 + 1.0 / 3.0, 400000.0, 400000.0,
                                                       6377397.155, 299.1528128};

struct LonLat {
    double lon = 0;  // degrees east
    double lat = 0;  // degrees north
};

// The Lambert inverse on Bessel, then MGI to WGS84 by the seven-parameter transformation EPSG:1618
// ("MGI to WGS 84 (3)", position vector: +577.326, +90.129, +463.919 m; 5.137", 1.474", 5.297";
// +2.4232 ppm), about 1.5 m accurate over Austria. Without the datum shift the outlines would
// lie some hundred metres off.
LonLat austria_lambert_to_wgs84(double easting, double northing);

// The way there: WGS84 longitude and latitude to EPSG:31287 easting and northing.
LambertPoint wgs84_to_austria_lambert(double lon, double lat);
