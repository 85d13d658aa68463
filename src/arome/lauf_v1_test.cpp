/*
 * Runs the nwp-v1-1h-2500m pass through prepare_forecast_block against a fake hub and a temporary
 * home, and checks the requests made, the lines logged and the files left in the cache. A test
 * sets the answers by attempt number, runs the pass with stderr captured, then compares URLs, log
 * and files. The grid is also remembered in the process, so the fixture forgets it around each
 * test. Two tests go below the pass, to the request URL and to the filling of the cubes.
 */
#include "arome/lauf.hpp"
#include "arome/lauf_v1.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "arome/produkte.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"
#include "png_lesen.hpp"

namespace {

constexpr std::int64_t BLOCK = 1714564800;  // 2024-05-01T12:00Z, Mi 14:00 in Vienna

// The default start, one hour before the block, fits attempts 1, 3 and 5, whose offset is -3600.
// Tests that answer attempt 2 pass BLOCK instead.
GridDocumentOptions small_options(std::int64_t first_hour = BLOCK - 3600) { return small_forecast_options(first_hour); }

// A fake upstream: answers by attempt number (1..6, from the URL), records every URL asked for.
struct FakeUpstream {
    std::map<int, Result<std::string>> answers;  // missing: a transfer failure
    std::vector<std::string> urls;
    // Shows whether a pass got as far as the stations: 0 after a failed download, still 1 after a
    // second pass that found everything fresh.
    int station_calls = 0;
    // The third station lies south of the grid's first row (48.219) and must not turn up in the
    // station files. An empty optional makes the station source fail.
    std::optional<std::vector<Station>> stations = std::vector<Station>{
        {48.219, 16.362, 1000, "11035", false},  // cell (0, 0)
        {48.25, 16.44, 1000, "11036", false},    // cell (2, 3)
        {47.0, 16.4, 1000, "aussen", false},
    };

    // Compares whole URLs with those of forecast_url, so a request that differs in a single
    // parameter is not recognised. Requests for a block other than BLOCK give 0, for which no test
    // stores an answer, so they fail like an HTTP 400.
    int attempt_of(const std::string& url) const {
        for (std::size_t a = 0; a < DOWNLOAD_ATTEMPTS.size(); ++a) {
            if (url == forecast_url(geosphere_base(), DOWNLOAD_ATTEMPTS[a], BLOCK)) return static_cast<int>(a) + 1;
        }
        return 0;
    }

    // The lambdas hold this, so the fake must outlive the pass. Each call makes new sources, and a
    // failure is not carried over from one to the next: a test can run again right after a failed
    // pass. The test of the rest period therefore keeps one object for all its passes.
    ForecastSources sources() {
        return {[this](const std::string& url) -> Result<std::string> {
                    urls.push_back(url);
                    auto it = answers.find(attempt_of(url));
                    if (it == answers.end()) return fail("holen gescheitert: " + url + " (HTTP 400)");
                    return it->second;
                },
                [this]() -> Result<std::vector<Station>> {
                    ++station_calls;
                    if (!stations) return fail("holen gescheitert: metadata (HTTP 503)");
                    return *stations;
                }};
    }
};

class PassTest : public ::testing::Test {
protected:
    // The temporary home is new for each test but the remembered grid is not; without this a test
    // would lay its answer on the grid of the one before.
    void SetUp() override { forget_grid_for_tests(); }
    void TearDown() override { forget_grid_for_tests(); }

    // Runs the pass and returns what it logged.
    std::string run(FakeUpstream& up, Status* status = nullptr, std::int64_t block = BLOCK) {
        // The capture is closed before run returns, so the messages of later assertions reach the
        // real stderr.
        testing::internal::CaptureStderr();
        Status s = prepare_forecast_block(block, up.sources());
        std::string err = testing::internal::GetCapturedStderr();
        if (status) *status = s;
        return err;
    }

