// The NetCDF reader in a child process of its own: the HDF5 library is not safe against every
// damaged file (some crash it), so an answer is read by a forked child, step by step as
// NetcdfFile reads it, and sent back through a pipe. A crash, or a read that takes longer than
// its limit, ends in an error rather than in the service. The calling thread blocks until the
// child has sent everything or is killed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "felder/netcdf.hpp"
#include "gemein/ergebnis.hpp"

// Amounts (precipitation, snowfall) of a whole answer, read in a child process.
struct AmountFields {
    FieldAxes axes;
    // Per name asked for: ntimes x nlat x nlon floats, element (k, i, j) at (k * nlat + i) * nlon + j,
    // row 0 the southernmost, not-a-number where missing; empty for a variable the file lacks
    // (only the first name is required).
    std::vector<std::vector<float>> values;
};

// The amounts `names` of a whole answer (only the first is required), read in a child process
// that is killed after `limit_secs`. The parent checks every size against MAX_FIELD_VALUES
// before it allocates.
// Errors: those of NetcdfFile, "NetCDF-Leser abgestürzt (Signal {})", "NetCDF-Leser nach {} s
// abgebrochen", and "NetCDF-Leser: {}" for a failure of the process machinery.
Result<AmountFields> read_amounts_isolated(std::string bytes, const std::vector<std::string>& names,
                                           int limit_secs = 60);

// The HDF5 library in a child process (as read_amounts_isolated) for a projected grid: `on_grid`
// is called with the grid (before any step), then `on_step` with each time step of the variable
// `name` (an amount: negative values are missing), laid as NetcdfFile::read_step lays it (row 0
// the smallest y), one step in memory at a time. An error of a callback ends the reading with
// that error. Errors: those of read_amounts_isolated, and "Variable {} fehlt" and the like.
Status read_projected_isolated(std::string bytes, const std::string& name,
                               const std::function<Status(const ProjectedGrid&)>& on_grid,
                               const std::function<Status(std::size_t, const std::vector<float>&)>& on_step,
                               int limit_secs = 60);
