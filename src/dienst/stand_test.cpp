#include "dienst/stand.hpp"

#include <gtest/gtest.h>

#include "dienst/routen.hpp"
#include "heim.hpp"
#include "holen/radar.hpp"
#include "gemein/json.hpp"

namespace {

// The route's document as a map page reads it: every upstream present, absent times as null.
TEST(StatusRoute, NullsUntilAnUpstreamWasReached) {
    reset_upstream_states();
    ScopedEnv tiles("TROPFBLICK_OSM_BASE", "http://127.0.0.1:9");
    Response r = route_request("/status.json", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(std::string(r.content_type), "application/json");
    auto doc = parse_json(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_TRUE((*doc)["now"].is_number_integer());
    EXPECT_EQ((*doc)["radar"], Json::parse(R"({"error":null,"failed":null,"ok":null})"));
    EXPECT_EQ((*doc)["nowcast"], Json::parse(R"({"error":null,"failed":null,"ok":null})"));
    EXPECT_EQ((*doc)["tiles"], Json::parse(R"({"error":null,"failed":null,"note":null,"ok":null})"));
    EXPECT_EQ((*doc)["forecast"], Json::parse(R"({"error":null,"failed":null,"ok":null,"run":null})"));

    // OpenStreetMap's tile server without a contact: the note the page shows.
    {
        ScopedEnv osm("TROPFBLICK_OSM_BASE", "https://tile.openstreetmap.org");
        ScopedEnv contact("TROPFBLICK_CONTACT", "");
        auto noted = parse_json(route_request("/status.json", "").body);
        ASSERT_TRUE(noted);
        const std::string* note = string_value((*noted)["tiles"]["note"]);
        ASSERT_NE(note, nullptr);
        EXPECT_NE(note->find("TROPFBLICK_CONTACT"), std::string::npos) << *note;
    }

    record_forecast_run(1'765'000'800);
    EXPECT_EQ(status_document(1'765'003'600, upstream_states())["forecast"]["run"], 1'765'000'800);
    reset_upstream_states();
}

// The radar frame list's fetch writes the record: a failure with its text, then a success that
// keeps the time and text of the failure before it.
TEST(StatusRoute, RadarFrameListFetchesAreRecorded) {
    reset_upstream_states();
    std::int64_t now = 1'765'000'000;
    auto clock = [&] { return now; };
    auto failing = [](const std::string&) -> Result<Json> { return fail("holen gescheitert: Zeitlimit"); };
    auto working = [](const std::string&) -> Result<Json> { return Json::parse(R"({"radar":{"past":[]}})"); };

    EXPECT_FALSE(refresh_radar_frames(true, clock, failing));
    Json doc = status_document(now + 5, upstream_states());
    EXPECT_EQ(doc["radar"], Json::parse(R"({"error":"holen gescheitert: Zeitlimit","failed":1765000000,"ok":null})"));
    EXPECT_EQ(doc["now"], now + 5);

    now += 120;
    EXPECT_TRUE(refresh_radar_frames(true, clock, working));
    doc = status_document(now, upstream_states());
    EXPECT_EQ(doc["radar"], Json::parse(R"({"error":"holen gescheitert: Zeitlimit","failed":1765000000,"ok":1765000120})"));
    EXPECT_EQ(doc["forecast"]["ok"], nullptr);
    EXPECT_EQ(write_json(doc["tiles"]), R"({"error":null,"failed":null,"ok":null})");
    reset_upstream_states();
}

}  // namespace
