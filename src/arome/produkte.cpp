/*
 * Turns forecast cubes into one station file and one precipitation image per hour. write_products
 * takes running totals, so an image needs the hour before as well; write_hourly_products takes
 * amounts that already belong to one hour. Both pair timestamps with cube hours by index, skip an
 * hour whose timestamp cannot be parsed, and leave fresh files alone. Pixel buffers start fully
 * transparent, are painted only where a colour exists, and then go through the same encoding and
 * writing step.
 */
#include "arome/produkte.hpp"

#include <algorithm>
#include <cmath>

#include "bild/png.hpp"
#include "holen/dateien.hpp"
#include "orte/stationsdatei.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Without a colour the four bytes stay as they were, which in the zero-filled buffers used here
// means transparent.
void paint(char* px, const std::optional<Rgb>& colour) {
    if (!colour) return;
    px[0] = static_cast<char>(colour->red);
    px[1] = static_cast<char>(colour->green);
    px[2] = static_cast<char>(colour->blue);
    px[3] = static_cast<char>(RAIN_ALPHA);
}

// The colour of `mm` into the RGBA pixel at `px`, if it has one.
void paint_rain(char* px, double mm) { paint(px, rain_colour(mm)); }

std::optional<Rgb> colour_on_scale(const std::array<RainClass, 8>& scale, double mm) {
    // Negated on purpose: not-a-number fails every comparison and so ends here too, which mm <
    // MIN_RAIN_MM would let through.
    if (!(mm >= MIN_RAIN_MM)) return std::nullopt;
    std::optional<Rgb> colour;
    for (const RainClass& c : scale) {
        // No early exit, since a later match must overwrite an earlier one: 5.0 mm passes 0.1,
        // 0.5, 1.0, 2.0 and 4.0 and keeps the colour of 4.0. This relies on ascending thresholds.
        if (c.threshold_mm <= mm) colour = c.colour;
    }
    return colour;
}

// Encodes the pixels of hour t and writes its image; logs the outcome.
void write_rain_image(const ForecastCubes& cubes, std::int64_t t, const std::string& pixels) {
    std::string png = encode_png(static_cast<std::uint32_t>(cubes.nlon), static_cast<std::uint32_t>(cubes.nlat), pixels);
    // A failed write is only logged, so the caller goes on with the remaining hours.
    if (auto written = write_file_atomic(forecast_image_path(t), png); !written) {
        log_line(fill("fcst schreiben: {}", written.error().text));
    } else {
        log_line(fill("fcst {} gerendert", local_label(t)));
    }
}

bool is_fill_value(float v) {
    // Exact comparison works because both constants are whole numbers a float holds exactly.
    // Not-a-number equals nothing, so callers test for it separately.
    return std::find(STATION_FILL_VALUES.begin(), STATION_FILL_VALUES.end(), v) != STATION_FILL_VALUES.end();
}

}  // namespace

std::optional<Rgb> rain_colour(double mm) { return colour_on_scale(RAIN_SCALE, mm); }
std::optional<Rgb> snow_colour(double mm) { return colour_on_scale(SNOW_SCALE, mm); }

std::optional<Rgb> precipitation_colour(double tp, double sf) {
    // An unknown sf makes the comparison false and falls through to rain. The class comes from the
    // total, not the snow share: tp 2.0 with sf 1.0 gives the snow colour of the 2.0 class.
    if (tp >= MIN_RAIN_MM && sf >= 0.5 * tp) return snow_colour(tp);
    return rain_colour(tp);
}

std::vector<StationCell> station_cells(const ForecastGrid& grid, const std::vector<Station>& stations) {
    std::vector<StationCell> cells;
    // Must come before the box is built: front() and back() on an empty axis are undefined.
    if (grid.lats.empty() || grid.lons.empty()) return cells;
    const GeoBox covered{grid.lats.front(), grid.lons.front(), grid.lats.back(), grid.lons.back()};
    for (const Station& s : stations) {
        if (!covered.contains(s.lat, s.lon)) continue;
        cells.push_back({s.id, nearest_index(grid.lats, s.lat), nearest_index(grid.lons, s.lon)});
    }
    return cells;
}

std::optional<double> station_temperature(float t2m) {
    if (std::isnan(t2m) || is_fill_value(t2m)) return std::nullopt;
    double c = t2m;
    // Converted before rounding, so 293.15 becomes 20.0.
    if (c > 150.0) c -= 273.15;
    return round_to(c, 1);
}

std::optional<std::array<double, 2>> station_wind(float u10m, float v10m) {
    if (std::isnan(u10m) || std::isnan(v10m) || is_fill_value(u10m) || is_fill_value(v10m)) return std::nullopt;
    const double u = u10m, v = v10m;
    double speed = round_to(std::hypot(u, v), 1);
    // atan2 gives the angle the wind blows towards, counterclockwise from east; negating it and
    // adding 270 gives the compass bearing it comes from. u = 0, v = 5 yields 90, then 180: a
    // south wind. u = 5, v = 0 yields 270: a west wind.
    double direction = std::fmod(std::atan2(v, u) * -57.29577951308232 + 270.0, 360.0);
    if (direction < 0) direction += 360.0;
    return std::array<double, 2>{speed, std::round(direction)};
}

