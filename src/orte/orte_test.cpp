// Places file, place list loading and the interpretation of Open-Meteo answers.
#include "orte/orte.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "vorlagen.hpp"
#include "zeit/zeit.hpp"

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(PlacesFile, AcceptedShapes) {
    struct Case {
        const char* text;
        std::vector<std::array<double, 3>> places;
    };
    const Case cases[] = {
        {"[[47.5, 13.0, 900], [47.6, 13.1]]", {{47.5, 13.0, 900}}},
        {"[[48.21,16.37,800],[47.07,15.44,300],[46.62,14.31]]", {{48.21, 16.37, 800}, {47.07, 15.44, 300}}},
        {"[[1, 2, 3, 4, 5], [], [7]]", {{1, 2, 3}}},
        {"[[-33.9, 151, 4627345], [0, -0.5, 1e3]]", {{-33.9, 151, 4627345}, {0, -0.5, 1000}}},
        {"[]", {}},
        {" \n[[1,2,3]]\n\t ", {{1, 2, 3}}},
        {"[[1,2,18446744073709551615]]", {{1, 2, 18446744073709551615.0}}},
    };
    for (const Case& c : cases) {
        auto list = parse_places(c.text);
        ASSERT_TRUE(list.has_value()) << c.text << ": " << list.error().text;
        ASSERT_EQ(list->in_file_order.size(), c.places.size()) << c.text;
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            EXPECT_EQ(list->in_file_order[i].lat, c.places[i][0]) << c.text;
            EXPECT_EQ(list->in_file_order[i].lon, c.places[i][1]) << c.text;
            EXPECT_EQ(list->in_file_order[i].population, c.places[i][2]) << c.text;
        }
    }
}

TEST(PlacesFile, AnythingElseMakesTheWholeFileUnreadable) {
    const char* cases[] = {
        "",                             // empty
        "{}",                           // top level not an array
        "5",                            //
        "\"[[1,2,3]]\"",                //
        "[1, 2, 3]",                    // elements not arrays
        "[[1,2,3], 4]",                 //
        "[[1,2,3], [4,5,\"6\"]]",       // a string where a number belongs
        "[[1,2,3], [\"x\"]]",           // also in a short element that would be skipped
        "[[1,2,null]]",                 //
        "[[1,2,true]]",                 //
        "[[1,2,{}]]",                   //
        "[[1,2,{\"a\":1}]]",            //
        "[[1,[2],3]]",                  // nested array
        "[[1,2,3],[[4,5,6]]]",          //
        "[[1,2,3]] x",                  // trailing content
        "[[1,2,3]][]",                  //
        "[[1,2,3]]]",                   //
        "[[1,2,3]",                     // cut short
        "[[1,2,3],]",                   // not JSON
        "[[1,2,NaN]]",                  //
        "[[1,2,1e400]]",                // out of range
    };
    for (const char* text : cases) {
        auto list = parse_places(text);
        EXPECT_FALSE(list.has_value()) << text;
    }
    // A NUL byte after the list is content after the document, not its end.
    EXPECT_FALSE(parse_places(std::string_view("[[1,2,3]]\0", 10)));
    EXPECT_FALSE(parse_places(std::string_view("[[1,2,3]] \0x", 12)));
    EXPECT_TRUE(parse_places("[[1,2,3]] \n"));
}

TEST(PlacesFile, ByLatitudeIsAStableSort) {
    auto list = parse_places("[[47.0, 1, 10], [46.0, 2, 20], [47.0, 3, 30], [-5, 4, 40], [46.0, 5, 50]]");
    ASSERT_TRUE(list.has_value());
    std::vector<double> order;
    for (const Place& p : list->by_latitude) order.push_back(p.population);
    EXPECT_EQ(order, (std::vector<double>{40, 20, 50, 10, 30}));
    std::vector<double> file_order;
    for (const Place& p : list->in_file_order) file_order.push_back(p.population);
    EXPECT_EQ(file_order, (std::vector<double>{10, 20, 30, 40, 50}));
}

TEST(PlacesFile, ShippedFileLoads) {
    auto text = read_file(std::string(SOURCE_DIR) + "/data/cities.json");
    ASSERT_TRUE(text.has_value());
    auto list = parse_places(*text);
    ASSERT_TRUE(list.has_value()) << list.error().text;
    const auto& places = list->in_file_order;
    ASSERT_GT(places.size(), 40000u);
    for (std::size_t i = 0; i < places.size(); ++i) {
        ASSERT_TRUE(places[i].lat >= -90 && places[i].lat <= 90 && places[i].lon >= -180 && places[i].lon <= 180) << i;
        ASSERT_GT(places[i].population, 0) << i;
        if (i > 0) {
            ASSERT_LE(places[i].population, places[i - 1].population) << "largest first, at " << i;
        }
    }
    EXPECT_EQ(places.front().lat, 31.2222);  // Shanghai
    EXPECT_TRUE(std::is_sorted(list->by_latitude.begin(), list->by_latitude.end(),
                               [](const Place& a, const Place& b) { return a.lat < b.lat; }));
}

