#include "jetzt/jetzt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "arome/produkte.hpp"
#include "attrappe.hpp"
#include "holen/dateien.hpp"
#include "holen/stand.hpp"
#include "heim.hpp"
#include "jetzt/bilder.hpp"
#include "netcdf_schreiben.hpp"
#include "png_lesen.hpp"
#include "proj_orakel.hpp"
#include "prozess.hpp"

namespace {

constexpr std::int64_t REFERENCE = 1794490200;  // 2026-11-12 13:30 UTC
constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();

std::string stamp(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::vector<double> minutes(std::size_t steps) {
    std::vector<double> m;
    for (std::size_t k = 0; k < steps; ++k) m.push_back(15.0 * static_cast<double>(k));
    return m;
}

// The real grid with the sharp-edged pattern.
NowcastAnswer real_answer(std::size_t steps, std::int64_t reference = REFERENCE) {
    NowcastAnswer a;
    a.reference = stamp(reference);
    a.minutes = minutes(steps);
    a.rr = nowcast_test_pattern;
    return a;
}

// A small grid in the middle of the box (fast to write): rain everywhere in step 0.
NowcastAnswer small_answer(std::int64_t reference, std::size_t steps = 13) {
    NowcastAnswer a;
    a.reference = stamp(reference);
    a.minutes = minutes(steps);
    a.nx = 40;
    a.ny = 30;
    a.x0 = 500000;
    a.y0 = 400000;
    a.rr = [](std::size_t, double, double) { return 1.0; };
    return a;
}

// PROJ's grid point (Debian proj-bin's cs2cs, EPSG:31287's parameters on WGS84) of every pixel
// centre, top row first.
const std::vector<std::pair<double, double>>& pixel_points_by_proj() {
    static const std::vector<std::pair<double, double>> points = [] {
        std::vector<std::pair<double, double>> centres;
        for (std::uint32_t r = 0; r < NOWCAST_HEIGHT; ++r) {
            for (std::uint32_t j = 0; j < NOWCAST_WIDTH; ++j) {
                centres.emplace_back(NOWCAST_LON0 + NOWCAST_DLON * j, NOWCAST_LAT0 + NOWCAST_DLAT * (NOWCAST_HEIGHT - 1 - r));
            }
        }
        return proj_transform("+proj=longlat +ellps=WGS84",
                              "+proj=lcc +lat_1=46 +lat_2=49 +lat_0=47.5 +lon_0=13.333333333333333 +x_0=400000 "
                              "+y_0=400000 +ellps=WGS84",
                              centres, "%.4f");
    }();
    return points;
}

// The pixels a step of real_answer must have, or nothing where a pixel centre lies within a
// millimetre of a cell edge (either cell would be right).
struct Expected {
    std::string rgba;
    std::vector<bool> sure;
};
Expected expected_pixels(std::size_t k) {
    const auto& points = pixel_points_by_proj();
    Expected e{std::string(points.size() * 4, '\0'), std::vector<bool>(points.size(), true)};
    for (std::size_t p = 0; p < points.size(); ++p) {
        const auto [x, y] = points[p];
        const double cx = (x - 20000.0) / 1000.0, cy = (y - 190000.0) / 1000.0;
        if (std::fabs(cx - std::floor(cx) - 0.5) < 1e-6 || std::fabs(cy - std::floor(cy) - 0.5) < 1e-6) {
            e.sure[p] = false;
        }
        const double col = std::round(cx), row = std::round(cy);
        if (col < 0 || col > 700 || row < 0 || row > 430) continue;
        const double mm = nowcast_test_pattern(k, 20000.0 + 1000.0 * col, 190000.0 + 1000.0 * row);
        if (std::isnan(mm) || mm < 0) continue;
        const auto c = rain_colour(mm * 4.0);
        if (!c) continue;
        e.rgba[p * 4] = static_cast<char>(c->red);
        e.rgba[p * 4 + 1] = static_cast<char>(c->green);
        e.rgba[p * 4 + 2] = static_cast<char>(c->blue);
        e.rgba[p * 4 + 3] = static_cast<char>(RAIN_ALPHA);
    }
    return e;
}

using Images = std::map<std::int64_t, std::string>;

Result<NowcastRun> make(const std::string& bytes, Images& images, std::int64_t newer_than = NONE) {
    return make_nowcast_images(bytes, newer_than,
                               [&images](std::int64_t, std::int64_t t, const std::string& png) -> Status {
                                   images[t] = png;
                                   return {};
                               });
}

}  // namespace

TEST(NowcastImages, SharpEdgesPixelExactForRunsOf11To13Steps) {
    ASSERT_EQ(pixel_points_by_proj().size(), std::size_t{NOWCAST_WIDTH} * NOWCAST_HEIGHT);
    struct Case {
        std::size_t steps;
        std::optional<LambertParameters> mapping;
    };
    for (const Case& c : {Case{11, std::nullopt}, Case{12, std::nullopt}, Case{13, AUSTRIA_LAMBERT_WGS84}}) {
        NowcastAnswer a = real_answer(c.steps);
        a.mapping = c.mapping;
        Images images;
        auto run = make(nowcast_netcdf(a), images);
        ASSERT_TRUE(run) << run.error().text;
        EXPECT_EQ(run->reference, REFERENCE);
        ASSERT_EQ(run->times.size(), c.steps);
        ASSERT_EQ(images.size(), c.steps);
        for (std::size_t k = 0; k < c.steps; ++k) {
            const std::int64_t t = REFERENCE + 900 * static_cast<std::int64_t>(k);
            EXPECT_EQ(run->times[k], t);
            auto image = decode_rgba_png(images[t]);
            ASSERT_TRUE(image);
            ASSERT_EQ(image->width, NOWCAST_WIDTH);
            ASSERT_EQ(image->height, NOWCAST_HEIGHT);
            const Expected e = expected_pixels(k);
            std::size_t wrong = 0, coloured = 0, unsure = 0;
            for (std::size_t p = 0; p < e.sure.size(); ++p) {
                if (!e.sure[p]) {
                    ++unsure;
                    continue;
                }
                if (image->pixels.compare(p * 4, 4, e.rgba, p * 4, 4) != 0) ++wrong;
                if (e.rgba[p * 4 + 3] != 0) ++coloured;
            }
            EXPECT_EQ(wrong, 0u) << c.steps << " Schritte, Schritt " << k;
            EXPECT_GT(coloured, 10000u);
            EXPECT_LT(unsure, 5u);
        }
    }
}

// The pixel cells are kept between runs of the same grid: a grid of another extent after the real
// one must get its own (the small grid's 40 x 30 cells of about 1 km² cover about 1,200 pixels),
// wet or dry (a dry step's image is one shared PNG).
TEST(NowcastImages, AnotherGridAfterTheRealOneGetsItsOwnCells) {
    Images real;
    ASSERT_TRUE(make(nowcast_netcdf(real_answer(11)), real));
    for (const double mm : {1.0, 0.0}) {
        NowcastAnswer a = small_answer(REFERENCE, 2);
        a.rr = [mm](std::size_t, double, double) { return mm; };
        Images images;
        auto run = make(nowcast_netcdf(a), images);
        ASSERT_TRUE(run) << run.error().text;
        ASSERT_EQ(images.size(), 2u);
        for (const auto& [t, png] : images) {
            auto image = decode_rgba_png(png);
            ASSERT_TRUE(image);
            ASSERT_EQ(image->width, NOWCAST_WIDTH);
            ASSERT_EQ(image->height, NOWCAST_HEIGHT);
            std::size_t coloured = 0;
            for (std::size_t p = 3; p < image->pixels.size(); p += 4) coloured += image->pixels[p] != 0;
            if (mm > 0) {
                EXPECT_GT(coloured, 1000u) << t;
                EXPECT_LT(coloured, 1400u) << t;
            } else {
                EXPECT_EQ(coloured, 0u) << t;
            }
        }
    }
}

TEST(NowcastImages, UnusableAnswersMakeNoImage) {
    NowcastAnswer no_steps = real_answer(0);
    NowcastAnswer displaced = real_answer(13);
    displaced.lat_shift = 0.004;  // about 450 m north: more than a quarter cell
    NowcastAnswer wrong_mapping = real_answer(13);
    wrong_mapping.mapping = AUSTRIA_LAMBERT_WGS84;
    wrong_mapping.mapping->origin_lon = 13.5;
    NowcastAnswer small_shift = small_answer(REFERENCE);
    small_shift.lat_shift = 0.001;  // about 110 m: within a quarter cell, drawn
    struct Case {
        std::string bytes;
        std::int64_t newer_than;
        std::string error;  // empty: usable
    };
    const Case cases[] = {
        {nowcast_netcdf(no_steps), NONE, "keine Zeitschritte"},
        {nowcast_netcdf(displaced), NONE, "Gitter passt nicht: Zelle (0, 0) liegt"},
        {nowcast_netcdf(wrong_mapping), NONE, "Gitter passt nicht: Zelle (0, 0) liegt"},
        {nowcast_netcdf(small_answer(REFERENCE)), REFERENCE, "kein neuerer Lauf"},
        {"{\"type\":\"FeatureCollection\",\"features\":[]}", NONE, "keine HDF5-Datei"},
        {nowcast_netcdf(small_shift), NONE, ""},
    };
    for (const Case& c : cases) {
        Images images;
        auto run = make(c.bytes, images, c.newer_than);
        if (c.error.empty()) {
            EXPECT_TRUE(run) << run.error().text;
            EXPECT_EQ(images.size(), 13u);
            continue;
        }
        ASSERT_FALSE(run) << c.error;
        EXPECT_TRUE(run.error().text.starts_with(c.error)) << run.error().text;
        EXPECT_TRUE(images.empty()) << c.error;
    }
}

namespace {

// A fake hub whose nowcast can be changed by the test: the metadata's newest run, the answer of
// the run, or failure. Each request is recorded with the test's clock.
class NowcastHub {
public:
    NowcastHub() {
        m_hub.otherwise([this](const FakeRequest& r) {
            std::lock_guard hold(m_mutex);
            m_times.push_back(m_clock);
            if (m_silent) return FakeReply::hanging();
            if (m_failing) return FakeReply::error(503, "{\"detail\":\"busy\"}");
            if (m_data_failing && r.target.find("/metadata") == std::string::npos) return FakeReply::error(500);
            if (r.target == "/v1/grid/forecast/nowcast-v1-15min-1km/metadata") {
                ++m_metadata;
                const std::string t = stamp(m_latest);
                return FakeReply::json("{\"last_forecast_reftime\":\"" + t.substr(0, 10) + "T" + t.substr(11, 5) +
                                       "+00:00\",\"forecast_length\":13}");
            }
            if (r.target == "/v1/grid/forecast/nowcast-v1-15min-1km?parameters=rr&bbox=46.30,12.80,49.30,19.00"
                            "&output_format=netcdf") {
                ++m_data;
                if (m_raw) return FakeReply::ok(*m_raw, "application/x-netcdf");
                if (!m_answers.contains(m_latest)) m_answers[m_latest] = nowcast_netcdf(m_make(m_latest));
                return FakeReply::ok(m_answers[m_latest], "application/x-netcdf");
            }
            return FakeReply::error(404, "not found");
        });
    }

