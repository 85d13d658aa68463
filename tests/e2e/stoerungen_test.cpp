// Upstream faults seen through the real service: every way an upstream answer can go wrong ends in
// the error the client is promised, and no cache file is left behind. A very large answer is no
// fault: it arrives whole and the service stays healthy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <vector>

#include "arome/gitter.hpp"
#include "attrappe.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "vorhersage_attrappe.hpp"
#include "zeit/zeit.hpp"
#include "png_schreiben.hpp"

namespace {

using namespace std::chrono_literals;

FakeReply with_header(FakeReply reply, std::string name, std::string value) {
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
}

TEST(UpstreamFaults, EachBrokenTileAnswerIs502WithTheFetchErrorAndLeavesNoFile) {
    FakeUpstream osm(Tls::trusted);
    std::string tile(50000, '\0');
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = "tropfblick"[(i * i + i / 7) % 10];
    const std::string packed = gzip_bytes(tile);
    struct Case {
        const char* what;
        std::string path;  // upstream path of tile 9/1/n
        std::string cause;  // part of the error text, or "" when any text will do
        std::size_t attempts;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, FakeReply reply, std::string cause, std::size_t attempts = 3) {
        std::string path = "/9/1/" + std::to_string(cases.size()) + ".png";
        osm.on(path, std::move(reply));
        cases.push_back({what, path, std::move(cause), attempts});
    };
    // A refusal would be refused again: one attempt.
    add("not found", FakeReply::error(404), "HTTP-Status 404 von ", 1);
    add("too many requests", with_header(FakeReply::error(429), "Retry-After", "1"), "HTTP-Status 429 von ");
    add("internal error", FakeReply::error(500), "HTTP-Status 500 von ");
    add("bad gateway", FakeReply::error(502), "HTTP-Status 502 von ");
    add("unavailable", FakeReply::error(503, "<html>Wartung</html>"), "HTTP-Status 503 von ");
    add("closed without an answer", FakeReply::closed(), "");
    add("body cut short of its Content-Length", FakeReply::truncated(tile, 10000), "");
    add("gzip declared, not gzip", with_header(FakeReply::ok("this is not gzip at all"), "Content-Encoding", "gzip"), "");
    add("gzip cut in half", with_header(FakeReply::ok(packed.substr(0, packed.size() / 2)), "Content-Encoding", "gzip"), "");
    add("gzip without its trailer", with_header(FakeReply::ok(packed.substr(0, packed.size() - 8)), "Content-Encoding", "gzip"), "");
    std::string corrupt = packed;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    add("gzip with a flipped byte", with_header(FakeReply::ok(corrupt), "Content-Encoding", "gzip"), "");
    std::string bad_sum = packed;
    bad_sum[bad_sum.size() - 6] = static_cast<char>(bad_sum[bad_sum.size() - 6] ^ 0x01);
    add("gzip failing its check sum", with_header(FakeReply::ok(bad_sum), "Content-Encoding", "gzip"), "");
    // A redirect loop: a -> b -> a -> ...
    osm.on("/loop/a", FakeReply::redirect("/loop/b"));
    osm.on("/loop/b", FakeReply::redirect("/loop/a"));
    add("redirect loop", FakeReply::redirect("/loop/a"), "");

    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env);
    // A tile server that refuses connections.
    TempDir home_refused;
    ChildEnv env_refused = upstream_env(home_refused.path());
    const std::string refused_base = "https://127.0.0.1:" + std::to_string(free_port());
    env_refused["TROPFBLICK_OSM_BASE"] = refused_base;
    Service refusing(home_refused.path(), free_port(), env_refused);

