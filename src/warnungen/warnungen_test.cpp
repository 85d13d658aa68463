/*
 * Drives the warning source and its two responders against a fake upstream, checking both the JSON
 * they serve and how many requests they cause. A test sets the upstream's next answer, calls a
 * responder with a chosen time and then reads the request counters. Because time is passed in as a
 * number, the five-minute, ten-minute and six-hour rules are crossed without sleeping; the restart
 * part of one test uses the real clock, since file times do. A source keeps its state between
 * calls, so the order of steps and times within a test matters.
 */
#include "warnungen/warnungen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "prozess.hpp"
#include "gemein/text.hpp"
#include "vorlagen.hpp"
#include "zeit/zeit.hpp"

namespace {

// 2026-07-14 16:00 CEST: the thunderstorm (until 22:00), the heat and the automatic warning are
// on, the rain starts at 18:00; Innsbruck's wind warning (until 12:00) is over.
constexpr std::int64_t NOW = 1784037600;
// Equals 13:05:12 UTC, that is 1784034312, the value expected as "updated" in the served layer.
const char* const MODIFIED = "Tue, 14 Jul 2026 15:05:12 CEST";

// A fake warning service: getWarnstatus (HEAD and GET) with a Last-Modified that the test sets,
// getWarningsForCoords by prefix.
class FakeWarnService {
public:
    FakeWarnService() {
        // The handler works on a copy of the set answer, so clearing the body for a HEAD leaves
        // the answer whole for the GET that follows. Requests are counted whatever status the
        // answer has, so failed ones show up in the counters too.
        m_server.on("/getWarnstatus", [this](const FakeRequest& request) {
            std::lock_guard hold(m_mutex);
            FakeReply reply = m_map;
            // An empty string stands for an answer without the header, which is a case of its own
            // for the source: it then has nothing to compare.
            if (!m_modified.empty()) reply.headers.emplace_back("Last-Modified", m_modified);
            if (request.method == "HEAD") {
                ++m_heads;
                reply.body.clear();
            } else {
                ++m_gets;
            }
            return reply;
        });
        m_server.on_prefix("/getWarningsForCoords", [this](const FakeRequest&) {
            std::lock_guard hold(m_mutex);
            ++m_places;
            return m_place;
        });
        map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")), MODIFIED);
        place(FakeReply::json(upstream_file("geosphere_warn_getWarningsForCoords_RECONSTRUCTED.json")));
    }
    WarningSource::Settings settings(const std::string& dir) const {
        return {m_server.base(), dir,
                FetchLimits{std::chrono::milliseconds(5), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)}};
    }
    // Body and Last-Modified change under one lock, so a request handled at the same moment sees
    // either the old pair or the new pair, never a mixture.
    void map(FakeReply reply, std::string modified) {
        std::lock_guard hold(m_mutex);
        m_map = std::move(reply);
        m_modified = std::move(modified);
    }
    void place(FakeReply reply) {
        std::lock_guard hold(m_mutex);
        m_place = std::move(reply);
    }
    std::size_t heads() {
        std::lock_guard hold(m_mutex);
        return m_heads;
    }
    std::size_t gets() {
        std::lock_guard hold(m_mutex);
        return m_gets;
    }
    std::size_t places() {
        std::lock_guard hold(m_mutex);
        return m_places;
    }

private:
    // Guards the answers and counters, which the server's handlers and the test's own thread both
    // use.
    std::mutex m_mutex;
    FakeReply m_map;
    FakeReply m_place;
    std::string m_modified;
    std::size_t m_heads = 0, m_gets = 0, m_places = 0;
    FakeUpstream m_server;  // last: stopped before the answers its handlers read are gone
};

// Passes wait = true, so a refresh that is due has ended before the checks run and the counters
// can be compared at once. It uses EXPECT because the ASSERT macros cannot be used in a function
// that returns a value; a body that does not parse yields an empty Json.
Json served(WarningSource& source, std::int64_t now) {
    Response r = serve_warnings_from(source, now, true);
    EXPECT_EQ(r.status, 200);
    auto doc = parse_json(r.body);
    EXPECT_TRUE(doc) << r.body;
    return doc ? *doc : Json();
}