    // Callers wait for the fetch (the tests of the fetching rules see its outcome at once).
    NowcastSource::Settings settings(const std::string& dir) const {
        return {m_hub.base(), "nowcast-v1-15min-1km", dir,
                FetchLimits{std::chrono::milliseconds(5), std::chrono::milliseconds(2000),
                            std::chrono::milliseconds(5000)},
                std::chrono::milliseconds(60000), {}};
    }
    // The answer of the run as these bytes instead (nothing: the answers made again).
    void raw(std::optional<std::string> bytes) {
        std::lock_guard hold(m_mutex);
        m_raw = std::move(bytes);
    }
    void publish(std::int64_t reference) {
        std::lock_guard hold(m_mutex);
        m_latest = reference;
    }
    void answers(std::function<NowcastAnswer(std::int64_t)> make) {
        std::lock_guard hold(m_mutex);
        m_make = std::move(make);
        m_answers.clear();
    }
    void failing(bool on) {
        std::lock_guard hold(m_mutex);
        m_failing = on;
    }
    // Connections accepted, never answered.
    void silent(bool on) {
        std::lock_guard hold(m_mutex);
        m_silent = on;
    }
    void data_failing(bool on) {
        std::lock_guard hold(m_mutex);
        m_data_failing = on;
    }
    void clock(std::int64_t now) {
        std::lock_guard hold(m_mutex);
        m_clock = now;
    }
    std::size_t metadata() {
        std::lock_guard hold(m_mutex);
        return m_metadata;
    }
    std::size_t data() {
        std::lock_guard hold(m_mutex);
        return m_data;
    }
    std::vector<std::int64_t> times() {
        std::lock_guard hold(m_mutex);
        return m_times;
    }
    std::size_t requests() const { return m_hub.request_count(); }

private:
    std::mutex m_mutex;
    std::int64_t m_latest = REFERENCE;
    std::int64_t m_clock = 0;
    bool m_failing = false;
    bool m_data_failing = false;
    bool m_silent = false;
    std::size_t m_metadata = 0;
    std::size_t m_data = 0;
    std::vector<std::int64_t> m_times;
    std::function<NowcastAnswer(std::int64_t)> m_make = [](std::int64_t r) { return small_answer(r); };
    std::map<std::int64_t, std::string> m_answers;
    std::optional<std::string> m_raw;
    // Last: it stops (with the connections that call the handler) before the members above go.
    FakeUpstream m_hub;
};

}  // namespace

TEST(NowcastSource, FetchesWhenAskedAndOnlyNewerRuns) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource source(hub.settings(dir.path()));
    EXPECT_FALSE(source.held());
    EXPECT_EQ(hub.requests(), 0u);  // nothing before it is asked for

