#include "jetzt/bilder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "arome/produkte.hpp"
#include "bild/png.hpp"
#include "felder/getrennt.hpp"
#include "gemein/text.hpp"

namespace {

constexpr const char* MISMATCH = "Gitter passt nicht: {}";
static_assert(std::string_view(MISMATCH).starts_with(GRID_MISMATCH));
// Cells checked against the grid's own lat/lon: this many rows and columns, evenly spread,
// the edges included.
constexpr std::size_t CHECK_LINES = 17;

std::string metres(double d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", d);
    return text;
}

// Indices 0 ... n - 1 evenly spread, first and last included.
std::vector<std::size_t> spread(std::size_t n) {
    std::vector<std::size_t> out;
    const std::size_t lines = std::min(n, CHECK_LINES);
    for (std::size_t k = 0; k < lines; ++k) out.push_back(lines == 1 ? 0 : k * (n - 1) / (lines - 1));
    return out;
}

// The spacing of an ascending axis of at least two values, if all its steps are equal within 1 %.
std::optional<double> regular_spacing(const std::vector<double>& axis) {
    if (axis.size() < 2) return std::nullopt;
    const double d = (axis.back() - axis.front()) / static_cast<double>(axis.size() - 1);
    for (std::size_t k = 1; k < axis.size(); ++k) {
        if (std::fabs(axis[k] - axis[k - 1] - d) > 0.01 * d) return std::nullopt;
    }
    return d;
}

// The nearest index of an ascending axis to v, or nothing beyond half a step outside its ends.
std::optional<std::size_t> nearest_cell(const std::vector<double>& axis, double v) {
    const std::size_t n = axis.size();
    const double first_half = (axis[1] - axis[0]) / 2, last_half = (axis[n - 1] - axis[n - 2]) / 2;
    if (!(v >= axis[0] - first_half) || !(v < axis[n - 1] + last_half)) return std::nullopt;
    const auto p = static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), v) - axis.begin());
    if (p == 0) return 0;
    if (p == n) return n - 1;
    return axis[p] - v <= v - axis[p - 1] ? p : p - 1;
}

// The last grid's pixel cells, kept between runs: the grid does not change from run to run, and
// finding 152,847 pixels' cells costs as much as drawing several steps.
struct CellsCache {
    std::mutex mutex;
    std::vector<double> xs, ys;
    std::string mapping_name;
    std::map<std::string, std::vector<double>> mapping;
    std::vector<std::uint32_t> cells;
};

CellsCache& cells_cache() {
    static CellsCache cache;
    return cache;
}

std::vector<std::uint32_t> cached_pixel_cells(const ProjectedGrid& grid, const LambertConic& projection) {
    CellsCache& cache = cells_cache();
    {
        const std::lock_guard lock(cache.mutex);
        if (!cache.cells.empty() && cache.xs == grid.xs && cache.ys == grid.ys &&
            cache.mapping_name == grid.mapping_name && cache.mapping == grid.mapping) {
            return cache.cells;
        }
    }
    std::vector<std::uint32_t> cells = pixel_cells(grid, projection);
    const std::lock_guard lock(cache.mutex);
    cache.xs = grid.xs;
    cache.ys = grid.ys;
    cache.mapping_name = grid.mapping_name;
    cache.mapping = grid.mapping;
    cache.cells = cells;
    return cells;
}

// The PNG of a step without a coloured pixel, encoded once.
const std::string& transparent_png() {
    static const std::string png = encode_png(
        NOWCAST_WIDTH, NOWCAST_HEIGHT, std::string(static_cast<std::size_t>(NOWCAST_WIDTH) * NOWCAST_HEIGHT * 4, '\0'));
    return png;
}

}  // namespace

Json nowcast_bounds() {
    // The pixel centres' edges, written as the decimals they are.
    return Json{{"lat_bot", 46.3005}, {"lat_top", 49.2975}, {"lon0", 12.80095}, {"lon1", 18.99745}};
}

Result<LambertConic> checked_projection(const ProjectedGrid& grid) {
    const std::size_t nx = grid.xs.size(), ny = grid.ys.size();
    const auto dx = regular_spacing(grid.xs), dy = regular_spacing(grid.ys);
    if (!dx || !dy) return fail(::fill(MISMATCH, "x oder y nicht gleichmäßig"));
    if (grid.lats.size() != nx * ny || grid.lons.size() != nx * ny) return fail(::fill(MISMATCH, "lat/lon fehlen"));
    auto parameters = lambert_from_mapping(grid.mapping_name, grid.mapping);
    if (!parameters) return fail(::fill(MISMATCH, parameters.error().text));
    const LambertConic projection(parameters->value_or(AUSTRIA_LAMBERT_WGS84));
    const double allowed = 0.25 * std::min(*dx, *dy);
    for (std::size_t i : spread(ny)) {
        for (std::size_t j : spread(nx)) {
            const double lat = grid.lats[i * nx + j], lon = grid.lons[i * nx + j];
            if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 89.0 || std::fabs(lon) > 360.0) {
                return fail(::fill(MISMATCH, ::fill("Zelle ({}, {}) ohne gültige Lage", i, j)));
            }
            const LambertPoint p = projection.forward(lat, lon);
            const double off = std::hypot(p.x - grid.xs[j], p.y - grid.ys[i]);
            if (!(off <= allowed)) {
                return fail(::fill(MISMATCH, ::fill("Zelle ({}, {}) liegt {} m neben ihrer Lage (erlaubt {} m)", i, j,
                                                    metres(off), metres(allowed))));
            }
        }
    }
    return projection;
}

