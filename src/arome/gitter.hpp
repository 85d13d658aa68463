// The forecast grid: geometry learnt from the first usable answer, kept in memory and in grid.json.
#pragma once

#include "json.hpp"

// The rectangle of the forecast images {"lat_bot","lat_top","lon0","lon1"}, or {} when no grid is known.
Json grid_bounds();