    const std::int64_t now = REFERENCE + 1800;
    auto run = source.current(now);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->reference, REFERENCE);
    EXPECT_EQ(run->times.size(), 13u);
    EXPECT_EQ(hub.metadata(), 1u);
    EXPECT_EQ(hub.data(), 1u);
    for (std::int64_t t : run->times) EXPECT_TRUE(file_present(source.image_path(REFERENCE, t)));

    // Within five minutes the metadata is not asked again.
    source.current(now + 60);
    source.current(now + 299);
    EXPECT_EQ(hub.requests(), 2u);
    // Then it is, and tells of nothing new: no answer fetched.
    source.current(now + 300);
    EXPECT_EQ(hub.metadata(), 2u);
    EXPECT_EQ(hub.data(), 1u);

    // A newer run of 12 steps replaces the held one.
    hub.publish(REFERENCE + 900);
    hub.answers([](std::int64_t r) { return small_answer(r, 12); });
    run = source.current(now + 600);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->reference, REFERENCE + 900);
    EXPECT_EQ(run->times.size(), 12u);
    EXPECT_EQ(hub.data(), 2u);
    EXPECT_EQ(hub.requests(), 5u);

    // Past a run younger than 15 minutes nothing is looked for, metadata interval or not.
    hub.publish(REFERENCE + 2400);
    EXPECT_EQ(source.current(REFERENCE + 2700)->reference, REFERENCE + 2400);
    EXPECT_EQ(hub.requests(), 7u);
    EXPECT_EQ(source.current(REFERENCE + 3000)->reference, REFERENCE + 2400);
    EXPECT_EQ(source.current(REFERENCE + 3299)->reference, REFERENCE + 2400);
    EXPECT_EQ(hub.requests(), 7u);
    source.current(REFERENCE + 3300);
    EXPECT_EQ(hub.metadata(), 5u);
}

