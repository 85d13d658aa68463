// Base-map tiles kept fresh: the route against a fake tile server, with tiles aged by setting
// their file time back and a renewer whose clock the tests can move on.
#include "holen/erneuern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/grundkarte.hpp"
#include "holen/stand.hpp"
#include "png_schreiben.hpp"
#include "prozess.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long long DAY = 86400;
// The renewal must send this text back unchanged as If-Modified-Since, so the tests compare it as
// a string and not as a time.
const std::string LAST_MODIFIED = "Mon, 13 Nov 2023 22:13:20 GMT";

// A tile answer: a PNG told apart by `label`.
FakeReply tile_reply(const std::string& label, std::vector<std::pair<std::string, std::string>> headers) {
    FakeReply reply = FakeReply::png(tile_png(label));
    for (auto& header : headers) reply.headers.push_back(std::move(header));
    return reply;
}

// Without headers the 304 brings neither validators nor a lifetime, so renew_tile must keep those
// of the old record.
FakeReply not_modified(std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeReply reply;
    reply.status = 304;
    reply.headers = std::move(headers);
    return reply;
}

// Holds upstream answers until opened, counting how many are held at a time.
class HeldAnswers {
public:
    ~HeldAnswers() { open(); }
    // Runs on the server's side of a request. The count goes up under the lock and waiters are
    // told before the wait gives the lock back, so wait_until_held sees each arrival. Once the
    // gate is open, later calls pass straight through, because m_open is not set back.
    void hold() {
        std::unique_lock lock(m_mutex);
        m_most = std::max(m_most, ++m_held);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_held;
    }
    // Has no time limit: n must not exceed the renewals that can run at once (2 with these
    // settings), and the call belongs before open(), after which the count falls again.
    void wait_until_held(int n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held >= n; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // The highest number held together, which stays readable after the gate has opened and the
    // current count is back at zero.
    int most() {
        std::lock_guard lock(m_mutex);
        return m_most;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_held = 0, m_most = 0;
};

class FreshTiles : public testing::Test {
protected:
    // env takes its value from server.base(), so server has to stay declared before env: members
    // are initialised in the order of their declaration. A renewer local to a test is destroyed
    // before the fixture, so its workers are joined while the server, the directory and the clock
    // offset still exist.
    FreshTiles() : env("TROPFBLICK_OSM_BASE", server.base()) {}

    // The clock steps in the tests are worked out from these numbers: 61 is just past the pause of
    // 60, and 601 just past the rest of 600. The clock function is called by the worker threads
    // too, which is why clock_offset is atomic.
    TileRenewer::Settings settings() {
        return {.at_once = 2,
                .rest_secs = 600,
                .pause_secs = 60,
                .queue_limit = 256,
                .fetch = {.pause = 1ms, .connect = 2000ms, .total = 3000ms},
                .now_secs = [this] { return now_unix() + clock_offset.load(); }};
    }
    // The request path under which the fake server keeps its answers, e.g. {5, 17, 11} gives
    // "/5/17/11.png".
    static std::string target(const Tile& t) {
        return "/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png";
    }
    std::string path(const Tile& t) const { return home.cache_file(osm_tile_name(t)); }
    // The suffix is written out rather than taken from tile_record_name, so a changed record name
    // on disk makes the tests fail.
    std::string record(const Tile& t) const { return path(t) + ".meta"; }
    // Sorted because a directory is listed in no fixed order. Records and temporaries are listed
    // as well, so a leftover of either kind shows up.
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(cache_dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The tile fetched once through the route (with the given answer) and then aged.
    void cache(TileRenewer& renewer, const Tile& t, FakeReply first, long long age_secs) {
        server.on(target(t), std::move(first));
        Response r = serve_base_tile(t, renewer);
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(r.status, 200) << r.body;
        // Ageing has to follow the fetch, since writing the file sets its time to now. The tile's
        // own time is enough: tile_due does not look at the time of the record.
        set_file_age(path(t), age_secs);
    }

    TempHome home;
    FakeUpstream server;
    ScopedEnv env;
    std::atomic<std::int64_t> clock_offset{0};
};

TEST_F(FreshTiles, AMissIsKeptWithItsRecordAndStaysFreshForTheLongerOfSevenDaysAndItsLifetime) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        long long age_secs;
        bool renewed;
    };
    const Case cases[] = {
        {"no lifetime, 6 days", {}, 6 * DAY, false},
        {"no lifetime, 7 days", {}, 7 * DAY, true},
        {"max-age of a minute, 6 days", {{"Cache-Control", "max-age=60"}}, 6 * DAY, false},
        {"max-age of 30 days, 29 days", {{"Cache-Control", "max-age=2592000"}}, 29 * DAY, false},
        {"max-age of 30 days, 31 days", {{"Cache-Control", "max-age=2592000"}}, 31 * DAY, true},
        {"Expires 10 days after Date, 9 days",
         {{"Date", "Mon, 13 Nov 2023 22:13:20 GMT"}, {"Expires", "Thu, 23 Nov 2023 22:13:20 GMT"}},
         9 * DAY,
         false},
        {"Expires 10 days after Date, 11 days",
         {{"Date", "Mon, 13 Nov 2023 22:13:20 GMT"}, {"Expires", "Thu, 23 Nov 2023 22:13:20 GMT"}},
         11 * DAY,
         true},
        {"a file time ahead of the clock", {}, -30 * DAY, false},
    };
    TileRenewer renewer(settings());
    std::int64_t column = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tile t{5, column++, 11};
        auto headers = c.headers;
        headers.emplace_back("ETag", "\"t\"");
        cache(renewer, t, tile_reply("tile", headers), c.age_secs);
        EXPECT_TRUE(file_present(record(t)));
        server.on(target(t), not_modified());

        Response again = serve_base_tile(t, renewer);
        renewer.wait_idle();
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, tile_png("tile"));
        EXPECT_EQ(server.count(target(t)), c.renewed ? 2u : 1u);
    }
}

