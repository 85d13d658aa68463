// Station metadata, weights and measurements, read from real and hand-made upstream documents.
#include "orte/stationen.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "vorlagen.hpp"

namespace {

PlaceList shipped_places() {
    auto text = read_file(std::string(SOURCE_DIR) + "/data/cities.json");
    EXPECT_TRUE(text.has_value());
    auto list = parse_places(text.value_or("[]"));
    EXPECT_TRUE(list.has_value());
    return list.value_or(PlaceList{});
}

// The weight by definition: every place, no bisection.
double brute_force_weight(const std::vector<Place>& places, double lat, double lon) {
    double best = 1000;
    for (const Place& p : places) {
        if (p.lat >= lat - 0.18 && p.lat <= lat + 0.18 && std::fabs(p.lon - lon) <= 0.28 && p.population > best) {
            best = p.population;
        }
    }
    return best;
}

Json parameters_named(std::initializer_list<Json> names) {
    Json doc = {{"parameters", Json::array()}};
    for (const Json& n : names) doc["parameters"].push_back({{"name", n}, {"unit", "x"}});
    return doc;
}

TEST(TemperatureParameter, Choice) {
    struct Case {
        Json metadata;
        const char* expected;
    };
    const Case cases[] = {
        {parameters_named({"DD", "FF", "TL", "TLMAX"}), "TL"},
        {parameters_named({"tl", "FF"}), "tl"},
        {parameters_named({"Tl", "TL"}), "TL"},  // an exact match first
        {parameters_named({"TLMAX", "tL", "Tl"}), "tL"},
        {parameters_named({"T", "TLX", "FF"}), "TL"},
        {parameters_named({5, nullptr, "tl"}), "tl"},  // names that are no text are passed over
        {Json{{"parameters", Json::array({1, "TL", {{"nom", "tl"}}})}}, "TL"},
        {Json{{"parameters", "tl"}}, "TL"},
        {Json::object(), "TL"},
        {Json::array(), "TL"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_temperature_parameter(c.metadata), c.expected) << c.metadata.dump();

    EXPECT_EQ(read_temperature_parameter(upstream_json("geosphere_tawes_metadata_2022-12-15.json")), "TL");
    EXPECT_EQ(read_temperature_parameter(upstream_json("geosphere_tawes_metadata_2026-10-18_trimmed.json")), "TL");
}

TEST(StationWeight, Window) {
    // Station at 0/0, so the window bounds are exact in double precision.
    struct Case {
        double lat, lon, population;
        double expected;
    };
    const Case cases[] = {
        {0.1, 0.2, 5000, 5000},
        {0.2, 0, 5000, 1000},
        {0, 0.3, 5000, 1000},
        {0, 0, 1000, 1000},  // must be greater than the best so far
        {0, 0, 999, 1000},
        {0, 0, 1000.5, 1000.5},
        {0.18, 0.28, 7000, 7000},  // bounds included
        {-0.18, -0.28, 7000, 7000},
        {std::nextafter(0.18, 1.0), 0, 7000, 1000},
        {0, std::nextafter(-0.28, -1.0), 7000, 1000},
    };
    for (const Case& c : cases) {
        std::vector<Place> places{{c.lat, c.lon, c.population}};
        EXPECT_EQ(station_weight(places, 0, 0), c.expected) << c.lat << " " << c.lon << " " << c.population;
    }
    EXPECT_EQ(station_weight({}, 48.2, 16.4), 1000);

    // Bounds as computed: 47.3 + 0.18 in double precision.
    std::vector<Place> edge{{47.3 - 0.18, 16.0, 2000}, {47.3 + 0.18, 16.0, 3000}, {47.49, 16.0, 9000}};
    std::stable_sort(edge.begin(), edge.end(), [](const Place& a, const Place& b) { return a.lat < b.lat; });
    EXPECT_EQ(station_weight(edge, 47.3, 16.0), 3000);

    // The largest wins whatever the order; equal latitudes keep both.
    std::vector<Place> many{{47.9, 16.1, 4000}, {48.0, 16.2, 90000}, {48.0, 16.0, 20000}, {48.1, 15.9, 50000}};
    EXPECT_EQ(station_weight(many, 48.0, 16.0), 90000);
}

TEST(PinnedArea, BoundsIncluded) {
    EXPECT_TRUE(in_pinned_area(48.1, 16.6));
    EXPECT_TRUE(in_pinned_area(48.35, 16.18));
    EXPECT_TRUE(in_pinned_area(48.2486, 16.3564));  // Wien/Hohe Warte
    EXPECT_FALSE(in_pinned_area(std::nextafter(48.1, 0.0), 16.4));
    EXPECT_FALSE(in_pinned_area(48.2, std::nextafter(16.6, 20.0)));
    EXPECT_FALSE(in_pinned_area(47.07, 15.44));
}

TEST(StationMetadata, IdsActivityAndCoordinates) {
    Json metadata = Json::parse(R"({"stations": [
        {"id": "11035", "lat": 48.2486, "lon": 16.3564, "is_active": true},
        {"id": 735, "lat": 47, "lon": 15},
        {"id": "", "station_id": "999", "lat": 47, "lon": 15},
        {"station_id": "abc", "latitude": 46.5, "longitude": 14.5, "is_active": null},
        {"id": 12.5, "station_id": "frac", "lat": 47.5, "lon": 13.5},
        {"id": 9223372036854775808, "station_id": "big", "lat": 47.5, "lon": 13.5},
        {"id": null, "station_id": 77, "lat": 47.5, "lon": 13.5},
        {"id": "off", "lat": 47, "lon": 15, "is_active": false},
        {"id": "on", "lat": 47, "lon": 15, "is_active": "false"},
        {"id": "textlat", "lat": "47", "latitude": 46.25, "lon": 15},
        {"id": "nolon", "lat": 47},
        {"id": "badlon", "lat": 47, "lon": null},
        "not a station",
        {"id": "last", "lat": 48.1, "lon": 16.6}
    ]})");
    std::vector<Place> places{{47.05, 15.1, 12000}};
    std::vector<Station> stations = read_stations(metadata, places);