TEST(PlaceSource, LoadsOnceAndReportsTheCount) {
    TempDir dir;
    const std::string path = dir.join("cities.json");
    write_text(path, "[[47.5, 13.0, 900], [47.6, 13.1]]");
    PlaceSource source(path);

    testing::internal::CaptureStderr();
    auto first = source.get();
    write_text(path, "[[1,2,3],[4,5,6],[7,8,9]]");
    auto second = source.get();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "staedte: 1 geladen\n");
    ASSERT_EQ(first->in_file_order.size(), 1u);
    EXPECT_EQ(first->in_file_order[0].population, 900);
    EXPECT_EQ(first.get(), second.get()) << "the changed file is not read again";
}

TEST(PlaceSource, AFailedLoadIsFinal) {
    TempDir dir;
    const std::string missing = dir.join("missing.json");
    const std::string broken = dir.join("broken.json");
    const std::string directory = dir.join("adirectory");
    write_text(broken, "[[47.5, 13.0, 900], [47.6, \"13.1\", 5]]");
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);

    for (const std::string& path : {missing, broken, directory}) {
        PlaceSource source(path);
        testing::internal::CaptureStderr();
        auto first = source.get();
        write_text(path == directory ? dir.join("ignored") : path, "[[1,2,3]]");  // repaired
        auto second = source.get();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "staedte: " + path + " nicht lesbar\n");
        EXPECT_TRUE(first->in_file_order.empty() && first->by_latitude.empty()) << path;
        EXPECT_TRUE(second->in_file_order.empty()) << path << ": not read again until restart";
    }
}

TEST(PlaceSource, ConcurrentFirstCallsLoadOnce) {
    auto text = read_file(std::string(SOURCE_DIR) + "/data/cities.json");
    ASSERT_TRUE(text.has_value());
    TempDir dir;
    write_text(dir.join("cities.json"), *text);
    PlaceSource source(dir.join("cities.json"));

    testing::internal::CaptureStderr();
    std::vector<const PlaceList*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = source.get().get(); });
    for (auto& t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err.find("staedte: "), err.rfind("staedte: ")) << "one load message: " << err;
    for (const PlaceList* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_GT(seen[0]->in_file_order.size(), 40000u);
}

TEST(ForecastUrl, WholeQuery) {
    std::vector<LatLon> batch{{48.2, 16.37}, {-0.5, 151.20931}};
    EXPECT_EQ(openmeteo_forecast_url("http://127.0.0.1:9/v1/forecast", batch),
              "http://127.0.0.1:9/v1/forecast?latitude=48.200,-0.500&longitude=16.370,151.209"
              "&hourly=temperature_2m,precipitation,wind_speed_10m,wind_direction_10m"
              "&current=temperature_2m,precipitation,wind_speed_10m,wind_direction_10m"
              "&wind_speed_unit=ms&forecast_days=2&timeformat=unixtime&timezone=UTC");
}

TEST(ForecastUrl, ThreeDecimalsCorrectlyRounded) {
    // Rounding follows the exact binary value, not the decimal text: 1.0005 is stored as
    // 1.000499999..., 0.0005 as 0.000500000...01. Scaling by 1000 first would round both up.
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {48.2, "48.200"},     {-0.5, "-0.500"},   {16.37549, "16.375"}, {16.37, "16.370"},
        {0, "0.000"},         {-180, "-180.000"}, {0.0005, "0.001"},    {-0.0005, "-0.001"},
        {1.0005, "1.000"},    {1.2345, "1.234"},  {48.2125, "48.212"},  {2.0005, "2.001"},
        {47.0625, "47.062"},  // an exact binary tie goes to the even digit
        {1e20, "100000000000000000000.000"},
    };
    for (const Case& c : cases) {
        std::vector<LatLon> batch{{c.value, 0}};
        std::string url = openmeteo_forecast_url("", batch);
        EXPECT_EQ(url.substr(0, url.find('&')), std::string("?latitude=") + c.text) << c.value;
    }
}

