#include "arome/feldantwort.hpp"

#include <cmath>

#include "felder/netcdf.hpp"
#include "text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* HOURLY_FORECAST_PATH = "/v1/grid/forecast/nwp-v2-1h-1km";

std::string two_decimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// For each value of `axis`, the index of the nearest value of the grid's axis.
std::vector<std::size_t> cells_of(const std::vector<double>& axis, const std::vector<double>& grid_axis) {
    std::vector<std::size_t> out;
    out.reserve(axis.size());
    for (double v : axis) out.push_back(nearest_index(grid_axis, v));
    return out;
}

// Every value of one variable of the answer into `cube` (nlat x nlon x ntimes of the grid).
void lay_variable(const std::vector<float>& values, std::size_t ntimes, ForecastCubes& cubes, std::vector<float>& cube,
                  const std::vector<std::size_t>& rows, const std::vector<std::size_t>& columns) {
    const std::size_t nlat = rows.size(), nlon = columns.size();
    for (std::size_t k = 0; k < ntimes; ++k) {
        for (std::size_t i = 0; i < nlat; ++i) {
            const float* row = values.data() + (k * nlat + i) * nlon;
            for (std::size_t j = 0; j < nlon; ++j) {
                if (!std::isnan(row[j])) cube[cubes.at(k, rows[i], columns[j])] = row[j];
            }
        }
    }
}

}  // namespace

std::string hourly_netcdf_url(const std::string& base, std::int64_t block_start) {
    return ::fill("{}?parameters=tp&parameters=sf&bbox={},{},{},{}&output_format=netcdf&start={}&end={}",
                base + HOURLY_FORECAST_PATH, two_decimals(FORECAST_BBOX.south), two_decimals(FORECAST_BBOX.west),
                two_decimals(FORECAST_BBOX.north), two_decimals(FORECAST_BBOX.east), utc_minute_stamp(block_start),
                utc_minute_stamp(block_start + BLOCK_SECS));
}

Result<NetcdfBlock> read_netcdf_block(std::string bytes, ForecastGrid& grid) {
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
    const std::size_t ntimes = axes.times.size();
    auto cubes = make_cubes(on, ntimes, V2_GRID_PARAMETERS);
    if (!cubes) return fail("GeoSphere-Gitter unbrauchbar");
    const std::vector<std::size_t> rows = cells_of(axes.lats, on.lats);
    const std::vector<std::size_t> columns = cells_of(axes.lons, on.lons);

    NetcdfBlock block;
    block.cubes = std::move(*cubes);
    lay_variable(fields->values[0], ntimes, block.cubes, block.cubes.cube[RR_ACC], rows, columns);
    if (!fields->values[1].empty()) {
        block.cubes.snow.assign(block.cubes.cube[RR_ACC].size(), std::nanf(""));
        lay_variable(fields->values[1], ntimes, block.cubes, block.cubes.snow, rows, columns);
    }
    fields->values.clear();
    for (std::int64_t t : axes.times) block.timestamps.push_back(utc_minute_stamp(t) + "+00:00");
    if (new_grid) {
        keep_grid(built, axes.lats.size() * axes.lons.size());
        grid = std::move(built);
    }
    return block;
}
