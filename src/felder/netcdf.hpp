// Gridded fields from NetCDF-4 answers (HDF5 files in CF conventions), read from memory with the
// HDF5 library: the time, latitude and longitude axes, and one time step of a variable at a time.
//
// What is understood: a data variable by its name; its dimensions found by the names of their
// dimension scales ("time", "lat", "lon", in any order; any other layout is refused); packed
// integers or floats with "scale_factor"/"add_offset" when present; the variable's own
// "_FillValue" (else the NetCDF default fill of its type) and every value of "missing_value" (one
// to eight) as missing; "time" from its "{unit} since {date time}" units (seconds, minutes, hours,
// days), strictly ascending ("Zeitachse nicht aufsteigend" otherwise); 1-D "lat"/"lon".
// Axes come out ascending (row 0 is the southernmost latitude), the values laid accordingly.
//
// Every size is checked against MAX_FIELD_VALUES before anything is allocated. HDF5 prints no
// error of its own: its description travels in the error text. Errors are German, one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/ergebnis.hpp"

// The most values one answer may hold (the data hub's limit per NetCDF request).
inline constexpr std::size_t MAX_FIELD_VALUES = 10'000'000;

struct FieldAxes {
    std::vector<std::int64_t> times;  // Unix seconds, in the file's order
    std::vector<double> lats;         // ascending
    std::vector<double> lons;         // ascending
};

// One data variable of the file, checked: its layout, packing and missing values.
struct FieldVariable {
    std::string name;
    std::size_t ntimes = 0;
    std::size_t nlat = 0;
    std::size_t nlon = 0;
    int time_dim = 0;  // position of each dimension in the variable
    int lat_dim = 1;
    int lon_dim = 2;
    double scale = 1.0;
    double offset = 0.0;
    std::vector<double> missing;  // raw values that mean "missing"
    bool amount = false;          // a negative value is missing as well
};

struct ProjectedGrid;

class NetcdfFile {
public:
    // Opens the bytes of an answer as a file in memory (no temporary file) and reads its axes.
    // Errors: "keine HDF5-Datei", "HDF5-Datei nicht lesbar: ...", and the axes' faults.
    static Result<NetcdfFile> open(std::string bytes);

    NetcdfFile(NetcdfFile&&) noexcept;
    NetcdfFile& operator=(NetcdfFile&&) noexcept;
    NetcdfFile(const NetcdfFile&) = delete;
    NetcdfFile& operator=(const NetcdfFile&) = delete;
    ~NetcdfFile();

    const FieldAxes& axes() const { return m_axes; }

    bool has_variable(std::string_view name) const;

    // The variable `name` over (time, lat, lon), its sizes those of the axes. With `amount`
    // (precipitation, snowfall) any negative value counts as missing too.
    Result<FieldVariable> variable(std::string_view name, bool amount) const;

    // A file on a projected grid (see ProjectedGrid): its 1-D "y" and "x" stand in the axes'
    // `lats` and `lons` (ascending), so that variable_over(name, amount, "y", "x") and read_step
    // read it as they read a latitude-longitude file. `grid` gets the rest of the grid.
    static Result<NetcdfFile> open_projected(std::string bytes, ProjectedGrid& grid);

    // variable() with the dimensions of rows and columns named: (time, row_dim, column_dim) in
    // any order, laid as (time, lat, lon) of variable().
    Result<FieldVariable> variable_over(std::string_view name, bool amount, std::string_view row_dim,
                                        std::string_view column_dim) const;

    // Time step k of `v`: nlat x nlon 32-bit floats, element (i, j) at i * nlon + j, row 0 the
    // southernmost; not-a-number where missing (or not finite once unpacked). `out` is resized.
    Status read_step(const FieldVariable& v, std::size_t k, std::vector<float>& out) const;

private:
    struct Handle;
    // The bytes opened as a file in memory, with the 1-D coordinates `row` and `column` read as
    // the axes' lats and lons (turned ascending); the time axis not yet.
    static Result<NetcdfFile> open_on_axes(std::string bytes, const std::string& row, const std::string& column);
    explicit NetcdfFile(std::unique_ptr<Handle> handle);

    std::unique_ptr<Handle> m_handle;
    FieldAxes m_axes;
    bool m_lat_descending = false;
    bool m_lon_descending = false;
};

// A grid in a map projection, as the data hub's nowcast carries it: dimensions (time, y, x), 1-D
// "x" and "y" in metres, 2-D "lat"/"lon" over (y, x) in degrees, and a CF grid-mapping variable
// (named by the file's "grid_mapping" attribute, else "lambert_conformal_conic" when it exists)
// whose numeric attributes (1 to 4 values each) are passed on unjudged.
struct ProjectedGrid {
    std::int64_t reference = 0;               // the reference of the time units ("... since {reference}")
    std::vector<std::int64_t> times;          // Unix seconds, in the file's order
    std::vector<double> xs;                   // ascending, metres
    std::vector<double> ys;                   // ascending, metres
    std::vector<float> lats;                  // ys.size() x xs.size(), row 0 the smallest y
    std::vector<float> lons;                  // the same
    std::string mapping_name;                 // "grid_mapping_name" of the mapping; empty when none
    std::map<std::string, std::vector<double>> mapping;  // its numeric attributes (at most 4 values each)
};

// Unix seconds of a CF time value: "{unit} since {date}[ T]{hh:mm[:ss]}[Z|UTC|+00:00]" with unit
// seconds, minutes, hours or days (singular too). Error: "Zeitangabe ... unbrauchbar".
Result<std::int64_t> cf_time(std::string_view units, double value);
