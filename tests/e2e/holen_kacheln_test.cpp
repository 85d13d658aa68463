// Base-map tiles through the real service: fetched once over HTTPS from a fake tile server that
// the service trusts only through SSL_CERT_FILE, cached, and served from the file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "png_schreiben.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the service against a fake tile server and checks each tile at three places: the reply to
// the client, the request upstream and the cache file between them. Each test has its own home
// directory and fake server, scripts the upstream replies, starts the service and then asks for
// tiles. The fake's request count tells whether a tile came from upstream or from the cache, where
// /osm/5/17/11.png is kept as osm_5_17_11.png. Tests that need a contact, another address or files
// of a certain age set up the environment or the cache themselves before the service starts.
class BaseMapTiles : public testing::Test {
protected:
    BaseMapTiles() : osm(Tls::trusted) {}

    // The service is given only the address of the upstream, so the fake server must outlive the
    // returned object. The fixture's members do, because a test's local variables are destroyed
    // before them.
    Service start(const FakeUpstream& upstream) {
        ChildEnv env = upstream_env(home.path());
        env["TROPFBLICK_OSM_BASE"] = upstream.base();
        return Service(home.path(), free_port(), env);
    }

    TempDir home;
    FakeUpstream osm;
};

TEST_F(BaseMapTiles, FetchedOnceWithTheFixedHeadersThenServedFromTheFile) {
    const std::string tile = tile_png("osm-5-17-11");
    osm.on("/5/17/11.png", FakeReply::png(tile));
    Service service = start(osm);

    HttpReply first = http_get(service.port(), "/osm/5/17/11.png");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["Content-Type"], "image/png");
    EXPECT_EQ(first.body, tile);
    // The cache holds the upstream's bytes unchanged.
    EXPECT_EQ(file_text(cache_file_of(home.path(), "osm_5_17_11.png")), tile);

    // An ASSERT, because the next line reads element 0 of the list.
    ASSERT_EQ(osm.request_count(), 1u);
    FakeRequest r = osm.requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/5/17/11.png");
    // Without a contact the parentheses hold only "personal use"; with one, a semicolon and the
    // contact follow, as further tests below expect.
    EXPECT_EQ(r.header("User-Agent"), "tropfblick-n950/2.0 (personal use)");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");

    // Served from the file: no further upstream request, also with leading zeros in the path.
    EXPECT_EQ(http_get(service.port(), "/osm/5/17/11.png").body, tile);
    // The path's numbers count by value: 05 is 5 and 011 is 11, so this finds the same cache file
    // and the upstream count stays at 1.
    EXPECT_EQ(http_get(service.port(), "/osm/05/17/011.png").body, tile);
    EXPECT_EQ(osm.request_count(), 1u);

    // The file is what is served: a changed file is served as it is.
    {
        std::ofstream(cache_file_of(home.path(), "osm_5_17_11.png"), std::ios::binary | std::ios::trunc) << "edited";
    }
    // "edited" is no PNG, so this also shows that a cached file is passed on without a check of
    // its content.
    EXPECT_EQ(http_get(service.port(), "/osm/5/17/11.png").body, "edited");
    EXPECT_EQ(service.err(), "");
}