    // Built before SetUp and destroyed after TearDown, so the cache directory exists for the whole
    // test.
    TempHome home;
};

// Takes one attempt of each kind: all parameters, no wind, precipitation only. With the block at
// 12:00 an offset of -3600 gives start 11:00, an offset of 0 gives 12:00, and the end is 15:00 in
// each case.
TEST(ForecastUrl, AsksForTheBlockWithItsParameters) {
    EXPECT_EQ(forecast_url("https://hub", DOWNLOAD_ATTEMPTS[0], BLOCK),
              "https://hub/v1/grid/forecast/nwp-v1-1h-2500m?parameters=rr_acc&parameters=t2m&parameters=u10m&"
              "parameters=v10m&bbox=46.30,12.80,49.30,19.00&output_format=geojson&start=2024-05-01T11:00&"
              "end=2024-05-01T15:00");
    EXPECT_EQ(forecast_url("https://hub", DOWNLOAD_ATTEMPTS[3], BLOCK),
              "https://hub/v1/grid/forecast/nwp-v1-1h-2500m?parameters=rr_acc&parameters=t2m&"
              "bbox=46.30,12.80,49.30,19.00&output_format=geojson&start=2024-05-01T12:00&end=2024-05-01T15:00");
    EXPECT_EQ(forecast_url("https://hub", DOWNLOAD_ATTEMPTS[4], BLOCK),
              "https://hub/v1/grid/forecast/nwp-v1-1h-2500m?parameters=rr_acc&"
              "bbox=46.30,12.80,49.30,19.00&output_format=geojson&start=2024-05-01T11:00&end=2024-05-01T15:00");
}

TEST_F(PassTest, FallsBackToTheThirdAttemptAndWritesTheBlock) {
    FakeUpstream up;
    GridDocumentOptions options = small_options();
    // The third attempt does not ask for wind, so the answer carries none either.
    options.with_wind = false;
    up.answers[3] = make_grid_document(options);
    Status status;
    const std::string log = run(up, &status);
    ASSERT_TRUE(status) << status.error().text;
    ASSERT_EQ(up.urls.size(), 3u);
    EXPECT_EQ(log, "geosphere: holen gescheitert: " + up.urls[0] + " (HTTP 400)\n"
                   "geosphere: holen gescheitert: " + up.urls[1] + " (HTTP 400)\n"
                   "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind nein)\n"
                   "gitter: 4 x 3 Punkte, 12 Merkmale\n"
                   "fcst Mi 14:00 gerendert\nfcst Mi 15:00 gerendert\nfcst Mi 16:00 gerendert\nfcst Mi 17:00 gerendert\n");
    EXPECT_EQ(up.station_calls, 1);
    EXPECT_EQ(file_text(grid_file_path()).substr(0, 10), "{\"bounds\":");
    EXPECT_EQ(load_grid().lats, (std::vector<double>{48.219, 48.237, 48.255}));

    // Hour k counts from the hour before the block.
    for (int k = 1; k <= 4; ++k) {
        // k = 1 is BLOCK itself and k = 4 is BLOCK + 10800, the end of the block. k = 0, the hour
        // before, is the document's first and has no image, as the last check of this test
        // confirms.
        auto img = decode_rgba_png(file_text(forecast_image_path(BLOCK + 3600 * (k - 1))));
        ASSERT_TRUE(img) << k;
        ASSERT_EQ(img->width, 4u);
        ASSERT_EQ(img->height, 3u);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                EXPECT_EQ(img->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), small_forecast_pixel(k, x, y))
                    << k << ": " << x << "," << y;
            }
        }
    }
    // The stations inside the grid get t2m in degrees Celsius and no wind (none asked for).
    EXPECT_EQ(file_text(station_file_path(BLOCK - 3600)), R"({"temps":{"11035":10.0,"11036":12.0},"wind":{}})");
    // Document hour 4: the test data warm by 0.1 degrees an hour, so 10.0 at hour 0 has become
    // 10.4.
    EXPECT_EQ(file_text(station_file_path(BLOCK + 10800)), R"({"temps":{"11035":10.4,"11036":12.4},"wind":{}})");
    EXPECT_FALSE(file_present(forecast_image_path(BLOCK - 3600)));
}

