#include "holen/kontingent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestBudget, ASlotHoldsAWindowFromWhenItsRequestIsSentAndAnUnsentOneComesBackAtOnce) {
    RequestBudget budget(2, 300ms);
    auto first = budget.take(0ms);
    ASSERT_TRUE(first);
    {
        auto dropped = budget.take(0ms);
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(budget.take(0ms));
    }
    auto second = budget.take(0ms);  // the dropped ticket's slot, at once
    ASSERT_TRUE(second);
    // No slot within the patience: refused, and not counted.
    EXPECT_FALSE(budget.take(0ms));
    EXPECT_FALSE(budget.take(50ms));
    EXPECT_EQ(budget.until_free(), 1s);  // unsent tickets hold a whole window at least

    // Sent well after they were taken: the window runs from the sending.
    std::this_thread::sleep_for(150ms);
    const auto sent_at = Clock::now();
    first->sent();
    second->sent();
    auto third = budget.take(5s);
    ASSERT_TRUE(third);
    EXPECT_GE(Clock::now() - sent_at, 300ms);
    EXPECT_GT(third->waited(), 0ms);
    third->sent();
    auto fourth = budget.take(0ms);
    EXPECT_TRUE(fourth);
    EXPECT_FALSE(budget.take(0ms));
}

TEST(RequestBudget, KeepFreeLeavesTheLastSlotsToOthersAndUntilFreeTellsWhenOneFrees) {
    RequestBudget budget(7, 60s);
    for (int i = 0; i < 2; ++i) budget.take(0ms, 5)->sent();
    EXPECT_FALSE(budget.take(0ms, 5));
    EXPECT_EQ(budget.until_free(5), 60s);
    EXPECT_EQ(budget.until_free(), 1s);  // free now: the least a Retry-After says
    for (int i = 0; i < 5; ++i) budget.take(0ms)->sent();
    EXPECT_FALSE(budget.take(0ms));
    EXPECT_FALSE(budget.take(1s));  // nothing frees within a second: refused without waiting it out
    EXPECT_EQ(budget.until_free(), 60s);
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
            if (auto ticket = budget.take(10s)) {
                ticket->sent();
                ++through;
            }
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

TEST_F(RainViewerBudget, ARequestThatFindsNoSlotFailsAtOnceUnsentTellingWhenOneFrees) {
    rainviewer_budget().reset(7, 60s);  // two for tiles, the last five for the frame list
    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 5s, .budget = &rainviewer_budget()};
    const std::string list = api.base() + "/public/weather-maps.json";
    EXPECT_TRUE(fetch_bytes(tiles.base() + "/r/a/512/7/1/1/2/1_1.png", quick));
    EXPECT_TRUE(fetch_bytes(tiles.base() + "/r/a/512/7/1/2/2/1_1.png", quick));

    const std::string url = tiles.base() + "/r/a/512/7/1/3/2/1_1.png";
    auto refused = fetch_bytes(url, quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "holen gescheitert: " + url + " (RainViewer-Anfragegrenze: keine der 2 Anfragen je 60000 ms binnen 2000 ms frei)");
    EXPECT_GE(refused.error().retry_after_secs, 59);
    EXPECT_LE(refused.error().retry_after_secs, 60);
    EXPECT_EQ(tiles.request_count(), 2u);

    // The frame list still has its five.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fetch_json(list, quick));
    auto list_refused = fetch_json(list, quick);
    ASSERT_FALSE(list_refused);
    EXPECT_EQ(list_refused.error().text,
              "holen gescheitert: " + list + " (RainViewer-Anfragegrenze: keine der 7 Anfragen je 60000 ms binnen 2000 ms frei)");
    EXPECT_EQ(api.request_count(), 5u);

    // Other hosts are not held back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_bytes(other.base() + "/t.png", quick).value_or(""), "other");
    // A base address is a whole host: a longer port number is another host.
    EXPECT_FALSE(rainviewer_budget().site_of(tiles.base() + "0/r/a"));
    EXPECT_TRUE(rainviewer_budget().site_of(tiles.base() + "/r/a"));
}