TEST_F(FreshTiles, AStaleTileIsServedAtOnceAndConfirmedOrReplacedWithTheValidatorsItHas) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> first_headers;
        FakeReply renewal;
        std::string if_none_match, if_modified_since;  // "" = not sent
        std::string kept;                              // the tile afterwards
    };
    const std::string overlong = "\"" + std::string(300, 'e') + "\"";
    const Case cases[] = {
        {"both validators, 304", {{"ETag", "\"v1\""}, {"Last-Modified", LAST_MODIFIED}}, not_modified(), "\"v1\"",
         LAST_MODIFIED, tile_png("old")},
        {"an ETag only, 304", {{"ETag", "W/\"v1\""}}, not_modified(), "W/\"v1\"", "", tile_png("old")},
        {"a Last-Modified only, 304", {{"Last-Modified", LAST_MODIFIED}}, not_modified(), "", LAST_MODIFIED, tile_png("old")},
        {"both validators, 200", {{"ETag", "\"v1\""}, {"Last-Modified", LAST_MODIFIED}},
         tile_reply("new", {{"ETag", "\"v2\""}}), "\"v1\"", LAST_MODIFIED, tile_png("new")},
        {"no validators, 200", {}, tile_reply("new", {}), "", "", tile_png("new")},
        {"an overlong ETag is never sent back", {{"ETag", overlong}}, tile_reply("new", {}), "", "", tile_png("new")},
    };
    TileRenewer renewer(settings());
    std::int64_t column = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tile t{6, column++, 20};
        cache(renewer, t, tile_reply("old", c.first_headers), 8 * DAY);
        server.on(target(t), c.renewal);

        Response r = serve_base_tile(t, renewer);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, tile_png("old"));  // the cached bytes, whatever the renewal brings
        renewer.wait_idle();

        auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        const FakeRequest& asked = requests.back();
        EXPECT_EQ(asked.target, target(t));
        EXPECT_EQ(asked.has_header("If-None-Match"), !c.if_none_match.empty());
        EXPECT_EQ(asked.header("If-None-Match"), c.if_none_match);
        EXPECT_EQ(asked.has_header("If-Modified-Since"), !c.if_modified_since.empty());
        EXPECT_EQ(asked.header("If-Modified-Since"), c.if_modified_since);
        EXPECT_FALSE(asked.has_header("Cache-Control"));
        EXPECT_FALSE(asked.has_header("Pragma"));

        // Confirmed or replaced, the tile counts as fetched now and is served without a request.
        EXPECT_EQ(file_text(path(t)), c.kept);
        EXPECT_LT(*file_age_seconds(path(t), now_unix_ns()), 60);
        const std::size_t asked_so_far = server.request_count();
        EXPECT_EQ(serve_base_tile(t, renewer).body, c.kept);
        renewer.wait_idle();
        EXPECT_EQ(server.request_count(), asked_so_far);
    }
    // The 200 brought a new validator; a 304 without one kept the old.
    EXPECT_NE(file_text(record({6, 0, 20})).find("etag \"v1\"\n"), std::string::npos);
    EXPECT_NE(file_text(record({6, 3, 20})).find("etag \"v2\"\n"), std::string::npos);
    EXPECT_EQ(renewer.counts().confirmed, 3u);
    EXPECT_EQ(renewer.counts().replaced, 3u);
    for (const std::string& name : cache_entries()) EXPECT_FALSE(is_write_temporary_name(name)) << name;
}

