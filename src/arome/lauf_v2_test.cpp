// The forecast pass of nwp-v2-1h-1km: one grid request for the hourly precipitation, station
// values from the model's time series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "arome/zeitreihe.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "orte/stationsdatei.hpp"
#include "png_lesen.hpp"
#include "vorhersage_attrappe.hpp"

namespace {

// The forecast tests hang on this hour. A block runs from its start to its end inclusive, so this
// one covers 12:00, 13:00, 14:00 and 15:00 UTC: four hours, addressed below as BLOCK + 3600 * k
// with k from 0 to 3.
constexpr std::int64_t BLOCK = 1714564800;  // 2024-05-01T12:00Z, Mi 14:00 in Vienna

// Packs the colour as red, green, blue, alpha from the highest byte to the lowest, the form the
// pixels of the decoded PNG are compared in. An amount without a colour gives 0, a fully
// transparent pixel.
std::uint32_t rgba_of(double mm) {
    auto c = rain_colour(mm);
    if (!c) return 0;
    return std::uint32_t{c->red} << 24 | std::uint32_t{c->green} << 16 | std::uint32_t{c->blue} << 8 | RAIN_ALPHA;
}

// The hub as the pass sees it: the grid answer of the block, time-series answers made from
// `series`, every URL recorded.
struct HourlyHub {
    // A grid of three latitudes by four longitudes. Cell n holds n * 0.1 * (k + 1) mm in hour k,
    // except that cell 0 has no value and hour 2 has none in any cell. A test replaces the member
    // to make the grid request fail or answer otherwise.
    Result<std::string> grid = make_grid_document(small_hourly_options(BLOCK));
    // The index n counts the stations of one request, not of the whole list, so it starts at 0
    // again in a second request. Parameters other than these three have no value.
    SeriesValue series = [](std::size_t n, std::string_view p, int) -> std::optional<double> {
        if (p == "2t") return n == 0 ? 5.84 : 293.15;  // the second in kelvin
        if (p == "10u") return 3.0;
        if (p == "10v") return 4.0;
        return std::nullopt;
    };
    // When set, time-series requests fail with this error while the grid request still answers, so
    // the two halves of a pass can be tested apart.
    std::optional<Error> series_failure;
    std::vector<std::string> urls;
    std::optional<std::vector<Station>> stations = std::vector<Station>{
        {48.222, 16.3582, 1000, "11035", false},
        {48.24, 16.3987, 1000, "11036", false},
        {47.0, 11.0, 1000, "aussen", false},  // outside the forecast area
    };

    // The pass's clock and memory of recent blocks, kept from one pass to the next.
    std::int64_t now = BLOCK - 7200;
    // Shared with each ForecastSources that sources() returns, so what one pass notes (a failure,
    // a station request, hours left without an image) still holds in the next. A new HourlyHub
    // starts with a memory that knows nothing, even when the cache directory already has files.
    std::shared_ptr<BlockMemory> memory = std::make_shared<BlockMemory>();

    // Station list calls go through their own callback and are not in urls. That is why whatever
    // is not a grid request can be counted as a time-series request.
    std::size_t grid_requests() const {
        return static_cast<std::size_t>(std::count_if(urls.begin(), urls.end(), [](const std::string& u) {
            return u.find("/v1/grid/forecast/") != std::string::npos;
        }));
    }
    std::size_t series_requests() const { return urls.size() - grid_requests(); }

    // The callbacks keep a pointer to this hub, so it must outlive the sources, and changes a test
    // makes to its members between passes take effect at once.
    ForecastSources sources() {
        return {[this](const std::string& url) -> Result<std::string> {
                    // Recorded before the answer is chosen, so failed requests count as well. Only
                    // the GeoJSON request for BLOCK gets the grid; another block or a NetCDF
                    // request ends in the HTTP 400 below.
                    urls.push_back(url);
                    if (url == hourly_forecast_url(geosphere_base(), BLOCK)) return grid;
                    if (url.find("/v1/timeseries/forecast/nwp-v2-1h-1km?") != std::string::npos) {
                        if (series_failure) return std::unexpected(*series_failure);
                        return make_series_answer(url, series);
                    }
                    return fail("holen gescheitert: " + url + " (HTTP 400)");
                },
                [this]() -> Result<std::vector<Station>> {
                    if (!stations) return fail("holen gescheitert: metadata (HTTP 503)");
                    return *stations;
                },
                [this] { return now; }, memory};
    }
};

class HourlyPassTest : public ::testing::Test {
protected:
    // The grid is remembered outside the fixture, so it is dropped before and after each test.
    // Otherwise a grid from another test's home could be used here.
    void SetUp() override { forget_grid_for_tests(); }
    void TearDown() override { forget_grid_for_tests(); }

