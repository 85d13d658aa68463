#include "arome/gitter.hpp"

#include <algorithm>
#include <mutex>

#include "holen/dateien.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

struct GridCache {
    std::mutex lock;
    ForecastModel model = ForecastModel::nwp_v2;  // the model `grid` belongs to
    ForecastGrid grid;
};

GridCache& grid_cache() {
    static GridCache* const cache = new GridCache;
    return *cache;
}

void store_in_cache(ForecastModel model, const ForecastGrid& grid) {
    GridCache& cache = grid_cache();
    std::lock_guard hold(cache.lock);
    cache.model = model;
    cache.grid = grid;
}

Json fbbox_json() {
    return Json::array({FORECAST_BBOX.south, FORECAST_BBOX.west, FORECAST_BBOX.north, FORECAST_BBOX.east});
}

std::vector<double> numbers_of(const Json& file, const char* key) {
    std::vector<double> out;
    if (const Json* array = array_member(file, key)) {
        for (const Json& element : *array) {
            if (auto v = number_value(element)) out.push_back(*v);
        }
    }
    return out;
}

bool strictly_ascending(const std::vector<double>& axis) {
    return std::adjacent_find(axis.begin(), axis.end(),
                              [](double a, double b) { return !(a < b); }) == axis.end();
}

// A regular grid has one feature per point. Scattered or jittered positions give nearly as many
// rows and columns as features, and so a grid of features squared points, nearly all of them
// empty, that would be kept for good and make every later pass allocate its cubes.
Status check_point_count(std::size_t nlat, std::size_t nlon, std::size_t features) {
    if (static_cast<std::uint64_t>(nlat) * nlon > std::uint64_t{MAX_POINTS_PER_FEATURE} * features) {
        return fail(fill("{} x {} Punkte fuer {} Merkmale", static_cast<std::uint64_t>(nlon),
                         static_cast<std::uint64_t>(nlat), static_cast<std::uint64_t>(features)));
    }
    return {};
}

// Sorted, with repeated values collapsed to one. Runs of equal values (the latitudes of a row,
// which the answers list point by point) collapse first, so that far fewer are sorted.
std::vector<double> sorted_distinct(std::vector<double> values) {
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The grid of these coordinates (sorted, distinct), checked; neither stored nor written.
Result<ForecastGrid> finish_grid(std::vector<double> lats, std::vector<double> lons, std::size_t placed);

}  // namespace

ForecastGrid load_grid() {
    const ForecastModel model = forecast_model_in_use();
    {
        GridCache& cache = grid_cache();
        std::lock_guard hold(cache.lock);
        if (cache.model == model && cache.grid.usable()) return cache.grid;
    }
    auto text = read_file(grid_file_path(model));
    if (!text) return {};
    ForecastGrid grid = grid_from_file_text(*text);
    if (grid.usable()) store_in_cache(model, grid);
    return grid;
}

ForecastGrid grid_from_file_text(std::string_view text) {
    auto file = parse_json(text);
    if (!file) return {};
    const Json* fbbox = member(*file, "fbbox");
    if (!fbbox || *fbbox != fbbox_json()) return {};

    ForecastGrid grid;
    grid.lats = numbers_of(*file, "lats");
    grid.lons = numbers_of(*file, "lons");
    if (const Json* bounds = member(*file, "bounds")) grid.bounds = *bounds;
    // The pass indexes its value cubes with positions found on these axes: a hand-edited file
    // with an empty, unsorted or repeating axis is treated like a file of another area.
    if (grid.lats.empty() || grid.lons.empty() || !strictly_ascending(grid.lats) ||
        !strictly_ascending(grid.lons)) {
        return {};
    }
    return grid;
}

Result<ForecastGrid> build_grid(std::span<const GridPoint> points) {
    std::vector<double> lats, lons;
    lats.reserve(points.size());
    lons.reserve(points.size());
    for (const GridPoint& p : points) {
        if (!p.lon || !p.lat) continue;
        lats.push_back(round_to(*p.lat, 4));
        lons.push_back(round_to(*p.lon, 4));
    }
    const std::size_t placed = lats.size();
    auto grid = finish_grid(std::move(lats), std::move(lons), placed);
    if (grid) keep_grid(*grid, points.size());
    return grid;
}

Result<ForecastGrid> build_grid_from_axes(std::span<const double> lat_axis, std::span<const double> lon_axis) {
    std::vector<double> lats, lons;
    for (double v : lat_axis) lats.push_back(round_to(v, 4));
    for (double v : lon_axis) lons.push_back(round_to(v, 4));
    const std::size_t points = lat_axis.size() * lon_axis.size();
    return finish_grid(std::move(lats), std::move(lons), points);
}

