#include "holen/kontingent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestBudget, ARequestBeyondTheLimitWaitsForTheOldestToLeaveTheWindow) {
    RequestBudget budget(3, 300ms);
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.take(0ms), 0ms);
    // No slot within the patience: refused, and not counted.
    EXPECT_EQ(budget.take(0ms), std::nullopt);
    EXPECT_EQ(budget.take(50ms), std::nullopt);
    auto waited = budget.take(5s);
    ASSERT_TRUE(waited);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_GT(*waited, 0ms);
    // The three first ones have left the window by now; the fourth has not.
    EXPECT_EQ(budget.take(0ms), 0ms);
    EXPECT_EQ(budget.take(0ms), 0ms);
    EXPECT_EQ(budget.take(0ms), std::nullopt);
}

// Ten threads at once through four requests per 250 ms: four at once, four a window later, the
// last two a window after that. Counted after take() returns, so a count can only lag behind the
// budget (a time stamp taken there would not be ordered like the budget's own).
TEST(RequestBudget, ManyThreadsNeverExceedTheLimitInAnyWindow) {
    const std::size_t limit = 4;
    const auto window = 250ms;
    RequestBudget budget(limit, window);
    std::atomic<std::size_t> through{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            if (budget.take(10s)) ++through;
        });
    }
    std::this_thread::sleep_until(start + window / 2);
    const std::size_t early = through.load();
    // Checked only while the first window cannot have passed (a busy machine may wake us late).
    if (Clock::now() - start < window) EXPECT_LE(early, limit);
    for (auto& t : threads) t.join();
    EXPECT_EQ(through.load(), 10u);
    EXPECT_GE(Clock::now() - start, 2 * window);  // the ninth and tenth need two windows
}

// The process-wide budget through fetch_bytes: API and tile host count together, other hosts not at all.
class RainViewerBudget : public testing::Test {
protected:
    void SetUp() override {
        bases.set("TROPFBLICK_RAINVIEWER_API_BASE", api.base());
        bases.set("TROPFBLICK_RAINVIEWER_TILE_BASE", tiles.base());
        api.otherwise([](const FakeRequest&) { return FakeReply::json("{}"); });
        tiles.otherwise([](const FakeRequest&) { return FakeReply::png("tile"); });
        other.otherwise([](const FakeRequest&) { return FakeReply::png("other"); });
    }
    void TearDown() override { rainviewer_budget().reset(RAINVIEWER_REQUESTS_PER_WINDOW, RAINVIEWER_WINDOW); }

    FakeUpstream api, tiles, other;
    ScopedEnv bases;
};

TEST_F(RainViewerBudget, ARequestThatFindsNoSlotWithinItsTimeLimitFailsUnsent) {
    rainviewer_budget().reset(2, 60s);
    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 200ms};
    EXPECT_TRUE(fetch_json(api.base() + "/public/weather-maps.json", quick));
    EXPECT_TRUE(fetch_bytes(tiles.base() + "/r/a/512/7/1/1/2/1_1.png", quick));

    const std::string url = tiles.base() + "/r/a/512/7/1/2/2/1_1.png";
    // No slot frees within an attempt's 200 ms: each of the three attempts fails unsent.
    auto refused = fetch_bytes(url, quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "holen gescheitert: " + url + " (RainViewer-Anfragegrenze: keine der 2 Anfragen je 60000 ms binnen 200 ms frei)");
    EXPECT_FALSE(fetch_json(api.base() + "/public/weather-maps.json", quick));
    EXPECT_EQ(api.request_count(), 1u);
    EXPECT_EQ(tiles.request_count(), 1u);

    // Other hosts are not held back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_bytes(other.base() + "/t.png", quick).value_or(""), "other");
    // A base address is a whole host: a longer port number is another host.
    EXPECT_FALSE(is_rainviewer_url(tiles.base() + "0/r/a"));
    EXPECT_TRUE(is_rainviewer_url(tiles.base() + "/r/a"));
}

TEST_F(RainViewerBudget, WaitingForASlotCountsAgainstTheAttemptsTimeLimit) {
    rainviewer_budget().reset(1, 400ms);
    const std::string url = tiles.base() + "/r/a/512/7/1/1/2/1_1.png";
    ASSERT_TRUE(admit_request(url, FetchLimits{}));
    auto left = admit_request(url, FetchLimits{.pause = 1ms, .connect = 30s, .total = 2s});
    ASSERT_TRUE(left);
    EXPECT_LT(left->total, 2s);
    EXPECT_GE(left->total, 2s - 400ms);
    EXPECT_EQ(left->connect, left->total);
    // The waiting request then goes out like any other.
    EXPECT_EQ(fetch_bytes(url, FetchLimits{.pause = 1ms, .connect = 5s, .total = 5s}).value_or(""), "tile");
}

}  // namespace