TEST_F(RainViewerBudget, EveryRedirectFollowedToRainViewerTakesASlot) {
    rainviewer_budget().reset(10, 60s);  // five for tiles
    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 5s, .budget = &rainviewer_budget()};
    tiles.on("/hop/2", FakeReply::redirect("/hop/1"));
    tiles.on("/hop/1", FakeReply::redirect("/tile"));
    other.on("/to-tiles", FakeReply::redirect(tiles.base() + "/tile"));

    EXPECT_EQ(fetch_bytes(other.base() + "/to-tiles", quick).value_or(""), "tile");  // one slot
    EXPECT_EQ(fetch_bytes(tiles.base() + "/hop/2", quick).value_or(""), "tile");     // three
    // The fifth slot takes this one to /hop/1; its redirect finds none.
    auto refused = fetch_bytes(tiles.base() + "/hop/1", quick);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("(RainViewer-Anfragegrenze: keine der 5 Anfragen"), std::string::npos)
        << refused.error().text;
    EXPECT_GT(refused.error().retry_after_secs, 0);
    EXPECT_EQ(tiles.request_count(), 5u);
    EXPECT_EQ(tiles.count("/tile"), 2u);
}

// The fetcher counts only against what its caller hands over: RainViewer's hosts are not
// recognised by their address.
TEST_F(RainViewerBudget, OnlyAFetchHandedTheBudgetCountsAgainstIt) {
    rainviewer_budget().reset(6, 60s);  // one for tiles
    const FetchLimits unbudgeted{.pause = 1ms, .connect = 5s, .total = 5s};
    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 5s, .budget = &rainviewer_budget()};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetch_bytes(tiles.base() + "/r/a", unbudgeted)) << i;
    EXPECT_TRUE(fetch_bytes(tiles.base() + "/r/a", quick));
    auto refused = fetch_bytes(tiles.base() + "/r/a", quick);
    ASSERT_FALSE(refused);
    EXPECT_GT(refused.error().retry_after_secs, 0);
    EXPECT_EQ(tiles.request_count(), 4u);
}

// Mixed traffic through a budget of ten requests a second, with tiles behind redirects and
// handshakes held up now and then (a request taken long before it is sent): the arrival times
// at the fake hosts never hold more than ten in any second, nor more than five tile requests.
TEST_F(RainViewerBudget, NoWindowHoldsMoreThanTheLimitWhileTheBudgetIsSaturated) {
    const std::size_t limit = 10;
    const auto window = 1000ms;
    FakeUpstream slow_tiles(Tls::trusted);
    bases.set("TROPFBLICK_RAINVIEWER_TILE_BASE", slow_tiles.base());
    rainviewer_budget().reset(limit, window);

    std::mutex mutex;
    std::vector<Clock::time_point> tile_arrivals, all_arrivals;
    auto arrived = [&](bool tile) {
        std::lock_guard lock(mutex);
        (tile ? tile_arrivals : all_arrivals).push_back(Clock::now());
        if (tile) all_arrivals.push_back(tile_arrivals.back());
    };
    std::atomic<int> connections{0};
    slow_tiles.before_handshake([&] {
        if (connections++ % 3 == 0) std::this_thread::sleep_for(300ms);
    });
    slow_tiles.on_prefix("/via/", [&](const FakeRequest& r) {
        arrived(true);
        return FakeReply::redirect("/tile/" + r.target.substr(5));
    });
    slow_tiles.on_prefix("/tile/", [&](const FakeRequest&) {
        arrived(true);
        return FakeReply::png("tile");
    });
    api.on("/public/weather-maps.json", [&](const FakeRequest&) {
        arrived(false);
        return FakeReply::json("{}");
    });

    const FetchLimits quick{.pause = 1ms, .connect = 5s, .total = 5s, .budget = &rainviewer_budget()};
    const auto end = Clock::now() + 3200ms;
    std::atomic<int> refused{0}, other_failures{0};
    auto client = [&](int n) {
        for (int k = 0; Clock::now() < end; ++k) {
            const bool list = n == 0;
            const std::string url = list ? api.base() + "/public/weather-maps.json"
                                         : slow_tiles.base() + (k % 2 ? "/via/" : "/tile/") + std::to_string(n * 1000 + k);
            auto got = fetch_bytes(url, quick);
            if (!got && got.error().retry_after_secs > 0) ++refused;
            else if (!got) ++other_failures;
            std::this_thread::sleep_for(list ? 150ms : 20ms);
        }
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 6; ++n) threads.emplace_back(client, n);
    for (auto& t : threads) t.join();

    // The fakes log a moment after the client sent: allow that moment at the window's end.
    auto most_in_a_window = [&](std::vector<Clock::time_point> times) {
        std::sort(times.begin(), times.end());
        std::size_t most = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            auto last = std::lower_bound(times.begin() + i, times.end(), times[i] + window - 50ms);
            most = std::max(most, static_cast<std::size_t>(last - (times.begin() + i)));
        }
        return most;
    };
    EXPECT_LE(most_in_a_window(all_arrivals), limit);
    EXPECT_LE(most_in_a_window(tile_arrivals), limit - RAINVIEWER_FRAME_LIST_RESERVE);
    EXPECT_GE(all_arrivals.size(), 2 * limit);  // the budget, not the clients, set the pace
    EXPECT_GT(refused, 0);
    EXPECT_EQ(other_failures, 0);
}

}  // namespace

