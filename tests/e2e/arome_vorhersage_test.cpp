// The forecast images, station files, bounds and prefetch through the real service, with the
// GeoSphere data hub played by a fake server (HTTPS, trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "arome/gitter.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "gemein/json.hpp"
#include "png_lesen.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"

namespace {

// Drives the forecast service end to end: a test scripts what the fake hub answers per block and
// attempt, starts the service on a temporary home directory, asks it over HTTP, and then checks
// the replies, the cache files, the log and the requests the hub saw. Times are offsets from b,
// the start of the current three-hour block, so b + 10800 is the next block. The hub's answers are
// set before the first request that needs them. Work done in the background is awaited through the
// log; that something did not happen is checked by request counts, partly after a short sleep.
std::string fcst(std::int64_t t) { return "/fcst/" + std::to_string(t) + ".png"; }

// The block of now, so that the next one lies within the prefetch horizon.
std::int64_t current_block() { return block_start_of(now_unix()); }

// Waits until the service's log holds `text` n times.
bool wait_for_count(const Service& s, const std::string& text, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The steady clock keeps the limit right if the system time is changed meanwhile. The log is
    // read afresh in each round, since the service goes on writing while the test waits.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string err = s.err();
        std::size_t count = 0;
        // The search resumes one character after each hit, so a text that overlaps itself is
        // counted at each position. The texts used here do not overlap themselves.
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
        if (count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Running out of time is reported, not asserted, so the caller decides whether to stop the
    // test.
    return false;
}

// The lines of `log` appear in this order (others may stand between them).
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    // Position from which the next line is searched; it only moves forward, which is what enforces
    // the order.
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // The added newline ties the text to the end of a log line. The start is not tied, so a
        // prefix before the text would still match.
        std::size_t found = log.find(line + "\n", at);
        // A fatal assertion in a helper leaves only the helper. The test is marked as failed but
        // goes on with its next statement.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
        // Moves past the newline too, so a line listed twice must appear twice in the log.
        at = found + line.size() + 1;
    }
}

// Fixes the block once per test. A test that runs across a block boundary keeps using the same b
// in its scripted answers, requests and expectations, and does not compute a different one
// halfway.
class Forecast : public ForecastServiceTest {
protected:
    const std::int64_t b = current_block();
};

// The normal path: one request for an image fills the cache for the whole block. The later
// requests in the test only read what that first pass wrote.
TEST_F(Forecast, RendersTheBlockIntoImagesAndStationFiles) {
    // The document starts one hour before the block because a document's first hour gets station
    // values but no image. Starting at b - 3600 therefore lets b itself have one.
    geo.answer(b, 1, FakeReply::gzipped(make_grid_document(small_forecast_options(b - 3600)), "application/json"));
    Service service(home.path(), free_port(), env);

    HttpReply first = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers["Content-Type"], "image/png");
    EXPECT_EQ(geo.attempts(b), std::vector<int>{1});
    EXPECT_EQ(geo.server().requests().back().header("User-Agent"), "tropfblick-n950/2.0 (personal use)");

    // Every hour of the block has its image, laid out row by row with north at the top.
    for (int k = 1; k <= 4; ++k) {
        // k is the hour's index in the document: k = 1 is b and k = 4 is b + 10800, which is
        // already the first hour of the next block. Index 0, b - 3600, is left out because it has
        // no image.
        const std::int64_t t = b + 3600 * (k - 1);
        HttpReply r = http_get(service.port(), fcst(t));
        ASSERT_EQ(r.status, 200) << t;
        EXPECT_EQ(r.body, file_text(cache("fcst_" + std::to_string(t) + ".png")));
        auto img = decode_rgba_png(r.body);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 4u);
        ASSERT_EQ(img->height, 3u);
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                EXPECT_EQ(img->at(x, y), small_forecast_pixel(k, static_cast<int>(x), static_cast<int>(y)))
                    << "hour " << k << ", pixel " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(geo.forecast_requests(), 1u);  // the other hours were fresh

    // Station files for the five hours of the document, from the fake station list.
    for (int k = 0; k <= 4; ++k) {
        // Station files begin one index earlier than the images: k = 0 gives b - 3600 with 10.0
        // and 12.0, k = 4 gives b + 10800 with 10.4 and 12.4. The log counts three stations, but
        // only two of them have values in these files.
        const std::int64_t t = b + 3600 * (k - 1);
        char t0[8], t2[8];
        std::snprintf(t0, sizeof t0, "%.1f", 10.0 + k * 0.1);
        std::snprintf(t2, sizeof t2, "%.1f", 12.0 + k * 0.1);
        EXPECT_EQ(file_text(cache("temps_" + std::to_string(t) + ".json")),
                  std::string(R"({"temps":{"11035":)") + t0 + R"(,"11036":)" + t2 +
                      R"(},"wind":{"11035":[5.0,217.0],"11036":[5.0,217.0]}})")
            << k;
    }

    const std::string log = service.err();
    expect_in_order(log, {
        "geosphere: Abschnitt " + std::to_string(b) + " geholt (Temperatur ja, Wind ja)",
        "gitter: 4 x 3 Punkte, 12 Merkmale",
        "stationen: 3 (Parameter TL)",
        "fcst " + local_label(b) + " gerendert",
        "fcst " + local_label(b + 3600) + " gerendert",
        "fcst " + local_label(b + 7200) + " gerendert",
        "fcst " + local_label(b + 10800) + " gerendert",
    });
    EXPECT_EQ(log.find("geosphere: holen"), std::string::npos) << log;
}