TEST_F(BaseMapTiles, GzipRedirectsAndLateSuccessAreTilesAnEmptyBodyIsNone) {
    const std::string big = tile_png(std::string(20000, 'g'));
    osm.on("/6/1/1.png", FakeReply::gzipped(big, "image/png"));
    osm.on("/6/1/2.png", FakeReply::png(""));
    osm.fail_then("/6/1/3.png", 2, FakeReply::error(503), FakeReply::png(tile_png("third attempt")));
    // /6/1/4.png -> /hop/3 -> /hop/2 -> /hop/1 -> /hop/0 (four redirects)
    osm.on("/6/1/4.png", FakeReply::redirect("/hop/3"));
    // The tile's own redirect and these three make four, which is still followed; the next test
    // shows that five are not.
    for (int n = 1; n <= 3; ++n) osm.on("/hop/" + std::to_string(n), FakeReply::redirect("/hop/" + std::to_string(n - 1), 307));
    osm.on("/hop/0", FakeReply::png(tile_png("after four redirects")));
    Service service = start(osm);

    HttpReply gz = http_get(service.port(), "/osm/6/1/1.png");
    EXPECT_EQ(gz.status, 200);
    // Client and cache file both get the unpacked tile, so a later hit needs no unpacking.
    EXPECT_EQ(gz.body, big);
    EXPECT_EQ(file_text(cache_file_of(home.path(), "osm_6_1_1.png")), big);

    // An empty answer is no tile: not served as one, not stored.
    HttpReply empty = http_get(service.port(), "/osm/6/1/2.png");
    EXPECT_EQ(empty.status, 502);
    // The text differs from the "holen gescheitert" of a failed fetch: the upstream did answer,
    // only without a body.
    EXPECT_EQ(empty.body, "keine Kachel von " + osm.base() + "/6/1/2.png");
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), "osm_6_1_2.png")));

    HttpReply late = http_get(service.port(), "/osm/6/1/3.png");
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, tile_png("third attempt"));
    // Two 503 replies and the success, all within the one request of the client.
    EXPECT_EQ(osm.count("/6/1/3.png"), 3u);

    HttpReply redirected = http_get(service.port(), "/osm/6/1/4.png");
    EXPECT_EQ(redirected.status, 200);
    EXPECT_EQ(redirected.body, tile_png("after four redirects"));
    EXPECT_EQ(file_text(cache_file_of(home.path(), "osm_6_1_4.png")), tile_png("after four redirects"));
    EXPECT_EQ(service.err(), "");
}

TEST_F(BaseMapTiles, FailuresAnswer502WithTheErrorTextAndLeaveNoFile) {
    osm.on("/7/1/1.png", FakeReply::error(404));
    for (int n = 1; n <= 5; ++n) osm.on("/loop/" + std::to_string(n), FakeReply::redirect("/loop/" + std::to_string(n - 1)));
    // The path is /7/1/2.png -> /loop/4 -> /loop/3 -> /loop/2 -> /loop/1 -> /loop/0. The fifth
    // redirect is the one not followed, so /loop/0 must never be asked.
    osm.on("/7/1/2.png", FakeReply::redirect("/loop/4"));  // five redirects in a row
    osm.on("/loop/0", FakeReply::png("never reached"));
    // A body that ends before its announced length must count as a failure; stored, it would be
    // served as a broken tile from then on.
    osm.on("/7/1/3.png", FakeReply::truncated("part of a tile", 1000));
    Service service = start(osm);

    FakeUpstream untrusted(Tls::untrusted);
    untrusted.on("/7/1/1.png", FakeReply::png("from a server nobody vouches for"));
    // The second service has a home of its own, because both are asked for the same tile 7/1/1 and
    // would otherwise share its cache file.
    TempDir other_home;
    ChildEnv env = upstream_env(other_home.path());
    env["TROPFBLICK_OSM_BASE"] = untrusted.base();
    Service distrusting(other_home.path(), free_port(), env);

    // Each failure that may pass takes three attempts and three 1.5 s pauses; ask for all of them at once.
    auto start_time = std::chrono::steady_clock::now();
    // std::launch::async forces a thread for each request. With the default policy a call may be
    // put off until get(), and the waits would then add up one after another.
    auto not_found = std::async(std::launch::async, [&] { return http_get(service.port(), "/osm/7/1/1.png"); });
    auto too_many = std::async(std::launch::async, [&] { return http_get(service.port(), "/osm/7/1/2.png"); });
    auto truncated = std::async(std::launch::async, [&] { return http_get(service.port(), "/osm/7/1/3.png"); });
    auto refused = std::async(std::launch::async, [&] { return http_get(distrusting.port(), "/osm/7/1/1.png"); });

    std::string url = osm.base() + "/7/1/1.png";
    HttpReply r404 = not_found.get();
    EXPECT_EQ(r404.status, 502);
    EXPECT_EQ(r404.headers["Content-Type"], "text/plain");
    EXPECT_EQ(r404.body, "holen gescheitert: " + url + " (HTTP-Status 404 von " + url + ")");
    EXPECT_EQ(osm.count("/7/1/1.png"), 1u);  // a 404 is final

    HttpReply r_redirects = too_many.get();
    // Three pauses of 1.5 s make 4.5 s, so a pause follows the last attempt too. The clock was
    // read before the requests went out, so a slow machine can only lengthen the measured time.
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 4500ms);
    EXPECT_EQ(r_redirects.status, 502);
    // Only the start is compared; the reason in parentheses is left open.
    EXPECT_TRUE(r_redirects.body.starts_with("holen gescheitert: " + osm.base() + "/7/1/2.png (")) << r_redirects.body;
    EXPECT_EQ(osm.count("/loop/0"), 0u);

    HttpReply r_short = truncated.get();
    EXPECT_EQ(r_short.status, 502);
    EXPECT_TRUE(r_short.body.starts_with("holen gescheitert: " + osm.base() + "/7/1/3.png (")) << r_short.body;

    HttpReply r_cert = refused.get();
    EXPECT_EQ(r_cert.status, 502);
    EXPECT_TRUE(r_cert.body.starts_with("holen gescheitert: " + untrusted.base() + "/7/1/1.png (")) << r_cert.body;
    EXPECT_NE(r_cert.body.find("certificate"), std::string::npos) << r_cert.body;
    // The TLS handshake fails before an HTTP request is sent, so the fake server has nothing to
    // count.
    EXPECT_EQ(untrusted.request_count(), 0u);

    for (const char* name : {"osm_7_1_1.png", "osm_7_1_2.png", "osm_7_1_3.png"}) {
        EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), name))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(other_home.path(), "osm_7_1_1.png")));
    // An empty directory also rules out partial or temporary files under other names.
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir_of(home.path())));
}