// BLOCK is document hour 1, hence 10.1 and 12.1 degrees. The wind pair is speed first, then
// direction.
TEST_F(PassTest, WithWindTheStationFilesCarrySpeedAndDirection) {
    FakeUpstream up;
    up.answers[1] = make_grid_document(small_options());
    Status status;
    const std::string log = run(up, &status);
    ASSERT_TRUE(status);
    EXPECT_TRUE(log.starts_with("geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n")) << log;
    EXPECT_EQ(file_text(station_file_path(BLOCK)),
              R"({"temps":{"11035":10.1,"11036":12.1},"wind":{"11035":[5.0,217.0],"11036":[5.0,217.0]}})");
}

TEST_F(PassTest, FailsWhenAllSixAttemptsFail) {
    FakeUpstream up;
    Status status;
    const std::string log = run(up, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "GeoSphere-Abschnitt 1714564800 nicht ladbar");
    ASSERT_EQ(up.urls.size(), 6u);
    std::string want;
    for (const std::string& url : up.urls) want += "geosphere: holen gescheitert: " + url + " (HTTP 400)\n";
    EXPECT_EQ(log, want);
    // The pass returns on the failed download before it asks for the station list.
    EXPECT_EQ(up.station_calls, 0);
    // is_empty throws on a missing path, so this also needs the cache directory to exist.
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

TEST_F(PassTest, ADocumentThatIsNotJsonIsAFailedAttempt) {
    FakeUpstream up;
    const std::string doc = make_grid_document(small_options(BLOCK));
    // With only the closing brace gone, all values have been read by the time the error shows. The
    // reader must still reject the document as a whole, and attempt 2 is used instead.
    up.answers[1] = doc.substr(0, doc.size() - 1);  // the very last byte missing
    up.answers[2] = doc;
    Status status;
    const std::string log = run(up, &status);
    ASSERT_TRUE(status);
    // The message after the URL has to be the one parse_json gives for the same text.
    const std::string parser = parse_json(doc.substr(0, doc.size() - 1)).error().text;
    EXPECT_TRUE(log.starts_with("geosphere: " + up.urls[0] + ": " + parser + "\n"
                                "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n")) << log;
    // Started at the block: its first hour is the document's first and gets no image.
    EXPECT_FALSE(file_present(forecast_image_path(BLOCK)));
    EXPECT_TRUE(file_present(station_file_path(BLOCK)));
    EXPECT_TRUE(file_present(forecast_image_path(BLOCK + 3600)));
}

TEST_F(PassTest, ADocumentWithoutDataEndsThePass) {
    // In order: no members at all, timestamps that are numbers instead of strings, an empty
    // feature list, features as an object, and a top level that is no object. The second has a
    // feature, so it is refused for its timestamps alone.
    const std::string cases[] = {
        "{}",
        R"({"timestamps":[1,2],"features":[{"geometry":{"coordinates":[16.4,48.2]}}]})",
        R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[]})",
        R"({"timestamps":["2024-05-01T12:00+00:00"],"features":{"0":{}}})",
        "[]",
    };
    for (const std::string& doc : cases) {
        FakeUpstream up;
        up.answers[1] = doc;
        Status status;
        const std::string log = run(up, &status);
        ASSERT_FALSE(status) << doc;
        EXPECT_EQ(status.error().text, "GeoSphere-Antwort ohne Daten");
        // The answer parsed, so attempts 2 to 6 are not tried and the download is logged as
        // fetched before the pass fails.
        EXPECT_EQ(up.urls.size(), 1u);
        EXPECT_EQ(log, "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n");
        EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
    }
}