    // Runs one pass and returns what it wrote to stderr. An empty result is how the tests see that
    // a pass neither fetched nor rendered anything. The hub is taken by reference, so its clock,
    // memory and recorded URLs carry over to the next run.
    std::string run(HourlyHub& hub, Status* status = nullptr) {
        testing::internal::CaptureStderr();
        Status s = prepare_forecast_block(BLOCK, hub.sources());
        std::string err = testing::internal::GetCapturedStderr();
        if (status) *status = s;
        return err;
    }

    // Selects the model for the whole life of the fixture, since prepare_forecast_block takes it
    // from the environment. A test can override it in an inner scope.
    ScopedEnv model{"TROPFBLICK_GEOSPHERE_MODEL", std::string(MODEL_V2_NAME)};
    TempHome home;
};

TEST(HourlyForecastUrls, AskForTheBlocksHoursAndTheStationsInOrder) {
    EXPECT_EQ(hourly_forecast_url("https://hub", BLOCK),
              "https://hub/v1/grid/forecast/nwp-v2-1h-1km?parameters=tp&bbox=46.30,12.80,49.30,19.00&"
              "output_format=geojson&start=2024-05-01T12:00&end=2024-05-01T15:00");
    // Coordinates are written with four decimals: 48.21904 becomes 48.2190 and 16.36175 becomes
    // 16.3618. The second station lies west of the bbox and is still in the URL, because leaving
    // out stations outside the area is done before the URL is built.
    const std::vector<Station> stations{{48.21904, 16.36175, 1000, "a", false}, {47.0, 9.5, 1000, "b", false}};
    EXPECT_EQ(station_series_url("https://hub", stations, BLOCK),
              "https://hub/v1/timeseries/forecast/nwp-v2-1h-1km?parameters=2t&parameters=10u&parameters=10v&"
              "lat_lon=48.2190,16.3618&lat_lon=47.0000,9.5000&output_format=geojson&start=2024-05-01T12:00&"
              "end=2024-05-01T15:00");
}

TEST(ForecastModelSetting, KnowsTheTwoModelsAndDefaultsToTheCurrentOne) {
    EXPECT_EQ(model_from_name("nwp-v2-1h-1km"), ForecastModel::nwp_v2);
    EXPECT_EQ(model_from_name("nwp-v1-1h-2500m"), ForecastModel::nwp_v1);
    auto unknown = model_from_name("nwp-v3");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text,
              "unbekanntes Vorhersagemodell \"nwp-v3\" (bekannt: nwp-v2-1h-1km, nwp-v1-1h-2500m)");
    // An empty variable counts as unset and gives the default, unlike an unknown name, which is an
    // error.
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env("TROPFBLICK_GEOSPHERE_MODEL", unset);
        EXPECT_EQ(forecast_model(), ForecastModel::nwp_v2);  // the build's default
    }
    // Names are matched with their case. A wrong spelling must fail and not fall back to the
    // default, or a mistyped setting would go unnoticed.
    ScopedEnv env("TROPFBLICK_GEOSPHERE_MODEL", "NWP-V2-1H-1KM");
    EXPECT_FALSE(forecast_model());
}