// Starts with 10 days (864000 s), so an age of 11 days is stale. The 304 raises the lifetime to 20
// days (1728000 s): at 19 days the tile is fresh, though it would be due under the old value, and
// at 21 days it is asked about again. That last 304 names no lifetime, and the 20 days must
// remain.
TEST_F(FreshTiles, A304RenewsTheLifetimeItGivesAndKeepsTheOneItLeavesOut) {
    TileRenewer renewer(settings());
    const Tile t{7, 1, 1};
    cache(renewer, t, tile_reply("old", {{"ETag", "\"v1\""}, {"Cache-Control", "max-age=864000"}}), 11 * DAY);
    server.on(target(t), not_modified({{"Cache-Control", "max-age=1728000"}}));
    serve_base_tile(t, renewer);
    renewer.wait_idle();
    EXPECT_NE(file_text(record(t)).find("lifetime 1728000\n"), std::string::npos);

    set_file_age(path(t), 19 * DAY);  // within the 20 days the 304 gave
    server.on(target(t), not_modified());
    serve_base_tile(t, renewer);
    renewer.wait_idle();
    // Still the first fetch and one renewal: the serving at 19 days sent nothing.
    EXPECT_EQ(server.count(target(t)), 2u);
    set_file_age(path(t), 21 * DAY);
    serve_base_tile(t, renewer);
    renewer.wait_idle();
    EXPECT_EQ(server.count(target(t)), 3u);
    EXPECT_NE(file_text(record(t)).find("lifetime 1728000\n"), std::string::npos);
}