// Every byte of a reply as a client receives it: head and body of a tile from the cache (small,
// empty, and larger than the socket takes at once), of a tile fetched on a miss and of the same
// tile from the file afterwards, and of the 404 and 405 answers.
TEST_F(BaseMapTiles, RepliesAreExactlyTheseBytesOnTheWire) {
    std::filesystem::create_directories(cache_dir_of(home.path()));
    // The length is given because the string would otherwise end at the null byte. The blank line
    // and the "HTTP/1.0" behind it look like a reply head and must still travel as plain body.
    const std::string small("\x89PNG\r\n\x1a\n\0\r\n\r\nHTTP/1.0 tile", 27);
    std::string large(3u << 20, '\0');
    // The bytes run 0, 16, 32, 49 and so on, so the 3 MiB are not one value repeated.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
    const std::string fetched = tile_png(std::string("fetched\0tile", 12));
    {
        std::ofstream(cache_file_of(home.path(), "osm_9_1_1.png"), std::ios::binary) << small;
        // Opening the stream creates the file and nothing is written. An empty file in the cache
        // is served as a 200 of length 0, unlike an empty upstream answer, which becomes a 502.
        std::ofstream(cache_file_of(home.path(), "osm_9_1_2.png"), std::ios::binary);
        std::ofstream(cache_file_of(home.path(), "osm_9_1_3.png"), std::ios::binary) << large;
    }
    osm.on("/9/1/4.png", FakeReply::png(fetched));
    Service service = start(osm);

    auto png = [](const std::string& body) {
        return "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
    struct Case {
        std::string request;
        std::string reply;
    };
    // The order matters: the first request for 9/1/4 must be the miss that fills the cache and the
    // second the hit. The upstream count of 1 at the end confirms it.
    const Case cases[] = {
        {get("/osm/9/1/1.png"), png(small)},
        {get("/osm/9/1/2.png"), png("")},
        {get("/osm/9/1/3.png"), png(large)},
        {get("/osm/9/1/4.png"), png(fetched)},  // a miss: fetched and stored
        {get("/osm/9/1/4.png"), png(fetched)},  // the same from the file
        {get("/osm/9/1.png?x=1"),
         "HTTP/1.0 404 Error\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"},
        {"POST /osm/9/1/1.png HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.0 405 Error\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nnur GET"},
    };
    for (const auto& c : cases) {
        std::string reply = exchange(service.port(), c.request, 30s);
        EXPECT_EQ(reply.size(), c.reply.size()) << c.request;
        // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints 200 bytes and not two bodies
        // of 3 MiB.
        EXPECT_TRUE(reply == c.reply) << c.request << "\n" << reply.substr(0, 200);
    }
    EXPECT_EQ(osm.count("/9/1/4.png"), 1u);
    EXPECT_EQ(service.err(), "");
}

TEST_F(BaseMapTiles, WithoutACacheDirectoryTheTileIsStillServedAndTheWriteLogged) {
    osm.on("/8/1/1.png", FakeReply::png(tile_png("tile")));
    Service service = start(osm);
    // Removed only after the start, so the service finds the directory gone at the moment it
    // writes the tile.
    std::filesystem::remove_all(cache_dir_of(home.path()));

    HttpReply r = http_get(service.port(), "/osm/8/1/1.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tile_png("tile"));
    // The log line may come after the reply, so the test waits for it before it compares the whole
    // log.
    EXPECT_TRUE(service.wait_for_err("kachel schreiben: No such file or directory"));
    EXPECT_EQ(service.err(), "kachel schreiben: No such file or directory (os error 2)\n");
}

TEST_F(BaseMapTiles, AWeekOldTileIsServedAtOnceWhileTheServiceAsksUpstreamWhetherItChanged) {
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    env["TROPFBLICK_CONTACT"] = "mail@example.org";
    {
        FakeReply first = FakeReply::png(tile_png("old"));
        // The service has to keep this ETag along with the tile: the renewal below must send it
        // back as If-None-Match.
        first.headers.emplace_back("ETag", "\"v1\"");
        osm.on("/6/34/22.png", first);
    }
    Service service(home.path(), free_port(), env);
    ASSERT_EQ(http_get(service.port(), "/osm/6/34/22.png").body, tile_png("old"));
    const std::string tile = cache_file_of(home.path(), "osm_6_34_22.png");
    // Eight days is one more than the week after which a tile is due for renewal.
    set_file_age(tile, 8 * 86400);

    // Upstream holds its answer; the map still gets the cached tile at once.
    Gate gate;
    osm.on("/6/34/22.png", [&gate](const FakeRequest&) {
        gate.wait();
        FakeReply reply;
        reply.status = 304;
        return reply;
    });
    // The gate is still closed here, so a reply that waited for the upstream could not arrive.
    HttpReply stale = http_get(service.port(), "/osm/6/34/22.png");
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, tile_png("old"));
    // The renewal runs in the background and may start after the reply. Request 0 was the first
    // fetch, request 1 is the renewal.
    ASSERT_TRUE(osm.wait_for_requests(2, 10s));
    FakeRequest asked = osm.requests()[1];
    EXPECT_EQ(asked.header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(asked.header("User-Agent"), "tropfblick-n950/2.0 (personal use; mail@example.org)");
    // Either header could tell caches on the way not to answer from their copy.
    EXPECT_FALSE(asked.has_header("Cache-Control"));
    EXPECT_FALSE(asked.has_header("Pragma"));
    gate.open();

    // The 304 makes the tile count as fetched now (the service renews it in the background).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A 304 brings no body, so the file's new modification time is the only sign of the renewal.
    // If it never comes, the loop ends after 10 s and the check below fails.
    while (std::filesystem::last_write_time(tile) < std::filesystem::file_time_type::clock::now() - 3600s &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(std::filesystem::last_write_time(tile), std::filesystem::file_time_type::clock::now() - 3600s);
    EXPECT_EQ(http_get(service.port(), "/osm/6/34/22.png").body, tile_png("old"));
    // The tile counts as fresh again, so the last request caused no third one upstream.
    EXPECT_EQ(osm.request_count(), 2u);
}

// Host names ignore case, and a closing dot names the same host, so the service has to recognise
// this spelling too.
TEST_F(BaseMapTiles, WithoutAContactTheOpenStreetMapServerIsAskedForNothing) {
    ChildEnv env = upstream_env(home.path());
    // Another spelling of the real server: the service must not even try it.
    env["TROPFBLICK_OSM_BASE"] = "https://TILE.OpenStreetMap.org.";
    std::filesystem::create_directories(cache_dir_of(home.path()));
    const std::string kept = cache_file_of(home.path(), "osm_6_34_22.png");
    std::ofstream(kept, std::ios::binary) << "old";
    // At 30 days the tile is long due for renewal, so an unchanged file time at the end shows that
    // none took place.
    set_file_age(kept, 30 * 86400);
    Service service(home.path(), free_port(), env);

    HttpReply cached = http_get(service.port(), "/osm/6/34/22.png");
    EXPECT_EQ(cached.status, 200);
    EXPECT_EQ(cached.body, "old");
    HttpReply missing = http_get(service.port(), "/osm/6/35/22.png");
    // 503 and not 502: the service itself declines, no upstream has failed.
    EXPECT_EQ(missing.status, 503);
    EXPECT_NE(missing.body.find("TROPFBLICK_CONTACT"), std::string::npos) << missing.body;
    EXPECT_NE(missing.body.find("tile.openstreetmap.org"), std::string::npos) << missing.body;

    // The page's note and the one start-up line say the same.
    HttpReply status = http_get(service.port(), "/status.json");
    EXPECT_NE(status.body.find("\"note\":\"Kachelserver tile.openstreetmap.org verlangt"), std::string::npos)
        << status.body;
    ASSERT_TRUE(service.wait_for_err("TROPFBLICK_CONTACT"));
    const std::string err = service.err();
    EXPECT_TRUE(err.starts_with("Grundkarte: Kachelserver tile.openstreetmap.org verlangt")) << err;
    // One line in all, although a cached tile, a missing tile and the status were asked for since
    // the start.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Nothing renewed: the old file is untouched.
    EXPECT_LT(std::filesystem::last_write_time(kept), std::filesystem::file_time_type::clock::now() - 86400s * 29);
}

// The settings file reaches the service started by hand: its contact is sent as written, nothing
// in it is run, and lines it cannot take are named in the log; the environment still wins.
TEST_F(BaseMapTiles, TheSettingsFileGivesTheContactAsTextAndTheEnvironmentWins) {
    osm.on("/6/1/1.png", FakeReply::png(tile_png("tile")));
    const std::string folder = home.path() + "/MyDocs/tropfblick";
    std::filesystem::create_directories(folder);
    // Any of the three touch commands in the file would create this marker if a shell ever ran it.
    const std::string marker = home.path() + "/ausgefuehrt";
    std::ofstream(folder + "/tropfblick.conf")
        << "# Einstellungen\n"
        << "TROPFBLICK_CONTACT=mail@example.org $(touch " << marker << ") `touch " << marker << "`\n"
        << "TROPFBLICK_OSM_BASE=" << NOWHERE << "\n"  // the environment's address wins
        << "TROPFBLICK_GEOSPHERE_FORMAT=geojson\n"
        << "touch " << marker << "\n"
        << "PATH=/nirgends\n";
    // start() puts the fake server's address into the environment while the file names another
    // one, so the 200 below shows which of the two won.
    Service service = start(osm);

    ASSERT_EQ(http_get(service.port(), "/osm/6/1/1.png").status, 200);
    ASSERT_EQ(osm.request_count(), 1u);
    EXPECT_EQ(osm.requests()[0].header("User-Agent"),
              "tropfblick-n950/2.0 (personal use; mail@example.org $(touch " + marker + ") `touch " + marker + "`)");
    EXPECT_FALSE(std::filesystem::exists(marker));
    const std::string conf = folder + "/tropfblick.conf";
    EXPECT_EQ(service.err(), "Einstellungen " + conf + ": Zeile 5: keine Zeile NAME=Wert, übergangen\n"
                             "Einstellungen " + conf + ": Zeile 6: unbekannter Name \"PATH\", übergangen\n");
}

TEST_F(BaseMapTiles, AContactOrAnotherServerNeedsNoNote) {
    osm.on("/6/1/1.png", FakeReply::png(tile_png("tile")));
    Service service = start(osm);
    EXPECT_EQ(http_get(service.port(), "/osm/6/1/1.png").status, 200);
    // The base address is the fake server's and not OpenStreetMap's, so no contact is demanded:
    // the note is null and the log stays empty.
    EXPECT_NE(http_get(service.port(), "/status.json").body.find("\"note\":null"), std::string::npos);
    EXPECT_EQ(service.err(), "");
}

}  // namespace