// Keeps the order of the features, so comparing with a list of ids checks the drawing order as
// well as the selection.
std::vector<std::string> ids(const Json& doc) {
    std::vector<std::string> out;
    for (const Json& f : doc["features"]) out.push_back(f["properties"]["id"].get<std::string>());
    return out;
}

// Each test gets a new fixture, hence zeroed counters and a directory of its own. The zone is
// fixed because labels such as "bis Di 22:00" are written in local time and would otherwise depend
// on the machine.
class Warnings : public ::testing::Test {
protected:
    ScopedTimeZone m_vienna{"Europe/Vienna"};
    FakeWarnService m_service;
    TempDir m_dir;
};

}  // namespace

TEST_F(Warnings, MapLayerAsServed) {
    WarningSource source(m_service.settings(m_dir.path()));
    const Json doc = served(source, NOW);
    EXPECT_EQ(doc["type"], "FeatureCollection");
    EXPECT_EQ(doc["fetched"], NOW);
    EXPECT_EQ(doc["updated"], 1784034312);
    EXPECT_EQ(doc["stale"], false);
    EXPECT_FALSE(doc.contains("note"));
    // Yellow before orange, so that orange is drawn on top.
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"w4720c1v1", "gwa575630", "w4711c3v2", "w10c202607140v11"}));
    const Json& storm = doc["features"][2];
    EXPECT_EQ(storm["geometry"]["type"], "MultiPolygon");
    EXPECT_EQ(storm["properties"]["label"], "Gewitter, Stufe orange, bis Di 22:00");
    EXPECT_EQ(storm["properties"]["start"], 1784030400);
    EXPECT_EQ(storm["properties"]["type"], 5);
    EXPECT_EQ(storm["properties"]["level"], 2);
    // The indices go through polygon, ring and point; the result is one coordinate pair.
    const Json& first = storm["geometry"]["coordinates"][0][0][0];
    EXPECT_NEAR(first[0].get<double>(), 11.44, 0.1);  // longitude first
    EXPECT_NEAR(first[1].get<double>(), 47.27, 0.1);

    // Past its end a warning is gone: at 21:00 the automatic one (until 17:10) and at 22:00 the thunderstorm.
    EXPECT_EQ(ids(served(source, NOW + 5 * 3600)), (std::vector<std::string>{"w4720c1v1", "w4711c3v2", "w10c202607140v11"}));
    // 1784059200 is NOW + 6 hours, exactly 22:00 CEST, so this also pins the boundary: a warning
    // is already left out in the second in which it ends.
    EXPECT_EQ(ids(served(source, 1784059200)), (std::vector<std::string>{"w4720c1v1", "w10c202607140v11"}));
}

TEST_F(Warnings, HeadAtMostEveryFiveMinutesAndGetOnlyOnAChange) {
    WarningSource source(m_service.settings(m_dir.path()));
    served(source, NOW);
    // With nothing held, the first call sends both a HEAD and a GET, so the counts start at one
    // each.
    EXPECT_EQ(m_service.heads(), 1u);
    EXPECT_EQ(m_service.gets(), 1u);
    served(source, NOW + 60);
    // 299 seconds after the HEAD is still inside the span; the call at NOW + 300 below is the
    // first one that may ask again.
    served(source, NOW + 299);
    EXPECT_EQ(m_service.heads(), 1u);
    // The same instant in GMT is no change; the check counts as fetched.
    m_service.map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")),
                  "Tue, 14 Jul 2026 13:05:12 GMT");
    // 13:05:12 GMT and 15:05:12 CEST are the same second, so the comparison must be made on parsed
    // times and not on the header's text. No body is fetched, yet "fetched" moves to the time of
    // the check, which keeps the layer from growing stale.
    EXPECT_EQ(served(source, NOW + 300)["fetched"], NOW + 300);
    EXPECT_EQ(m_service.heads(), 2u);
    EXPECT_EQ(m_service.gets(), 1u);
    // A new version is fetched whole.
    m_service.map(FakeReply::json(R"({"type":"FeatureCollection","features":[]})"), "Tue, 14 Jul 2026 15:30:00 CEST");
    EXPECT_TRUE(served(source, NOW + 600)["features"].empty());
    EXPECT_EQ(m_service.heads(), 3u);
    EXPECT_EQ(m_service.gets(), 2u);
}