TEST_F(FreshTiles, ADamagedOrMissingRecordMeansNoValidatorsNeverAFailedTile) {
    struct Case {
        const char* what;
        std::function<void(const std::string& record)> damage;
    };
    const Case cases[] = {
        {"missing", [](const std::string& r) { std::filesystem::remove(r); }},
        {"garbage", [](const std::string& r) { ASSERT_TRUE(write_file_atomic(r, "\x01\x02 etag \"v1\"")); }},
        {"cut short", [](const std::string& r) {
             std::string text = file_text(r);
             ASSERT_TRUE(write_file_atomic(r, text.substr(0, text.size() - 3)));
         }},
        // Last: the new record cannot be written there, and a failure pauses all renewals.
        {"a directory", [](const std::string& r) {
             std::filesystem::remove(r);
             std::filesystem::create_directory(r);
         }},
    };
    TileRenewer renewer(settings());
    std::int64_t column = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tile t{8, column++, 3};
        cache(renewer, t, tile_reply("old", {{"ETag", "\"v1\""}, {"Last-Modified", LAST_MODIFIED}}), 8 * DAY);
        c.damage(record(t));
        set_file_age(path(t), 8 * DAY);
        server.on(target(t), tile_reply("new", {}));

        Response r = serve_base_tile(t, renewer);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, tile_png("old"));
        renewer.wait_idle();
        const FakeRequest asked = server.requests().back();
        EXPECT_FALSE(asked.has_header("If-None-Match"));
        EXPECT_FALSE(asked.has_header("If-Modified-Since"));
    }
    // The tile whose record was replaced by a directory was fetched anew but its record not written.
    EXPECT_EQ(renewer.counts().replaced + renewer.counts().failed, 4u);
}

TEST_F(FreshTiles, NoStoreServesTheTileAndKeepsNothing) {
    TileRenewer renewer(settings());
    const Tile fresh{9, 1, 1}, stale{9, 2, 2};
    server.on(target(fresh), tile_reply("once", {{"Cache-Control", "no-store"}}));
    Response r = serve_base_tile(fresh, renewer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tile_png("once"));
    EXPECT_FALSE(file_present(path(fresh)));
    EXPECT_FALSE(file_present(record(fresh)));

    // A kept tile whose renewal says no-store is removed with its record.
    cache(renewer, stale, tile_reply("kept", {{"ETag", "\"v1\""}}), 8 * DAY);
    server.on(target(stale), tile_reply("newer", {{"Cache-Control", "no-store"}}));
    EXPECT_EQ(serve_base_tile(stale, renewer).body, tile_png("kept"));
    renewer.wait_idle();
    EXPECT_EQ(cache_entries(), std::vector<std::string>{});
    EXPECT_EQ(renewer.counts().dropped, 1u);
}