// Features and timestamps are present, so the check for empty data lets the answer through and the
// failure comes from laying it on the grid. Nothing may be written by then, grid.json included.
TEST_F(PassTest, FeaturesOnOneLatitudeGiveNoGrid) {
    FakeUpstream up;
    GridDocumentOptions options = small_options();
    options.lat_count = 1;
    up.answers[1] = make_grid_document(options);
    Status status;
    run(up, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "GeoSphere-Gitter unbrauchbar");
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

TEST_F(PassTest, ScatteredFeaturesGiveNoGridAndBlockNoLaterPass) {
    // Five features on five rows and five columns: a grid of 25 points for 5 features would be
    // kept for good (GridCache and grid.json) and every later answer laid on it.
    std::string features;
    for (int k = 0; k < 5; ++k) {
        if (k) features += ",";
        // Feature k lies at longitude 16.k1 and latitude 48.k3: k = 0 at 16.01, 48.03 and k = 4 at
        // 16.41, 48.43. No two share a row or a column.
        features += "{\"geometry\":{\"coordinates\":[16." + std::to_string(k) + "1,48." + std::to_string(k) +
                    "3]},\"properties\":{\"parameters\":{\"rr_acc\":{\"data\":[0.0,1.0]}}}}";
    }
    FakeUpstream up;
    up.answers[1] = R"({"timestamps":["2024-05-01T11:00+00:00","2024-05-01T12:00+00:00"],"features":[)" + features + "]}";
    Status status;
    const std::string log = run(up, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "GeoSphere-Gitter unbrauchbar");
    EXPECT_EQ(log, "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n");
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
    // Neither the file nor the remembered grid may hold the scattered points, or the good answer
    // below would be laid on them.
    EXPECT_FALSE(load_grid().usable());

    // The next answer on a real grid builds the grid.
    up.answers[1] = make_grid_document(small_options());
    EXPECT_NE(run(up, &status).find("gitter: 4 x 3 Punkte, 12 Merkmale\n"), std::string::npos);
    EXPECT_TRUE(status);
    EXPECT_EQ(load_grid().lats.size(), 3u);
}

TEST_F(PassTest, AFreshBlockIsSkippedWithoutARequestButNotWithoutAGrid) {
    FakeUpstream up;
    up.answers[1] = make_grid_document(small_options());
    Status status;
    run(up, &status);
    ASSERT_TRUE(status);
    ASSERT_EQ(up.urls.size(), 1u);

    // An empty log, no new URL and no station call: the freshness check alone ended this pass.
    EXPECT_EQ(run(up, &status), "");
    EXPECT_TRUE(status);
    EXPECT_EQ(up.urls.size(), 1u);
    EXPECT_EQ(up.station_calls, 1);

    // After a restart without grid.json the files are fresh, but there is no grid to trust them.
    forget_grid_for_tests();
    std::filesystem::remove(grid_file_path());
    const std::string log = run(up, &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(up.urls.size(), 2u);
    // No "gerendert" lines: the download is repeated for the sake of the grid, but images that are
    // still fresh are not drawn again.
    EXPECT_EQ(log, "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\ngitter: 4 x 3 Punkte, 12 Merkmale\n");

    // One stale file of the four hours makes the next pass download again (and write that file).
    set_file_age(station_file_path(BLOCK + 7200), 10800);
    EXPECT_EQ(run(up, &status), "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind ja)\n");
    EXPECT_EQ(up.urls.size(), 3u);
    EXPECT_TRUE(is_fresh(station_file_path(BLOCK + 7200)));
}

// The answer starts at BLOCK, and a document's first hour gets no image. BLOCK therefore stays
// without one, the block does not count as done, and the second pass repeats the failed attempt 1
// and the good attempt 2.
TEST_F(PassTest, ABlockWhoseFirstHourHasNoImageIsDownloadedEveryTime) {
    FakeUpstream up;
    up.answers[2] = make_grid_document(small_options(BLOCK));
    Status status;
    run(up, &status);
    run(up, &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(up.urls.size(), 4u);  // attempts 1 and 2, twice
}

TEST_F(PassTest, AFailedPassRestsTheBlockForAMinute) {
    FakeUpstream up;
    std::int64_t now = BLOCK;
    ForecastSources sources = up.sources();
    // The clock reads now by reference, so the test moves time on without sleeping. All passes
    // share this one sources object, which is what lets the second pass know of the first one's
    // failure.
    sources.clock = [&] { return now; };
    auto pass = [&](std::int64_t block = BLOCK) {
        testing::internal::CaptureStderr();
        Status s = prepare_forecast_block(block, sources);
        testing::internal::GetCapturedStderr();
        return s;
    };
    EXPECT_FALSE(pass());
    ASSERT_EQ(up.urls.size(), 6u);
    now += 30;
    Status s = pass();
    ASSERT_FALSE(s);
    // The rest lasts 60 s from the failure: 30 s later 30 s remain, and no request is made. It
    // belongs to this block alone, so the block three hours earlier goes through its own six
    // attempts.
    EXPECT_EQ(s.error().text, "GeoSphere-Abschnitt 1714564800 ruht nach Fehlschlag (noch 30 s)");
    EXPECT_EQ(up.urls.size(), 6u);
    EXPECT_FALSE(pass(BLOCK - 10800));  // another block is asked for
    EXPECT_EQ(up.urls.size(), 12u);
    up.answers[1] = make_grid_document(small_options());
    // Exactly 60 s after the failure the rest is over; the first attempt now succeeds and adds a
    // single URL, 12 + 1 = 13.
    now += 30;
    EXPECT_TRUE(pass());
    EXPECT_EQ(up.urls.size(), 13u);
}

TEST_F(PassTest, AFailedPassLeavesEarlierFilesAlone) {
    FakeUpstream up;
    up.answers[1] = make_grid_document(small_options());
    Status status;
    run(up, &status);
    ASSERT_TRUE(status);
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir())) {
        before[e.path().string()] = file_text(e.path().string());
        // Without the ageing the block would count as done, and the passes below would succeed
        // without reading the bad answers.
        set_file_age(e.path().string(), 10800);
    }
    ASSERT_EQ(before.size(), 1u + 4u + 5u);  // grid.json, 4 images, 5 station files

    // The two fail in different places: "{}" parses and ends the pass as an answer without data,
    // while the cut-off text fails attempt 1 and leaves the other five to fail for want of an
    // answer.
    for (const std::string& doc : {std::string("{}"), std::string("{\"timestamps\":")}) {
        up.answers.clear();
        up.answers[1] = doc;
        run(up, &status);
        ASSERT_FALSE(status);
        for (const auto& [path, text] : before) EXPECT_EQ(file_text(path), text) << path;
    }
}

TEST_F(PassTest, WithoutAStationListEveryHourReportsNoStations) {
    FakeUpstream up;
    up.stations.reset();
    up.answers[1] = make_grid_document(small_options());
    Status status;
    const std::string log = run(up, &status);
    ASSERT_TRUE(status);
    // A missing station list does not fail the pass. The first line is Mi 13:00, the hour before
    // the block, which has a station file but no image; from 14:00 on each hour would log both.
    // The leading line break ties the match to the start of a line.
    EXPECT_NE(log.find("\nstationen: holen gescheitert: metadata (HTTP 503)\n"
                       "temps Mi 13:00: nichts gefunden (0 Stationen im Gitter)\n"
                       "temps Mi 14:00: nichts gefunden (0 Stationen im Gitter)\nfcst Mi 14:00 gerendert\n"),
              std::string::npos)
        << log;
}

TEST_F(PassTest, TheCubesFollowTheFillingRules) {
    // A cached grid of three rows: points outside it land on the edge rows; a shorter rr_acc
    // fills only its hours; u10m without v10m gives no wind; later features overwrite earlier.
    ASSERT_TRUE(write_file_atomic(grid_file_path(),
                                  R"({"bounds":{},"fbbox":[46.3,12.8,49.3,19.0],"lats":[48.0,48.5,49.0],"lons":[16.0,16.5]})"));
    const ForecastGrid grid = load_grid();
    ASSERT_TRUE(grid.usable());
    // Latitude 40.0 lands on row 0 and 60.0 on row 2. The second and third features share cell (2,
    // 1), and the fourth, at 48.4 and 16.2, is nearest to cell (1, 0) but has no rr_acc.
    const std::string text = R"({"timestamps":["a","b","c"],"features":[)"
                             R"({"geometry":{"coordinates":[16.0,40.0]},"properties":{"parameters":{"rr_acc":{"data":[1,2]},"u10m":{"data":[1,1,1]}}}},)"
                             R"({"geometry":{"coordinates":[16.5,60.0]},"properties":{"parameters":{"rr_acc":{"data":[3,null,5,6]},"t2m":{"data":[7]}}}},)"
                             R"({"geometry":{"coordinates":[16.5,60.0]},"properties":{"parameters":{"rr_acc":{"data":[9,null]},"u10m":{"data":[1]},"v10m":{"data":[2]}}}},)"
                             R"({"geometry":{"coordinates":[16.2,48.4]},"properties":{"parameters":{"t2m":{"data":[8,8,8]}}}}]})";
    // With no grid given, values may stay in the document until fill_cubes places them; with one,
    // the reader may have laid them already. Whichever way is taken, the cubes must come out the
    // same.
    for (const ForecastGrid* g : {static_cast<const ForecastGrid*>(nullptr), &grid}) {
        auto doc = read_grid_document(text, g);
        ASSERT_TRUE(doc);
        ForecastCubes cubes;
        if (doc->cubes) {
            cubes = std::move(*doc->cubes);
        } else {
            cubes = *make_cubes(grid, 3);
            fill_cubes(cubes, grid, *doc);
        }
        auto v = [&](ForecastParameter p, std::size_t k, std::size_t i, std::size_t j) { return cubes.value(p, k, i, j); };
        EXPECT_EQ(v(RR_ACC, 0, 0, 0), 1.0f);
        EXPECT_EQ(v(RR_ACC, 1, 0, 0), 2.0f);
        EXPECT_TRUE(std::isnan(v(RR_ACC, 2, 0, 0)));
        // The first feature has u10m but no v10m, so its wind is dropped although the values are
        // there.
        EXPECT_TRUE(std::isnan(v(U10M, 0, 0, 0)));
        EXPECT_EQ(v(RR_ACC, 0, 2, 1), 9.0f);
        EXPECT_TRUE(std::isnan(v(RR_ACC, 1, 2, 1)));  // null leaves nothing; the earlier null neither
        // The fourth value of that feature, 6, has no timestamp (there are three) and is left out.
        EXPECT_EQ(v(RR_ACC, 2, 2, 1), 5.0f);           // the later, shorter feature left it
        EXPECT_EQ(v(T2M, 0, 2, 1), 7.0f);
        EXPECT_EQ(v(U10M, 0, 2, 1), 1.0f);
        EXPECT_EQ(v(V10M, 0, 2, 1), 2.0f);
        EXPECT_TRUE(std::isnan(v(T2M, 0, 1, 0)));  // no rr_acc: not placed at all
        std::size_t known = 0;
        for (float x : cubes.cube[RR_ACC]) known += !std::isnan(x);
        // 1 and 2 in cell (0, 0), 9 and 5 in cell (2, 1). Any more would mean a value was laid
        // somewhere it does not belong.
        EXPECT_EQ(known, 4u);
    }
}

TEST_F(PassTest, ABlockBeyondTheTimeRangeIsNotAskedFor) {
    FakeUpstream up;
    // At these limits adding BLOCK_SECS or the offset of -3600 would overflow. The empty log and
    // URL list show that the block is refused before any request is built, with the same error
    // text as a failed download.
    for (std::int64_t block : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        Status status;
        EXPECT_EQ(run(up, &status, block), "");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, "GeoSphere-Abschnitt " + std::to_string(block) + " nicht ladbar");
    }
    EXPECT_TRUE(up.urls.empty());
}

TEST_F(PassTest, PassesRunOneAtATime) {
    // Several threads ask for the same block; the first pass downloads, the others wait for it
    // and find its files fresh.
    const std::string doc = make_grid_document(small_options());
    // inside counts the fetches running at the moment, most keeps the highest count seen, and
    // fetches counts them all. The 50 ms sleep holds the first pass in its download long enough
    // for the other threads to arrive.
    std::atomic<int> inside{0}, most{0}, fetches{0};
    ForecastSources sources{[&](const std::string&) -> Result<std::string> {
                                int now = ++inside;
                                most = std::max(most.load(), now);
                                ++fetches;
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                --inside;
                                return doc;
                            },
                            [] { return Result<std::vector<Station>>(std::vector<Station>{{48.219, 16.362, 1000, "1", false}}); }};
    // The capture covers the whole process, so it starts before the threads and ends only after
    // all of them are joined.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] { ok += prepare_forecast_block(BLOCK, sources).has_value(); });
    }
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStderr();
    // The five waiting threads succeed as well: once they get the lock they find the block done,
    // so there is one fetch for six successes.
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(most, 1);
}

}  // namespace