TEST_F(HourlyPassTest, ColoursEveryHourFromItsOwnPrecipitationAndReadsStationsFromTheTimeSeries) {
    HourlyHub hub;
    Status status;
    // Clears a run recorded by an earlier test, so the one checked below must come from this pass.
    // It is the reference_time of the time-series answer, three hours before the block.
    reset_upstream_states();
    const std::string log = run(hub, &status);
    ASSERT_TRUE(status) << status.error().text;
    // The run the answers came from, for the service's status.
    EXPECT_EQ(upstream_states().forecast.run, BLOCK - 3 * 3600);

    // The order matters: the grid is asked for first, and stations only after it could be used.
    // The third station lies outside the forecast area, so the series URL is built from the first
    // two alone.
    ASSERT_EQ(hub.urls.size(), 2u);
    EXPECT_EQ(hub.urls[0], hourly_forecast_url(geosphere_base(), BLOCK));
    EXPECT_EQ(hub.urls[1], station_series_url(geosphere_base(), std::vector<Station>(hub.stations->begin(),
                                                                                      hub.stations->begin() + 2),
                                              BLOCK));
    // The line for the fetched block comes after the station requests, since it says whether they
    // brought temperature and wind, and before the images are written. 16:00 is absent because
    // hour 2 has no values.
    EXPECT_EQ(log,
              "gitter: 4 x 3 Punkte, 12 Merkmale\n"
              "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n"
              "fcst Mi 14:00 gerendert\nfcst Mi 15:00 gerendert\nfcst Mi 17:00 gerendert\n");

    // Hour 2 has no value anywhere: no image. The others, the first included, show tp itself;
    // the cell without a value stays transparent.
    EXPECT_FALSE(file_present(forecast_image_path(BLOCK + 7200)));
    for (int k : {0, 1, 3}) {
        auto img = decode_rgba_png(file_text(forecast_image_path(BLOCK + 3600 * k)));
        ASSERT_TRUE(img) << k;
        ASSERT_EQ(img->width, 4u);
        ASSERT_EQ(img->height, 3u);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                // Image row 0 is the north edge while grid rows count from the south, hence the
                // flip. For example y = 0, x = 3 is r = 2 and n = 11, which in hour 3 is 11 * 0.1
                // * 4 = 4.4 mm.
                const int r = 2 - y, n = r * 4 + x;
                const std::uint32_t want = n == 0 ? 0 : rgba_of(static_cast<float>(n * 0.1 * (k + 1)));
                EXPECT_EQ(img->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), want)
                    << k << ": " << x << "," << y;
            }
        }
    }
    // Station values by position in the answer, kelvin taken as such, for every hour.
    for (int k = 0; k < 4; ++k) {
        // 5.84 is rounded to 5.8, and 293.15 K becomes 20.0 degrees. Wind components 3 and 4 give
        // the speed sqrt(9 + 16) = 5 and the direction the wind comes from, 180 + 36.9, rounded to
        // 217. Hour 2 has a station file too, although it has no image.
        EXPECT_EQ(file_text(station_file_path(BLOCK + 3600 * k)),
                  R"({"temps":{"11035":5.8,"11036":20.0},"wind":{"11035":[5.0,217.0],"11036":[5.0,217.0]}})");
    }
    // The grid is this model's own; the other model's file is not written.
    EXPECT_TRUE(file_present(home.cache_file(GRID_V2_FILE_NAME)));
    EXPECT_FALSE(file_present(home.cache_file(GRID_FILE_NAME)));
    // Latitudes are kept ascending, from south to north, which is the reason for the row flip in
    // the image check above.
    EXPECT_EQ(load_grid().lats, (std::vector<double>{48.222, 48.231, 48.24}));
}

