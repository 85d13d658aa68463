// Lambert conformal conic projection with two standard parallels on an ellipsoid: from
// geographic latitude and longitude (degrees) to grid x and y (metres).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gemein/ergebnis.hpp"

struct LambertParameters {
    double parallel1 = 46.0;      // standard parallels, degrees
    double parallel2 = 49.0;
    double origin_lat = 47.5;     // latitude of the origin, degrees
    double origin_lon = 13.0 + 1.0 / 3.0;  // central meridian, degrees
    double false_easting = 400000.0;
    double false_northing = 400000.0;
    double semi_major = 6378137.0;         // metres
    double inverse_flattening = 298.257223563;
};

// EPSG:31287 (Austria Lambert) on the WGS84 ellipsoid: what the nowcast's own coordinates agree with.
inline constexpr LambertParameters AUSTRIA_LAMBERT_WGS84{};

struct LambertPoint {
    double x = 0;
    double y = 0;
};

class LambertConic {
public:
    explicit LambertConic(const LambertParameters& p);
    LambertPoint forward(double lat_deg, double lon_deg) const;
    // The way back: {latitude, longitude} in degrees of a grid point.
    std::pair<double, double> inverse(double x, double y) const;
    const LambertParameters& parameters() const { return m_p; }

private:
    double t_of(double phi) const;

    LambertParameters m_p;
    double m_a = 0;
    double m_e = 0;
    double m_n = 0;
    double m_af = 0;    // a * F
    double m_rho0 = 0;
    double m_lon0 = 0;  // radians
};

// The parameters of a CF grid mapping ("lambert_conformal_conic"): standard_parallel (one or two
// values), latitude_of_projection_origin, longitude_of_central_meridian, false_easting,
// false_northing, and the ellipsoid by semi_major_axis with inverse_flattening (else WGS84's).
// Nothing (so that AUSTRIA_LAMBERT_WGS84 stands) when the mapping carries none of the projection's
// own values. Error: "Projektion {name} nicht unterstützt", or a value missing or out of range.
Result<std::optional<LambertParameters>> lambert_from_mapping(const std::string& mapping_name,
                                                             const std::map<std::string, std::vector<double>>& attributes);
