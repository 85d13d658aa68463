/*
 * Checks the forecast products from the inside out: first the conversion of single values (rain
 * colour, temperature, wind, station cell), then whole images and station documents, and last the
 * files that write_products leaves on disk with the lines it logs. Images go through the PNG
 * encoder and back, so the expected pixels also cover channel and row order. The fixture tests
 * write real files under a TempHome and capture stderr around the call, because log text and files
 * together show which hours were handled, kept or failed.
 */
#include "arome/produkte.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "arome/geojson.hpp"
#include "bild/png.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "orte/stationsdatei.hpp"
#include "png_lesen.hpp"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A 3 x 2 grid (latitudes 48.0, 48.5, 49.0; longitudes 16.0, 16.5) with `hours` hours.
struct SmallCase {
    ForecastGrid grid{Json::object(), {48.0, 48.5, 49.0}, {16.0, 16.5}};
    ForecastCubes cubes;
    // Cells a test leaves unset have to read as missing, not as zero: the cases below rely on it
    // when they expect transparent pixels, or a station with a temperature but no wind.
    explicit SmallCase(std::size_t hours) { cubes = *make_cubes(grid, hours); }
    void set(ForecastParameter p, std::size_t k, std::size_t i, std::size_t j, float v) { cubes.cube[p][cubes.at(k, i, j)] = v; }
};

// Packs the channels with red in the top byte, to compare with a decoded pixel: Rgb{110, 170, 255}
// becomes 0x6EAAFF followed by the alpha byte. A fully transparent pixel is expected as plain 0,
// colour bytes included.
std::uint32_t rgba(Rgb c, std::uint8_t alpha) {
    return (std::uint32_t{c.red} << 24) | (std::uint32_t{c.green} << 16) | (std::uint32_t{c.blue} << 8) | alpha;
}

TEST(RainColour, TakesTheLastClassReached) {
    struct Case {
        double mm;
        std::optional<Rgb> want;
    };
    // Lower bounds belong to their class: 0.4999 is still the first colour and 0.5 already the
    // second. Below 0.1, and for NaN, there is no colour at all; above 32 the last class has no
    // upper end, so even infinity gets it.
    const Case cases[] = {
        {0.0999, std::nullopt}, {0.0, std::nullopt}, {-1.0, std::nullopt}, {std::nan(""), std::nullopt},
        {0.1, Rgb{110, 170, 255}}, {0.4999, Rgb{110, 170, 255}}, {0.5, Rgb{60, 120, 245}}, {1.0, Rgb{30, 80, 220}},
        {2.0, Rgb{0, 160, 60}}, {4.0, Rgb{255, 210, 0}}, {8.0, Rgb{255, 120, 0}}, {31.9, Rgb{230, 0, 0}},
        {32.0, Rgb{170, 0, 170}}, {500.0, Rgb{170, 0, 170}}, {HUGE_VAL, Rgb{170, 0, 170}},
    };
    for (const Case& c : cases) EXPECT_EQ(rain_colour(c.mm), c.want) << c.mm;
}

TEST(RainImage, ShowsTheHourlyDifferenceWithNorthAtTheTop) {
    // Two hours are the least that gives a difference: the image of hour 1 is hour 1 minus hour 0.
    SmallCase s(2);
    // Latitude index 2 (north) is the top row, index 0 the bottom row.
    s.set(RR_ACC, 0, 2, 0, 1.1f);  // 1.2f - 1.1f = 0.10000002 in 32 bits: the first class
    s.set(RR_ACC, 1, 2, 0, 1.2f);
    s.set(RR_ACC, 0, 0, 1, 5.0f);  // a decrease counts as no precipitation
    s.set(RR_ACC, 1, 0, 1, 0.0f);
    s.set(RR_ACC, 0, 1, 0, 0.0f);  // 40 mm: the last class
    s.set(RR_ACC, 1, 1, 0, 40.0f);
    s.set(RR_ACC, 1, 1, 1, 9.0f);  // no value the hour before
    s.set(RR_ACC, 0, 0, 0, 2.0f);  // 0.05 mm: below the first class
    s.set(RR_ACC, 1, 0, 0, 2.05f);
    const std::string pixels = rain_image_pixels(s.cubes, 1);
    ASSERT_EQ(pixels.size(), 2u * 3u * 4u);
    auto img = decode_rgba_png(encode_png(2, 3, pixels));
    ASSERT_TRUE(img);
    // at(x, y) takes the longitude index as x and counts y from the north, so cell (i, j) is found
    // at (j, 2 - i). The cell set at i = 2, j = 0 is therefore pixel (0, 0).
    EXPECT_EQ(img->at(0, 0), rgba(RAIN_SCALE[0].colour, RAIN_ALPHA));
    // Cell i = 2, j = 1 was never set in either hour.
    EXPECT_EQ(img->at(1, 0), 0u);
    EXPECT_EQ(img->at(0, 1), rgba(RAIN_SCALE[7].colour, RAIN_ALPHA));
    EXPECT_EQ(img->at(1, 1), 0u);
    EXPECT_EQ(img->at(0, 2), 0u);
    EXPECT_EQ(img->at(1, 2), 0u);
}

