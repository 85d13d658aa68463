/*
 * Builds synthetic weather grids for tests, as a GeoJSON-like text document or as NetCDF bytes,
 * from one set of options. Cell indices become coordinates through the accumulated model axes, and
 * values come from a smooth field whose phase is drawn from the seed, or from the caller's value
 * function. Random numbers come from a state local to each call, so the built-in field repeats
 * exactly for equal options. The small option sets at the end use values simple enough to work out
 * by hand, and the pixel function derives the expected image colour from the same formula.
 */
#include "gitter_generator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>
#include <vector>

#include "arome/produkte.hpp"
#include "netcdf_schreiben.hpp"

namespace {

constexpr double MODEL_LAT0 = 42.981, MODEL_DLAT = 0.018;
constexpr double MODEL_LON0 = 5.498, MODEL_DLON = 0.028;
constexpr double HOURLY_LAT0 = 43.002, HOURLY_DLAT = 0.009;
constexpr double HOURLY_LON0 = 5.0317, HOURLY_DLON = 0.0135;

// Adds the step count times instead of multiplying, so the rounding errors pile up as in an axis
// built by repeated addition; start + count * step can differ in the last bits. A count of zero
// returns start.
double accumulated(double start, double step, int count) {
    double v = start;
    for (int i = 0; i < count; ++i) v += step;
    return v;
}

// Advances the caller's state on each call, so the order of calls decides which value each
// consumer gets. Unsigned overflow wraps by definition and is part of the mixing.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53: the
// result lies in [0, 1) and never reaches 1.
double unit(std::uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

// Shortest text that reads back to the same double, always with a fraction or exponent.
void append_number(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(s);
    // The shortest form of a whole number has no point, so 3 would come out as "3"; this makes it
    // "3.0".
    if (s.find_first_of(".eE") == std::string_view::npos) out.append(".0");
}

double rounded(double v, double scale) { return std::round(v * scale) / scale; }

// A smooth field of rain showers drifting east, in millimetres per hour.
double rain_rate(int r, int c, int k, double phase) {
    // Column and hour enter as c - 3k, so this factor's pattern moves three columns towards higher
    // longitude per hour.
    double a = std::sin(r * 0.11 + phase) * std::cos((c - 3.0 * k) * 0.07 + phase * 0.5);
    double b = std::sin((r + c) * 0.031 - k * 0.4 + phase);
    // Only products above 0.2 give rain, which leaves dry areas between showers; the rate cannot
    // exceed (1 - 0.2) * 9 = 7.2.
    double rate = (a * b - 0.2) * 9.0;
    return rate > 0 ? rate : 0.0;
}

struct Parameter {
    const char* key;
    const char* name;
    const char* unit;
};

}  // namespace

double model_lat(int m) { return accumulated(MODEL_LAT0, MODEL_DLAT, m); }
double model_lon(int n) { return accumulated(MODEL_LON0, MODEL_DLON, n); }
double hourly_model_lat(int m) { return accumulated(HOURLY_LAT0, HOURLY_DLAT, m); }
double hourly_model_lon(int n) { return accumulated(HOURLY_LON0, HOURLY_DLON, n); }

// Formats Unix seconds as UTC, whatever the local time zone, and drops the seconds: 0 gives
// "1970-01-01T00:00+00:00".
std::string upstream_timestamp(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm f{};
    gmtime_r(&tt, &f);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d+00:00", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                  f.tm_hour, f.tm_min);
    return buf;
}

std::string make_grid_document(const GridDocumentOptions& options) {
    std::vector<Parameter> parameters{{"rr_acc", "total precipitation amount", "kg m-2"}};
    if (options.hourly) {
        // Hourly documents carry precipitation alone: this replaces the accumulated parameter, and
        // the temperature and wind options have no effect.
        parameters = {{"tp", "total precipitation", "kg m-2"}};
    } else if (options.with_temperature) parameters.push_back({"t2m", "2m temperature", options.kelvin ? "K" : "degree Celsius"});
    if (options.with_wind && !options.hourly) {
        parameters.push_back({"u10m", "10m wind speed in eastward direction", "m s-1"});
        parameters.push_back({"v10m", "10m wind speed in northward direction", "m s-1"});
    }

    std::vector<double> lats(static_cast<std::size_t>(options.lat_count)), lons(static_cast<std::size_t>(options.lon_count));
    for (int r = 0; r < options.lat_count; ++r) {
        lats[static_cast<std::size_t>(r)] =
            options.hourly ? hourly_model_lat(options.lat_first + r) : model_lat(options.lat_first + r);
    }
    for (int c = 0; c < options.lon_count; ++c) {
        lons[static_cast<std::size_t>(c)] =
            options.hourly ? hourly_model_lon(options.lon_first + c) : model_lon(options.lon_first + c);
    }

    // One random sequence serves the phase, then the shuffle, then the null draws. Adding or
    // moving a draw changes everything after it for the same seed.
    std::uint64_t state = options.seed;
    const double phase = unit(state) * 6.0;
    // Each entry is a cell number, row * lon_count + column, so reordering the features never
    // separates a cell from its coordinates and values.
    std::vector<int> order(static_cast<std::size_t>(options.lat_count) * static_cast<std::size_t>(options.lon_count));
    std::iota(order.begin(), order.end(), 0);
    if (options.shuffled) {
        // Fisher-Yates from the back: position i - 1 swaps with one of the first i entries, itself
        // included.
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[splitmix(state) % i]);
    }

