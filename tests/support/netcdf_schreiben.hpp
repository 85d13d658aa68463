// Writes NetCDF-4 files in memory with the HDF5 library, the way NetCDF-4 lays them out:
// coordinate variables as dimension scales, data variables with the scales attached, attributes
// of the variable's own type. For tests, benchmarks and fuzz seeds: the data hub's answers
// (packed int32 x 0.001, fill -999, chunks of one time step, zlib 4 + shuffle) and variations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

struct NcFile {
    // Coordinate variables first (1-D, their own dimension), then data variables.
    std::vector<NcVariable> variables;
};

// A 1-D coordinate variable (float64, contiguous) of its own dimension.
NcVariable nc_axis(const std::string& name, std::vector<double> values, const std::string& units = "");
// A data variable; packing, fill and the rest are set on the result.
NcVariable nc_data(const std::string& name, NcType type, std::vector<std::string> dims, std::vector<double> values);

// The file's bytes.
std::string write_netcdf(const NcFile& file);

// The hub's grid answer: `time` in "hours since {reference}", ascending lat/lon of the given
// axes, and per parameter (name, values in mm per hour as (time, lat, lon), not-a-number for
// missing) a packed int32 x 0.001 variable with fill -999.
struct HubParameter {
    std::string name;
    std::vector<double> mm;
};
std::string hub_netcdf(const std::vector<double>& hours, const std::string& reference, const std::vector<double>& lats,
                       const std::vector<double>& lons, const std::vector<HubParameter>& parameters);