TEST(RainImage, ANegativeAmountIsMissingNotDry) {
    // The hub fills "tp" (and a run's first hour) with -1000: such a cell is transparent, never
    // "no rain" nor the difference to it, and an hour holding only fill values has no image.
    const ForecastGrid grid{Json::object(), {48.0, 48.5}, {16.0, 16.5}};
    // Builds one GeoJSON feature, with longitude before latitude as that format wants. Both
    // features of each document lie on latitude 48.0, so their values land in the bottom row, y =
    // 1, and the row of 48.5 stays without values.
    auto feature = [](double lon, double lat, const std::string& name, const std::string& data) {
        return R"({"geometry":{"coordinates":[)" + std::to_string(lon) + "," + std::to_string(lat) +
               R"(]},"properties":{"parameters":{")" + name + R"(":{"data":)" + data + "}}}}";
    };
    auto read = [&](const std::string& features, const ParameterNames& names) {
        auto doc = read_grid_document(R"({"timestamps":["a","b","c"],"features":[)" + features + "]}", &grid, names);
        EXPECT_TRUE(doc && doc->cubes);
        return std::move(*doc->cubes);
    };
    // Accumulated sums: an hour's amount needs a usable value in that hour and in the one before.
    // The first cell gets 1.5 - 1.0 = 0.5 mm in hour 2, the second class; the second cell has no
    // usable pair in either hour, because its middle value is below zero.
    const ForecastCubes v1 = read(feature(16.0, 48.0, "rr_acc", "[-1000,1.0,1.5]") + "," +
                                                feature(16.5, 48.0, "rr_acc", "[0.0,-0.0005,0.5]"),
                                  V1_GRID_PARAMETERS);
    auto img = decode_rgba_png(encode_png(2, 2, rain_image_pixels(v1, 1)));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(0, 1), 0u);  // 1.0 after the fill value: no difference to show
    EXPECT_EQ(img->at(1, 1), 0u);
    img = decode_rgba_png(encode_png(2, 2, rain_image_pixels(v1, 2)));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(0, 1), rgba(RAIN_SCALE[1].colour, RAIN_ALPHA));
    EXPECT_EQ(img->at(1, 1), 0u);  // after a negative amount

    // Here each number is already the amount of its own hour. So 2.0 in hour 1 is drawn although
    // the hour before holds a fill value, which would have blanked the cell in the accumulated
    // series above.
    const ForecastCubes v2 = read(feature(16.0, 48.0, "tp", "[-1000,-1000,-0.0]") + "," +
                                            feature(16.5, 48.0, "tp", "[-1000,2.0,-1e-7]"),
                                  V2_GRID_PARAMETERS);
    EXPECT_FALSE(hourly_rain_pixels(v2, 0));  // only fill values: no image
    auto hour1 = hourly_rain_pixels(v2, 1);
    ASSERT_TRUE(hour1);
    img = decode_rgba_png(encode_png(2, 2, *hour1));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->at(0, 1), 0u);
    EXPECT_EQ(img->at(1, 1), rgba(RAIN_SCALE[3].colour, RAIN_ALPHA));
    EXPECT_TRUE(hourly_rain_pixels(v2, 2));  // -0.0 is a dry cell, an image of no rain
}

TEST(StationValues, TemperatureInDegreesCelsius) {
    struct Case {
        float t2m;
        std::optional<double> want;
    };
    // Values above 150 are taken as kelvin, the rest as Celsius: 150.01 gives 150.01 - 273.15 =
    // -123.14, rounded to -123.1, while 150.0 stays as it is. Halves round away from zero, so
    // -3.25 becomes -3.3. The last two rows fix the edge of the fill values: -1000 is missing,
    // -999.9 still a number.
    const Case cases[] = {
        {293.15f, 20.0}, {150.0f, 150.0}, {150.01f, -123.1}, {-3.26f, -3.3}, {-3.25f, -3.3}, {0.05f, 0.1},
        {273.15f, 0.0}, {NaN, std::nullopt},
        // The hub's fill values are no temperatures (in kelvin or otherwise).
        {-1000.0f, std::nullopt}, {-9999.0f, std::nullopt}, {-999.9f, -999.9},
    };
    for (const Case& c : cases) EXPECT_EQ(station_temperature(c.t2m), c.want) << c.t2m;
}

