// Radar tiles and the index document through the real service, with the RainViewer API and tile
// host played by fake servers (HTTPS, trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "attrappe.hpp"
#include "heim.hpp"
#include "bild/png.hpp"
#include "json.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr const char* LIST = "/public/weather-maps.json";

class Radar : public testing::Test {
protected:
    Radar() : api(Tls::trusted), tiles(Tls::trusted) {
        ::setenv("TZ", "Europe/Vienna", 1);
        ::tzset();
        env = upstream_env(home.path());
        env["TROPFBLICK_RAINVIEWER_API_BASE"] = api.base();
        env["TROPFBLICK_RAINVIEWER_TILE_BASE"] = tiles.base();
    }

    TempDir home;
    FakeUpstream api;
    FakeUpstream tiles;
    ChildEnv env;
};

TEST_F(Radar, TilesOfAKnownFrameComeFromTheTileHostUnderTheFramePath) {
    api.on(LIST, FakeReply::gzipped(read_fixture(std::string(FIXTURES_DIR) + "/upstream/rainviewer_weather-maps_2026-11-15.json"),
                                    "application/json"));
    tiles.on("/v2/radar/cb00e8204239/512/5/17/11/2/1_1.png", FakeReply::png("radar 5/17/11"));
    tiles.on("/v2/radar/75f24b3e052e/512/6/35/22/2/1_1.png", FakeReply::png("radar 6/35/22"));
    Service service(home.path(), free_port(), env);

    HttpReply first = http_get(service.port(), "/rv/1794774600/5/17/11.png");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["Content-Type"], "image/png");
    EXPECT_EQ(first.body, "radar 5/17/11");
    EXPECT_EQ(read_fixture(cache_file_of(home.path(), "rv_1794774600_5_17_11.png")), "radar 5/17/11");
    ASSERT_EQ(api.count(LIST), 1u);
    EXPECT_EQ(api.requests()[0].header("User-Agent"), "tropfblick-n950/2.0 (personal use)");

    // Within 180 s of the refresh: no new frame list; the cached tile needs no radar request.
    EXPECT_EQ(http_get(service.port(), "/rv/1794781800/6/35/22.png").body, "radar 6/35/22");
    EXPECT_EQ(http_get(service.port(), "/rv/1794774600/5/17/11.png").body, "radar 5/17/11");
    EXPECT_EQ(api.count(LIST), 1u);
    EXPECT_EQ(tiles.request_count(), 2u);

    // A time that is no frame: the transparent 1x1 tile, nothing fetched or stored.
    HttpReply unknown = http_get(service.port(), "/rv/1794774601/5/17/11.png");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.headers["Content-Type"], "image/png");
    EXPECT_EQ(unknown.body, transparent_tile_png());
    EXPECT_EQ(tiles.request_count(), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), "rv_1794774601_5_17_11.png")));

    EXPECT_EQ(service.err(), "");
}

TEST_F(Radar, EveryIndexRequestRefreshesTheFramesAndListsTheRecentOnes) {
    std::int64_t now = now_unix();
    std::int64_t recent = now - 600, old = now - 7200;
    std::string list = R"({"version":"2.0","radar":{"past":[{"time":)" + std::to_string(old) +
                       R"(,"path":"/v2/radar/old"},{"time":)" + std::to_string(recent) + R"(,"path":"/v2/radar/recent"}]}})";
    api.on(LIST, FakeReply::json(list));
    Service service(home.path(), free_port(), env);

    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers["Content-Type"], "application/json");
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc) << index.body;
    std::int64_t generated = (*doc)["generated"].get<std::int64_t>();
    EXPECT_GE(generated, now);
    EXPECT_LE(generated, now + 60);

    const Json& frames = (*doc)["frames"];
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(write_json(frames[0]), R"({"kind":"past","label":")" + local_label(recent) + R"(","t":)" +
                                         std::to_string(recent) + "}");
    std::size_t expected_forecasts = generated % 3600 == 0 ? 47 : 48;
    ASSERT_EQ(frames.size(), 1 + expected_forecasts);
    std::int64_t hour = generated - generated % 3600;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        hour += 3600;
        EXPECT_EQ(write_json(frames[i]),
                  R"({"kind":"fcst","label":")" + local_label(hour) + R"(","t":)" + std::to_string(hour) + "}");
    }
    EXPECT_TRUE(index.body.starts_with(R"({"bounds":{},"frames":[{"kind":"past",)")) << index.body.substr(0, 80);
    EXPECT_TRUE(index.body.ends_with(R"(],"generated":)" + std::to_string(generated) + R"(,"vienna":[48.2082,16.3738]})"));

    // Each index request fetches the frame list again, with or without a query.
    http_get(service.port(), "/index.json");
    http_get(service.port(), "/index.json?x=1");
    EXPECT_EQ(api.count(LIST), 3u);

    // The old frame is still in the table: its tiles are served, only the index leaves it out.
    tiles.on("/v2/radar/old/512/3/4/2/2/1_1.png", FakeReply::png("old frame"));
    EXPECT_EQ(http_get(service.port(), "/rv/" + std::to_string(old) + "/3/4/2.png").body, "old frame");
    EXPECT_EQ(api.count(LIST), 3u);
    EXPECT_EQ(service.err(), "");
}