std::vector<std::uint32_t> pixel_cells(const ProjectedGrid& grid, const LambertConic& projection) {
    std::vector<std::uint32_t> cells(static_cast<std::size_t>(NOWCAST_WIDTH) * NOWCAST_HEIGHT, NO_CELL);
    const std::size_t nx = grid.xs.size();
    if (nx < 2 || grid.ys.size() < 2) return cells;
    for (std::uint32_t r = 0; r < NOWCAST_HEIGHT; ++r) {
        const double lat = NOWCAST_LAT0 + NOWCAST_DLAT * (NOWCAST_HEIGHT - 1 - r);
        for (std::uint32_t j = 0; j < NOWCAST_WIDTH; ++j) {
            const LambertPoint p = projection.forward(lat, NOWCAST_LON0 + NOWCAST_DLON * j);
            const auto col = nearest_cell(grid.xs, p.x);
            const auto row = nearest_cell(grid.ys, p.y);
            if (col && row) cells[static_cast<std::size_t>(r) * NOWCAST_WIDTH + j] = static_cast<std::uint32_t>(*row * nx + *col);
        }
    }
    return cells;
}

std::string nowcast_pixels(const std::vector<std::uint32_t>& cells, const std::vector<float>& step) {
    std::string rgba(cells.size() * 4, '\0');
    // Neighbouring pixels mostly show the same value (the same cell, or dry cells): the last
    // value's colour is kept.
    float last = 0.0f;
    std::optional<Rgb> last_colour = rain_colour(0.0);
    for (std::size_t p = 0; p < cells.size(); ++p) {
        if (cells[p] == NO_CELL || cells[p] >= step.size()) continue;
        const float value = step[cells[p]];
        if (!(value >= 0)) continue;
        if (value != last) {
            last = value;
            last_colour = rain_colour(static_cast<double>(value) * 4.0);
        }
        const auto& colour = last_colour;
        if (!colour) continue;
        rgba[p * 4] = static_cast<char>(colour->red);
        rgba[p * 4 + 1] = static_cast<char>(colour->green);
        rgba[p * 4 + 2] = static_cast<char>(colour->blue);
        rgba[p * 4 + 3] = static_cast<char>(RAIN_ALPHA);
    }
    return rgba;
}

NowcastRates nowcast_rates(const std::vector<std::uint32_t>& cells, const std::vector<float>& step) {
    NowcastRates rates(cells.size(), NOWCAST_NO_RATE);
    for (std::size_t p = 0; p < cells.size(); ++p) {
        if (cells[p] == NO_CELL || cells[p] >= step.size()) continue;
        const double mmh = static_cast<double>(step[cells[p]]) * 4.0;
        if (!(mmh >= 0) || !std::isfinite(mmh)) continue;
        rates[p] = static_cast<std::uint16_t>(std::min(std::lround(mmh * 100.0), 65534L));
    }
    return rates;
}

Result<NowcastRun> make_nowcast_images(std::string bytes, std::int64_t newer_than, const NowcastStore& store) {
    NowcastRun run;
    std::vector<std::uint32_t> cells;
    auto rates = std::make_shared<std::vector<NowcastRates>>();
    auto on_grid = [&](const ProjectedGrid& grid) -> Status {
        if (grid.times.empty()) return fail("keine Zeitschritte");
        if (std::adjacent_find(grid.times.begin(), grid.times.end(), std::greater_equal<>()) != grid.times.end()) {
            return fail("Zeitschritte nicht aufsteigend");
        }
        if (grid.reference <= newer_than) return fail("kein neuerer Lauf");
        auto projection = checked_projection(grid);
        if (!projection) return std::unexpected(projection.error());
        cells = cached_pixel_cells(grid, *projection);
        run.reference = grid.reference;
        run.times = grid.times;
        return {};
    };
    auto on_step = [&](std::size_t k, const std::vector<float>& step) -> Status {
        rates->push_back(nowcast_rates(cells, step));
        const std::string rgba = nowcast_pixels(cells, step);
        if (rgba.find_first_not_of('\0') == std::string::npos) return store(run.reference, run.times[k], transparent_png());
        return store(run.reference, run.times[k], encode_png(NOWCAST_WIDTH, NOWCAST_HEIGHT, rgba));
    };
    if (auto r = read_projected_isolated(std::move(bytes), "rr", on_grid, on_step); !r) {
        return std::unexpected(r.error());
    }
    if (rates->size() == run.times.size()) run.rates = std::move(rates);
    return run;
}