TEST_F(Forecast, BoundsAreEmptyWithoutAGridAndComeFromAPassForAnHour) {
    geo.answer(b, 1, FakeReply::json(make_grid_document(small_forecast_options(b - 3600))));
    Service service(home.path(), free_port(), env);

    // No t, a t that is not a number, an empty t and a different parameter are all answered alike:
    // status 200 with an empty object, and no request to the hub.
    for (const char* target : {"/bounds.json", "/bounds.json?t=abc", "/bounds.json?t=", "/bounds.json?x=5"}) {
        HttpReply r = http_get(service.port(), target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.headers["Content-Type"], "application/json");
        EXPECT_EQ(r.body, "{}") << target;
    }
    EXPECT_EQ(geo.forecast_requests(), 0u);

    // The time need not be a full hour: b + 1234 falls into block b, and that is the block asked
    // for.
    HttpReply r = http_get(service.port(), "/bounds.json?t=" + std::to_string(b + 1234));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(geo.attempts(b), std::vector<int>{1});
    // The outer edges of the 3 x 4 cells, with the rounding of binary floating-point arithmetic.
    const double dlat = (48.255 - 48.219) / 2, dlon = (16.446 - 16.362) / 3;
    Json want = Json::object();
    // With dlat = 0.018 and dlon = 0.028, half a cell beyond the outer points gives about 48.21 to
    // 48.264 and 16.348 to 16.46. The reply is compared as text, so reordering these operations
    // could change a last digit and fail the test.
    want["lat_bot"] = 48.219 - dlat * 0.5;
    want["lat_top"] = dlat * 0.5 + 48.255;
    want["lon0"] = 16.362 - dlon * 0.5;
    want["lon1"] = dlon * 0.5 + 16.446;
    EXPECT_EQ(r.body, write_json(want));
    EXPECT_EQ(file_text(cache("grid.json")),
              R"({"bounds":)" + write_json(want) + R"(,"fbbox":[46.3,12.8,49.3,19.0],"lats":[48.219,48.237,48.255],)"
              R"("lons":[16.362,16.39,16.418,16.446]})");
    // With a grid known, "t" runs nothing.
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(b + 10800)).body, write_json(want));
    // The hour b + 10800 belongs to the next block, for which no answer is scripted. The count
    // staying at one shows that the known grid alone was enough.
    EXPECT_EQ(geo.forecast_requests(), 1u);
}