    // Each failure waits out three pauses of 1.5 s: ask for all at once.
    std::vector<std::future<HttpReply>> replies;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] {
            return http_get(service.port(), "/osm/9/1/" + std::to_string(i) + ".png", 120s);
        }));
    }
    auto refused_reply = std::async(std::launch::async, [&] { return http_get(refusing.port(), "/osm/9/1/0.png", 120s); });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        HttpReply r = replies[i].get();
        const std::string url = osm.base() + cases[i].path;
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.headers["Content-Type"], "text/plain");
        const std::string shown = r.body.substr(0, 300);
        EXPECT_TRUE(r.body.starts_with("holen gescheitert: " + url + " (") && r.body.ends_with(")")) << shown;
        if (!cases[i].cause.empty()) {
            EXPECT_NE(r.body.find(cases[i].cause), std::string::npos) << shown;
        }
        EXPECT_EQ(osm.count(cases[i].path), cases[i].attempts);
    }
    HttpReply r = refused_reply.get();
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("holen gescheitert: " + refused_base + "/9/1/0.png (")) << r.body;

    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
    EXPECT_EQ(cache_files(home_refused.path()), std::vector<std::string>{});
    EXPECT_EQ(service.err(), "");
    // The service is as good as before.
    osm.on("/9/2/2.png", FakeReply::png(tile_png("fine")));
    EXPECT_EQ(http_get(service.port(), "/osm/9/2/2.png").body, tile_png("fine"));
    EXPECT_EQ(cache_files(home.path()), (std::vector<std::string>{"osm_9_2_2.png", "osm_9_2_2.png.meta"}));
}

TEST(UpstreamFaults, BrokenFrameListsAreLoggedAndTheIndexStillAnswers) {
    FakeUpstream api(Tls::trusted);
    int served = 0;
    std::mutex mu;
    // First a good list, then an HTML page with 200, then 429, then a list cut short.
    api.on("/public/weather-maps.json", [&](const FakeRequest&) {
        std::lock_guard lock(mu);
        switch (served++) {
            case 0: return FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"path":"/v2/radar/a"}]}})");
            case 1: return FakeReply::ok("<html><body>Wartung</body></html>", "text/html");
            case 2: case 3: case 4: return FakeReply::error(429);
            default: return FakeReply::json(R"({"radar":{"past":[{"time":1700000000,"pa)");
        }
    });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_RAINVIEWER_API_BASE"] = api.base();
    const std::string url = api.base() + "/public/weather-maps.json";

    // Each failure starts a minute in which the index answers from the table held without asking
    // again, so every kind of failure gets a service of its own (the first after a good list).
    // HTML with 200 and a document cut short fail at once as parse errors; 429 after three attempts.
    bool first = true;
    for (bool parse_error : {true, false, true}) {
        Service service(home.path(), free_port(), env);
        if (first) EXPECT_EQ(http_get(service.port(), "/index.json").status, 200);
        first = false;
        const std::size_t asked_before = api.count("/public/weather-maps.json");
        for (int again = 0; again < 2; ++again) {
            HttpReply r = http_get(service.port(), "/index.json", 60s);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.headers["Content-Type"], "application/json");
        }
        // Three attempts take longer than an index request waits: they end in the background.
        ASSERT_TRUE(service.wait_for_err("rv index: ", 60s));
        EXPECT_EQ(api.count("/public/weather-maps.json"), asked_before + (parse_error ? 1 : 3))
            << "the second index request within the minute asks nothing";
        std::string err = service.err();
        ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        if (parse_error) {
            EXPECT_TRUE(err.starts_with("rv index: " + url + ": ")) << err;  // parse error after one transfer
        } else {
            EXPECT_TRUE(err.starts_with("rv index: holen gescheitert: " + url + " (HTTP-Status 429")) << err;
        }
    }
    EXPECT_EQ(api.count("/public/weather-maps.json"), 6u);
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
}