TEST_F(Warnings, BadAnswersKeepTheLastGoodOneAndRest) {
    WarningSource source(m_service.settings(m_dir.path()));
    ASSERT_EQ(served(source, NOW)["features"].size(), 4u);
    // Put in brackets this is valid JSON, an empty array of 4,000,012 bytes, so it exceeds
    // WARNSTATUS_MAX_BYTES without being malformed.
    const std::string big(WARNSTATUS_MAX_BYTES + 10, ' ');
    const FakeReply bad[] = {
        FakeReply::ok("<html><body>Wartung</body></html>", "text/html"),
        FakeReply::json(R"({"type":"Error","msg":"Datenbank nicht erreichbar"})"),
        FakeReply::json("[" + big + "]"),
        FakeReply::error(503, "busy"),
        FakeReply::json(R"({"type":"FeatureCollection","features":)"),
    };
    std::int64_t now = NOW;
    for (const FakeReply& reply : bad) {
        SCOPED_TRACE(reply.body.substr(0, 60));
        // Steps a full HEAD interval per round. Five rounds end 1500 seconds after NOW, far below
        // WARNINGS_MAX_AGE_SECS, so the held warnings must still be shown in every round.
        now += WARNINGS_HEAD_INTERVAL_SECS;
        const std::size_t requests = m_service.heads() + m_service.gets();
        // Gives each round a Last-Modified of its own, 16:11 in the first and 16:15 in the fifth.
        // With a repeated value the source could take the answer for one it has already dealt with
        // and not fetch it.
        m_service.map(reply, fill("Tue, 14 Jul 2026 16:{}:00 CEST", 10 + (now - NOW) / 300));
        Json doc = served(source, now);
        EXPECT_FALSE(doc["features"].empty());
        // A HEAD that tells of a change does not confirm the held layer, so its time stays at the
        // last good fetch.
        EXPECT_EQ(doc["fetched"], NOW);
        EXPECT_GT(m_service.heads() + m_service.gets(), requests);
        // Resting: nothing is asked within the minute after a failure.
        const std::size_t heads = m_service.heads();
        const std::size_t asked = m_service.gets();
        // One second before the rest ends, so no request of either kind may go out; the call at
        // the full 60 seconds is the first that may.
        served(source, now + WARNINGS_FAILURE_REST_SECS - 1);
        EXPECT_EQ(m_service.heads(), heads);
        EXPECT_EQ(m_service.gets(), asked);
        // After the rest the change is asked for once more, then the next HEAD decides.
        served(source, now + WARNINGS_FAILURE_REST_SECS);
        served(source, now + 2 * WARNINGS_FAILURE_REST_SECS);
        // An answer that arrives but cannot be read may be fetched once more and is then left
        // alone, so the second call after the rest must add no GET. A 503 is a failed request and
        // not an unreadable answer, so up to three further GETs are accepted there.
        EXPECT_LE(m_service.gets(), asked + 1 + (reply.status == 503 ? 2 : 0));
    }
}

TEST_F(Warnings, AnUnreadableLastModifiedIsComparedAsText) {
    WarningSource source(m_service.settings(m_dir.path()));
    m_service.map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")), "gestern");
    served(source, NOW);
    // "gestern" is no date, but the same text twice counts as unchanged, so this HEAD leads to no
    // GET. "heute" differs and does.
    served(source, NOW + 300);
    EXPECT_EQ(m_service.gets(), 1u);
    m_service.map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")), "heute");
    served(source, NOW + 600);
    EXPECT_EQ(m_service.gets(), 2u);
    // No header at all: every HEAD (still every 5 minutes) brings the whole answer.
    m_service.map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")), "");
    served(source, NOW + 900);
    // Only 100 seconds after the previous HEAD: a missing header does not shorten the interval.
    // The four HEADs are those at NOW, NOW + 300, NOW + 600 and NOW + 900.
    served(source, NOW + 1000);
    EXPECT_EQ(m_service.gets(), 3u);
    EXPECT_EQ(m_service.heads(), 4u);
}