void keep_grid(const ForecastGrid& grid, std::size_t features) {
    const ForecastModel model = forecast_model_in_use();
    store_in_cache(model, grid);
    if (auto written = write_file_atomic(grid_file_path(model), grid_file_text(grid)); !written) {
        log_line(fill("gitter sichern: {}", written.error().text));
    }
    log_line(fill("gitter: {} x {} Punkte, {} Merkmale", static_cast<std::uint64_t>(grid.lons.size()),
                  static_cast<std::uint64_t>(grid.lats.size()), static_cast<std::uint64_t>(features)));
}

namespace {

Result<ForecastGrid> finish_grid(std::vector<double> lats, std::vector<double> lons, std::size_t placed) {
    ForecastGrid grid;
    grid.lats = sorted_distinct(std::move(lats));
    grid.lons = sorted_distinct(std::move(lons));
    const std::size_t nlat = grid.lats.size(), nlon = grid.lons.size();
    if (nlat < 2 || nlon < 2) return fail("weniger als zwei Breiten oder Laengen");
    if (auto sparse = check_point_count(nlat, nlon, placed); !sparse) return std::unexpected(sparse.error());

    double dlat = (grid.lats[nlat - 1] - grid.lats[0]) / static_cast<double>(nlat - 1);
    double dlon = (grid.lons[nlon - 1] - grid.lons[0]) / static_cast<double>(nlon - 1);
    grid.bounds = Json::object();
    grid.bounds["lon0"] = grid.lons[0] - dlon * 0.5;
    grid.bounds["lon1"] = dlon * 0.5 + grid.lons[nlon - 1];
    grid.bounds["lat_top"] = dlat * 0.5 + grid.lats[nlat - 1];
    grid.bounds["lat_bot"] = grid.lats[0] - dlat * 0.5;
    return grid;
}

}  // namespace

std::string grid_file_text(const ForecastGrid& grid) {
    Json file = Json::object();
    file["bounds"] = grid.bounds;
    file["fbbox"] = fbbox_json();
    file["lats"] = grid.lats;
    file["lons"] = grid.lons;
    return write_json(file);
}

Json grid_bounds() {
    ForecastGrid grid = load_grid();
    if (grid.bounds.is_null()) return Json::object();
    return grid.bounds;
}

namespace {

// The nearer of the neighbours around p, the number of axis values smaller than x.
std::size_t nearer_neighbour(std::span<const double> axis, double x, std::size_t p) {
    const std::size_t n = axis.size();
    if (p == 0) return 0;
    if (p == n) return n - 1;
    return axis[p] - x < x - axis[p - 1] ? p : p - 1;
}

// Whether exactly p axis values are smaller than x (the axis ascending).
bool smaller_count_is(std::span<const double> axis, double x, std::size_t p) {
    return p <= axis.size() && (p == 0 || axis[p - 1] < x) && (p == axis.size() || !(axis[p] < x));
}

}  // namespace

std::size_t nearest_index(std::span<const double> axis, double x) {
    const std::size_t n = axis.size();
    if (n == 0) return 0;
    std::size_t a = 0, size = n;
    while (size > 1) {
        std::size_t half = size / 2;
        if (axis[a + half] < x) a += half;
        size -= half;
    }
    return nearer_neighbour(axis, x, axis[a] < x ? a + 1 : a);
}

std::size_t nearest_index_from(std::span<const double> axis, double x, std::size_t hint) {
    if (axis.empty()) return 0;
    for (std::size_t p : {hint, hint + 1, hint + 2}) {
        if (smaller_count_is(axis, x, p)) return nearer_neighbour(axis, x, p);
    }
    return nearest_index(axis, x);
}

bool is_fresh(const std::string& path) {
    auto age = file_age_seconds(path, now_unix_ns());
    return age && *age < FRESH_SECS;
}

bool hour_done(std::int64_t t) {
    return is_fresh(forecast_image_path(t)) && is_fresh(station_file_path(t));
}

std::string grid_file_path() { return grid_file_path(forecast_model_in_use()); }
std::string grid_file_path(ForecastModel model) {
    return cache_path(model == ForecastModel::nwp_v1 ? GRID_FILE_NAME : GRID_V2_FILE_NAME);
}

void forget_grid_for_tests() { store_in_cache(ForecastModel::nwp_v2, {}); }