TEST(NowcastSource, FailuresKeepTheRunHeldAndAreNotRepeatedAtOnce) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource source(hub.settings(dir.path()));
    std::int64_t now = REFERENCE + 1800;

    // The hub failing from the start: no run, the document without frames, no image.
    hub.failing(true);
    EXPECT_FALSE(source.current(now));
    const std::size_t attempts = hub.requests();
    EXPECT_EQ(attempts, 3u);  // the client's three attempts
    const Response empty = serve_nowcast_index_from(source, now + 60);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body,
              "{\"bounds\":{\"lat_bot\":46.3005,\"lat_top\":49.2975,\"lon0\":12.80095,\"lon1\":18.99745},"
              "\"frames\":[]}");
    EXPECT_EQ(serve_nowcast_image_from(source, REFERENCE, now + 60).status, 404);
    EXPECT_EQ(hub.requests(), attempts);  // nothing asked again at once

    hub.failing(false);
    now += 300;
    ASSERT_TRUE(source.current(now));
    EXPECT_EQ(serve_nowcast_image_from(source, REFERENCE + 900, now).status, 200);

    // A newer run announced whose answer fails: the old run stays served; two minutes later
    // only the answer is asked again, the metadata having told of it already.
    hub.publish(REFERENCE + 900);
    hub.data_failing(true);
    now += 300;
    EXPECT_EQ(source.current(now)->reference, REFERENCE);
    const std::size_t metadata = hub.metadata();
    EXPECT_EQ(serve_nowcast_image_from(source, REFERENCE + 900, now + 60).status, 200);
    hub.data_failing(false);
    EXPECT_EQ(source.current(now + 119)->reference, REFERENCE);
    EXPECT_EQ(source.current(now + 120)->reference, REFERENCE + 900);
    EXPECT_EQ(hub.metadata(), metadata);

    // A newer run whose lat/lon disagree with its grid is refused, the run held stays with its
    // images, and the same run is not fetched again.
    hub.publish(REFERENCE + 1800);
    hub.answers([](std::int64_t r) {
        NowcastAnswer a = small_answer(r);
        a.lat_shift = 0.01;
        return a;
    });
    now += 600;
    EXPECT_EQ(source.current(now)->reference, REFERENCE + 900);
    const std::size_t data = hub.data();
    EXPECT_EQ(source.current(now + 300)->reference, REFERENCE + 900);
    EXPECT_EQ(source.current(now + 600)->reference, REFERENCE + 900);
    EXPECT_EQ(hub.data(), data);
    const Response image = serve_nowcast_image_from(source, REFERENCE + 900, now + 600);
    EXPECT_EQ(image.status, 200);
    EXPECT_STREQ(image.content_type, "image/png");
}

