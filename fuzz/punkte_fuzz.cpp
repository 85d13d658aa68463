// The point layer's query ("bbox", "z") as a client sends it, and the points built for it from
// fixed station and place data (no network, no files): at most 50 points, all inside the box,
// in a document that is valid JSON.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "gemein/json.hpp"
#include "punkte/punkte.hpp"

namespace {

constexpr std::int64_t FUZZ_NOW = 1800000000;

const PointSources& sources() {
    static const PointSources* const s = [] {
        auto* out = new PointSources;
        static BackoffTable backoff;
        std::vector<Station> stations;
        StationValueMap values;
        for (int i = 0; i < 60; ++i) {
            Station st;
            st.lat = 46.5 + (i % 10) * 0.28;
            st.lon = 13.0 + (i / 10) * 0.95;
            st.weight = 1000 + 997 * ((i * 37) % 61);
            st.id = std::to_string(11000 + i);
            st.pinned = in_pinned_area(st.lat, st.lon);
            stations.push_back(st);
            StationValues v;
            if (i % 3 != 0) v.temperature = -5.0 + i * 0.7;
            if (i % 2 == 0) v.wind_speed = i * 0.3;
            if (i % 4 == 0) v.wind_direction = i * 7.0;
            values[st.id] = v;
        }
        auto places = std::make_shared<PlaceList>();
        for (int i = 0; i < 200; ++i) {
            places->in_file_order.push_back({40.0 + (i % 20) * 0.9, 5.0 + (i / 20) * 2.1, 5000.0 + i * 911});
        }
        places->by_latitude = places->in_file_order;
        std::stable_sort(places->by_latitude.begin(), places->by_latitude.end(),
                         [](const Place& a, const Place& b) { return a.lat < b.lat; });
        out->clock = [] { return FUZZ_NOW; };
        out->station_values = [values] { return Result<StationValueMap>(values); };
        out->stations = [stations] { return Result<std::vector<Station>>(stations); };
        out->place_list = [places] { return std::shared_ptr<const PlaceList>(places); };
        out->refresh_places = [](std::span<const LatLon>) {};
        out->place_weather = [](double lat, double, std::optional<std::int64_t>) {
            PlaceWeather w;
            w.temperature = lat - 30;
            w.wind_speed = 2.5;
            w.wind_direction = 359.5;
            return std::optional<PlaceWeather>(w);
        };
        out->forecast_pass = [](std::int64_t) -> Status { return fail("keine Vorhersage"); };
        out->backoff = &backoff;
        return out;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view query(reinterpret_cast<const char*>(data), size);
    auto q = read_points_query(query);
    if (!q) return 0;
    // The present only: a later moment would read station files and run passes.
    std::vector<Json> points = build_points(FUZZ_NOW, q->box, q->zoom, sources());
    if (points.size() > MAX_POINTS) std::abort();
    for (const Json& p : points) {
        double lat = p.at("lat").get<double>(), lon = p.at("lon").get<double>();
        if (!(lat >= q->box.south && lat <= q->box.north && lon >= q->box.west && lon <= q->box.east)) {
            std::abort();
        }
    }
    if (!parse_json(points_document(points))) std::abort();
    return 0;
}