TEST_F(HourlyPassTest, AFailedStationRequestLeavesTheImagesAndWritesNoStationFile) {
    HourlyHub hub;
    hub.series_failure = Error{"holen gescheitert: zeitreihe (HTTP 502)"};
    Status status;
    const std::string log = run(hub, &status);
    // Station values are an extra: station_hours logs the failure and returns nothing, and the
    // pass goes on to write the images and reports success.
    ASSERT_TRUE(status);
    EXPECT_NE(log.find("geosphere: holen gescheitert: zeitreihe (HTTP 502)\n"
                       "geosphere: Abschnitt 1714564800 geholt (Temperatur nein, Wind nein)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("temps Mi 14:00: nichts gefunden (0 Stationen im Gitter)"), std::string::npos) << log;
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(file_present(station_file_path(BLOCK + 3600 * k)));
    EXPECT_TRUE(file_present(forecast_image_path(BLOCK + 3600)));

    // Without a station list the images are written all the same.
    HourlyHub no_list;
    no_list.stations.reset();
    // Removed so that the image found at the end must have been written by the second run and not
    // left over from the first.
    for (int k = 0; k < 4; ++k) std::filesystem::remove(forecast_image_path(BLOCK + 3600 * k));
    const std::string log2 = run(no_list, &status);
    ASSERT_TRUE(status);
    EXPECT_NE(log2.find("stationen: holen gescheitert: metadata (HTTP 503)\n"), std::string::npos) << log2;
    // With no stations there is no batch to ask for, so the grid request is the only one.
    EXPECT_EQ(no_list.urls.size(), 1u);
    EXPECT_TRUE(file_present(forecast_image_path(BLOCK + 3600)));
    EXPECT_FALSE(file_present(station_file_path(BLOCK)));
}

TEST_F(HourlyPassTest, MoreThanAHundredStationsAreAskedForInRequestsOfAHundred) {
    HourlyHub hub;
    hub.stations = std::vector<Station>{};
    for (int s = 0; s < 150; ++s) {
        hub.stations->push_back({46.5 + s * 0.01, 13.0 + s * 0.03, 1000, "s" + std::to_string(s), false});
        // Sits in the middle of the first hundred to show that the area filter runs before the
        // batches are cut. If it were counted, the second request would have 51 points instead of
        // 50.
        if (s == 70) hub.stations->push_back({45.0, 16.0, 1000, "sued", false});  // outside: not asked for
    }
    // Gives each station a value that tells its place in its own request. Only temperature is
    // present, so wind must come out as an empty object and not be missing.
    hub.series = [](std::size_t n, std::string_view p, int) -> std::optional<double> {
        if (p == "2t") return static_cast<double>(n) * 0.5;
        return std::nullopt;
    };
    Status status;
    run(hub, &status);
    ASSERT_TRUE(status);
    ASSERT_EQ(hub.urls.size(), 3u);
    const auto first = lat_lon_points(hub.urls[1]), second = lat_lon_points(hub.urls[2]);
    ASSERT_EQ(first.size(), 100u);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(first[0], "46.5000,13.0000");
    // The last station, s = 149: 46.5 + 1.49 = 47.99 and 13.0 + 4.47 = 17.47.
    EXPECT_EQ(second[49], "47.9900,17.4700");
    auto doc = parse_json(file_text(station_file_path(BLOCK)));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["temps"].size(), 150u);
    EXPECT_EQ((*doc)["temps"]["s99"], 49.5);
    // Station s149 is number 49 of the second request, so its value is 49 * 0.5 = 24.5. This shows
    // that values of a later batch are matched to that batch's stations and not to the start of
    // the list.
    EXPECT_EQ((*doc)["temps"]["s149"], 24.5);
    EXPECT_EQ((*doc)["wind"], Json::object());
}

TEST_F(HourlyPassTest, EachModelKeepsItsOwnGrid) {
    // The bounds lie half a grid step outside the outermost points: 48.0 - 0.0125 = 47.9875 in
    // latitude and 16.0 - 0.01875 = 15.98125 in longitude.
    const std::string v1_grid =
        R"({"bounds":{"lat_bot":47.9875,"lat_top":48.037499999999994,"lon0":15.98125,"lon1":16.056250000000002},)"
        R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[48.0,48.025],"lons":[16.0,16.0375]})";
    ASSERT_TRUE(write_file_atomic(home.cache_file(GRID_FILE_NAME), v1_grid));
    EXPECT_EQ(grid_bounds(), Json::object());  // grid.json is not this model's

    HourlyHub hub;
    Status status;
    run(hub, &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(file_text(home.cache_file(GRID_FILE_NAME)), v1_grid);
    EXPECT_EQ(load_grid().lons.size(), 4u);
    // Kept to compare at the end, after the other model was selected and the remembered grid
    // dropped.
    const Json v2_bounds = grid_bounds();

    {
        ScopedEnv v1("TROPFBLICK_GEOSPHERE_MODEL", std::string(MODEL_V1_NAME));
        EXPECT_EQ(load_grid().lats, (std::vector<double>{48.0, 48.025}));
        EXPECT_EQ(grid_bounds()["lat_bot"], 47.9875);
        // With its file gone and the memory cleared, v1 has no source for a grid except the v2
        // file still on disk, which it must not take.
        std::filesystem::remove(home.cache_file(GRID_FILE_NAME));
        forget_grid_for_tests();
        EXPECT_EQ(grid_bounds(), Json::object());  // the v2 grid is never used for v1
    }
    // Back under the fixture's model. The remembered grid was dropped above, so these bounds are
    // read from the v2 file again.
    EXPECT_EQ(grid_bounds(), v2_bounds);
}

