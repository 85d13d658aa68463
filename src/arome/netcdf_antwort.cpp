#include "arome/netcdf_antwort.hpp"

#include <algorithm>
#include <cmath>

#include "felder/getrennt.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::size_t DROPPED = static_cast<std::size_t>(-1);

// For each value of `axis`, the index of the nearest value of the grid's axis, or DROPPED when it
// lies farther than half a cell from it (beyond the grid's ends).
std::vector<std::size_t> cells_of(const std::vector<double>& axis, const std::vector<double>& grid_axis) {
    std::vector<std::size_t> out;
    out.reserve(axis.size());
    const std::size_t n = grid_axis.size();
    for (double v : axis) {
        const std::size_t i = nearest_index(grid_axis, v);
        // The spacing on the side of the cell where the value lies (at an end, the one inside).
        double step = 0.0;
        if (n >= 2) {
            const bool left = v < grid_axis[i] ? i > 0 : i + 1 == n;
            step = left ? grid_axis[i] - grid_axis[i - 1] : grid_axis[i + 1] - grid_axis[i];
        }
        const double off = std::fabs(v - grid_axis[i]);
        out.push_back(n != 0 && off <= step / 2 * (1 + 1e-9) ? i : DROPPED);
    }
    return out;
}

// Every value of one variable of the answer into `cube` (nlat x nlon x hours of the grid): the
// answer's step hours[k] as the cube's hour k.
void lay_variable(const std::vector<float>& values, const std::vector<std::size_t>& hours, std::size_t nlon_answer,
                  ForecastCubes& cubes, std::vector<float>& cube, const std::vector<std::size_t>& rows,
                  const std::vector<std::size_t>& columns) {
    const std::size_t nlat = rows.size();
    for (std::size_t k = 0; k < hours.size(); ++k) {
        for (std::size_t i = 0; i < nlat; ++i) {
            if (rows[i] == DROPPED) continue;
            const float* row = values.data() + (hours[k] * nlat + i) * nlon_answer;
            for (std::size_t j = 0; j < columns.size(); ++j) {
                if (columns[j] != DROPPED && !std::isnan(row[j])) cube[cubes.at(k, rows[i], columns[j])] = row[j];
            }
        }
    }
}

}  // namespace

Result<NetcdfBlock> read_netcdf_block(std::string bytes, std::int64_t block_start, ForecastGrid& grid) {
    auto fields = read_amounts_isolated(std::move(bytes), {"tp", "sf"});
    if (!fields) return std::unexpected(fields.error());
    const FieldAxes& axes = fields->axes;
    const bool new_grid = !grid.usable();
    ForecastGrid built;
    if (new_grid) {
        auto from_axes = build_grid_from_axes(axes.lats, axes.lons);
        if (!from_axes) return fail("GeoSphere-Gitter unbrauchbar");
        built = std::move(*from_axes);
    }
    const ForecastGrid& on = new_grid ? built : grid;
    // The block's hours only: an answer of more hours than asked for gets no more cubes.
    std::vector<std::size_t> hours;
    for (std::size_t k = 0; k < axes.times.size(); ++k) {
        const std::int64_t t = axes.times[k];
        if (t >= block_start && t - block_start <= BLOCK_SECS) hours.push_back(k);
    }
    // Checked in 64 bits before anything is allocated: on the phone std::size_t has 32.
    const std::uint64_t cells = static_cast<std::uint64_t>(on.lats.size()) * on.lons.size();
    const std::uint64_t cubes_count = fields->values[1].empty() ? 1 : 2;
    if (cells != 0 && static_cast<std::uint64_t>(hours.size()) * cubes_count > MAX_BLOCK_CUBE_VALUES / cells) {
        return fail("Abschnitt zu gross");
    }
    const std::vector<std::size_t> rows = cells_of(axes.lats, on.lats);
    const std::vector<std::size_t> columns = cells_of(axes.lons, on.lons);
    const auto inside = [](const std::vector<std::size_t>& v) {
        return std::any_of(v.begin(), v.end(), [](std::size_t i) { return i != DROPPED; });
    };
    if (!inside(rows) || !inside(columns)) return fail("keine Werte im Vorhersagegebiet");
    auto cubes = make_cubes(on, hours.size(), V2_GRID_PARAMETERS);
    if (!cubes) return fail("GeoSphere-Gitter unbrauchbar");

    NetcdfBlock block;
    block.cubes = std::move(*cubes);
    const std::size_t nlon = axes.lons.size();
    lay_variable(fields->values[0], hours, nlon, block.cubes, block.cubes.cube[RR_ACC], rows, columns);
    if (!fields->values[1].empty()) {
        block.cubes.snow.assign(block.cubes.cube[RR_ACC].size(), std::nanf(""));
        lay_variable(fields->values[1], hours, nlon, block.cubes, block.cubes.snow, rows, columns);
    }
    fields->values.clear();
    for (std::size_t k : hours) block.timestamps.push_back(utc_minute_stamp(axes.times[k]) + "+00:00");
    if (new_grid) {
        keep_grid(built, axes.lats.size() * axes.lons.size());
        grid = std::move(built);
    }
    return block;
}
