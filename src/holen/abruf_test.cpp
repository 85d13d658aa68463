#include "holen/abruf.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "attrappe.hpp"
#include "heim.hpp"
#include "holen/kontingent.hpp"
#include "prozess.hpp"
#include "testzertifikate.hpp"

namespace {

using namespace std::chrono_literals;

// Short pauses and limits so that failure paths stay fast; the fixed values are exercised by
// the end-to-end tests.
constexpr FetchLimits QUICK{.pause = 10ms, .connect = 2000ms, .total = 3000ms};

std::string failure_of(const Result<std::string>& r) { return r ? std::string("(success)") : r.error().text; }

TEST(FetchBytes, SendsTheFixedHeadersOverVerifiedHttps) {
    FakeUpstream server(Tls::trusted);
    server.on("/a/b.png?x=1", FakeReply::png("PNGDATA"));

    auto body = fetch_bytes(server.base() + "/a/b.png?x=1", QUICK);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "PNGDATA");

    ASSERT_EQ(server.request_count(), 1u);
    FakeRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), "tropfblick-n950/2.0 (personal use)");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"accept", "accept-encoding", "host", "user-agent"}));
}

TEST(FetchBytes, TheUserAgentNamesTheContactWhenOneIsSetAndNoRequestAsksForNoCache) {
    struct Case {
        std::optional<std::string> contact;
        std::string user_agent;
    };
    const Case cases[] = {
        {std::nullopt, "tropfblick-n950/2.0 (personal use)"},
        {"", "tropfblick-n950/2.0 (personal use)"},
        {"mail@example.org", "tropfblick-n950/2.0 (personal use; mail@example.org)"},
        {"https://example.org/kontakt", "tropfblick-n950/2.0 (personal use; https://example.org/kontakt)"},
        // A contact that would end the header line is not sent.
        {"mail@example.org\r\nPragma: no-cache", "tropfblick-n950/2.0 (personal use)"},
    };
    FakeUpstream server;
    server.on("/t.png", FakeReply::png("PNG"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_agent);
        ScopedEnv contact("TROPFBLICK_CONTACT", c.contact);
        EXPECT_EQ(user_agent(), c.user_agent);
        ASSERT_TRUE(fetch_bytes(server.base() + "/t.png", QUICK));
        FakeRequest r = server.requests().back();
        EXPECT_EQ(r.header("User-Agent"), c.user_agent);
        std::set<std::string> names;
        for (const auto& [name, value] : r.headers) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"accept", "accept-encoding", "host", "user-agent"}));
    }
}

TEST(FetchBytes, RefusesACertificateFromAnUntrustedCa) {
    FakeUpstream server(Tls::untrusted);
    server.on("/x", FakeReply::ok("secret"));
    std::string url = server.base() + "/x";

    auto body = fetch_bytes(url, QUICK);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().text.starts_with("holen gescheitert: " + url + " (")) << body.error().text;
    EXPECT_NE(body.error().text.find("certificate"), std::string::npos) << body.error().text;
    EXPECT_EQ(server.request_count(), 0u);  // no request ever got through the handshake
}

TEST(FetchBytes, TrustsOnlyTheBundleThatSslCertFileNames) {
    FakeUpstream server(Tls::trusted);
    server.on("/x", FakeReply::ok("fine"));
    TempDir dir;
    std::string empty_bundle = dir.join("empty.pem");
    ASSERT_EQ(std::system(("touch " + empty_bundle).c_str()), 0);

    auto refused = [&] {
        ScopedEnv cert_file("SSL_CERT_FILE", empty_bundle);
        return fetch_bytes(server.base() + "/x", QUICK);
    }();
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fetch_bytes(server.base() + "/x", QUICK));
}