TEST_F(HourlyPassTest, AnswersThatCannotBeUsedEndInTheErrorTextsAndWriteNothing) {
    const std::string url = "https://dataset.api.hub.geosphere.at/v1/grid/forecast/nwp-v2-1h-1km?...";
    struct Case {
        Result<std::string> grid;
        std::string error;
        std::string logged;
    };
    // The cases follow the stages of geojson_answer. A failed request or a body that does not
    // parse is logged in detail and returned as the block's general failure. A document that
    // parses but has no features, or no time given as text, is without data. The last has a
    // longitude given as text, so no grid can be built from it.
    const Case cases[] = {
        {fail("holen gescheitert: " + url + " (HTTP 400)"), "GeoSphere-Abschnitt 1714564800 nicht ladbar", "(HTTP 400)"},
        {std::string("<html><body>502 Bad Gateway</body></html>"), "GeoSphere-Abschnitt 1714564800 nicht ladbar",
         "parse error"},
        {make_grid_document(small_hourly_options(BLOCK)).substr(0, 900), "GeoSphere-Abschnitt 1714564800 nicht ladbar",
         "parse error"},
        {std::string(R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[]})"), "GeoSphere-Antwort ohne Daten", ""},
        {std::string(R"({"timestamps":[1714564800],"features":[{}]})"), "GeoSphere-Antwort ohne Daten", ""},
        {std::string(R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[{"geometry":{"coordinates":["16",48]},)"
                     R"("properties":{"parameters":{"tp":{"data":[1.0]}}}}]})"),
         "GeoSphere-Gitter unbrauchbar", ""},
    };
    for (const Case& c : cases) {
        // A new hub for each case, because a failed pass makes its block rest. With a shared
        // memory the second case would get the resting message instead of its own error.
        HourlyHub hub;
        hub.grid = c.grid;
        Status status;
        const std::string log = run(hub, &status);
        ASSERT_FALSE(status) << c.error;
        EXPECT_EQ(status.error().text, c.error);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Not even a grid file may remain, since a later pass would take it for a usable grid.
        EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{}) << c.error;
        EXPECT_EQ(hub.urls.size(), 1u) << "no station request after a failed grid";
    }
}

TEST_F(HourlyPassTest, ABlockWhoseImagesAreDoneIsNotAskedForAgain) {
    // Hour 2 of the answer has no value anywhere and gets no image: the block is done all the
    // same, for as long as the images it got stay fresh.
    HourlyHub hub;
    Status status;
    run(hub, &status);
    ASSERT_TRUE(status);
    ASSERT_EQ(hub.grid_requests(), 1u);
    EXPECT_FALSE(file_present(forecast_image_path(BLOCK + 7200)));
    hub.now += 5;
    // Images and station files are both fresh, so hourly_block goes to station_pass, which returns
    // without a request or a log line.
    EXPECT_EQ(run(hub, &status), "");
    EXPECT_TRUE(status);
    EXPECT_EQ(hub.urls.size(), 2u);  // the grid and the time series, once

    // Once the images are stale the block is asked for again, and the hour without a value with it.
    for (int k : {0, 1, 3}) set_file_age(forecast_image_path(BLOCK + 3600 * k), 10800);
    // is_fresh gets no time from the hub, so moving this clock does not age the files; their age
    // is set separately above. The clock step makes the memory's note about hour 2 run out.
    hub.now += 10800;
    run(hub, &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(hub.grid_requests(), 2u);
    // Only the images were aged. With the station files done, the pass asks for no stations and
    // writes images alone.
    EXPECT_EQ(hub.series_requests(), 1u);  // the station files are still fresh
}

TEST_F(HourlyPassTest, StationValuesThatFailedAreAskedForAloneEveryTenMinutes) {
    HourlyHub hub;
    hub.series_failure = Error{"holen gescheitert: zeitreihe (HTTP 502)"};
    Status status;
    run(hub, &status);
    ASSERT_TRUE(status);
    // This grid pass also takes the block's station turn, at BLOCK - 7200. The waiting time below
    // counts from there although the request failed.
    EXPECT_EQ(hub.grid_requests(), 1u);
    EXPECT_EQ(hub.series_requests(), 1u);
    EXPECT_TRUE(file_present(forecast_image_path(BLOCK + 3600)));
    EXPECT_FALSE(file_present(station_file_path(BLOCK + 3600)));

    // Within ten minutes: nothing is asked for, and the pass succeeds (the images are there).
    for (std::int64_t later : {1, 300, 599}) {
        hub.now = BLOCK - 7200 + later;
        EXPECT_EQ(run(hub, &status), "") << later;
        EXPECT_TRUE(status);
    }
    EXPECT_EQ(hub.urls.size(), 2u);

    // Then the time series alone, once per ten minutes, until station files are written.
    hub.now = BLOCK - 7200 + 600;
    std::string log = run(hub, &status);
    EXPECT_TRUE(status);
    EXPECT_EQ(hub.grid_requests(), 1u);
    // The failed retry takes a turn as well, so the next one is due 600 s after this retry and not
    // after the first pass: 599 s later nothing is asked for, one second more and it is.
    EXPECT_EQ(hub.series_requests(), 2u);
    EXPECT_NE(log.find("geosphere: holen gescheitert: zeitreihe (HTTP 502)\n"), std::string::npos) << log;
    hub.series_failure.reset();
    hub.now += 599;
    run(hub, &status);
    EXPECT_EQ(hub.series_requests(), 2u);
    hub.now += 1;
    log = run(hub, &status);
    EXPECT_TRUE(status);
    EXPECT_EQ(hub.grid_requests(), 1u);
    EXPECT_EQ(hub.series_requests(), 3u);
    // The whole log is compared: a station pass renders no image and reads no grid.
    EXPECT_EQ(log, "geosphere: Stationswerte Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n");
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(file_text(station_file_path(BLOCK + 3600 * k)),
                  R"({"temps":{"11035":5.8,"11036":20.0},"wind":{"11035":[5.0,217.0],"11036":[5.0,217.0]}})");
    }
    hub.now += 3600;
    EXPECT_EQ(run(hub, &status), "");
    // Three time-series requests and one grid request. With the station files written, even an
    // hour later no more are made.
    EXPECT_EQ(hub.urls.size(), 3u + 1u);

    // The same when the station list could not be had: neither the list nor the time series is
    // asked for again within ten minutes, nor the grid.
    HourlyHub no_list;
    // The images on disk are fresh, but this hub's new memory has no note that hour 2 got none, so
    // the first run asks for the grid again.
    no_list.stations.reset();
    for (int k = 0; k < 4; ++k) std::filesystem::remove(station_file_path(BLOCK + 3600 * k));
    log = run(no_list, &status);
    EXPECT_NE(log.find("stationen: holen gescheitert: metadata (HTTP 503)\n"), std::string::npos) << log;
    EXPECT_EQ(no_list.urls.size(), 1u);  // the grid (this memory knew nothing of the block)
    // The turn is taken before the station list is fetched, so a missing list uses it up just as a
    // failed time series does.
    no_list.now += 60;
    EXPECT_EQ(run(no_list, &status), "");
    no_list.stations = hub.stations;
    // 60 + 540 = 600 s after the failed attempt. The list is back, and one time-series request is
    // enough to write the files.
    no_list.now += 540;
    run(no_list, &status);
    EXPECT_EQ(no_list.grid_requests(), 1u);
    EXPECT_EQ(no_list.series_requests(), 1u);
    EXPECT_TRUE(file_present(station_file_path(BLOCK)));
}

