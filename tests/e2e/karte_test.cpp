// The map page through the real executable: "/" and the files under /karte/ on the wire, with
// the same three headers as every other reply, and nothing but the embedded names answered.
#include <gtest/gtest.h>


#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"

namespace {

// Expected bodies come from the source tree, so an edited page needs no change here, but the
// executable must have been built from the same files.
std::string source_file(const std::string& name) { return file_text(std::string(SOURCE_DIR) + "/src/dienst/karte/" + name); }

// The complete reply as sent, so header order, an extra header or a wrong length in bytes all fail
// the comparison.
std::string reply(const std::string& type, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string NOT_FOUND =
    "HTTP/1.0 404 Error\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

TEST(MapPageWire, ExactReplies) {
    TempDir home;
    // Only the tile address is set, to a local port, as none of these requests needs a tile.
    Service service(home.path(), free_port(), ChildEnv{{"TROPFBLICK_OSM_BASE", std::string("http://127.0.0.1:9")}});
    const std::string page = reply("text/html; charset=utf-8", source_file("index.html"));
    const std::string script = reply("text/javascript; charset=utf-8", source_file("karte.js"));
    struct Case {
        std::string request;
        std::string reply;
    };
    // The query is cut off before the path is matched, so dots after the question mark change
    // nothing. In the path, dot segments and percent escapes are not resolved into another route:
    // /karte/../index.json is a plain 404, not the index.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n", page},
        {"GET /?lat=47&lon=13 HTTP/1.0\r\n\r\n", page},
        {"GET\r\n\r\n", page},  // no target: path "/"
        {"GET /karte/karte.js HTTP/1.0\r\n\r\n", script},
        {"GET /karte/karte.js?../../etc/passwd HTTP/1.0\r\n\r\n", script},
        {"GET /karte/../index.json HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /karte/%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /karte//etc/passwd HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /karte/ HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /karte/karte.js.bak HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"POST / HTTP/1.0\r\n\r\n",
         "HTTP/1.0 405 Error\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nnur GET"},
    };
    // Comparing inside EXPECT_TRUE makes a failure print the request instead of two whole pages.
    for (const Case& c : cases) EXPECT_TRUE(exchange(service.port(), c.request) == c.reply) << c.request;
    // Refused requests leave no line on the error output either.
    EXPECT_EQ(service.err(), "");
}

}  // namespace