TEST(UpstreamFaults, AHundredMegabyteTileArrivesWholeIsServedAndStored) {
    FakeUpstream osm;  // plain HTTP keeps the transfer quick under the sanitizers
    std::string big(100u * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    big[big.size() - 1] = 'E';
    big = tile_png("") + big;
    osm.on("/10/1/1.png", FakeReply::png(big));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env);

    HttpReply r = http_get(service.port(), "/osm/10/1/1.png", 300s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(big.size()));
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
    EXPECT_TRUE(file_text(cache_dir_of(home.path()) + "/osm_10_1_1.png") == big);
    EXPECT_EQ(cache_files(home.path()), (std::vector<std::string>{"osm_10_1_1.png", "osm_10_1_1.png.meta"}));
    // Served again from the file, and the service goes on answering.
    EXPECT_TRUE(http_get(service.port(), "/osm/10/1/1.png", 300s).body == big);
    EXPECT_EQ(osm.count("/10/1/1.png"), 1u);
    EXPECT_EQ(http_get(service.port(), "/nowhere").status, 404);
    EXPECT_EQ(service.err(), "");
    std::cout << "stoerungen: 100 MiB tile served, RSS afterwards " << service.rss_kib() << " KiB\n";
}

TEST(UpstreamFaults, EveryDownloadOfAForecastBlockBrokenInAnotherWayLeavesNoForecastFile) {
    FakeGeoSphere geo;
    const std::int64_t block = block_start_of(now_unix());
    GridDocumentOptions doc_options = small_forecast_options(block - 3600);
    const std::string document = make_grid_document(doc_options);
    const std::string packed = gzip_bytes(document);
    // One fault per download attempt: an HTML page with 200, 503, a gzip body cut short, a body
    // cut short of its Content-Length, a redirect loop, a gzip body failing its check sum.
    geo.answer(block, 1, FakeReply::ok("<!DOCTYPE html><html><body>Wartung</body></html>", "text/html"));
    geo.answer(block, 2, FakeReply::error(503, R"({"detail":"Wartung"})"));
    geo.answer(block, 3, with_header(FakeReply::ok(packed.substr(0, packed.size() / 2), "application/json"),
                                     "Content-Encoding", "gzip"));
    geo.answer(block, 4, FakeReply::truncated(document, 5000));
    geo.server().on("/kreis", FakeReply::redirect("/kreis"));
    geo.answer(block, 5, FakeReply::redirect("/kreis"));
    std::string bad_sum = packed;
    bad_sum[bad_sum.size() - 5] = static_cast<char>(bad_sum[bad_sum.size() - 5] ^ 0x10);
    geo.answer(block, 6, with_header(FakeReply::ok(bad_sum, "application/json"), "Content-Encoding", "gzip"));
    TempDir home;
    Service service(home.path(), free_port(), geo.env(home.path()));

    const std::int64_t t = block + 3600;
    HttpReply r = http_get(service.port(), "/fcst/" + std::to_string(t) + ".png", 180s);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not ready");
    // The HTML page is read once (a parse failure is not retried), every other fault three times.
    EXPECT_EQ(geo.attempts(block), (std::vector<int>{1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}));
    const std::string log = service.err();
    EXPECT_TRUE(log.starts_with("geosphere: " + geo.base() + forecast_target(block, 1) + ": ")) << log;
    EXPECT_TRUE(log.ends_with("fcst " + std::to_string(t) + ": GeoSphere-Abschnitt " + std::to_string(block) +
                              " nicht ladbar\n")) << log;
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{}) << log;

    // For a minute the block is not asked for again; a service started anew (which remembers no
    // failure) makes it once the data hub answers properly.
    geo.answer(block, 1, FakeReply::gzipped(document, "application/json"));
    EXPECT_EQ(http_get(service.port(), "/fcst/" + std::to_string(t) + ".png", 180s).status, 404);
    EXPECT_EQ(geo.attempts(block).size(), 16u);
    Service again(home.path(), free_port(), geo.env(home.path()));
    EXPECT_EQ(http_get(again.port(), "/fcst/" + std::to_string(t) + ".png", 180s).status, 200);
    EXPECT_EQ(cache_files(home.path()).size(), 4u + 5u + 1u) << "images, station files and grid.json";
}

}  // namespace