TEST(PlaceForecastReading, UnixTimeAnswer) {
    Json result = Json::parse(R"({
        "latitude": 48.2, "longitude": 16.38,
        "current": {"time": 1700000000, "interval": 900, "temperature_2m": 7.5, "precipitation": 0.0,
                    "wind_speed_10m": "3", "wind_direction_10m": 270},
        "hourly": {
            "time": [1699999200, 1.7e9, 1700002800, "1700006400", 1700010000, 9223372036854775808, 1699999200],
            "temperature_2m": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
            "precipitation": [0.1, 0.2, null, 0.4],
            "wind_speed_10m": "nope",
            "wind_direction_10m": [10, 20, 30, 40, 50, 60, 70, 80]
        }})");
    PlaceForecast f = read_place_forecast(result, 1234);
    EXPECT_EQ(f.fetched_at, 1234);
    EXPECT_EQ(f.current.temperature, 7.5);
    EXPECT_EQ(f.current.precipitation, 0.0);
    EXPECT_EQ(f.current.wind_speed, std::nullopt) << "a text is not a number";
    EXPECT_EQ(f.current.wind_direction, 270.0);

    // 1.7e9 (a decimal), a text and an integer beyond i64 are skipped with their positions;
    // the repeated first key replaces the earlier entry.
    ASSERT_EQ(f.hourly.size(), 3u);
    const PlaceWeather& first = f.hourly.at(1699999200);
    EXPECT_EQ(first.temperature, 7.0);
    EXPECT_EQ(first.precipitation, std::nullopt) << "array too short";
    EXPECT_EQ(first.wind_direction, 70.0);
    const PlaceWeather& third = f.hourly.at(1700002800);
    EXPECT_EQ(third.temperature, 3.0);
    EXPECT_EQ(third.precipitation, std::nullopt) << "null";
    EXPECT_EQ(third.wind_speed, std::nullopt) << "not an array";
    EXPECT_EQ(third.wind_direction, 30.0);
    EXPECT_EQ(f.hourly.at(1700010000).temperature, 5.0);
}

TEST(PlaceForecastReading, MissingPartsGiveAnEmptyEntry) {
    for (const char* text : {"{}", "null", "[]", R"({"hourly": [], "current": 5})", R"({"hourly": {"time": 5}})",
                             R"({"error": true, "reason": "x"})"}) {
        PlaceForecast f = read_place_forecast(Json::parse(text), 7);
        EXPECT_TRUE(f.hourly.empty()) << text;
        EXPECT_FALSE(f.current.temperature || f.current.precipitation || f.current.wind_speed ||
                     f.current.wind_direction)
            << text;
        EXPECT_EQ(f.fetched_at, 7);
    }
}

// The real answers were fetched with ISO 8601 times: those times are texts, so the hourly table
// stays empty while the current block is read. Converted to unix seconds, the same answer fills it.
TEST(PlaceForecastReading, RealAnswers) {
    Json multi = upstream_json("openmeteo_multi_current_hourly_daily_3loc_2026-09-19.json");
    ASSERT_TRUE(multi.is_array());
    PlaceForecast iso = read_place_forecast(multi[0], 0);
    EXPECT_TRUE(iso.hourly.empty());
    EXPECT_EQ(iso.current.temperature, multi[0]["current"]["temperature_2m"].get<double>());
    EXPECT_EQ(iso.current.wind_speed, multi[0]["current"]["wind_speed_10m"].get<double>());
    EXPECT_EQ(iso.current.wind_direction, std::nullopt);

    Json unix_answer = multi[0];
    for (Json& t : unix_answer["hourly"]["time"]) t = parse_timestamp(t.get<std::string>() + "+00:00").value();
    PlaceForecast f = read_place_forecast(unix_answer, 0);
    const Json& hourly = multi[0]["hourly"];
    ASSERT_EQ(f.hourly.size(), hourly["time"].size());
    std::size_t i = 0;
    for (const auto& [hour, w] : f.hourly) {
        EXPECT_EQ(hour, unix_answer["hourly"]["time"][i].get<std::int64_t>());
        EXPECT_EQ(w.temperature, hourly["temperature_2m"][i].get<double>());
        EXPECT_EQ(w.precipitation, hourly["precipitation"][i].get<double>());
        EXPECT_EQ(w.wind_speed, std::nullopt);
        ++i;
    }

    Json single = upstream_json("openmeteo_single_current_hourly_daily_iso8601_2025-05-09.json");
    PlaceForecast s = read_place_forecast(single, 0);
    EXPECT_TRUE(s.hourly.empty());
    EXPECT_FALSE(s.current.temperature) << "this answer's current block holds only is_day";
}

}  // namespace