    std::string out;
    out.reserve(order.size() * (120 + parameters.size() * (70 + 9 * static_cast<std::size_t>(options.hours))) + 4096);

    auto timestamps = [&] {
        out.append("\"timestamps\":[");
        for (int k = 0; k < options.hours; ++k) {
            if (k) out.push_back(',');
            out.push_back('"');
            out.append(upstream_timestamp(options.first_hour + 3600 * static_cast<std::int64_t>(k)));
            out.push_back('"');
        }
        out.push_back(']');
    };

    std::vector<double> series(static_cast<std::size_t>(options.hours));
    auto features = [&] {
        out.append("\"features\":[");
        bool first_feature = true;
        for (int index : order) {
            // Undoes the cell numbering: with four columns, index 6 is row 1, column 2.
            const int r = index / options.lon_count, c = index % options.lon_count;
            if (!first_feature) out.push_back(',');
            first_feature = false;
            out.append("{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[");
            // GeoJSON puts longitude before latitude.
            append_number(out, lons[static_cast<std::size_t>(c)]);
            out.push_back(',');
            append_number(out, lats[static_cast<std::size_t>(r)]);
            out.append("]},\"properties\":{\"parameters\":{");
            for (std::size_t p = 0; p < parameters.size(); ++p) {
                const std::string_view key = parameters[p].key;
                // The generated field: accumulating rain, a temperature slope with a daily wave,
                // a turning wind.
                double acc = rain_rate(r, c, -3, phase) * 2.0;
                for (int k = 0; k < options.hours; ++k) {
                    double v = 0;
                    if (key == "tp") {
                        // An amount for the single hour, not a running sum. Halving the indices
                        // gives each 2 by 2 block of cells one value, matching an hourly grid with
                        // half the latitude step of the other model.
                        v = rounded(rain_rate(r / 2, c / 2, k, phase), 100.0);
                    } else if (key == "rr_acc") {
                        // The unrounded sum is carried on and only the output is rounded, so
                        // rounding errors do not build up. Rates are never negative, so the series
                        // never falls.
                        acc += rain_rate(r, c, k, phase);
                        v = rounded(acc, 1000.0);
                    } else if (key == "t2m") {
                        v = rounded(18.0 - r * 0.05 + 4.0 * std::sin(k * 0.26 + c * 0.01) + (options.kelvin ? 273.15 : 0.0), 100.0);
                    } else if (key == "u10m") {
                        v = rounded(6.0 * std::cos(phase + r * 0.02 + k * 0.1), 10.0);
                    } else {
                        v = rounded(6.0 * std::sin(phase + c * 0.015 - k * 0.1), 10.0);
                    }
                    series[static_cast<std::size_t>(k)] = v;
                }
                if (p) out.push_back(',');
                out.push_back('"');
                out.append(key);
                out.append("\":{");
                if (options.extra_members) {
                    out.append("\"name\":\"").append(parameters[p].name).append("\",\"unit\":\"");
                    out.append(parameters[p].unit).append("\",");
                }
                out.append("\"data\":[");
                for (int k = 0; k < options.hours; ++k) {
                    if (k) out.push_back(',');
                    std::optional<double> v = series[static_cast<std::size_t>(k)];
                    // The caller's function replaces the generated value entirely, and an empty
                    // result from it becomes null.
                    if (options.value) v = options.value(key, r, c, k);
                    // A number is drawn even when the value is already empty, so the positions of
                    // the random nulls do not depend on what the caller's function returns.
                    if (options.null_share > 0 && unit(state) < options.null_share) v.reset();
                    if (v) {
                        append_number(out, *v);
                    } else {
                        // A null keeps its place, so entry k of the data still belongs to
                        // timestamp k.
                        out.append("null");
                    }
                }
                out.append("]}");
            }
            out.append("}}}");
        }
        out.push_back(']');
    };

    out.push_back('{');
    if (options.extra_members) {
        out.append("\"reference_time\":\"");
        out.append(upstream_timestamp(options.first_hour - 3 * 3600));
        out.append("\",\"media_type\":\"application/json\",\"type\":\"FeatureCollection\",\"version\":\"v1\",");
    }
    // Writing the timestamps draws no random numbers, so both orders hold the same features for
    // one seed.
    if (options.features_first) {
        features();
        out.push_back(',');
        timestamps();
    } else {
        timestamps();
        out.push_back(',');
        features();
    }
    if (options.extra_members) {
        out.append(",\"datapoints\":");
        // Counts every cell, hour and parameter, nulls included.
        out.append(std::to_string(order.size() * static_cast<std::size_t>(options.hours) * parameters.size()));
    }
    out.push_back('}');
    return out;
}