TEST_F(Forecast, AFreshBlockNeedsNoRequestButARestartWithoutGridDownloadsAgain) {
    geo.answer(b, 1, FakeReply::json(make_grid_document(small_forecast_options(b - 3600))));
    {
        // The inner scope ends this service before the next one starts on the same home directory,
        // so only the files on disk carry over.
        Service service(home.path(), free_port(), env);
        ASSERT_EQ(http_get(service.port(), fcst(b)).status, 200);
    }
    EXPECT_EQ(geo.forecast_requests(), 1u);
    {
        // A restart with grid.json: the fresh block is served without a request.
        Service service(home.path(), free_port(), env);
        // Asked without t, so these bounds can only come from the grid.json left by the earlier
        // service.
        EXPECT_NE(http_get(service.port(), "/bounds.json").body, "{}");
        EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
        EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(b)).status, 200);
        EXPECT_EQ(geo.forecast_requests(), 1u);
    }
    // Without grid.json there is no grid to trust the fresh files with: the pass downloads.
    std::filesystem::remove(cache("grid.json"));
    Service service(home.path(), free_port(), env);
    EXPECT_EQ(http_get(service.port(), "/bounds.json").body, "{}");
    EXPECT_NE(http_get(service.port(), "/bounds.json?t=" + std::to_string(b)).body, "{}");
    // Two entries of 1 are two separate passes that each succeeded at the first attempt; a retry
    // within one pass would show as 1, 2.
    EXPECT_EQ(geo.attempts(b), (std::vector<int>{1, 1}));
    EXPECT_TRUE(std::filesystem::exists(cache("grid.json")));
}

TEST_F(Forecast, AnImageThreeHoursOldOrOlderMakesTheRequestRunAPass) {
    geo.answer(b, 1, FakeReply::json(make_grid_document(small_forecast_options(b - 3600))));
    Service service(home.path(), free_port(), env);
    const std::int64_t t = b + 3600;
    const std::string image = cache("fcst_" + std::to_string(t) + ".png");
    ASSERT_EQ(http_get(service.port(), fcst(t)).status, 200);
    ASSERT_EQ(geo.forecast_requests(), 1u);

    set_file_age(image, 10790);  // still fresh, with room for a slow machine
    EXPECT_EQ(http_get(service.port(), fcst(t)).status, 200);
    EXPECT_EQ(geo.forecast_requests(), 1u);

    // Counts the pass that made the image. It is raised inside the comparison below, so the
    // expected totals are 2 and then 3.
    std::size_t passes = 1;
    for (long long age : {10800LL, 13000LL}) {
        // The age is set anew in each round because the pass before has just rewritten the file.
        // 10800 seconds is the limit itself and already counts as old.
        set_file_age(image, age);
        HttpReply r = http_get(service.port(), fcst(t));
        EXPECT_EQ(r.status, 200) << age;
        EXPECT_EQ(geo.forecast_requests(), ++passes) << age;
        EXPECT_TRUE(is_fresh(image)) << age;  // rendered again by that pass
        EXPECT_EQ(r.body, file_text(image)) << age;
    }
}

// A stale image is better than none: when the pass fails, the request still gets status 200 with
// the old file, and the failure shows only in the log.
TEST_F(Forecast, AFailedPassServesAnOlderImageFromDisk) {
    // Every attempt gets a page that is not JSON: six quick failures.
    geo.otherwise(FakeReply::ok("<html></html>", "text/html"));
    Service service(home.path(), free_port(), env);
    const std::int64_t t = b + 3600;
    const std::string image = cache("fcst_" + std::to_string(t) + ".png");
    {
        // The stream is a temporary and closes at the end of this statement. The bytes must be on
        // disk before the age is set, since a later write would renew the file's time.
        std::ofstream(image, std::ios::binary) << "older image";
    }
    // 12000 seconds is past the limit of 10800, so the request has to try a pass before it falls
    // back to this file.
    set_file_age(image, 12000);

    HttpReply r = http_get(service.port(), fcst(t));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Content-Type"], "image/png");
    EXPECT_EQ(r.body, "older image");
    EXPECT_EQ(geo.attempts(b), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(service.wait_for_err("fcst " + std::to_string(t) + ": GeoSphere-Abschnitt " + std::to_string(b) +
                                     " nicht ladbar\n"));

    // The hour after it has no image at all: "not ready".
    HttpReply none = http_get(service.port(), fcst(t + 3600));
    // The fallback is per hour: the old image of t is not used for t + 3600.
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "not ready");
}