Json station_file_document(const ForecastCubes& cubes, std::size_t k, const std::vector<StationCell>& cells) {
    StationHour hour;
    for (const StationCell& cell : cells) {
        // Temperature and wind are entered independently, so a station may appear under one key
        // only, or under neither.
        if (auto t = station_temperature(cubes.value(T2M, k, cell.i, cell.j))) hour.temps[cell.id] = *t;
        if (auto w = station_wind(cubes.value(U10M, k, cell.i, cell.j), cubes.value(V10M, k, cell.i, cell.j))) {
            hour.wind[cell.id] = *w;
        }
    }
    return station_hour_document(hour);
}

std::string rain_image_pixels(const ForecastCubes& cubes, std::size_t k) {
    const std::size_t nlat = cubes.nlat, nlon = cubes.nlon;
    std::string pixels(nlon * nlat * 4, '\0');
    const std::vector<float>& rr = cubes.cube[RR_ACC];
    for (std::size_t i = 0; i < nlat; ++i) {
        const float* now = rr.data() + cubes.at(k, i, 0);
        // With k = 0 the unsigned index would wrap around; write_products calls this only from the
        // second hour on.
        const float* before = rr.data() + cubes.at(k - 1, i, 0);
        // Latitude index 0 goes to the bottom row: with nlat = 3, i = 0 fills image row 2 and i =
        // 2 fills row 0.
        char* row = pixels.data() + (nlat - 1 - i) * nlon * 4;
        for (std::size_t j = 0; j < nlon; ++j) {
            const float a = now[j], b = before[j];
            if (std::isnan(a) || std::isnan(b)) continue;
            const float difference = a - b;
            // A total of 3.5 after 1.0 gives 2.5 mm, the 2.0 class. A falling total counts as 0
            // and stays unpainted.
            paint_rain(row + j * 4, std::max(static_cast<double>(difference), 0.0));
        }
    }
    return pixels;
}

void write_products(const ForecastGrid& grid, const ForecastCubes& cubes,
                    const std::vector<std::string>& timestamps, const std::vector<Station>& stations) {
    const std::vector<StationCell> cells = station_cells(grid, stations);
    const std::size_t ntimes = std::min(timestamps.size(), cubes.ntimes);
    for (std::size_t k = 0; k < ntimes; ++k) {
        auto tk = parse_timestamp(timestamps[k]);
        if (!tk) continue;

        if (!is_fresh(station_file_path(*tk))) {
            write_station_file(*tk, station_file_document(cubes, k, cells), cells.size());
        }

        const std::string image_path = forecast_image_path(*tk);
        if (k > 0 && !is_fresh(image_path)) write_rain_image(cubes, *tk, rain_image_pixels(cubes, k));
    }
}

std::optional<std::string> hourly_rain_pixels(const ForecastCubes& cubes, std::size_t k) {
    const std::size_t nlat = cubes.nlat, nlon = cubes.nlon;
    const std::vector<float>& tp = cubes.cube[RR_ACC];
    // Snowfall is used only when it covers the same cells and hours as tp, because both are read
    // with the same offsets.
    const bool with_snow = cubes.snow.size() == tp.size();
    std::string pixels(nlon * nlat * 4, '\0');
    bool any_value = false;
    for (std::size_t i = 0; i < nlat; ++i) {
        const float* hour = tp.data() + cubes.at(k, i, 0);
        const float* snow = with_snow ? cubes.snow.data() + cubes.at(k, i, 0) : nullptr;
        char* row = pixels.data() + (nlat - 1 - i) * nlon * 4;
        for (std::size_t j = 0; j < nlon; ++j) {
            const float a = hour[j];
            if (std::isnan(a)) continue;
            // Zero counts as a value, so a dry hour still yields a wholly transparent image, while
            // an hour without data yields none.
            any_value = true;
            if (snow) paint(row + j * 4, precipitation_colour(a, snow[j]));
            else paint_rain(row + j * 4, static_cast<double>(a));
        }
    }
    if (!any_value) return std::nullopt;
    return pixels;
}

namespace {

void write_station_hour(std::int64_t t, const StationHours* stations, std::size_t station_count) {
    if (is_fresh(station_file_path(t))) return;
    StationHour none;
    const StationHour* hour = &none;
    if (stations) {
        // An hour absent from the map is treated like one without measurements: the empty document
        // is passed on, but with the full station count.
        if (auto it = stations->find(t); it != stations->end()) hour = &it->second;
    }
    write_station_file(t, station_hour_document(*hour), stations ? station_count : 0);
}

}  // namespace

void write_station_hours(std::int64_t block_start, const StationHours* stations, std::size_t station_count) {
    // The end is inclusive, as block_start + BLOCK_SECS is itself an hour of the block.
    for (std::int64_t t = block_start; t <= block_start + BLOCK_SECS; t += 3600) {
        write_station_hour(t, stations, station_count);
    }
}

void write_hourly_products(const ForecastCubes& cubes, const std::vector<std::string>& timestamps,
                           const StationHours* stations, std::size_t station_count, bool with_station_files) {
    const std::size_t ntimes = std::min(timestamps.size(), cubes.ntimes);
    for (std::size_t k = 0; k < ntimes; ++k) {
        auto tk = parse_timestamp(timestamps[k]);
        if (!tk) continue;

        if (with_station_files) write_station_hour(*tk, stations, station_count);

        const std::string image_path = forecast_image_path(*tk);
        // The first hour gets an image too, since no earlier hour is needed. If it has no values,
        // nothing is written and an existing image stays.
        if (!is_fresh(image_path)) {
            if (auto pixels = hourly_rain_pixels(cubes, k)) write_rain_image(cubes, *tk, *pixels);
        }
    }
}