    std::vector<std::string> ids;
    for (const Station& s : stations) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"11035", "735", "abc", "frac", "big", "on", "textlat", "last"}));
    ASSERT_EQ(stations.size(), 8u);
    EXPECT_TRUE(stations[0].pinned);
    EXPECT_EQ(stations[0].weight, 1000);
    EXPECT_EQ(stations[1].weight, 12000);
    EXPECT_FALSE(stations[1].pinned);
    EXPECT_EQ(stations[2].lat, 46.5);
    EXPECT_EQ(stations[2].lon, 14.5);
    EXPECT_EQ(stations[6].lat, 46.25);
    EXPECT_TRUE(stations[7].pinned);

    EXPECT_TRUE(read_stations(Json::object(), places).empty());
    EXPECT_TRUE(read_stations(Json{{"stations", {{"id", "x"}}}}, places).empty());
}

// Every station of the real metadata loads with its own string id, in order, and its weight
// agrees with a search over all places of the shipped file.
TEST(StationMetadata, RealMetadataAgainstShippedPlaces) {
    PlaceList places = shipped_places();
    ASSERT_FALSE(places.by_latitude.empty());
    for (const char* name : {"geosphere_tawes_metadata_2022-12-15.json", "geosphere_tawes_metadata_2026-10-18_trimmed.json"}) {
        Json metadata = upstream_json(name);
        std::vector<Station> stations = read_stations(metadata, places.by_latitude);
        const Json& listed = metadata["stations"];
        ASSERT_EQ(stations.size(), listed.size()) << name;
        std::size_t pinned = 0, above_minimum = 0;
        for (std::size_t i = 0; i < stations.size(); ++i) {
            const Station& s = stations[i];
            ASSERT_TRUE(listed[i]["id"].is_string());
            EXPECT_EQ(s.id, listed[i]["id"].get<std::string>());
            EXPECT_EQ(s.lat, listed[i]["lat"].get<double>());
            EXPECT_EQ(s.lon, listed[i]["lon"].get<double>());
            EXPECT_EQ(s.weight, brute_force_weight(places.in_file_order, s.lat, s.lon)) << s.id;
            EXPECT_EQ(s.pinned, s.lat >= 48.1 && s.lat <= 48.35 && s.lon >= 16.18 && s.lon <= 16.6) << s.id;
            pinned += s.pinned;
            above_minimum += s.weight > 1000;
        }
        if (std::string(name).find("2022") != std::string::npos) {
            EXPECT_EQ(stations.size(), 228u);
            EXPECT_GE(pinned, 3u);
            EXPECT_GT(above_minimum, 150u) << "places near most stations";
            auto hohe_warte = std::find_if(stations.begin(), stations.end(), [](const Station& s) { return s.id == "11035"; });
            ASSERT_NE(hohe_warte, stations.end());
            EXPECT_TRUE(hohe_warte->pinned);
            EXPECT_GT(hohe_warte->weight, 1500000) << "Vienna";
        }
    }
}