TEST_F(Forecast, TheFirstHourOfADocumentStartingAtTheBlockIsNotReady) {
    // Attempt 1 answers a page that is not JSON (no retry), attempt 2 a document from the block.
    geo.answer(b, 1, FakeReply::ok("<html>Wartung</html>", "text/html"));
    geo.answer(b, 2, FakeReply::json(make_grid_document(small_forecast_options(b))));
    Service service(home.path(), free_port(), env);

    // The pass succeeds at attempt 2, yet this request gets 404: b is the first hour of that
    // document and so has no image. The next hour is served, and b does get its station file.
    HttpReply first = http_get(service.port(), fcst(b));
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.headers["Content-Type"], "text/plain");
    EXPECT_EQ(first.body, "not ready");
    EXPECT_EQ(geo.attempts(b), (std::vector<int>{1, 2}));
    // The expected message comes from the same parser the test is linked with, so the check does
    // not depend on the parser's wording.
    const std::string parser = parse_json("<html>Wartung</html>").error().text;
    expect_in_order(service.err(), {
        "geosphere: " + geo.base() + forecast_target(b, 1) + ": " + parser,
        "geosphere: Abschnitt " + std::to_string(b) + " geholt (Temperatur ja, Wind ja)",
    });
    EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
    EXPECT_TRUE(std::filesystem::exists(cache("temps_" + std::to_string(b) + ".json")));
}

TEST_F(Forecast, AnEmptyDocumentGivesNoImage) {
    // An empty object is valid JSON, so the download counts as successful and there is no second
    // attempt. The lack of data is noticed only afterwards, when the image is wanted.
    geo.answer(b, 1, FakeReply::json("{}"));
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    EXPECT_EQ(geo.attempts(b), std::vector<int>{1});
    expect_in_order(service.err(), {
        "geosphere: Abschnitt " + std::to_string(b) + " geholt (Temperatur ja, Wind ja)",
        "fcst " + std::to_string(b + 3600) + ": GeoSphere-Antwort ohne Daten",
    });
}

TEST_F(Forecast, TheThirdHourPrefetchesTheNextBlockOnce) {
    const std::int64_t next = b + 10800;
    geo.answer(b, 1, FakeReply::json(make_grid_document(small_forecast_options(b - 3600))));
    geo.answer(next, 1, FakeReply::json(make_grid_document(small_forecast_options(next - 3600))));
    Service service(home.path(), free_port(), env);

    EXPECT_EQ(http_get(service.port(), fcst(b)).status, 200);
    EXPECT_EQ(http_get(service.port(), fcst(b + 3600)).status, 200);
    // A request that should not happen cannot be waited for, so this leaves time for an unwanted
    // prefetch to reach the fake server before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(geo.attempts(next).empty()) << "no prefetch from the first two hours";

    EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    // Waits for the fourth and last image of the next block. Once its line is in the log, the
    // other images of that pass are written too and can be checked without a race.
    ASSERT_TRUE(wait_for_count(service, "fcst " + local_label(next + 10800) + " gerendert", 1));
    EXPECT_EQ(geo.attempts(next), std::vector<int>{1});
    EXPECT_TRUE(std::filesystem::exists(cache("fcst_" + std::to_string(next + 3600) + ".png")));

    // The next block is fresh now: further requests find nothing to do, in the foreground or back.
    EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    EXPECT_EQ(http_get(service.port(), fcst(next)).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(geo.attempts(next), std::vector<int>{1});
    // In these tests the word is logged when a prefetch fails or finds its block resting, so its
    // absence means the prefetch ran without trouble.
    EXPECT_EQ(service.err().find("Vorausholen"), std::string::npos);
}

TEST_F(Forecast, AFailedPrefetchRestsItsBlockForAMinute) {
    const std::int64_t next = b + 10800;
    geo.answer(b, 1, FakeReply::json(make_grid_document(small_forecast_options(b - 3600))));
    // Every attempt for the next block gets a page that is not JSON: six quick failures.
    geo.otherwise(FakeReply::ok("<html></html>", "text/html"));
    Service service(home.path(), free_port(), env);

    const std::string failed = "Vorausholen " + std::to_string(next) + ": GeoSphere-Abschnitt " + std::to_string(next) + " nicht ladbar";
    // The answer for b is good and serves this request. Only the prefetch it starts for the next
    // block runs into the six failures.
    EXPECT_EQ(http_get(service.port(), fcst(b + 7200)).status, 200);
    ASSERT_TRUE(wait_for_count(service, failed, 1));
    EXPECT_EQ(geo.attempts(next), (std::vector<int>{1, 2, 3, 4, 5, 6}));

    // Within the minute after it the block is not asked for again: neither by the next request's
    // worker nor by a request for one of its hours, which answers "not ready" at once.
    const std::string resting = "GeoSphere-Abschnitt " + std::to_string(next) + " ruht nach Fehlschlag (noch ";
    // b + 10799 is the last second of the block. It still lies in the third hour, so the request
    // starts a prefetch, although no image exists for that exact time.
    EXPECT_EQ(http_get(service.port(), fcst(b + 10799)).status, 404);  // an hour without image
    ASSERT_TRUE(wait_for_count(service, "Vorausholen " + std::to_string(next) + ": " + resting, 1));
    // The same rest applies in the foreground: this request belongs to the failed block and is
    // turned away without a seventh attempt.
    HttpReply r = http_get(service.port(), fcst(next + 3600));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    EXPECT_TRUE(wait_for_count(service, "fcst " + std::to_string(next + 3600) + ": " + resting, 1));
    EXPECT_EQ(geo.attempts(next).size(), 6u);
}

TEST_F(Forecast, HoursAtTheEndsOfTheTimeRangeAreNotReady) {
    // Their blocks reach beyond what 64 bits hold: nothing is asked for, nothing overflows.
    Service service(home.path(), free_port(), env);
    const std::int64_t ends[] = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t t : ends) {
        HttpReply r = http_get(service.port(), fcst(t));
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "not ready");
    }
    EXPECT_EQ(http_get(service.port(), "/bounds.json?t=" + std::to_string(ends[0])).body, "{}");
    EXPECT_EQ(geo.forecast_requests(), 0u);
    const std::string top = "GeoSphere-Abschnitt " + std::to_string(block_start_of(ends[0])) + " nicht ladbar\n";
    const std::string bottom = "GeoSphere-Abschnitt " + std::to_string(block_start_of(ends[1])) + " nicht ladbar\n";
    // The whole log is compared, not searched, so any further line, such as one from a prefetch,
    // would fail the test. Both image requests and the bounds request leave one line each, in the
    // order they were made.
    EXPECT_EQ(service.err(), "fcst " + std::to_string(ends[0]) + ": " + top + "fcst " + std::to_string(ends[1]) + ": " + bottom +
                                 "bounds: " + top);
}