TEST_F(HourlyPassTest, AFailedPassRestsTheBlockForAMinute) {
    // No grid answer, or one that cannot be used: the block is not asked for within 60 s.
    const Result<std::string> failures[] = {
        fail("holen gescheitert: grid (HTTP 503)"),
        std::string("<html>Wartung</html>"),
        std::string(R"({"timestamps":[null],"features":[{}]})"),
    };
    for (const Result<std::string>& failure : failures) {
        HourlyHub hub;
        hub.grid = failure;
        Status status;
        run(hub, &status);
        ASSERT_FALSE(status);
        ASSERT_EQ(hub.grid_requests(), 1u);
        const std::string first = status.error().text;

        // The failure was at second 0, so at 59 the rest has 1 s left. The pass fails at once with
        // the resting message, without a request or a log line.
        hub.now += 59;
        EXPECT_EQ(run(hub, &status), "");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, "GeoSphere-Abschnitt 1714564800 ruht nach Fehlschlag (noch 1 s)");
        EXPECT_EQ(hub.urls.size(), 1u);
        // Another block is not held back.
        testing::internal::CaptureStderr();
        // This fails too, as the hub has no grid for that block. What counts is that the request
        // was made, which shows that the rest is held per block.
        EXPECT_FALSE(prepare_forecast_block(BLOCK + 10800, hub.sources()));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(hub.urls.size(), 2u);

        hub.now += 1;
        hub.grid = make_grid_document(small_hourly_options(BLOCK));
        run(hub, &status);
        EXPECT_TRUE(status) << first;
        // The first failure, the other block and this success; the attempt during the rest made
        // none.
        EXPECT_EQ(hub.grid_requests(), 3u);
        // A success ends the rest at once: a later failure rests anew from its own time.
        for (int k : {0, 1, 3}) set_file_age(forecast_image_path(BLOCK + 3600 * k), 10800);
        hub.now += 10800;
        hub.grid = failure;
        run(hub, &status);
        EXPECT_FALSE(status);
        hub.now += 60;
        hub.grid = make_grid_document(small_hourly_options(BLOCK));
        run(hub, &status);
        EXPECT_TRUE(status);
        // One more failure and one more success after the three above. The second success comes
        // exactly 60 s after the second failure.
        EXPECT_EQ(hub.grid_requests(), 5u);
        // The loop shares one home, so files and remembered grid are cleared for the next failure
        // to start as the first did.
        for (const std::string& f : cache_files(home.path())) std::filesystem::remove(home.cache_file(f));
        forget_grid_for_tests();
    }
}

