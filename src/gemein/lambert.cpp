/*
 * Converts between latitude/longitude and the plane of a Lambert cone, and reads the cone's
 * parameters from grid mapping attributes. The constructor boils the parameters down to a few
 * constants, which forward and inverse then only read. Both treat a grid point as polar
 * coordinates around the cone's apex: a radius `rho` that depends on latitude alone and an angle
 * `theta` proportional to the distance from the central meridian. The constructor checks nothing;
 * lambert_from_mapping does the range checks for values that come from outside.
 */
#include "gemein/lambert.hpp"

#include <cmath>
#include <numbers>
#include <optional>

#include "gemein/text.hpp"

namespace {

// Radians in one degree: multiply to enter the trigonometry, divide to leave it.
constexpr double DEG = std::numbers::pi / 180.0;

// Radius of the parallel at `phi` in units of the semi-major axis: 1 at the equator, falling to 0
// at the poles.
double m_of(double phi, double e) {
    const double s = std::sin(phi);
    return std::cos(phi) / std::sqrt(1.0 - e * e * s * s);
}

}  // namespace

// The order of the steps matters: t_of reads m_e, m_af needs m_n, and m_rho0 needs both.
LambertConic::LambertConic(const LambertParameters& p) : m_p(p) {
    m_a = p.semi_major;
    const double f = 1.0 / p.inverse_flattening;
    m_e = std::sqrt(f * (2.0 - f));
    const double phi1 = p.parallel1 * DEG, phi2 = p.parallel2 * DEG;
    const double m1 = m_of(phi1, m_e), m2 = m_of(phi2, m_e);
    const double t1 = t_of(phi1), t2 = t_of(phi2);
    // With equal parallels the quotient would be 0 / 0, so its limit sin(phi1) is used. For 46 and
    // 49 degrees the result is about 0.737, close to the sine of the latitude midway.
    m_n = p.parallel1 == p.parallel2 ? std::sin(phi1) : (std::log(m1) - std::log(m2)) / (std::log(t1) - std::log(t2));
    m_af = m_a * m1 / (m_n * std::pow(t1, m_n));
    m_rho0 = m_af * std::pow(t_of(p.origin_lat * DEG), m_n);
    m_lon0 = p.origin_lon * DEG;
}

// Falls from 1 at the equator towards 0 at the north pole. The power term corrects for the
// ellipsoid and is 1 when m_e is 0.
double LambertConic::t_of(double phi) const {
    const double es = m_e * std::sin(phi);
    return std::tan(std::numbers::pi / 4.0 - phi / 2.0) / std::pow((1.0 - es) / (1.0 + es), m_e / 2.0);
}

LambertPoint LambertConic::forward(double lat_deg, double lon_deg) const {
    const double rho = m_af * std::pow(t_of(lat_deg * DEG), m_n);
    double dlon = lon_deg * DEG - m_lon0;
    // Wraps the difference into -pi to pi, so the short way round is taken: longitude -179 with
    // the central meridian at 13.33 gives -192.33 degrees, which becomes 167.67.
    dlon = std::remainder(dlon, 2.0 * std::numbers::pi);
    const double theta = m_n * dlon;
    return {m_p.false_easting + rho * std::sin(theta), m_p.false_northing + m_rho0 - rho * std::cos(theta)};
}

std::pair<double, double> LambertConic::inverse(double x, double y) const {
    const double dx = x - m_p.false_easting, dy = m_rho0 - (y - m_p.false_northing);
    // On a southern cone m_n and m_af are both negative. Giving `rho` the same sign keeps rho /
    // m_af from being negative, as pow with a fractional exponent requires.
    const double sign = m_n < 0 ? -1.0 : 1.0;
    const double rho = sign * std::hypot(dx, dy);
    const double theta = std::atan2(sign * dx, sign * dy);
    const double t = std::pow(rho / m_af, 1.0 / m_n);
    // The latitude on a sphere serves as the first guess. The ellipsoid's term itself depends on
    // the latitude, so the loop feeds each result back in until it stands still; the limit of 15
    // also ends it for NaN, which never settles.
    double phi = std::numbers::pi / 2.0 - 2.0 * std::atan(t);
    for (int k = 0; k < 15; ++k) {
        const double es = m_e * std::sin(phi);
        const double next = std::numbers::pi / 2.0 - 2.0 * std::atan(t * std::pow((1.0 - es) / (1.0 + es), m_e / 2.0));
        const bool settled = std::fabs(next - phi) < 1e-14;
        phi = next;
        if (settled) break;
    }
    return {phi / DEG, (theta / m_n + m_lon0) / DEG};
}

Result<std::optional<LambertParameters>> lambert_from_mapping(
    const std::string& mapping_name, const std::map<std::string, std::vector<double>>& attributes) {
    // Treats an empty list like a missing attribute, so whoever gets a non-null pointer may read
    // element 0.
    auto value = [&attributes](const char* key) -> const std::vector<double>* {
        auto it = attributes.find(key);
        return it == attributes.end() || it->second.empty() ? nullptr : &it->second;
    };
    const auto* parallels = value("standard_parallel");
    const auto* origin_lat = value("latitude_of_projection_origin");
    const auto* origin_lon = value("longitude_of_central_meridian");
    // Comes before the name check: a mapping of another name that has none of these three
    // attributes gives an empty result, not an error.
    if (!parallels && !origin_lat && !origin_lon) return std::optional<LambertParameters>{};
    if (!mapping_name.empty() && mapping_name != "lambert_conformal_conic") {
        return fail(::fill("Projektion {} nicht unterstützt", mapping_name));
    }
    if (!parallels || !origin_lat || !origin_lon) return fail("Projektion ohne Breitenkreise oder Ursprung");
    LambertParameters p;
    p.parallel1 = (*parallels)[0];
    p.parallel2 = parallels->size() > 1 ? (*parallels)[1] : (*parallels)[0];
    p.origin_lat = (*origin_lat)[0];
    p.origin_lon = (*origin_lon)[0];
    // Missing offsets count as 0, not as the 400000 preset in the struct, whereas a missing
    // ellipsoid value below keeps its preset.
    p.false_easting = value("false_easting") ? (*value("false_easting"))[0] : 0.0;
    p.false_northing = value("false_northing") ? (*value("false_northing"))[0] : 0.0;
    if (const auto* a = value("semi_major_axis")) p.semi_major = (*a)[0];
    if (const auto* f = value("inverse_flattening")) p.inverse_flattening = (*f)[0];
    auto latitude_ok = [](double v) { return std::isfinite(v) && std::fabs(v) < 89.0; };
    // The constructor divides by m_n, which would be 0 for parallels such as 46 and -46, hence the
    // sign test. The ellipsoid ranges are written as negated conditions so that NaN fails them
    // too.
    if (!latitude_ok(p.parallel1) || !latitude_ok(p.parallel2) || !latitude_ok(p.origin_lat) ||
        !std::isfinite(p.origin_lon) || std::fabs(p.origin_lon) > 360.0 || !std::isfinite(p.false_easting) ||
        !std::isfinite(p.false_northing) || !(p.semi_major > 6e6 && p.semi_major < 7e6) ||
        !(p.inverse_flattening > 250.0 && p.inverse_flattening < 350.0) || (p.parallel1 > 0) != (p.parallel2 > 0) ||
        p.parallel1 == 0.0) {
        return fail("Projektion mit Werten außerhalb ihres Bereichs");
    }
    return std::optional<LambertParameters>{p};
}
