#include "warnungen/projektion.hpp"

#include <cmath>
#include <numbers>

namespace {

constexpr double DEG = std::numbers::pi / 180.0;
constexpr double ARC_SECOND = DEG / 3600.0;

struct Ellipsoid {
    double a;
    double inverse_flattening;
    double e2() const {
        const double f = 1.0 / inverse_flattening;
        return f * (2.0 - f);
    }
};
constexpr Ellipsoid BESSEL{6377397.155, 299.1528128};
constexpr Ellipsoid WGS84{6378137.0, 298.257223563};

struct Cartesian {
    double x, y, z;
};

Cartesian to_cartesian(const Ellipsoid& el, double lat_deg, double lon_deg) {
    const double phi = lat_deg * DEG, lambda = lon_deg * DEG;
    const double n = el.a / std::sqrt(1.0 - el.e2() * std::sin(phi) * std::sin(phi));
    return {n * std::cos(phi) * std::cos(lambda), n * std::cos(phi) * std::sin(lambda),
            n * (1.0 - el.e2()) * std::sin(phi)};
}

// Latitude by fixed-point iteration (converges to well below a millimetre in a few rounds at
// these latitudes); the height is not needed.
LonLat to_geographic(const Ellipsoid& el, const Cartesian& c) {
    const double p = std::hypot(c.x, c.y);
    const double e2 = el.e2();
    double phi = std::atan2(c.z, p * (1.0 - e2));
    for (int k = 0; k < 10; ++k) {
        const double n = el.a / std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
        const double h = p / std::cos(phi) - n;
        const double next = std::atan2(c.z, p * (1.0 - e2 * n / (n + h)));
        const bool settled = std::fabs(next - phi) < 1e-13;
        phi = next;
        if (settled) break;
    }
    return {std::atan2(c.y, c.x) / DEG, phi / DEG};
}

// EPSG:1618, position vector convention: X' = T + (1 + s) R X with R the small rotation
// [[1, -rz, ry], [rz, 1, -rx], [-ry, rx, 1]]; `sign` -1 runs it backwards (to first order, which
// is exact to far below a millimetre for rotations of a few arc seconds).
Cartesian helmert(const Cartesian& c, double sign) {
    const double tx = 577.326, ty = 90.129, tz = 463.919;
    const double rx = sign * 5.137 * ARC_SECOND, ry = sign * 1.474 * ARC_SECOND, rz = sign * 5.297 * ARC_SECOND;
    const double s = 1.0 + sign * 2.4232e-6;
    Cartesian in = c;
    if (sign < 0) in = {c.x - tx, c.y - ty, c.z - tz};
    Cartesian out{s * (in.x - rz * in.y + ry * in.z), s * (rz * in.x + in.y - rx * in.z),
                  s * (-ry * in.x + rx * in.y + in.z)};
    if (sign > 0) out = {out.x + tx, out.y + ty, out.z + tz};
    return out;
}

const LambertConic& austria_lambert() {
    static const LambertConic* const projection = new LambertConic(AUSTRIA_LAMBERT_MGI);
    return *projection;
}

}  // namespace

LonLat austria_lambert_to_wgs84(double easting, double northing) {
    const auto [lat, lon] = austria_lambert().inverse(easting, northing);
    return to_geographic(WGS84, helmert(to_cartesian(BESSEL, lat, lon), 1.0));
}

LambertPoint wgs84_to_austria_lambert(double lon, double lat) {
    const LonLat mgi = to_geographic(BESSEL, helmert(to_cartesian(WGS84, lat, lon), -1.0));
    return austria_lambert().forward(mgi.lat, mgi.lon);
}