TEST(StationValuesUrl, OneRequestForAllStations) {
    std::vector<Station> stations{{48.2, 16.3, 1000, "11035", true}, {47, 15, 1000, "735", false}};
    EXPECT_EQ(station_values_url("http://127.0.0.1:9/v1/station/current/tawes-v1-10min", "tl", stations),
              "http://127.0.0.1:9/v1/station/current/tawes-v1-10min?parameters=tl&parameters=FF&parameters=DD"
              "&station_ids=11035,735&output_format=geojson");
    // Ids and names from the metadata cannot change the query.
    std::vector<Station> odd{{0, 0, 1000, "a&b=c,d #e", false}};
    EXPECT_EQ(station_values_url("X", "T/L", odd),
              "X?parameters=T%2FL&parameters=FF&parameters=DD&station_ids=a%26b%3Dc%2Cd%20%23e&output_format=geojson");
    EXPECT_EQ(station_values_url("X", "TL", {}), "X?parameters=TL&parameters=FF&parameters=DD&station_ids=&output_format=geojson");
}

TEST(StationMeasurements, RealAnswers) {
    StationValueMap vienna = read_station_values(upstream_json("geosphere_tawes_current_11035_2026-10-17.json"), "TL");
    ASSERT_EQ(vienna.size(), 1u);
    const StationValues& v = vienna.at("11035");
    EXPECT_EQ(v.temperature, 13.2);
    EXPECT_EQ(v.wind_speed, 1.1);
    EXPECT_EQ(v.wind_direction, 77.0);

    // 2022: no FF parameter at that time; the temperature alone keeps the station.
    StationValueMap graz = read_station_values(upstream_json("geosphere_tawes_current_11240_2022-11-13.json"), "TL");
    ASSERT_EQ(graz.size(), 1u);
    EXPECT_EQ(graz.at("11240").temperature, 8.6);
    EXPECT_EQ(graz.at("11240").wind_speed, std::nullopt);
    EXPECT_EQ(graz.at("11240").wind_direction, 160.0);

    // Asked with another temperature parameter name, the real answer has no temperature; with no
    // wind speed either, the station is dropped.
    EXPECT_TRUE(read_station_values(upstream_json("geosphere_tawes_current_11240_2022-11-13.json"), "tl").empty());
}

Json feature(const Json& station, const Json& parameters) {
    return {{"type", "Feature"}, {"properties", {{"station", station}, {"parameters", parameters}}}};
}

Json data(std::initializer_list<Json> values) {
    Json array = Json::array();
    for (const Json& v : values) array.push_back(v);
    return {{"data", array}};
}

TEST(StationMeasurements, LastValuesConvertedAndRounded) {
    Json doc = {{"features", Json::array({
        feature("k", {{"TL", data({283.15})}, {"FF", data({3.25})}, {"DD", data({359.5})}}),
        feature("limit", {{"TL", data({150})}, {"FF", data({-0.05})}, {"DD", data({0.49})}}),
        feature("above", {{"TL", data({150.05})}}),
        feature("nulltemp", {{"TL", data({12.0, nullptr})}, {"FF", data({nullptr, 2.0})}}),
        feature(735, {{"TL", data({1.0, 2.0, -3.45})}}),
        feature("dironly", {{"DD", data({90})}}),
        feature("empty", {{"TL", data({})}, {"FF", Json::object()}, {"DD", data({1})}}),
        feature("text", {{"TL", data({"5"})}, {"FF", {{"data", 5}}}}),
        feature("k", {{"TL", data({1.04})}}),  // a later feature replaces an earlier one
        feature(nullptr, {{"TL", data({1.0})}}),
        Json{{"properties", "x"}},
        "not a feature",
    })}};
    StationValueMap values = read_station_values(doc, "TL");

    std::vector<std::string> ids;
    for (const auto& [id, _] : values) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"", "735", "above", "k", "limit", "nulltemp"}));

    EXPECT_EQ(values.at("k").temperature, 1.0);
    EXPECT_EQ(values.at("k").wind_speed, std::nullopt);
    EXPECT_EQ(values.at("limit").temperature, 150.0);
    EXPECT_EQ(values.at("limit").wind_speed, -0.1);  // halves away from zero
    EXPECT_EQ(values.at("limit").wind_direction, 0.0);
    EXPECT_NEAR(*values.at("above").temperature, -123.1, 1e-9);
    EXPECT_EQ(values.at("nulltemp").temperature, std::nullopt);
    EXPECT_EQ(values.at("nulltemp").wind_speed, 2.0);
    EXPECT_EQ(values.at("735").temperature, -3.5);

    Json kelvin = {{"features", {feature("k", {{"TL", data({283.15})}, {"FF", data({3.25})}, {"DD", data({359.5})}})}}};
    StationValues k = read_station_values(kelvin, "TL").at("k");
    EXPECT_EQ(k.temperature, 10.0);
    EXPECT_EQ(k.wind_speed, 3.3);
    EXPECT_EQ(k.wind_direction, 360.0);

    EXPECT_TRUE(read_station_values(Json::object(), "TL").empty());
    EXPECT_TRUE(read_station_values(Json{{"features", 5}}, "TL").empty());
}

}  // namespace