TEST_F(FreshTiles, UpstreamDownKeepsTheOldTileLogsOncePerEpisodeAndRestsTenMinutesPerTile) {
    TileRenewer renewer(settings());
    const Tile a{10, 1, 1}, b{10, 2, 2};
    cache(renewer, a, tile_reply("tile a", {{"ETag", "\"a\""}}), 8 * DAY);
    cache(renewer, b, tile_reply("tile b", {{"ETag", "\"b\""}}), 8 * DAY);
    const std::string record_a = file_text(record(a));
    server.on(target(a), FakeReply::error(503));
    server.on(target(b), FakeReply::closed());
    const std::size_t before = server.request_count();
    auto asked = [&] { return server.request_count() - before; };
    // Serves the tile (always the cached bytes) and waits for any renewal it started.
    auto serve = [&](const Tile& t, const std::string& expected) {
        EXPECT_EQ(serve_base_tile(t, renewer).body, expected);
        renewer.wait_idle();
    };

    testing::internal::CaptureStderr();
    serve(a, tile_png("tile a"));
    EXPECT_EQ(asked(), 3u);  // three attempts, once
    serve(a, tile_png("tile a"));      // the tile rests
    serve(b, tile_png("tile b"));      // every renewal pauses for a minute after a failure
    EXPECT_EQ(asked(), 3u);
    clock_offset = 61;
    serve(b, tile_png("tile b"));
    serve(a, tile_png("tile a"));
    EXPECT_EQ(asked(), 6u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(renewer.counts().failed, 2u);
    EXPECT_TRUE(err.starts_with("kachel erneuern: holen gescheitert: " + server.base() + target(a))) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line for the episode
    // Nothing lost, nothing partial: the old tile, its file time and its record are as they were.
    EXPECT_EQ(file_text(path(a)), tile_png("tile a"));
    EXPECT_GE(*file_age_seconds(path(a), now_unix_ns()), 8 * DAY);
    EXPECT_EQ(file_text(record(a)), record_a);
    EXPECT_EQ(cache_entries().size(), 4u);

    // Ten minutes on, the tile is asked about again; a success ends the episode, and the next
    // failure is reported again.
    clock_offset = 601;
    server.on(target(a), not_modified());
    serve(a, tile_png("tile a"));
    EXPECT_EQ(renewer.counts().confirmed, 1u);
    serve(b, tile_png("tile b"));  // still resting
    EXPECT_EQ(asked(), 7u);
    clock_offset = 662;
    testing::internal::CaptureStderr();
    serve(b, tile_png("tile b"));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked(), 10u);
    EXPECT_TRUE(err.starts_with("kachel erneuern: holen gescheitert: " + server.base() + target(b))) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A failure of the server drops the renewals waiting and pauses all; a final answer about one tile
// (a 404) rests that tile only, and the others are renewed. The status record sees the server's
// failures and the renewals' successes, not a tile the server does not have.
TEST_F(FreshTiles, AFailureOfTheServerDropsTheWaitingRenewalsAFinalAnswerOnlyRestsItsTile) {
    struct Case {
        const char* what;
        int status;
        std::size_t sent;         // requests of the four renewals
        bool others_taken;        // a renewal of another tile taken afterwards
        bool failure_recorded;    // in the status record
    };
    const Case cases[] = {
        {"503", 503, 6, false, true},  // two run (three attempts each), two dropped
        {"404", 404, 4, true, false},
    };
    std::int64_t row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TileRenewer renewer(settings());
        std::vector<Tile> tiles;
        for (std::int64_t x = 0; x < 4; ++x) {
            tiles.push_back({12, x, row});
            cache(renewer, tiles.back(), tile_reply("old", {{"ETag", "\"v1\""}}), 8 * DAY);
        }
        ++row;
        reset_upstream_states();
        HeldAnswers gate;
        for (const Tile& t : tiles) {
            server.on(target(t), [&gate, status = c.status](const FakeRequest&) {
                gate.hold();
                return FakeReply::error(status);
            });
        }
        const std::size_t before = server.request_count();
        for (const Tile& t : tiles) serve_base_tile(t, renewer);
        gate.wait_until_held(2);
        gate.open();
        renewer.wait_idle();
        EXPECT_EQ(server.request_count() - before, c.sent);
        EXPECT_EQ(renewer.counts().failed, c.others_taken ? 4u : 2u);
        EXPECT_FALSE(renewer.takes(path(tiles[0])));  // the tile rests either way
        EXPECT_EQ(renewer.takes(path({12, 9, row + 10})), c.others_taken);
        const UpstreamStates states = upstream_states();
        EXPECT_EQ(states.tiles.failed.has_value(), c.failure_recorded);
        if (c.failure_recorded) {
            EXPECT_NE(states.tiles.error.find("HTTP-Status 503"), std::string::npos);
        }
        for (const Tile& t : tiles) EXPECT_EQ(file_text(path(t)), tile_png("old"));
    }
    // A renewal that succeeds counts as the tile server reached.
    reset_upstream_states();
    TileRenewer renewer(settings());
    const Tile t{12, 0, 50};
    cache(renewer, t, tile_reply("old", {{"ETag", "\"v1\""}}), 8 * DAY);
    reset_upstream_states();
    server.on(target(t), not_modified());
    serve_base_tile(t, renewer);
    renewer.wait_idle();
    EXPECT_TRUE(upstream_states().tiles.ok.has_value());
    EXPECT_FALSE(upstream_states().tiles.failed.has_value());
    reset_upstream_states();
}