TEST(FetchBytes, DecodesAGzipBody) {
    FakeUpstream server;
    std::string plain(5000, 'r');
    plain += "ende";
    server.on("/z", FakeReply::gzipped(plain));
    // Two gzip members in a row are one body; the header counts only on the final answer.
    FakeReply two = FakeReply::ok(gzip_bytes("erstes ") + gzip_bytes("zweites"));
    two.headers.emplace_back("Content-Encoding", "GZIP");
    server.on("/two", two);
    FakeReply hop = FakeReply::redirect("/plain");
    hop.headers.emplace_back("Content-Encoding", "gzip");
    server.on("/hop", hop);
    server.on("/plain", FakeReply::ok("nicht gepackt"));

    auto body = fetch_bytes(server.base() + "/z", QUICK);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, plain);
    EXPECT_EQ(failure_of(fetch_bytes(server.base() + "/two", QUICK)), "(success)");
    EXPECT_EQ(*fetch_bytes(server.base() + "/two", QUICK), "erstes zweites");
    EXPECT_EQ(*fetch_bytes(server.base() + "/hop", QUICK), "nicht gepackt");
}

TEST(FetchBytes, FollowsFourRedirectsButNotFive) {
    FakeUpstream server(Tls::trusted);
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    server.on("/hop/0", FakeReply::ok("arrived"));
    for (int n = 1; n <= 5; ++n) server.on("/hop/" + std::to_string(n), FakeReply::redirect("/hop/" + std::to_string(n - 1)));

    auto four = fetch_bytes(server.base() + "/hop/4", QUICK);
    ASSERT_TRUE(four) << four.error().text;
    EXPECT_EQ(*four, "arrived");
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("user-agent"), "tropfblick-n950/2.0 (personal use)");

    std::string url = server.base() + "/hop/5";
    auto five = fetch_bytes(url, QUICK);
    ASSERT_FALSE(five);
    EXPECT_TRUE(five.error().text.starts_with("holen gescheitert: " + url + " (")) << five.error().text;
    EXPECT_EQ(server.count("/hop/0"), 1u);  // only the four-hop chain ever arrived
    EXPECT_EQ(server.count("/hop/5"), 3u);  // three attempts
}

TEST(FetchBytes, RedirectsFromHttpsNeverLeadToPlainHttp) {
    FakeUpstream secure(Tls::trusted);
    FakeUpstream other_secure(Tls::trusted);
    FakeUpstream plain;
    FakeUpstream other_plain;
    for (FakeUpstream* server : {&secure, &other_secure, &plain, &other_plain}) {
        server->on("/end", FakeReply::ok("arrived"));
    }
    // The scheme decides whatever its case; the host (an address here) plays no part.
    std::string secure_upper = "HTTPS" + secure.base().substr(5);
    struct Case {
        std::string start;   // answers with a redirect to `target`
        std::string target;
        bool followed;
    };
    const Case cases[] = {
        {secure.base(), plain.base() + "/end", false},
        {secure_upper, plain.base() + "/end", false},
        {secure.base(), other_secure.base() + "/end", true},
        {secure.base(), "/end", true},                        // same server, relative
        {plain.base(), other_plain.base() + "/end", true},    // an http base address may stay on http
        {plain.base(), secure.base() + "/end", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start + " -> " + c.target);
        std::string path = "/start/" + std::to_string(++n);
        for (FakeUpstream* server : {&secure, &plain}) server->on(path, FakeReply::redirect(c.target));
        std::size_t arrived_before = plain.count("/end") + other_plain.count("/end");
        auto body = fetch_bytes(c.start + path, QUICK);
        if (c.followed) {
            ASSERT_TRUE(body) << body.error().text;
            EXPECT_EQ(*body, "arrived");
        } else {
            ASSERT_FALSE(body);
            EXPECT_TRUE(body.error().text.starts_with("holen gescheitert: " + c.start + path + " ("))
                << body.error().text;
            EXPECT_EQ(plain.count("/end") + other_plain.count("/end"), arrived_before);  // nothing went out in the clear
        }
    }
    // Every hop of a chain counts, not only the first: https -> https -> http is refused too.
    other_secure.on("/via", FakeReply::redirect(plain.base() + "/end"));
    secure.on("/chain", FakeReply::redirect(other_secure.base() + "/via"));
    std::size_t arrived_before = plain.count("/end");
    EXPECT_FALSE(fetch_bytes(secure.base() + "/chain", QUICK));
    EXPECT_EQ(other_secure.count("/via"), 3u);
    EXPECT_EQ(plain.count("/end"), arrived_before);
}