TEST_F(Warnings, OldWarningsAreNeverShownAsCurrent) {
    {
        WarningSource source(m_service.settings(m_dir.path()));
        served(source, NOW);
        m_service.map(FakeReply::closed(), MODIFIED);
        // One second past the limit. The failed request leaves "fetched" at NOW, so the age is
        // 21601 seconds against 21600 allowed and all warnings are dropped, including those whose
        // end has not come.
        Json doc = served(source, NOW + WARNINGS_MAX_AGE_SECS + 1);
        EXPECT_TRUE(doc["features"].empty());
        EXPECT_EQ(doc["stale"], true);
        EXPECT_EQ(doc["fetched"], NOW);
        EXPECT_EQ(doc["note"], "Warnungen seit über 6 Stunden nicht abrufbar: keine gezeigt");
    }
    // A service started afresh, offline, knows the last good answer and its age (the file's time).
    const std::string kept = m_dir.join(WARNINGS_FILE_NAME);
    ASSERT_TRUE(file_present(kept));
    // Sets the file's time to an hour ago, which the new source must take as the time of its last
    // fetch. From here on the real clock is used, and the tolerance of five seconds below allows
    // for time passing between the calls.
    set_file_age(kept, 3600);
    const std::int64_t now = now_unix();
    WarningSource again(m_service.settings(m_dir.path()));
    const HeldWarnings held = again.held();
    ASSERT_TRUE(held.fetched);
    EXPECT_NEAR(static_cast<double>(*held.fetched), static_cast<double>(now - 3600), 5.0);
    EXPECT_EQ(held.warnings->size(), 4u);
    // The header's text must survive the restart along with the warnings; without it the next HEAD
    // could not be recognised as unchanged and the whole layer would be fetched again.
    EXPECT_EQ(held.last_modified, MODIFIED);
    // Unchanged upstream: one HEAD and the file's time renewed.
    m_service.map(FakeReply::json(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json")), MODIFIED);
    // The counter already holds the GETs of the first source, so only the difference counts.
    const std::size_t gets = m_service.gets();
    served(again, now);
    EXPECT_EQ(m_service.gets(), gets);
    // The file was an hour old; an age under a minute shows that the confirmation was written to
    // the file as well, so another restart would start from the renewed time.
    auto age = file_age_seconds(kept, now_unix_ns());
    ASSERT_TRUE(age);
    EXPECT_LT(*age, 60);

    // Never fetched: says so.
    TempDir empty;
    m_service.map(FakeReply::closed(), MODIFIED);
    WarningSource fresh(m_service.settings(empty.path()));
    Json none = served(fresh, NOW);
    EXPECT_TRUE(none["fetched"].is_null());
    EXPECT_EQ(none["note"], "Warnungen noch nicht abgerufen");
}

TEST_F(Warnings, HereWithTextsJoinedWithTheMap) {
    WarningSource source(m_service.settings(m_dir.path()));
    // Fills the map layer first, because the id of a municipality's warning is checked against the
    // map outline's id.
    served(source, NOW);
    Response r = serve_warnings_here_from(source, "lat=47.27&lon=11.39", NOW);
    ASSERT_EQ(r.status, 200) << r.body;
    Json doc = *parse_json(r.body);
    EXPECT_EQ(doc["state"], "warnings");
    EXPECT_EQ(doc["municipality"]["name"], "Innsbruck");
    EXPECT_EQ(doc["municipality"]["code"], 70101);
    ASSERT_EQ(doc["warnings"].size(), 1u);  // the wind warning is over
    const Json& storm = doc["warnings"][0];
    EXPECT_EQ(storm["id"], "w4711c3v2");  // the map outline's id
    EXPECT_EQ(storm["label"], "Gewitter, Stufe orange, bis Di 22:00");
    EXPECT_NE(storm["auswirkungen"].get<std::string>().find("Blitzschlag"), std::string::npos);
    EXPECT_EQ(storm["automatic"], false);

    // Another point in Innsbruck within 10 minutes: no request; after them: asked again.
    serve_warnings_here_from(source, "lat=47.265&lon=11.40", NOW + 599);
    EXPECT_EQ(m_service.places(), 1u);
    // 600 seconds after the fetch the kept answer no longer counts, so the limit itself already
    // leads to a new request.
    serve_warnings_here_from(source, "lat=47.265&lon=11.40", NOW + 600);
    EXPECT_EQ(m_service.places(), 2u);

    // Graz: no detailed warning, but the automatic thunderstorm warning of the map layer.
    std::string graz = upstream_file("geosphere_warn_getWarningsForCoords_none_RECONSTRUCTED.json");
    // Turns the answer for Linz into one for Graz by changing code and name. If the sample file
    // lost either text, find would give npos and replace would throw std::out_of_range, ending the
    // test there.
    graz.replace(graz.find("40101"), 5, "60101");
    graz.replace(graz.find("\"Linz\""), 6, "\"Graz\"");
    m_service.place(FakeReply::json(graz));
    doc = *parse_json(serve_warnings_here_from(source, "lat=47.07&lon=15.44", NOW).body);
    EXPECT_EQ(doc["state"], "warnings");
    ASSERT_EQ(doc["warnings"].size(), 1u);
    EXPECT_EQ(doc["warnings"][0]["id"], "gwa575630");
    EXPECT_EQ(doc["warnings"][0]["automatic"], true);
}

TEST_F(Warnings, HereStates) {
    WarningSource source(m_service.settings(m_dir.path()));
    m_service.place(FakeReply::json(upstream_file("geosphere_warn_getWarningsForCoords_none_RECONSTRUCTED.json")));
    Json none = *parse_json(serve_warnings_here_from(source, "lat=48.3&lon=14.29", NOW).body);
    EXPECT_EQ(none["state"], "none");
    EXPECT_TRUE(none["warnings"].is_array() && none["warnings"].empty());
    EXPECT_EQ(none["note"], "Für Linz liegt keine amtliche Warnung vor.");

    // The service's 404 for a point without a municipality is "outside", another 404 an outage.
    FakeReply outside = FakeReply::json(R"({"type":"Error","msg":"Could not find municipal for coords."})");
    outside.status = 404;
    m_service.place(outside);
    // The steps from here are 1000 seconds apart, longer than both the rest after a failure and
    // the time an answer is kept, so no step is answered from the one before it.
    Json doc = *parse_json(serve_warnings_here_from(source, "lat=46.6&lon=12.9", NOW + 1000).body);
    EXPECT_EQ(doc["state"], "outside");
    EXPECT_EQ(doc["note"], "für Orte außerhalb Österreichs gibt es hier keine amtlichen Warnungen");
    m_service.place(FakeReply::error(404, "<html>Not Found</html>"));
    EXPECT_EQ(serve_warnings_here_from(source, "lat=46.6&lon=12.9", NOW + 2000).status, 502);
    // ... after which the service rests a minute.
    const std::size_t asked = m_service.places();
    // 30 seconds after the failure: the caller still gets a 502, but from the remembered failure
    // and without a request.
    EXPECT_EQ(serve_warnings_here_from(source, "lat=46.6&lon=12.9", NOW + 2030).status, 502);
    EXPECT_EQ(m_service.places(), asked);

    // Far away: answered without asking. Without a point: 404.
    doc = *parse_json(serve_warnings_here_from(source, "lat=52.52&lon=13.40", NOW + 3000).body);
    EXPECT_EQ(doc["state"], "outside");
    EXPECT_EQ(m_service.places(), asked);
    // Covers a missing query, a missing lon, text, a latitude out of range and NaN. NaN compares
    // false with both limits, so a check for too small or too large alone would let it through.
    for (const char* query : {"", "lat=47", "lat=x&lon=11", "lat=91&lon=11", "lat=nan&lon=11"}) {
        EXPECT_EQ(serve_warnings_here_from(source, query, NOW).status, 404) << query;
    }
}

TEST_F(Warnings, CallersAtOnceShareOneFetch) {
    WarningSource source(m_service.settings(m_dir.path()));
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // reallocates; no lock is needed, and join comes before the reading.
    std::vector<std::size_t> shown(8, 0);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        // k is captured by value because the loop changes it while the threads run.
        callers.emplace_back([&, k] { shown[k] = served(source, NOW)["features"].size(); });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(m_service.heads(), 1u);
    EXPECT_EQ(m_service.gets(), 1u);
    for (std::size_t n : shown) EXPECT_EQ(n, 4u);
}