TEST(NowcastSource, DocumentListsTheStepsOfTheRunHeld) {
    TempDir dir;
    NowcastHub hub;
    hub.answers([](std::int64_t r) { return small_answer(r, 11); });
    NowcastSource source(hub.settings(dir.path()));
    const Response doc = serve_nowcast_index_from(source, REFERENCE + 1800);
    ASSERT_EQ(doc.status, 200);
    auto json = parse_json(doc.body);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["run"], REFERENCE);
    EXPECT_EQ((*json)["bounds"], nowcast_bounds());
    const Json& frames = (*json)["frames"];
    ASSERT_EQ(frames.size(), 11u);
    // Austrian time (the unit tests run with TZ=Europe/Vienna).
    EXPECT_EQ(frames[0], (Json{{"label", "Do 14:30"}, {"t", REFERENCE}}));
    EXPECT_EQ(frames[10], (Json{{"label", "Do 17:00"}, {"t", REFERENCE + 9000}}));
    EXPECT_EQ(serve_nowcast_image_from(source, REFERENCE + 9000, REFERENCE + 1800).status, 200);
    const Response other = serve_nowcast_image_from(source, REFERENCE + 9900, REFERENCE + 1800);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "not found");
}

// The hub allows 5 requests per second and 240 per hour. Three hours of a map page asking every
// few seconds, new runs every 15 minutes ready 30 minutes after their time, and half an hour of
// a failing hub stay far within both, counted on the clock the source is given.
TEST(NowcastSource, RequestsStayWithinTheHubsLimits) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource source(hub.settings(dir.path()));
    const std::int64_t start = REFERENCE + 1800;
    for (std::int64_t now = start; now < start + 3 * 3600; now += 7) {
        hub.clock(now);
        hub.publish((now - 1800) / 900 * 900);
        hub.failing(now >= start + 3600 && now < start + 5400);
        source.current(now);
    }
    const auto times = hub.times();
    ASSERT_GT(times.size(), 20u);
    std::deque<std::int64_t> second, hour;
    std::size_t most_per_second = 0, most_per_hour = 0;
    for (std::int64_t t : times) {
        second.push_back(t);
        hour.push_back(t);
        while (second.front() <= t - 1) second.pop_front();
        while (hour.front() <= t - 3600) hour.pop_front();
        most_per_second = std::max(most_per_second, second.size());
        most_per_hour = std::max(most_per_hour, hour.size());
    }
    EXPECT_LE(most_per_second, 5u);
    EXPECT_LE(most_per_hour, 240u);
    // Every run was fetched once: 12 runs in three hours, less those of the failing half hour.
    EXPECT_GE(hub.data(), 9u);
    EXPECT_LE(hub.data(), 12u);
    RecordProperty("requests", static_cast<int>(times.size()));
    RecordProperty("most_per_hour", static_cast<int>(most_per_hour));
}

