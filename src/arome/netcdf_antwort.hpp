// The nwp-v2-1h-1km grid answer in NetCDF-4: "tp" and "sf" of a block's four hours, read one time
// step at a time and laid on the forecast grid (built from the answer's axes when none is known).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/wuerfel.hpp"
#include "gemein/ergebnis.hpp"

struct NetcdfBlock {
    ForecastCubes cubes;                  // tp in RR_ACC; sf in `snow` when the answer has it
    std::vector<std::string> timestamps;  // "YYYY-MM-DDTHH:MM+00:00" of each time step
};

// The most values the cubes of one block may hold together (tp and sf).
inline constexpr std::uint64_t MAX_BLOCK_CUBE_VALUES = 10'000'000;

// Reads the answer (in a child process: read_amounts_isolated) for the block starting at
// `block_start`: only its hours (block_start to block_start + BLOCK_SECS) are kept, any other
// hour of the answer is ignored. `grid` is used when usable, else built from the answer's axes
// and, once the whole answer has been read, stored and written as build_grid does. Every value is
// laid on its nearest cell; a row or column of the answer farther than half a cell from the grid
// is dropped. Fill values, negative amounts and values that are not finite stay missing. Errors:
// why the answer cannot be used (not HDF5, no "tp", other dimensions, sizes that disagree, a step
// that cannot be read, no grid), as one German line; "GeoSphere-Gitter unbrauchbar" when no grid
// can be built from its axes; "keine Werte im Vorhersagegebiet" when no point lies on the grid;
// "Abschnitt zu gross" when the cubes would hold more than MAX_BLOCK_CUBE_VALUES.
Result<NetcdfBlock> read_netcdf_block(std::string bytes, std::int64_t block_start, ForecastGrid& grid);