// The data hub's budget on a simulated clock, every kind of caller for hours: foreground passes
// in bursts, station and nowcast requests now and then, a prefetch asking whenever it can. No
// second holds more than 5 requests sent, no hour more than 240, and what the user looks at
// still gets its slots while the prefetch takes all it may.
TEST(HubBudget, HoursOfEveryCallerStayWithinBothLimitsAndTheForegroundGoesFirst) {
    Clock::time_point now{};
    HubBudget budget([&] { return now; });
    std::vector<Clock::time_point> sent;
    std::size_t foreground_asked = 0, foreground_given = 0;
    auto ask = [&](Priority priority) {
        auto slot = budget.take(priority, 0ms);
        if (!slot) {
            EXPECT_GT(slot.error().retry_after_secs, 0);
            EXPECT_TRUE(slot.error().text.starts_with("Datenhub-Anfragegrenze: ")) << slot.error().text;
            return false;
        }
        slot->sent();
        sent.push_back(now);
        return true;
    };
    testing::internal::CaptureStderr();
    for (int step = 0; step < 4 * 3600 * 20; ++step) {  // four hours in steps of 50 ms
        now += 50ms;
        // A burst of 18 requests every 20 minutes (a map page opened), one request every 10 minutes
        // (station values), one every 2.5 minutes (nowcast), and the prefetch on every step.
        int wanted = 0;
        if (step % (20 * 60 * 20) == 0) wanted += 18;
        if (step % (10 * 60 * 20) == 7) wanted += 1;
        if (step % (150 * 20) == 13) wanted += 1;
        for (int i = 0; i < wanted; ++i) {
            ++foreground_asked;
            foreground_given += ask(Priority::foreground);
        }
        ask(Priority::prefetch);
    }
    const std::string log = testing::internal::GetCapturedStderr();

    std::size_t worst_second = 0, worst_hour = 0;
    for (std::size_t i = 0, j = 0, k = 0; i < sent.size(); ++i) {
        while (sent[j] + 1s <= sent[i]) ++j;
        while (sent[k] + 3600s <= sent[i]) ++k;
        worst_second = std::max(worst_second, i - j + 1);
        worst_hour = std::max(worst_hour, i - k + 1);
    }
    EXPECT_EQ(worst_second, HUB_REQUESTS_PER_SECOND);
    EXPECT_LE(worst_hour, HUB_REQUESTS_PER_HOUR);
    // Bursts of 18 get 5 a second (the rest is refused and answered with what is held), the
    // occasional requests always get theirs: the prefetch never takes the reserve.
    EXPECT_GE(foreground_given, foreground_asked / 3);
    EXPECT_GT(sent.size(), 4 * (HUB_REQUESTS_PER_HOUR - HUB_PREFETCH_HOUR_RESERVE) - 10);
    // Refusals come in episodes of one line each, not one line each.
    const auto lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 4 * 3 + 1) << log;
    EXPECT_TRUE(log.starts_with("Datenhub: Anfragegrenze erreicht, Anfragen ruhen (")) << log;
}