TEST(StationValues, WindSpeedAndTheDirectionItComesFrom) {
    struct Case {
        float u, v;
        std::optional<std::array<double, 2>> want;
    };
    using W = std::array<double, 2>;
    // The expected directions fit 270 minus atan2(v, u) in degrees, wrapped below 360 before
    // rounding. For (3, 4) that is 270 - 53.13 = 216.87, so 217. Calm air gives 270 because
    // atan2(0, 0) is 0. Wrapping first is why a tiny u beside v = -5 ends at 360 (359.99...
    // rounded up) while u = 0 gives 0.
    const Case cases[] = {
        {3, 4, W{5.0, 217.0}}, {-3, -4, W{5.0, 37.0}}, {0, -5, W{5.0, 0.0}}, {5, 0, W{5.0, 270.0}},
        {0, 0, W{0.0, 270.0}}, {0.000000001f, -5, W{5.0, 360.0}}, {-5, 0, W{5.0, 90.0}}, {0, 5, W{5.0, 180.0}},
        {NaN, 1, std::nullopt}, {1, NaN, std::nullopt},
        // A fill value in either component leaves the pair unknown.
        {-1000, 3, std::nullopt}, {3, -9999, std::nullopt}, {-9999, -9999, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(station_wind(c.u, c.v), c.want) << c.u << ", " << c.v;
}

TEST(StationValues, OnlyStationsInsideTheGridWithBoundsIncluded) {
    const ForecastGrid grid{Json::object(), {48.0, 48.5, 49.0}, {16.0, 16.5}};
    std::vector<Station> stations(6);
    stations[0] = {48.0, 16.0, 1000, "west-edge", false};
    stations[1] = {48.2, 15.9999, 1000, "too-west", false};
    stations[2] = {49.0, 16.5, 1000, "north-east-corner", false};
    stations[3] = {49.0001, 16.2, 1000, "too-north", false};
    stations[4] = {48.3, 16.3, 1000, "inner", false};
    stations[5] = {47.99, 16.3, 1000, "too-south", false};
    // Cells come back in the order of the stations, with i for the latitude and j for the
    // longitude. The inner station at 48.3, 16.3 is expected at its closest grid point: 48.5 is
    // 0.2 away and 48.0 is 0.3, likewise 16.5 against 16.0.
    const auto cells = station_cells(grid, stations);
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0].id, "west-edge");
    EXPECT_EQ(cells[0].i, 0u);
    EXPECT_EQ(cells[0].j, 0u);
    EXPECT_EQ(cells[1].id, "north-east-corner");
    EXPECT_EQ(cells[1].i, 2u);
    EXPECT_EQ(cells[1].j, 1u);
    EXPECT_EQ(cells[2].id, "inner");
    EXPECT_EQ(cells[2].i, 1u);
    EXPECT_EQ(cells[2].j, 1u);
}

TEST(StationValues, TheStationFileLayout) {
    SmallCase s(1);
    s.set(T2M, 0, 0, 0, 293.15f);
    s.set(U10M, 0, 0, 0, 3);
    s.set(V10M, 0, 0, 0, 4);
    s.set(T2M, 0, 1, 1, -3.26f);  // temperature without wind
    s.set(U10M, 0, 2, 1, 5);      // wind without temperature
    s.set(V10M, 0, 2, 1, 0);
    s.set(U10M, 0, 2, 0, 5);      // half a wind
    // The ids are out of order on purpose, since the document must list them sorted. "b" and "a2"
    // share a cell and both get its values; "d" has only one wind component and no temperature, so
    // it appears nowhere.
    const std::vector<StationCell> cells{{"b", 0, 0}, {"a", 1, 1}, {"c", 2, 1}, {"d", 2, 0}, {"a2", 0, 0}};
    EXPECT_EQ(write_json(station_file_document(s.cubes, 0, cells)),
              R"({"temps":{"a":-3.3,"a2":20.0,"b":20.0},"wind":{"a2":[5.0,217.0],"b":[5.0,217.0],"c":[5.0,270.0]}})");
    // A later station with the same id replaces the earlier entry.
    const std::vector<StationCell> twice{{"x", 0, 0}, {"x", 1, 1}};
    // Replacing works for each map on its own: the second "x" brings a temperature of -3.3 but no
    // wind, so the wind of the first "x" stays.
    EXPECT_EQ(write_json(station_file_document(s.cubes, 0, twice)), R"({"temps":{"x":-3.3},"wind":{"x":[5.0,217.0]}})");
}

class ProductsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each TEST_F, so every test has a TempHome of its
    // own. They share hour 1714564800, and one expects no station file there while another writes
    // it.
    TempHome home;
};

TEST_F(ProductsTest, WritesTheFilesOfEveryReadableHour) {
    SmallCase s(3);
    for (std::size_t k = 0; k < 3; ++k) {
        s.set(RR_ACC, k, 2, 1, 2.0f * static_cast<float>(k));  // 2 mm an hour: class 4 from k = 1
        s.set(T2M, k, 0, 0, 280.0f + static_cast<float>(k));
    }
    const std::int64_t t0 = 1714564800;  // Mi 14:00 in Vienna
    // An hour without a readable time can have no file name, yet its values must still serve as
    // the hour before for k = 1.
    const std::vector<std::string> timestamps{"nicht lesbar", upstream_timestamp(t0 + 3600), upstream_timestamp(t0 + 7200)};
    const std::vector<Station> stations{{48.0, 16.0, 1000, "11035", false}, {40.0, 16.0, 1000, "aussen", false}};
    testing::internal::CaptureStderr();
    write_products(s.grid, s.cubes, timestamps, stations);
    // The exact match also shows that the unreadable hour logs nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fcst Mi 15:00 gerendert\nfcst Mi 16:00 gerendert\n");

    // Hour k = 1 gets its image from the difference to k = 0, whose time cannot be read.
    for (std::int64_t t : {t0 + 3600, t0 + 7200}) {
        auto img = decode_rgba_png(file_text(forecast_image_path(t)));
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 2u);
        EXPECT_EQ(img->height, 3u);
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 2; ++x) {
                EXPECT_EQ(img->at(x, y), x == 1 && y == 0 ? rgba(RAIN_SCALE[3].colour, RAIN_ALPHA) : 0u) << x << "," << y;
            }
        }
    }
    // 281 K - 273.15 = 7.85, rounded to 7.9. The station at latitude 40.0 lies outside the grid
    // and is left out; no wind was set, so that map is written empty instead of being omitted.
    EXPECT_EQ(file_text(station_file_path(t0 + 3600)), R"({"temps":{"11035":7.9},"wind":{}})");
    EXPECT_EQ(file_text(station_file_path(t0 + 7200)), R"({"temps":{"11035":8.9},"wind":{}})");
    EXPECT_FALSE(file_present(forecast_image_path(t0)));
}

TEST_F(ProductsTest, TheStationFileReadsBackAsWritten) {
    // Values as a pass makes them: kelvin converted and rounded, halves away from zero, a
    // negative zero, stations with only one of temperature and wind, and one with neither.
    struct Case {
        const char* id;
        float t2m, u, v;
    };
    const Case cases[] = {
        {"kelvin", 293.15f, 3, 4},          {"just-kelvin", 150.01f, -3, -4},
        {"celsius", 150.0f, 0, 0},          {"half", -3.25f, 0.000000001f, -5},
        {"negative-zero", 273.1f, 5, 0},    {"no-wind", 273.15f, NaN, 1},
        {"no-temperature", NaN, 0, 5},      {"tiny", 0.05f, 0.04f, 0.03f},
        {"nothing", NaN, NaN, 2},
    };
    StationHour hour;
    for (const Case& c : cases) {
        if (auto t = station_temperature(c.t2m)) hour.temps[c.id] = *t;
        if (auto w = station_wind(c.u, c.v)) hour.wind[c.id] = *w;
    }
    const std::int64_t t = 1714564800;
    write_station_file(t, station_hour_document(hour), std::size(cases));
    const StationValueMap read = read_station_forecast(t);

    // Compares bit patterns because == takes -0.0 and 0.0 as equal, and the lost sign would go
    // unnoticed. Two absent values count as the same, an absent and a present one do not.
    auto same = [](std::optional<double> got, std::optional<double> want) {
        if (!got || !want) return got.has_value() == want.has_value();
        return std::bit_cast<std::uint64_t>(*got) == std::bit_cast<std::uint64_t>(*want);
    };
    // "nothing" has neither a temperature nor a complete wind, so it never enters the file: nine
    // cases, eight stations.
    EXPECT_EQ(read.size(), std::size(cases) - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto temperature = station_temperature(c.t2m);
        const auto wind = station_wind(c.u, c.v);
        auto it = read.find(c.id);
        if (!temperature && !wind) {
            EXPECT_EQ(it, read.end());
            continue;
        }
        ASSERT_NE(it, read.end());
        EXPECT_TRUE(same(it->second.temperature, temperature));
        EXPECT_TRUE(same(it->second.wind_speed, wind ? std::optional((*wind)[0]) : std::nullopt));
        EXPECT_TRUE(same(it->second.wind_direction, wind ? std::optional((*wind)[1]) : std::nullopt));
    }
    // 273.1 K is about -0.05 degrees and rounds to zero with the minus sign kept; the sign has to
    // survive writing and parsing the JSON.
    EXPECT_TRUE(std::signbit(*read.at("negative-zero").temperature));
}