TEST(FetchBytes, AStatusOf400OrMoreFailsNamingUrlAndStatusAndOnlyPassingFailuresAreTriedAgain) {
    FakeUpstream server;
    struct Case {
        int status;
        std::size_t attempts;
    };
    // A refused request would be refused again; a timeout, a rate limit or a server fault may pass.
    const Case cases[] = {{400, 1}, {403, 1}, {404, 1}, {410, 1}, {408, 3}, {429, 3}, {500, 3}, {502, 3}, {503, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string target = "/status/" + std::to_string(c.status);
        server.on(target, FakeReply::error(c.status, "<html>nein</html>"));
        const std::string url = server.base() + target;
        EXPECT_EQ(failure_of(fetch_bytes(url, QUICK)),
                  "holen gescheitert: " + url + " (HTTP-Status " + std::to_string(c.status) + " von " + url + ")");
        EXPECT_EQ(server.count(target), c.attempts);
    }

    server.on("/gone", FakeReply::error(404, "<html>weg</html>"));
    server.on("/moved", FakeReply::redirect("/gone", 301));
    std::string url = server.base() + "/gone";
    std::string first = server.base() + "/moved";
    auto redirected = fetch_bytes(first, QUICK);
    EXPECT_EQ(failure_of(redirected), "holen gescheitert: " + first + " (HTTP-Status 404 von " + url +
                                          " (umgeleitet von " + first + "))");
    EXPECT_EQ(server.count("/moved"), 1u);
}

TEST(FetchBytes, AJsonErrorAnswerGivesItsDetailCutAndWithoutControlCharacters) {
    FakeUpstream server;
    // The hub's answer to a grid request over its value limit.
    server.on("/too-large", FakeReply::error(400, R"({"detail": "The requested data is too large (12,345,678 values). Please reduce the area or the number of parameters."})"));
    // 150 plain characters, then controls, then two-byte and three-byte characters past the cut.
    std::string long_detail = std::string(150, 'a') + "\\n\\t\\u0007\\u007f\\u0085" + std::string(40, 'b') + "\\u00e4\\u00e4\\u20ac\\u20ac" + std::string(50, 'c');
    server.on("/long", FakeReply::error(422, R"({"detail":")" + long_detail + R"(","code":7})"));
    server.on("/gzip", [] {
        FakeReply r = FakeReply::gzipped(R"({"detail":"Requested point 52.52,13.405 is outside of dataset bounds!"})", "application/json");
        r.status = 400;
        return r;
    }());
    server.on("/retry", FakeReply::error(503, R"({"detail":"maintenance"})"));
    server.on("/no-string", FakeReply::error(400, R"({"detail":{"a":1}})"));
    server.on("/no-json", FakeReply::error(400, "detail: nein"));
    server.on("/huge", FakeReply::error(400, R"({"detail":"x","pad":")" + std::string(1 << 20, 'p') + R"("})"));

    const std::string expected_long = std::string(150, 'a') + std::string(40, 'b') + "\xC3\xA4\xC3\xA4\xE2\x82\xAC\xE2\x82\xAC" +
                                      std::string(6, 'c');
    struct Case {
        const char* target;
        std::string detail;  // "" for none
    };
    const Case cases[] = {
        {"/too-large", "The requested data is too large (12,345,678 values). Please reduce the area or the number of parameters."},
        {"/long", expected_long},
        {"/gzip", "Requested point 52.52,13.405 is outside of dataset bounds!"},
        {"/retry", "maintenance"},
        {"/no-string", ""},
        {"/no-json", ""},
        {"/huge", ""},  // not read that far
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string url = server.base() + c.target;
        auto body = fetch_bytes(url, QUICK);
        std::string text = failure_of(body);
        const std::string head = "holen gescheitert: " + url + " (HTTP-Status ";
        ASSERT_TRUE(text.starts_with(head)) << text;
        const std::string tail = " von " + url + (c.detail.empty() ? "" : ": " + c.detail) + ")";
        EXPECT_TRUE(text.ends_with(tail)) << text;
    }
    EXPECT_EQ(server.count("/too-large"), 1u);
    EXPECT_EQ(server.count("/retry"), 3u);
}

TEST(FetchBytes, SucceedsOnTheThirdAttemptAfterTwoFailures) {
    FakeUpstream server;
    server.fail_then("/flaky", 2, FakeReply::error(500), FakeReply::ok("third time"));
    auto body = fetch_bytes(server.base() + "/flaky", QUICK);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "third time");
    EXPECT_EQ(server.count("/flaky"), 3u);

    // A success on the first attempt makes no further request.
    server.on("/once", FakeReply::ok("1"));
    EXPECT_TRUE(fetch_bytes(server.base() + "/once", QUICK));
    EXPECT_EQ(server.count("/once"), 1u);
}