TEST_F(Forecast, AFullBlockOfTheRealGrid) {
    // Apart from the first hour and the share of nulls, the options keep their defaults, which
    // describe the full area: 222 x 167 = 37074 points.
    GridDocumentOptions options;
    options.first_hour = b - 3600;
    options.null_share = 0.001;
    geo.answer(b, 1, FakeReply::gzipped(make_grid_document(options), "application/json"));
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), fcst(b + 3600));
    ASSERT_EQ(r.status, 200);
    auto img = decode_rgba_png(r.body);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 222u);
    EXPECT_EQ(img->height, 167u);
    expect_in_order(service.err(), {"gitter: 222 x 167 Punkte, 37074 Merkmale"});
    std::vector<double> lats, lons;
    // Rebuilds the axes from the model's own grid formulas, rounded to four decimals, so the
    // expected bounds do not come from the service's output.
    for (int m = 0; m < AREA_LAT_COUNT; ++m) lats.push_back(round_to(model_lat(AREA_LAT_FIRST + m), 4));
    for (int n = 0; n < AREA_LON_COUNT; ++n) lons.push_back(round_to(model_lon(AREA_LON_FIRST + n), 4));
    // 167 latitudes have 166 gaps between them and 222 longitudes have 221, hence the divisors.
    const double dlat = (lats.back() - lats.front()) / 166, dlon = (lons.back() - lons.front()) / 221;
    Json want = Json::object();
    want["lat_bot"] = lats.front() - dlat * 0.5;
    want["lat_top"] = dlat * 0.5 + lats.back();
    want["lon0"] = lons.front() - dlon * 0.5;
    want["lon1"] = dlon * 0.5 + lons.back();
    EXPECT_EQ(http_get(service.port(), "/bounds.json").body, write_json(want));
    // Pins two corner values as plain numbers. The bounds above are computed with shared helpers,
    // so a change in those could otherwise shift both sides unnoticed.
    EXPECT_EQ(lats.front(), 46.311);
    EXPECT_EQ(lons.back(), 18.994);
}

}  // namespace