// An answer of 200 that is no tile (a login page of a hotel Wi-Fi, an empty body) neither replaces
// a kept tile nor is stored for a missing one: the old tile stays as it was, the renewal failed.
TEST_F(FreshTiles, AnAnswerThatIsNoTileNeverReplacesOrBecomesOne) {
    const std::string login = "<html><head><title>Anmeldung</title></head><body>WLAN</body></html>";
    std::int64_t column = 0;
    for (const std::string& body : {login, std::string(), std::string("\x89PNG\r\n\x1a\n", 8)}) {
        SCOPED_TRACE(body);
        TileRenewer renewer(settings());
        const Tile kept{13, column, 1}, missing{13, column, 2};
        ++column;
        cache(renewer, kept, tile_reply("old", {{"ETag", "\"v1\""}}), 8 * DAY);
        const std::string record_before = file_text(record(kept));
        server.on(target(kept), FakeReply::ok(body, "image/png"));
        EXPECT_EQ(serve_base_tile(kept, renewer).body, tile_png("old"));
        renewer.wait_idle();
        EXPECT_EQ(renewer.counts().failed, 1u);
        EXPECT_EQ(renewer.counts().replaced, 0u);
        EXPECT_EQ(file_text(path(kept)), tile_png("old"));
        EXPECT_EQ(file_text(record(kept)), record_before);
        EXPECT_GE(*file_age_seconds(path(kept), now_unix_ns()), 8 * DAY);

        server.on(target(missing), FakeReply::ok(body, "text/html"));
        const Response r = serve_base_tile(missing, renewer);
        EXPECT_EQ(r.status, 502);
        EXPECT_NE(r.body.find("keine Kachel von " + server.base() + target(missing)), std::string::npos) << r.body;
        EXPECT_FALSE(file_present(path(missing)));
        EXPECT_FALSE(file_present(record(missing)));
    }
    // A JPEG is a tile too.
    TileRenewer renewer(settings());
    const Tile jpeg{13, 9, 1};
    server.on(target(jpeg), FakeReply::ok(std::string("\xff\xd8\xff\xe0", 4) + "JFIF", "image/jpeg"));
    EXPECT_EQ(serve_base_tile(jpeg, renewer).status, 200);
    EXPECT_TRUE(file_present(path(jpeg)));
}

TEST_F(FreshTiles, TwentyRequestsForOneStaleTileMakeOneRenewalAndNoMoreThanTwoRunAtOnce) {
    TileRenewer renewer(settings());
    std::vector<Tile> tiles;
    for (std::int64_t x = 0; x < 5; ++x) {
        tiles.push_back({11, x, 7});
        cache(renewer, tiles.back(), tile_reply("old", {{"ETag", "\"v1\""}}), 8 * DAY);
    }
    HeldAnswers gate;
    for (const Tile& t : tiles) {
        server.on(target(t), [&gate](const FakeRequest&) {
            gate.hold();
            return not_modified();
        });
    }
    const std::size_t before = server.request_count();

    // Twenty requests at the same moment for the first tile, all answered while its renewal is held.
    std::latch start(20);
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&] {
            start.arrive_and_wait();
            Response r = serve_base_tile(tiles[0], renewer);
            if (r.status == 200 && r.body == tile_png("old")) ++served;
        });
    }
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(served.load(), 20);

    // The other four stale tiles wait behind the two that run.
    for (std::size_t i = 1; i < tiles.size(); ++i) serve_base_tile(tiles[i], renewer);
    gate.wait_until_held(2);
    EXPECT_FALSE(renewer.takes(path(tiles[0])));
    EXPECT_FALSE(renewer.takes(path(tiles[4])));
    gate.open();
    renewer.wait_idle();

    EXPECT_EQ(server.request_count() - before, 5u);
    EXPECT_EQ(server.count(target(tiles[0])), 2u);  // the first fetch and one renewal
    EXPECT_EQ(gate.most(), 2);
    EXPECT_EQ(renewer.counts().confirmed, 5u);
}

}  // namespace