TEST_F(HourlyPassTest, EachHourKeepsItsOwnValuesAndFillValuesAreNoRain) {
    // A time that is not a text has no product, and the hours after it keep their own data; -1000
    // (the hub's fill value) and any negative amount are missing, not dry.
    auto feature = [](double lon, double lat, const std::string& tp) {
        // The values are passed as JSON text, so a case can put in what it likes. Coordinates come
        // out with six decimals, enough to keep 16.0135 exact.
        return R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)" + std::to_string(lon) + "," +
               std::to_string(lat) + R"(]},"properties":{"parameters":{"tp":{"name":"total precipitation","data":)" +
               tp + "}}}}";
    };
    HourlyHub hub;
    // Four points, two by two, with one value per time. The first time is null, so the 0.2 at
    // index 0 belongs to no hour, and 5 belongs to 13:00 UTC.
    hub.grid = R"({"type":"FeatureCollection","timestamps":[null,")" + upstream_timestamp(BLOCK + 3600) + R"(",")" +
               upstream_timestamp(BLOCK + 7200) + R"(",")" + upstream_timestamp(BLOCK + 10800) + R"("],"features":[)" +
               feature(16.0, 48.0, "[0.2,5,-1000,-1000]") + "," + feature(16.0135, 48.0, "[0.2,5,-1000,5]") + "," +
               feature(16.0, 48.009, "[0.2,5,-1000,-0.0005]") + "," + feature(16.0135, 48.009, "[0.2,5,-1000,0.3]") +
               "]}";
    Status status;
    const std::string log = run(hub, &status);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_NE(log.find("fcst Mi 15:00 gerendert\nfcst Mi 17:00 gerendert\n"), std::string::npos) << log;

    EXPECT_FALSE(file_present(forecast_image_path(BLOCK)));         // no time
    EXPECT_FALSE(file_present(forecast_image_path(BLOCK + 7200)));  // fill values only
    auto hour1 = decode_rgba_png(file_text(forecast_image_path(BLOCK + 3600)));
    ASSERT_TRUE(hour1);
    for (std::uint32_t y = 0; y < 2; ++y) {
        // Dropping the null time without its data would shift the values by one and paint 0.2 here
        // instead of 5.
        for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(hour1->at(x, y), rgba_of(5.0)) << x << "," << y;
    }
    // The upper image row is latitude 48.009 and the lower one 48.0, so the four pixels are the
    // third, fourth, first and second feature of the answer.
    auto hour3 = decode_rgba_png(file_text(forecast_image_path(BLOCK + 10800)));
    ASSERT_TRUE(hour3);
    EXPECT_EQ(hour3->at(0, 0), 0u);             // -0.0005
    EXPECT_EQ(hour3->at(1, 0), rgba_of(0.3));
    EXPECT_EQ(hour3->at(0, 1), 0u);             // -1000
    EXPECT_EQ(hour3->at(1, 1), rgba_of(5.0));
    // The station values come from the time series, for every hour of the block.
    EXPECT_TRUE(file_present(station_file_path(BLOCK + 3600)));
}

TEST(StationSeries, ATimeThatIsNotATextKeepsItsPlace) {
    const std::vector<Station> stations{{48.2, 16.3, 1000, "a", false}};
    auto answer = parse_json(
        R"({"timestamps":[null,"2024-05-01T12:00+00:00",1714568400,"2024-05-01T14:00+00:00"],"features":[)"
        R"({"geometry":{"coordinates":[16.3,48.2]},"properties":{"parameters":{"2t":{"data":[1.0,2.0,3.0,4.0]}}}}]})");
    ASSERT_TRUE(answer);
    StationHours hours;
    ASSERT_TRUE(read_station_series(*answer, stations, hours));
    // The number 1714568400 would be 13:00 UTC, but only times given as text are taken. The values
    // 1.0 and 3.0 at the two other places are skipped, and 2.0 and 4.0 stay with their own hours.
    ASSERT_EQ(hours.size(), 2u);
    EXPECT_EQ(hours[BLOCK].temps.at("a"), 2.0);
    EXPECT_EQ(hours[BLOCK + 7200].temps.at("a"), 4.0);
}

