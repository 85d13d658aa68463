#include "arome/routen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arome/gitter.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"

namespace {

constexpr std::int64_t B = 1714564800;   // a block start
constexpr std::int64_t NOW = B + 1800;  // the clock in these cases

struct Starter {
    std::vector<std::int64_t> started;
    bool refuse = false;
    void operator()(std::int64_t block) {
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        started.push_back(block);
    }
};

bool schedule(Starter& s, std::int64_t t, std::int64_t now = NOW) {
    return schedule_prefetch_at(t, now, [&](std::int64_t b) { s(b); });
}

TEST(Prefetch, StartsOneWorkerForTheNextBlockFromTheThirdHour) {
    Starter s;
    EXPECT_FALSE(schedule(s, B));
    EXPECT_FALSE(schedule(s, B + 3600));
    EXPECT_FALSE(schedule(s, B + 7199));
    EXPECT_TRUE(schedule(s, B + 7200));
    EXPECT_FALSE(schedule(s, B + 7200));   // already scheduled
    EXPECT_FALSE(schedule(s, B + 10799));  // the same next block
    EXPECT_EQ(s.started, std::vector<std::int64_t>{B + 10800});
    EXPECT_TRUE(prefetch_pending(B + 10800));

    // The worker's last step releases the block: a later request may start it again.
    release_prefetch(B + 10800);
    EXPECT_FALSE(prefetch_pending(B + 10800));
    EXPECT_TRUE(schedule(s, B + 7200));
    EXPECT_EQ(s.started.size(), 2u);
    release_prefetch(B + 10800);
}

TEST(Prefetch, OnlyWithinFortyEightHours) {
    Starter s;
    const std::int64_t later = B + 10 * 10800;
    // The next block starts exactly 48 hours after now: still scheduled.
    EXPECT_TRUE(schedule(s, later + 7200, later + 10800 - 172800));
    EXPECT_FALSE(schedule(s, later + 7200 + 10800, later + 10800 - 172800));
    EXPECT_FALSE(schedule(s, later + 7200, later + 10800 - 172801 - 10800));
    EXPECT_EQ(s.started, std::vector<std::int64_t>{later + 10800});
    release_prefetch(later + 10800);
    // Times at the ends of the range start nothing and do not overflow.
    EXPECT_FALSE(schedule(s, std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(schedule(s, std::numeric_limits<std::int64_t>::max() - 10800, std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(schedule(s, std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(s.started.size(), 1u);
}

TEST(Prefetch, AWorkerThatCannotStartReleasesItsBlock) {
    Starter s;
    s.refuse = true;
    EXPECT_FALSE(schedule(s, B + 3 * 10800 + 7200));
    EXPECT_FALSE(prefetch_pending(B + 4 * 10800));
    s.refuse = false;
    EXPECT_TRUE(schedule(s, B + 3 * 10800 + 7200));
    EXPECT_EQ(s.started, std::vector<std::int64_t>{B + 4 * 10800});
    release_prefetch(B + 4 * 10800);
}

// An exception in a worker's pass (std::bad_alloc on a huge answer) ends that worker like a failed
// pass: it is logged, the block is released, and the process goes on. The worker runs on a thread
// of its own, where an escaping exception would end the process.
TEST(Prefetch, AnExceptionEndsOnlyTheWorker) {
    struct Case {
        std::function<Status(std::int64_t)> pass;
        std::string logged;
    };
    const std::int64_t block = B + 6 * 10800;
    const Case cases[] = {
        {[](std::int64_t) -> Status { throw std::bad_alloc(); }, "Vorausholen " + std::to_string(block) + ": std::bad_alloc\n"},
        {[](std::int64_t) -> Status { throw 42; }, "Vorausholen " + std::to_string(block) + ": unbekannte Ausnahme\n"},
        {[](std::int64_t) -> Status { return fail("GeoSphere-Antwort ohne Daten"); },
         "Vorausholen " + std::to_string(block) + ": GeoSphere-Antwort ohne Daten\n"},
        {[](std::int64_t) -> Status { return {}; }, ""},
    };
    for (const Case& c : cases) {
        Starter s;
        ASSERT_TRUE(schedule(s, block - 10800 + 7200));
        ASSERT_TRUE(prefetch_pending(block));
        ::testing::internal::CaptureStderr();
        std::thread(prefetch_block_with, block, c.pass).join();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_FALSE(prefetch_pending(block));  // a later request may schedule it again
    }
}

class ForecastRoutes : public ::testing::Test {
protected:
    void SetUp() override { forget_grid_for_tests(); }
    void TearDown() override { forget_grid_for_tests(); }
    TempHome home;
};

TEST_F(ForecastRoutes, AFreshImageIsServedWithoutAPass) {
    // An hour in the past: nothing is scheduled, and with a fresh file no pass runs (the
    // upstream of this process is not reachable from a test).
    const std::int64_t t = 1000 * 10800;
    ASSERT_TRUE(write_file_atomic(forecast_image_path(t), "PNG-Bytes"));
    Response r = serve_forecast_image(t);
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.content_type, "image/png");
    EXPECT_EQ(r.body, "PNG-Bytes");
}

TEST_F(ForecastRoutes, BoundsWithoutAGridAndWithoutAUsableHourAreEmpty) {
    for (const char* query : {"", "t=", "t=abc", "t=1.5", "x=1714564800", "t=+-1", "t=99999999999999999999"}) {
        Response r = serve_bounds(query);
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_STREQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, "{}") << query;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));  // no pass has run
}

TEST_F(ForecastRoutes, BoundsOfAKnownGrid) {
    ASSERT_TRUE(write_file_atomic(grid_file_path(),
                                  R"({"bounds":{"lon1":2.5,"lat_bot":1.0,"lat_top":2.0,"lon0":0.5},"fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,2.0],"lons":[1.0,2.0]})"));
    Response r = serve_bounds("t=1714564800");  // a grid is known: no pass
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"lat_bot":1.0,"lat_top":2.0,"lon0":0.5,"lon1":2.5})");
}

// Without a grid, a pass slower than the bounds wait goes on in the background: the requests
// meanwhile answer {} without starting another, and the one after its end finds the grid.
TEST_F(ForecastRoutes, ASlowPassForTheBoundsGoesOnInTheBackground) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> passes{0};
    auto slow = [&](std::int64_t block) -> Status {
        ++passes;
        EXPECT_EQ(block, B);
        opened.wait();
        EXPECT_TRUE(write_file_atomic(grid_file_path(), R"({"bounds":{"lon1":2.5,"lat_bot":1.0,"lat_top":2.0,"lon0":0.5},)"
                                                        R"("fbbox":[46.3,12.8,49.3,19.0],"lats":[1.0,2.0],"lons":[1.0,2.0]})"));
        return {};
    };
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(serve_bounds("t=" + std::to_string(B + 60), 100ms, slow).body, "{}");
    EXPECT_EQ(serve_bounds("t=" + std::to_string(B + 3600), 50ms, slow).body, "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(passes.load(), 1);

    gate.set_value();
    wait_for_bounds_pass();
    EXPECT_EQ(serve_bounds("", 0ms, slow).body, R"({"lat_bot":1.0,"lat_top":2.0,"lon0":0.5,"lon1":2.5})");
    EXPECT_EQ(passes.load(), 1);
}

}  // namespace