TEST(FetchBytes, AnEmptyBodyIsASuccess) {
    FakeUpstream server;
    server.on("/empty", FakeReply::ok(""));
    auto body = fetch_bytes(server.base() + "/empty", QUICK);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "");
    EXPECT_EQ(server.count("/empty"), 1u);
}

FakeReply gzip_declared(std::string bytes) {
    FakeReply r = FakeReply::ok(std::move(bytes));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
}

TEST(FetchBytes, BrokenTransfersFailEveryAttempt) {
    struct Case {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {
        {"connection closed without reply", FakeReply::closed()},
        {"body shorter than Content-Length", FakeReply::truncated("half a tile", 100)},
        {"never answers (overall limit)", FakeReply::hanging()},
        {"gzip declared, garbage sent", gzip_declared("this is not gzip")},
        // The client library takes these for complete bodies when it decodes them itself.
        {"gzip cut short", gzip_declared(gzip_bytes(std::string(20000, 'x') + "end").substr(0, 30))},
        {"gzip without its trailer", [] {
             std::string packed = gzip_bytes("a tile that never ends");
             return gzip_declared(packed.substr(0, packed.size() - 8));
         }()},
        {"gzip failing its check sum", [] {
             std::string packed = gzip_bytes("a tile with a wrong check sum");
             packed[packed.size() - 7] ^= 1;
             return gzip_declared(packed);
         }()},
        {"gzip with trailing bytes", gzip_declared(gzip_bytes("tile") + "junk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUpstream server;
        server.on("/t", c.reply);
        std::string url = server.base() + "/t";
        auto start = std::chrono::steady_clock::now();
        auto body = fetch_bytes(url, FetchLimits{.pause = 10ms, .connect = 1000ms, .total = 400ms});
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(body);
        EXPECT_TRUE(body.error().text.starts_with("holen gescheitert: " + url + " (")) << body.error().text;
        EXPECT_TRUE(body.error().text.ends_with(")"));
        EXPECT_EQ(server.count("/t"), 3u);
        EXPECT_LT(took, 5s);
    }
}

TEST(FetchBytes, ARefusedConnectionFails) {
    std::uint16_t port = free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto body = fetch_bytes(url, QUICK);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().text.starts_with("holen gescheitert: " + url + " (")) << body.error().text;
}

TEST(FetchBytes, IgnoresProxiesFromTheEnvironment) {
    FakeUpstream target;
    FakeUpstream proxy;
    target.on("/direct", FakeReply::ok("direct"));
    proxy.otherwise([](const FakeRequest&) { return FakeReply::ok("via proxy"); });
    auto body = [&] {
        ScopedEnv proxies;
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
            proxies.set(name, proxy.base());
        }
        return fetch_bytes(target.base() + "/direct", QUICK);
    }();
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(FetchBytes, FailureTakesThreeFullPauses) {
    // The one unit test with the fixed 1.5 s pause: three failed attempts, three pauses.
    FakeUpstream server;
    server.on("/down", FakeReply::error(502));
    auto start = std::chrono::steady_clock::now();
    auto body = fetch_bytes(server.base() + "/down");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(body);
    EXPECT_EQ(server.count("/down"), 3u);
    EXPECT_GE(took, 4500ms);
}

TEST(FetchJson, ParsesTheBodyAndReportsParseErrorsAfterOneTransfer) {
    FakeUpstream server;
    server.on("/doc", FakeReply::gzipped(R"({"radar":{"past":[]}} )", "application/json"));
    server.on("/html", FakeReply::ok("<html><body>Wartung</body></html>", "text/html"));
    server.on("/deep", FakeReply::json(std::string(200, '[') + std::string(200, ']')));

    auto doc = fetch_json(server.base() + "/doc", QUICK);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_TRUE((*doc)["radar"]["past"].is_array());

    std::string url = server.base() + "/html";
    auto html = fetch_json(url, QUICK);
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().text.starts_with(url + ": ")) << html.error().text;
    EXPECT_NE(html.error().text.find("line 1"), std::string::npos) << html.error().text;
    EXPECT_EQ(server.count("/html"), 1u);

    auto deep = fetch_json(server.base() + "/deep", QUICK);
    ASSERT_FALSE(deep);
    EXPECT_EQ(server.count("/deep"), 1u);
}

TEST(FetchJson, PassesTheFetchFailureOnUnchanged) {
    FakeUpstream server;
    server.on("/missing", FakeReply::error(404));
    std::string url = server.base() + "/missing";
    auto doc = fetch_json(url, QUICK);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text, failure_of(fetch_bytes(url, QUICK)));
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A fetch under a handed budget: each request sent takes a slot (redirects too), a 429 is not
// tried again and pauses the budget for every later fetch as long as it asks, and a fetch that
// finds the budget paused sends nothing.
TEST(FetchWithBudget, ARedirectTakesASlotAndA429PausesEveryLaterFetch) {
    FakeUpstream hub;
    hub.on("/a", FakeReply::redirect("/b"));
    hub.on("/b", FakeReply::ok("b"));
    FakeReply busy = FakeReply::error(429, R"({"detail":"Too many requests"})");
    busy.headers.emplace_back("ratelimit-reset", "2");
    hub.on("/busy", busy);
    HubBudget budget;
    const FetchLimits limits{.pause = 10ms, .connect = 1000ms, .total = 2000ms, .budget = &budget};
    testing::internal::CaptureStderr();

    ASSERT_EQ(fetch_bytes(hub.base() + "/a", limits).value_or(""), "b");
    // Two slots gone: three more in this second, then none.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetch_bytes(hub.base() + "/b", limits)) << i;
    const auto before = std::chrono::steady_clock::now();
    auto waited = fetch_bytes(hub.base() + "/b", limits);  // waits for the first second to pass
    EXPECT_TRUE(waited);
    EXPECT_GT(std::chrono::steady_clock::now() - before, 100ms);

    auto refused = fetch_bytes(hub.base() + "/busy", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(hub.count("/busy"), 1u);
    EXPECT_EQ(refused.error().retry_after_secs, 2);
    EXPECT_NE(refused.error().text.find("HTTP-Status 429"), std::string::npos) << refused.error().text;
    const std::size_t sent = hub.request_count();
    auto paused = fetch_bytes(hub.base() + "/b", limits);
    ASSERT_FALSE(paused);
    EXPECT_EQ(hub.request_count(), sent);
    EXPECT_GT(paused.error().retry_after_secs, 0);
    EXPECT_NE(paused.error().text.find("Datenhub-Anfragegrenze: der Datenhub bat um Pause"), std::string::npos)
        << paused.error().text;
    // Other upstreams, not handed the budget, are not held up.
    EXPECT_TRUE(fetch_bytes(hub.base() + "/b", QUICK));
    std::this_thread::sleep_for(2100ms);
    EXPECT_TRUE(fetch_bytes(hub.base() + "/b", limits));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Datenhub: Anfragegrenze erreicht"), std::string::npos);
}

}  // namespace