TEST(NowcastSource, OneFetchAtATimeTheOthersWait) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource source(hub.settings(dir.path()));
    std::vector<std::thread> callers;
    std::atomic<int> with_run{0};
    for (int k = 0; k < 8; ++k) {
        callers.emplace_back([&] {
            if (source.current(REFERENCE + 1800)) ++with_run;
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(hub.metadata(), 1u);
    EXPECT_EQ(hub.data(), 1u);
    EXPECT_EQ(with_run.load(), 8);
}

namespace {

// The names of the files in a folder.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every step's image of the run as the route serves it.
std::map<std::int64_t, std::string> served_images(NowcastSource& source, const NowcastRun& run, std::int64_t now) {
    std::map<std::int64_t, std::string> out;
    for (std::int64_t t : run.times) {
        const Response r = serve_nowcast_image_from(source, t, now);
        EXPECT_EQ(r.status, 200) << t;
        out[t] = r.body;
    }
    return out;
}

}  // namespace

// A newer run whose answer is of no use this time (no steps, still the run before, a step that
// cannot be read halfway through) leaves the held run with its own images and no file of its own,
// and is fetched again after the rest, not refused for good.
TEST(NowcastSource, AnAnswerOfNoUseThisTimeLeavesTheHeldRunAndIsTriedAgain) {
    struct Case {
        const char* what;
        std::function<std::string(std::int64_t)> answer;  // of the newer run
    };
    const auto wetter = [](std::int64_t r) {
        NowcastAnswer a = small_answer(r);
        a.rr = [](std::size_t, double, double) { return 5.0; };
        return a;
    };
    const Case cases[] = {
        {"ohne Schritte", [](std::int64_t r) { return nowcast_netcdf(small_answer(r, 0)); }},
        {"noch der Lauf davor", [](std::int64_t r) { return nowcast_netcdf(small_answer(r - 900)); }},
        {"Schritt 6 nicht lesbar",
         [&](std::int64_t r) { return with_step_damaged(nowcast_netcdf(wetter(r)), "rr", 6); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        NowcastHub hub;
        NowcastSource source(hub.settings(dir.path()));
        std::int64_t now = REFERENCE + 1800;
        const auto held = source.current(now);
        ASSERT_TRUE(held);
        const auto before = served_images(source, *held, now);
        const auto files = files_in(dir.path());
        ASSERT_EQ(files.size(), 13u);

        hub.publish(REFERENCE + 900);
        hub.answers(wetter);
        hub.raw(c.answer(REFERENCE + 900));
        now += 300;
        EXPECT_EQ(source.current(now)->reference, REFERENCE);
        EXPECT_EQ(served_images(source, *held, now), before);
        EXPECT_EQ(files_in(dir.path()), files);
        const Response doc = serve_nowcast_index_from(source, now);
        EXPECT_EQ((*parse_json(doc.body))["frames"].size(), 13u);

        // Two minutes later the same run is asked for again and, answered well, held.
        const std::size_t data = hub.data();
        hub.raw(std::nullopt);
        EXPECT_EQ(source.current(now + 119)->reference, REFERENCE);
        EXPECT_EQ(hub.data(), data);
        EXPECT_EQ(source.current(now + 120)->reference, REFERENCE + 900);
        EXPECT_EQ(hub.data(), data + 1);
        EXPECT_NE(served_images(source, *source.held(), now + 120).begin()->second, before.begin()->second);
    }
}

// A fetch that throws (out of memory) is a failure: logged once, and nothing is asked for two minutes.
TEST(NowcastSource, AFetchThatThrowsRestsLikeOneThatFails) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource::Settings settings = hub.settings(dir.path());
    std::atomic<int> calls{0};
    settings.fetch = [&calls](const std::string&) -> Result<std::string> {
        ++calls;
        throw std::bad_alloc();
    };
    NowcastSource source(settings);
    const std::int64_t now = REFERENCE + 1800;
    reset_upstream_states();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 10; ++k) {
        EXPECT_FALSE(source.current(now + k));
        EXPECT_EQ(serve_nowcast_index_from(source, now + k).status, 200);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(err, "nowcast: std::bad_alloc\n");
    // The status document tells of it.
    EXPECT_EQ(upstream_states().nowcast.failed, now);
    EXPECT_EQ(upstream_states().nowcast.error, "std::bad_alloc");
    EXPECT_FALSE(upstream_states().nowcast.ok);
    source.current(now + 120);
    EXPECT_EQ(calls.load(), 2);
}

// The held run goes with its images: a step whose image is gone is not listed, and a run as old
// as the sweep's limit is not held any more (nor fetched again while the hub offers only it).
TEST(NowcastSource, TheHeldRunAgesOutWithItsImages) {
    TempDir dir;
    NowcastHub hub;
    NowcastSource source(hub.settings(dir.path()));
    const std::int64_t now = REFERENCE + 1800;
    reset_upstream_states();
    ASSERT_TRUE(source.current(now));
    EXPECT_EQ(upstream_states().nowcast.ok, now);
    ASSERT_EQ(std::remove(source.image_path(REFERENCE, REFERENCE + 900).c_str()), 0);
    auto doc = parse_json(serve_nowcast_index_from(source, now).body);
    ASSERT_EQ((*doc)["frames"].size(), 12u);
    EXPECT_EQ((*doc)["frames"][1]["t"], REFERENCE + 1800);

    const std::size_t data = hub.data();
    const Response late = serve_nowcast_index_from(source, REFERENCE + NOWCAST_RUN_MAX_AGE_SECS);
    EXPECT_EQ(late.body,
              "{\"bounds\":{\"lat_bot\":46.3005,\"lat_top\":49.2975,\"lon0\":12.80095,\"lon1\":18.99745},"
              "\"frames\":[]}");
    EXPECT_EQ(serve_nowcast_image_from(source, REFERENCE + 1800, REFERENCE + NOWCAST_RUN_MAX_AGE_SECS).status, 404);
    serve_nowcast_index_from(source, REFERENCE + NOWCAST_RUN_MAX_AGE_SECS + 600);
    EXPECT_EQ(hub.data(), data);
}

// With a hub that takes connections and never answers, the document and the images answer within
// about a second, before a run is held and after, the first time and every time.
TEST(NowcastSource, ASilentHubKeepsNoRequestWaiting) {
    TempDir dir;
    auto hub = std::make_unique<NowcastHub>();
    NowcastSource::Settings settings = hub->settings(dir.path());
    settings.wait = NowcastSource::Settings{}.wait;
    settings.limits.total = std::chrono::milliseconds(60000);
    NowcastSource source(settings);
    const auto within = [](const char* what, auto&& request) {
        const auto started = std::chrono::steady_clock::now();
        const Response r = request();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << what;
        return r;
    };

    // First the held run, then the hub falls silent when the metadata is due again.
    std::int64_t now = REFERENCE + 1800;
    for (int k = 0; k < 60 && !source.held(); ++k) {
        within("Dokument", [&] { return serve_nowcast_index_from(source, now); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(source.held());
    hub->silent(true);
    now += 300;
    for (int k = 0; k < 3; ++k) {
        const Response doc = within("Dokument mit Lauf", [&] { return serve_nowcast_index_from(source, now + k); });
        EXPECT_EQ((*parse_json(doc.body))["run"], REFERENCE);
        const Response image = within("Bild", [&] { return serve_nowcast_image_from(source, REFERENCE + 900, now + k); });
        EXPECT_EQ(image.status, 200);
    }

    // A source without a run, the hub silent from the start.
    TempDir other_dir;
    NowcastSource::Settings other = settings;
    other.dir = other_dir.path();
    NowcastSource fresh(other);
    for (int k = 0; k < 3; ++k) {
        const Response doc = within("erstes Dokument", [&] { return serve_nowcast_index_from(fresh, now + k); });
        EXPECT_EQ(doc.status, 200);
        EXPECT_EQ((*parse_json(doc.body))["frames"].size(), 0u);
        EXPECT_EQ(within("erstes Bild", [&] { return serve_nowcast_image_from(fresh, REFERENCE, now + k); }).status,
                  404);
    }
    // The hanging fetches end when the hub goes.
    hub.reset();
}