TEST(HubBudget, ThePrefetchLeavesTheLastSlotsOfASecondAndOfAnHourToTheForeground) {
    Clock::time_point now{};
    HubBudget budget([&] { return now; });
    testing::internal::CaptureStderr();
    std::vector<HubBudget::Slot> held;
    for (std::size_t i = 0; i < HUB_REQUESTS_PER_SECOND - HUB_PREFETCH_SECOND_RESERVE; ++i) {
        auto slot = budget.take(Priority::prefetch, 0ms);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(budget.take(Priority::prefetch, 0ms));
    for (std::size_t i = 0; i < HUB_PREFETCH_SECOND_RESERVE; ++i) {
        auto slot = budget.take(Priority::foreground, 0ms);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    // An unsent slot comes back when dropped; sent ones hold their second.
    held.pop_back();
    auto again = budget.take(Priority::foreground, 0ms);
    ASSERT_TRUE(again);
    held.push_back(std::move(*again));
    for (auto& slot : held) slot.sent();
    now += 999ms;
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    now += 1ms;
    EXPECT_TRUE(budget.take(Priority::prefetch, 0ms));

    HubBudget hourly([&] { return now; });
    std::size_t prefetched = 0;
    for (int i = 0; i < 400; ++i) {
        now += 1s;
        if (auto slot = hourly.take(Priority::prefetch, 0ms)) {
            slot->sent();
            ++prefetched;
        }
        if (i == 399) break;
    }
    EXPECT_EQ(prefetched, HUB_REQUESTS_PER_HOUR - HUB_PREFETCH_HOUR_RESERVE);
    for (std::size_t i = 0; i < HUB_PREFETCH_HOUR_RESERVE; ++i) {
        now += 1s;
        auto slot = hourly.take(Priority::foreground, 0ms);
        ASSERT_TRUE(slot) << i;
        slot->sent();
    }
    now += 1s;
    auto spent = hourly.take(Priority::foreground, 0ms);
    ASSERT_FALSE(spent);
    // The first request of the hour leaves the window at 3601 s.
    EXPECT_EQ(spent.error().retry_after_secs, 3601 - 461);
    testing::internal::GetCapturedStderr();
}

// A 429 stops every caller until its reset, bounded; odd header values end in the bounds.
TEST(HubBudget, A429PausesEveryCallerForAsLongAsItAsksWithinBounds) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::int64_t now_unix = 1'798'860'000;  // 2027-01-02T03:20:00Z
    struct Case {
        Headers headers;
        std::chrono::seconds pause;
    };
    const Case cases[] = {
        {{{"ratelimit-reset", "17"}}, 17s},
        {{{"ratelimit-reset", "0"}}, HUB_PAUSE_MIN},
        {{{"ratelimit-reset", "-1"}}, HUB_PAUSE_UNKNOWN},
        {{{"ratelimit-reset", "1000000000"}}, HUB_PAUSE_MAX},
        {{{"ratelimit-reset", "1e3"}}, HUB_PAUSE_UNKNOWN},
        {{{"ratelimit-reset", ""}, {"retry-after", "120"}}, 120s},  // an unreadable reset: Retry-After
        {{{"retry-after", "Sat, 02 Jan 2027 03:25:00 GMT"}}, 300s},
        {{{"retry-after", "Sat, 02 Jan 2027 03:00:00 GMT"}}, HUB_PAUSE_UNKNOWN},  // in the past
        {{{"x-ratelimit-remaining-second", "0"}}, HUB_PAUSE_UNKNOWN},            // no reset at all
        {{}, HUB_PAUSE_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pause_asked(c.headers, now_unix), c.pause) << (c.headers.empty() ? "" : c.headers[0].second);
    }

    Clock::time_point now{};
    HubBudget budget([&] { return now; });
    testing::internal::CaptureStderr();
    budget.pause(30s);
    budget.pause(5s);  // a shorter pause does not end a longer one
    for (Priority p : {Priority::foreground, Priority::prefetch}) {
        auto refused = budget.take(p, 0ms);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().retry_after_secs, 30);
    }
    now += 29s;
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    now += 1s;
    EXPECT_TRUE(budget.take(Priority::foreground, 0ms));
    budget.pause(std::chrono::seconds{-1});  // bounded: at least a second
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    now += 1s;
    EXPECT_TRUE(budget.take(Priority::foreground, 0ms));
    budget.pause(std::chrono::seconds{1'000'000'000});
    now += 61s;  // a new episode
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    now += 3538s;
    EXPECT_FALSE(budget.take(Priority::foreground, 0ms));
    now += 1s;
    EXPECT_TRUE(budget.take(Priority::foreground, 0ms));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Datenhub: Anfragegrenze erreicht, Anfragen ruhen (der Datenhub bat um Pause, noch 30 s)\n"
                   "Datenhub: Anfragegrenze erreicht, Anfragen ruhen (der Datenhub bat um Pause, noch 3539 s)\n"
                   "Datenhub: Anfragegrenze erreicht, Anfragen ruhen (der Datenhub bat um Pause, noch 1 s)\n");
}