// Uses the hourly axes whether or not options.hourly is set, and ignores shuffling and the null
// share. Snow is written only when a snow function is given.
std::string make_grid_netcdf(const GridDocumentOptions& options, const ValueFunction& snow) {
    std::vector<double> lats, lons, hours;
    for (int r = 0; r < options.lat_count; ++r) lats.push_back(hourly_model_lat(options.lat_first + r));
    for (int c = 0; c < options.lon_count; ++c) lons.push_back(hourly_model_lon(options.lon_first + c));
    // Hours count from the reference time, which lies three hours before first_hour, so k = 0
    // falls on first_hour.
    for (int k = 0; k < options.hours; ++k) hours.push_back(3.0 + k);
    std::uint64_t state = options.seed;
    // The first draw from the seed, as in the JSON document, so both formats show the same rain
    // field.
    const double phase = unit(state) * 6.0;
    const double missing = std::numeric_limits<double>::quiet_NaN();
    std::vector<HubParameter> parameters{{"tp", {}}};
    if (snow) parameters.push_back({"sf", {}});
    for (HubParameter& p : parameters) {
        p.mm.reserve(lats.size() * lons.size() * static_cast<std::size_t>(options.hours));
        // Time is the outermost dimension, then latitude, then longitude; the flat array depends
        // on this loop order.
        for (int k = 0; k < options.hours; ++k) {
            for (int r = 0; r < options.lat_count; ++r) {
                for (int c = 0; c < options.lon_count; ++c) {
                    std::optional<double> v;
                    if (p.name == "sf") v = snow("sf", r, c, k);
                    else if (options.value) v = options.value("tp", r, c, k);
                    else v = rounded(rain_rate(r / 2, c / 2, k, phase), 100.0);
                    p.mm.push_back(v ? *v : missing);
                }
            }
        }
    }
    std::string reference = upstream_timestamp(options.first_hour - 3 * 3600);  // "2024-05-01T09:00+00:00"
    // Turns the example into "2024-05-01 09:00:00".
    reference = reference.substr(0, 10) + " " + reference.substr(11, 5) + ":00";
    return hub_netcdf(hours, reference, lats, lons, parameters);
}

GridDocumentOptions hourly_block_options(std::int64_t first_hour) {
    GridDocumentOptions options;
    options.hourly = true;
    options.first_hour = first_hour;
    options.hours = 4;
    options.lat_first = HOURLY_AREA_LAT_FIRST;
    options.lat_count = HOURLY_AREA_LAT_COUNT;
    options.lon_first = HOURLY_AREA_LON_FIRST;
    options.lon_count = HOURLY_AREA_LON_COUNT;
    return options;
}

GridDocumentOptions small_hourly_options(std::int64_t first_hour) {
    GridDocumentOptions options;
    options.hourly = true;
    options.first_hour = first_hour;
    options.hours = 4;
    options.lat_first = 580;  // 48.222
    options.lat_count = 3;
    options.lon_first = 839;  // 16.3582
    options.lon_count = 4;
    options.value = [](std::string_view, int r, int c, int k) -> std::optional<double> {
        // Covers both kinds of gap: one cell without data at all hours, and one hour without data
        // in all cells.
        if ((r == 0 && c == 0) || k == 2) return std::nullopt;
        // Row 1, column 2, k = 1 gives 6 * 0.1 * 2 = 1.2.
        return (r * 4 + c) * 0.1 * (k + 1);
    };
    return options;
}

GridDocumentOptions small_forecast_options(std::int64_t first_hour) {
    GridDocumentOptions options;
    options.first_hour = first_hour;
    options.lat_first = 291;
    options.lat_count = 3;
    options.lon_first = 388;
    options.lon_count = 4;
    options.kelvin = true;
    options.value = [](std::string_view p, int r, int c, int k) -> std::optional<double> {
        // An accumulated sum, zero at k = 0, that grows by 0.3 times the cell number each hour:
        // cell 6 holds 3.6 at k = 2. small_forecast_pixel repeats this expression, so the two must
        // change together.
        if (p == "rr_acc") return k * (r * 4 + c) * 0.3;
        if (p == "t2m") return 283.15 + r + k * 0.1;
        if (p == "u10m") return 3.0;
        return 4.0;
    };
    return options;
}

// Expected pixel for the rain that fell between hours k - 1 and k of small_forecast_options; k = 1
// is the first with an earlier hour in the data.
std::uint32_t small_forecast_pixel(int k, int x, int y) {
    // Image rows run from the top down while grid rows run northwards, so y = 0 is grid row 2: x =
    // 1, y = 0 is cell 9.
    const int n = (2 - y) * 4 + x;
    // As the reader and the image see them: each value a 32-bit float, the difference in 32 bits.
    const float now = static_cast<float>(k * n * 0.3), before = static_cast<float>((k - 1) * n * 0.3);
    auto colour = rain_colour(std::max(static_cast<double>(now - before), 0.0));
    // An amount without a colour gives a fully transparent pixel.
    if (!colour) return 0;
    // Packs red into the highest byte and alpha into the lowest.
    return std::uint32_t{colour->red} << 24 | std::uint32_t{colour->green} << 16 | std::uint32_t{colour->blue} << 8 |
           RAIN_ALPHA;
}
