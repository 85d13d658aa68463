// The official warnings through the real service: /warnings.json and /warnings/here.json from a
// fake warning service answering in the recorded shapes (times moved to today), the last good
// answer in the cache directory, and a restart without the service.
#include <gtest/gtest.h>

#include <string>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorlagen.hpp"
#include "zeit/zeit.hpp"

namespace {

// The recorded answer with its Unix times moved so that `now` falls where 2026-07-14 16:00 CEST
// fell: the same warnings are on, ahead or over.
std::string moved(std::string text, std::int64_t now) {
    constexpr std::int64_t RECORDED_NOW = 1784037600;
    for (const char* t : {"1784030400", "1784059200", "1784044800", "1784088000", "1783980000", "1784066340",
                          "1784034600", "1784038200", "1783994400", "1784023200"}) {
        const std::string from = std::string("\"") + t + "\"";
        const std::string to = "\"" + std::to_string(std::stoll(t) - RECORDED_NOW + now) + "\"";
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

}  // namespace

TEST(WarningsService, MapLayerAndPositionThenOfflineFromTheCache) {
    const std::int64_t now = now_unix();
    FakeUpstream warn;
    warn.on("/getWarnstatus", [now](const FakeRequest& request) {
        FakeReply reply = FakeReply::json(moved(upstream_file("geosphere_warn_getWarnstatus_RECONSTRUCTED.json"), now));
        reply.headers.emplace_back("Last-Modified", "Tue, 14 Jul 2026 15:05:12 CEST");
        if (request.method == "HEAD") reply.body.clear();
        return reply;
    });
    warn.on_prefix("/getWarningsForCoords", [now](const FakeRequest&) {
        return FakeReply::json(moved(upstream_file("geosphere_warn_getWarningsForCoords_RECONSTRUCTED.json"), now));
    });
    TempHome home;
    {
        ChildEnv env = upstream_env(home.path());
        env["TROPFBLICK_GEOSPHERE_WARN_BASE"] = warn.base();
        Service service(home.path(), free_port(), env);
        HttpReply doc = http_get(service.port(), "/warnings.json");
        ASSERT_EQ(doc.status, 200) << service.err();
        EXPECT_EQ(doc.headers["Content-Type"], "application/json");
        auto json = parse_json(doc.body);
        ASSERT_TRUE(json);
        EXPECT_EQ((*json)["features"].size(), 4u);
        EXPECT_EQ((*json)["stale"], false);
        EXPECT_TRUE(file_present(cache_file_of(home.path(), WARNINGS_FILE_NAME)));
        // Within five minutes nothing more is asked.
        http_get(service.port(), "/warnings.json");
        EXPECT_EQ(warn.count("/getWarnstatus"), 2u);  // one HEAD, one GET

        HttpReply here = http_get(service.port(), "/warnings/here.json?lat=47.27&lon=11.39");
        ASSERT_EQ(here.status, 200) << here.body;
        auto place = parse_json(here.body);
        ASSERT_TRUE(place);
        EXPECT_EQ((*place)["state"], "warnings");
        EXPECT_EQ((*place)["municipality"]["name"], "Innsbruck");
        ASSERT_EQ((*place)["warnings"].size(), 1u);
        EXPECT_EQ((*place)["warnings"][0]["id"], "w4711c3v2");
    }
    // Started again with the warning service gone: the kept answer, with its time.
    ChildEnv env = upstream_env(home.path());
    Service offline(home.path(), free_port(), env);
    HttpReply doc = http_get(offline.port(), "/warnings.json");
    ASSERT_EQ(doc.status, 200);
    auto json = parse_json(doc.body);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["features"].size(), 4u);
    ASSERT_TRUE((*json)["fetched"].is_number_integer());
    EXPECT_NEAR((*json)["fetched"].get<double>(), static_cast<double>(now), 30.0);
    HttpReply here = http_get(offline.port(), "/warnings/here.json?lat=47.27&lon=11.39");
    EXPECT_EQ(here.status, 502);
    EXPECT_EQ(here.body, "Warnungen derzeit nicht abrufbar");
}