TEST(StationSeries, TakesAFeatureOnlyForTheStationItLiesAt) {
    const std::vector<Station> stations{{48.2, 16.3, 1000, "a", false},
                                        {47.5, 14.0, 1000, "b", false},
                                        {47.0, 15.0, 1000, "c", false}};
    auto feature = [](double lon, double lat, const std::string& data) {
        return R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)" + std::to_string(lon) + "," +
               std::to_string(lat) + R"(]},"properties":{"parameters":)" + data + "}}";
    };
    // 10.04 is rounded to 10.0. A northward component of -5 is wind from the north, so speed 5.0
    // and direction 0.0.
    const std::string warm = R"({"2t":{"data":[10.04]},"10u":{"data":[0.0]},"10v":{"data":[-5.0]}})";
    struct Case {
        std::string name;
        std::string features;
        std::string want;  // the station file of the hour
    };
    // Features are paired with stations by position and then checked by place. A point 0.0021 and
    // 0.0025 degrees off still counts as station a. When b's feature is missing, c's stands in
    // second place, matches neither, and c goes without values. Values of a wrong type or far out
    // of range are left out one by one: 274.15 K still gives 1.0, and -150 eastward gives 150 from
    // the east, 90 degrees.
    const Case cases[] = {
        {"all three", feature(16.3021, 48.1975, warm) + "," + feature(14.0, 47.5, warm) + "," + feature(15.0, 47.0, warm),
         R"({"temps":{"a":10.0,"b":10.0,"c":10.0},"wind":{"a":[5.0,0.0],"b":[5.0,0.0],"c":[5.0,0.0]}})"},
        {"the second missing: later ones do not shift", feature(16.3, 48.2, warm) + "," + feature(15.0, 47.0, warm),
         R"({"temps":{"a":10.0},"wind":{"a":[5.0,0.0]}})"},
        {"no coordinates, not an object", R"({"properties":{"parameters":{"2t":{"data":[1.0]}}}},7,)" + feature(15.0, 47.0, warm),
         R"({"temps":{"c":10.0},"wind":{"c":[5.0,0.0]}})"},
        {"wrong types and nulls",
         feature(16.3, 48.2, R"({"2t":{"data":["10"]},"10u":{"data":[null]},"10v":{"data":[1.0]}})") + "," +
             feature(14.0, 47.5, R"({"2t":[1.0],"10u":{"data":[1.0]},"10v":{"data":{"0":1.0}}})") + "," +
             feature(15.0, 47.0, R"({"2t":{"data":[]},"10u":{"data":[3.0]}})"),
         R"({"temps":{},"wind":{}})"},
        {"out of range", feature(16.3, 48.2, R"({"2t":{"data":[1e30]},"10u":{"data":[1e6]},"10v":{"data":[1.0]}})") + "," +
             feature(14.0, 47.5, R"({"2t":{"data":[1e300]},"10u":{"data":[1e300]},"10v":{"data":[1.0]}})") + "," +
             feature(15.0, 47.0, R"({"2t":{"data":[274.15]},"10u":{"data":[-150.0]},"10v":{"data":[0.0]}})"),
         R"({"temps":{"c":1.0},"wind":{"c":[150.0,90.0]}})"},
    };
    for (const Case& c : cases) {
        auto answer = parse_json(R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[)" + c.features + "]}");
        ASSERT_TRUE(answer) << c.name;
        StationHours hours;
        // Unusable features do not fail the reading; they only leave their station out. An error
        // is kept for an answer whose frame is wrong, as in the two checks at the end.
        ASSERT_TRUE(read_station_series(*answer, stations, hours)) << c.name;
        EXPECT_EQ(write_json(station_hour_document(hours[BLOCK])), c.want) << c.name;
    }
    StationHours hours;
    // No list of features here, and no object at all in the next line: both are refused as a
    // whole.
    EXPECT_FALSE(read_station_series(Json::parse(R"({"timestamps":[]})"), stations, hours));
    EXPECT_FALSE(read_station_series(Json::parse("[]"), stations, hours));
}

}  // namespace
