/*
 * Builds request addresses as plain strings and does no input or output itself. The hub builders
 * share the path constants, the parameter list and the time range, so a change to one of these
 * reaches each address that uses it. Two addresses are built in steps: the station values and the
 * forecast batch are appended to an address passed in by the caller. Percent-encoding happens only
 * for the station values; the other builders insert text as given, so it must already be fit for a
 * URL.
 */
#include "holen/adressen.hpp"

#include <charconv>
#include <cstdio>

#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::string_view HUB_GRID_PATH = "/v1/grid/forecast/";
constexpr std::string_view HUB_SERIES_PATH = "/v1/timeseries/forecast/";
constexpr std::string_view HUB_STATION_DATASET_PATH = "/v1/station/current/tawes-v1-10min";

// The decimal sign comes from the C locale in force, so the comma-separated box needs a numeric
// locale that writes a dot. snprintf cuts off text longer than the buffer, which coordinates in
// degrees never reach.
std::string two_decimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string four_decimals(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

void append_three_decimals(std::string& out, double v) {
    // Fixed notation of the exact binary value, rounded correctly; 400 bytes hold even 1e308.
    char buf[400];
    // to_chars ignores the locale and writes no terminating zero, hence the append up to r.ptr.
    // 48.2 becomes "48.200".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

void append_query_value(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // The byte must be unsigned: from 0x80 up, a signed char would give a negative index into HEX.
    // The two UTF-8 bytes C3 BC become "%C3%BC".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

// "parameters={p1}&parameters={p2}...".
std::string parameter_list(std::span<const std::string_view> parameters) {
    std::string out;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) out += '&';
        out += "parameters=";
        out += parameters[i];
    }
    return out;
}

// Starts with '&', so it can only follow a query that has already begun.
std::string time_range(const HubTimes& times) {
    return fill("&start={}&end={}", utc_minute_stamp(times.start), utc_minute_stamp(times.end));
}

void replace_all(std::string& text, std::string_view token, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the token is not
    // replaced again. The token must not be empty, or the loop would find a match forever.
    for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
        text.replace(pos, token.size(), value);
    }
}

}  // namespace

std::string hub_grid_url(std::string_view base, std::string_view dataset, std::span<const std::string_view> parameters,
                         const GeoBox& box, std::string_view format, std::optional<HubTimes> times) {
    // The box goes south, west, north, east, latitude first: edges 46, 9.5, 49 and 17.2 give
    // "&bbox=46.00,9.50,49.00,17.20".
    std::string url = fill("{}{}{}?{}&bbox={},{},{},{}&output_format={}", base, HUB_GRID_PATH, dataset,
                           parameter_list(parameters), two_decimals(box.south), two_decimals(box.west),
                           two_decimals(box.north), two_decimals(box.east), format);
    if (times) url += time_range(*times);
    return url;
}

std::string hub_grid_metadata_url(std::string_view base, std::string_view dataset) {
    return fill("{}{}{}/metadata", base, HUB_GRID_PATH, dataset);
}

std::string hub_series_url(std::string_view base, std::string_view dataset, std::span<const std::string_view> parameters,
                           std::span<const LatLon> points, HubTimes times) {
    std::string url = fill("{}{}{}?{}", base, HUB_SERIES_PATH, dataset, parameter_list(parameters));
    // Each point adds a parameter of its own, about 24 bytes for "&lat_lon=48.2082,16.3738", so
    // the address grows with the number of points.
    for (const LatLon& p : points) url += fill("&lat_lon={},{}", four_decimals(p.lat), four_decimals(p.lon));
    return url + "&output_format=geojson" + time_range(times);
}

std::string hub_station_dataset_url(std::string_view base) { return fill("{}{}", base, HUB_STATION_DATASET_PATH); }

std::string hub_station_values_url(std::string_view dataset_url, std::string_view temperature_parameter,
                                   std::span<const std::string_view> station_ids) {
    std::string url{dataset_url};
    url += "?parameters=";
    append_query_value(url, temperature_parameter);
    url += "&parameters=FF&parameters=DD&station_ids=";
    for (std::size_t i = 0; i < station_ids.size(); ++i) {
        // This comma stays bare as the separator, while a comma inside an id is encoded as "%2C";
        // the two cannot be confused.
        if (i > 0) url += ',';
        append_query_value(url, station_ids[i]);
    }
    url += "&output_format=geojson";
    return url;
}

std::string openmeteo_forecast_endpoint(std::string_view base) { return fill("{}/v1/forecast", base); }

std::string openmeteo_forecast_url(std::string_view endpoint, std::span<const LatLon> batch) {
    std::string latitudes, longitudes;
    // Both lists grow in step, since the n-th latitude belongs to the n-th longitude: (48.2,
    // 16.37) and (47.07, 15.44) give "48.200,47.070" and "16.370,15.440".
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) {
            latitudes += ',';
            longitudes += ',';
        }
        append_three_decimals(latitudes, batch[i].lat);
        append_three_decimals(longitudes, batch[i].lon);
    }
    return fill("{}?latitude={}&longitude={}", endpoint, latitudes, longitudes) +
           "&hourly=temperature_2m,precipitation,wind_speed_10m,wind_direction_10m"
           "&current=temperature_2m,precipitation,wind_speed_10m,wind_direction_10m"
           "&wind_speed_unit=ms&forecast_days=2&timeformat=unixtime&timezone=UTC";
}

std::string rainviewer_frame_list_url(std::string_view base) { return fill("{}/public/weather-maps.json", base); }

std::string rainviewer_tile_url(std::string_view base, std::string_view path, const Tile& tile) {
    // No slash is put between base and path, so the path must bring its own leading one.
    return fill("{}{}/512/{}/{}/{}/2/1_1.png", base, path, tile.z, tile.x, tile.y);
}

std::string osm_tile_url(std::string_view base, const Tile& tile) {
    std::string url = std::string(base) + "/{z}/{x}/{y}.png";
    // The replacement runs over the whole address, base included.
    replace_all(url, "{z}", fill("{}", tile.z));
    replace_all(url, "{x}", fill("{}", tile.x));
    replace_all(url, "{y}", fill("{}", tile.y));
    return url;
}

std::string warnstatus_url(const std::string& base) { return base + "/getWarnstatus"; }

std::string place_warnings_url(const std::string& base, double lon, double lat) {
    char query[96];
    // Longitude comes first here, unlike in the other requests. The fixed text takes 39 bytes and
    // "-180.00000" with "-90.00000" another 19, so coordinates in degrees fit the 96 bytes.
    std::snprintf(query, sizeof query, "/getWarningsForCoords?lon=%.5f&lat=%.5f&lang=de", lon, lat);
    return base + query;
}