TEST_F(ProductsTest, KeepsFreshFilesAndReportsHoursWithoutTemperatures) {
    SmallCase s(2);
    s.set(RR_ACC, 0, 0, 0, 0.0f);
    s.set(RR_ACC, 1, 0, 0, 1.0f);
    const std::int64_t t0 = 1714564800;
    const std::vector<std::string> timestamps{upstream_timestamp(t0), upstream_timestamp(t0 + 3600)};
    // Text that is no PNG makes an overwrite visible: as long as the file is fresh it must still
    // read "alt" afterwards.
    ASSERT_TRUE(write_file_atomic(forecast_image_path(t0 + 3600), "alt"));
    const std::vector<Station> stations{{48.0, 16.0, 1000, "11035", false}, {48.5, 16.5, 1000, "11036", false}};
    testing::internal::CaptureStderr();
    write_products(s.grid, s.cubes, timestamps, stations);
    // No temperature is set, so both hours report it and get no station file. There is no fcst
    // line: 14:00 has no hour before it to subtract, and the image of 15:00 is still fresh.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "temps Mi 14:00: nichts gefunden (2 Stationen im Gitter)\n"
              "temps Mi 15:00: nichts gefunden (2 Stationen im Gitter)\n");
    EXPECT_EQ(file_text(forecast_image_path(t0 + 3600)), "alt");
    EXPECT_FALSE(file_present(station_file_path(t0)));

    // A stale image is made again.
    set_file_age(forecast_image_path(t0 + 3600), 10800);
    testing::internal::CaptureStderr();
    write_products(s.grid, s.cubes, timestamps, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "temps Mi 14:00: nichts gefunden (0 Stationen im Gitter)\n"
              "temps Mi 15:00: nichts gefunden (0 Stationen im Gitter)\n"
              "fcst Mi 15:00 gerendert\n");
    EXPECT_TRUE(decode_rgba_png(file_text(forecast_image_path(t0 + 3600))));
}

TEST_F(ProductsTest, AFailedWriteIsLoggedAndTheOtherFilesStillWritten) {
    SmallCase s(2);
    // 10.0 and 11.0 are below the kelvin limit and pass through as Celsius. No rain is set, yet an
    // image of the second hour is still attempted, which the expected write failure depends on.
    s.set(T2M, 0, 0, 0, 10.0f);
    s.set(T2M, 1, 0, 0, 11.0f);
    const std::int64_t t0 = 1714564800;
    for (const std::string& path : {station_file_path(t0), forecast_image_path(t0 + 3600)}) {
        // An old directory in the way of the file: the rename fails, even for root.
        std::filesystem::create_directory(path);
        ASSERT_TRUE(write_file_atomic(path + "/x", "x"));
        // Ageing comes after writing the inner file, because a new entry renews the directory's
        // modification time. A path that looked fresh would be kept, and no write would be tried.
        set_file_age(path, 20000);
    }
    const std::vector<std::string> timestamps{upstream_timestamp(t0), upstream_timestamp(t0 + 3600)};
    testing::internal::CaptureStderr();
    write_products(s.grid, s.cubes, timestamps, {{48.0, 16.0, 1000, "11035", false}});
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the prefixes are compared, as the rest of each line is the error's own text.
    EXPECT_TRUE(err.starts_with("temps schreiben: ")) << err;
    EXPECT_NE(err.find("\nfcst schreiben: "), std::string::npos) << err;
    EXPECT_EQ(file_text(station_file_path(t0 + 3600)), R"({"temps":{"11035":11.0},"wind":{}})");
}

}  // namespace