TEST_F(Radar, AnUnreachableApiIsLoggedAndTheLastTableKeepsServing) {
    std::int64_t recent = now_unix() - 300;
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":)" + std::to_string(recent) + R"(,"path":"/r/a"}]}})"));
    tiles.on("/r/a/512/5/17/11/2/1_1.png", FakeReply::png("cached radar"));
    Service service(home.path(), free_port(), env);
    EXPECT_EQ(http_get(service.port(), "/rv/" + std::to_string(recent) + "/5/17/11.png").body, "cached radar");

    api.on(LIST, FakeReply::error(503));
    std::string url = api.base() + LIST;
    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(service.err(), "rv index: holen gescheitert: " + url + " (HTTP-Status 503 von " + url + ")\n");
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["frames"][0]["t"], recent);
    EXPECT_EQ((*doc)["frames"][0]["kind"], "past");

    HttpReply tile = http_get(service.port(), "/rv/" + std::to_string(recent) + "/5/17/11.png");
    EXPECT_EQ(tile.status, 200);
    EXPECT_EQ(tile.body, "cached radar");
    EXPECT_EQ(tiles.request_count(), 1u);
}

TEST_F(Radar, WithTzUnsetTheLabelsAreViennaTime) {
    const std::int64_t recent = now_unix() - 600;
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":)" + std::to_string(recent) + R"(,"path":"/r/a"}]}})"));
    env["TZ"] = std::nullopt;
    Service service(home.path(), free_port(), env);
    HttpReply index = http_get(service.port(), "/index.json");
    ASSERT_EQ(index.status, 200);
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc);
    const Json& frames = (*doc)["frames"];
    ASSERT_GE(frames.size(), 48u);
    EXPECT_EQ(frames[0]["t"], recent);
    std::vector<std::string> utc_labels;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (const Json& f : frames) utc_labels.push_back(local_label(f["t"].get<std::int64_t>()));
    ::setenv("TZ", "Europe/Vienna", 1);
    ::tzset();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int64_t t = frames[i]["t"].get<std::int64_t>();
        EXPECT_EQ(frames[i]["label"], local_label(t)) << t;
        EXPECT_NE(frames[i]["label"], utc_labels[i]) << t;  // Vienna is never on UTC
    }
}

TEST_F(Radar, WithoutAnyFrameListTheIndexStillListsTheForecastHours) {
    api.on(LIST, FakeReply::ok("<html><body>502 Bad Gateway</body></html>", "text/html"));
    Service service(home.path(), free_port(), env);
    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc);
    std::int64_t generated = (*doc)["generated"].get<std::int64_t>();
    EXPECT_EQ((*doc)["frames"].size(), generated % 3600 == 0 ? 47u : 48u);
    EXPECT_EQ((*doc)["frames"][0]["kind"], "fcst");
    EXPECT_TRUE(service.wait_for_err("rv index: " + api.base() + LIST + ": "));
    EXPECT_EQ(api.count(LIST), 1u);  // a parse failure is not retried

    // No frame at all: every radar tile is the transparent one.
    EXPECT_EQ(http_get(service.port(), "/rv/1794774600/5/17/11.png").body, transparent_tile_png());
    EXPECT_EQ(tiles.request_count(), 0u);
}

}  // namespace
