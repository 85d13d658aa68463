// Writes NetCDF-4 files in memory with the HDF5 library, the way NetCDF-4 lays them out:
// coordinate variables as dimension scales, data variables with the scales attached, attributes
// of the variable's own type. For tests, benchmarks and fuzz seeds: the data hub's answers
// (packed int32 x 0.001, fill -999, chunks of one time step, zlib 4 + shuffle) and variations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gemein/lambert.hpp"

enum class NcType { i16, i32, f32, f64 };

struct NcVariable {
    std::string name;
    NcType type = NcType::i32;
    std::vector<std::string> dims;   // names of dimensions, each a coordinate variable of the file
    std::vector<double> values;      // raw, in the order of `dims` (last fastest)
    std::vector<unsigned long long> shape;  // when given, the extent (values may then be empty)
    std::optional<double> fill;      // "_FillValue"
    std::optional<double> missing;   // "missing_value"
    std::optional<double> scale;     // "scale_factor"
    std::optional<double> offset;    // "add_offset"
    std::optional<std::string> units;
    bool chunked = true;             // chunks of one step along the first dimension, zlib 4 + shuffle
    bool scale_as_text = false;      // "scale_factor" written as a text (a wrong type)
    // Further attributes: numbers (float64, one or more values) and texts.
    std::vector<std::pair<std::string, std::vector<double>>> number_attributes;
    std::vector<std::pair<std::string, std::string>> text_attributes;
};

struct NcFile {
    // Coordinate variables first (1-D, their own dimension), then data variables. A variable
    // without dimensions is a scalar (a grid mapping).
    std::vector<NcVariable> variables;
    std::vector<std::pair<std::string, std::string>> global_text_attributes;
};

// A 1-D coordinate variable (float64, contiguous) of its own dimension.
NcVariable nc_axis(const std::string& name, std::vector<double> values, const std::string& units = "");
// A data variable; packing, fill and the rest are set on the result.
NcVariable nc_data(const std::string& name, NcType type, std::vector<std::string> dims, std::vector<double> values);

// The file's bytes.
std::string write_netcdf(const NcFile& file);

// The bytes of a file written by write_netcdf with the chunk of time step `step` of `variable`
// damaged (its compressed bytes inverted), so that reading that step fails.
std::string with_step_damaged(std::string bytes, const std::string& variable, std::size_t step);

// The hub's grid answer: `time` in "hours since {reference}", ascending lat/lon of the given
// axes, and per parameter (name, values in mm per hour as (time, lat, lon), not-a-number for
// missing) a packed int32 x 0.001 variable with fill -999.
struct HubParameter {
    std::string name;
    std::vector<double> mm;
};
std::string hub_netcdf(const std::vector<double>& hours, const std::string& reference, const std::vector<double>& lats,
                       const std::vector<double>& lons, const std::vector<HubParameter>& parameters);

// The hub's nowcast answer (nowcast-v1-15min-1km, "rr" only) as recorded: `time` in "minutes since
// {reference}", `leadtime` in hours, int32 `y`/`x` in metres (ascending), 2-D float `lat`/`lon`
// computed with EPSG:31287's parameters on WGS84 (shifted by `lat_shift` degrees, for a file whose
// lat/lon disagree with its grid), the scalar `lambert_conformal_conic` (with `mapping`'s
// parameters as CF attributes when given), and `rr` int16 x 0.01, fill -999, chunks of one step,
// zlib 4 + shuffle. The default grid is the real one: 431 x 701 cells of 1000 m.
struct NowcastAnswer {
    std::string reference = "2026-11-12 13:30:00";
    std::vector<double> minutes;  // the steps' time values
    // mm per 15 minutes at step k of the cell centred at (x, y); not-a-number for the fill value.
    std::function<double(std::size_t, double, double)> rr;
    std::size_t nx = 701;
    std::size_t ny = 431;
    double x0 = 20000;
    double y0 = 190000;
    double cell = 1000;
    std::optional<LambertParameters> mapping;
    double lat_shift = 0;
};
std::string nowcast_netcdf(const NowcastAnswer& answer);

// The test pattern of sharp edges, over the service's box: in step k, k * 0.25 + 0.05 mm (k + 0.2
// mm/h) where 450 km <= x < 650 km and 300 km <= y < 450 km, -1 mm (negative) where 650 km <= x <
// 700 km in the same rows, missing (fill) where x < 420 km and y >= 520 km, 0 elsewhere.
double nowcast_test_pattern(std::size_t k, double x, double y);
