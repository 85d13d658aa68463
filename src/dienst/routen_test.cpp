#include "dienst/routen.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dienst/server.hpp"

namespace {

using Numbers = std::optional<std::vector<std::int64_t>>;

TEST(MatchPath, TileAndTimePatterns) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* suffix;
        std::size_t count;
        Numbers expected;
    };
    const Case cases[] = {
        {"/osm/5/17/11.png", "/osm/", ".png", 3, std::vector<std::int64_t>{5, 17, 11}},
        {"/osm/05/17/11.png", "/osm/", ".png", 3, std::vector<std::int64_t>{5, 17, 11}},
        {"/osm/-1/2/3.png", "/osm/", ".png", 3, std::vector<std::int64_t>{-1, 2, 3}},
        {"/osm/+1/2/3.png", "/osm/", ".png", 3, std::vector<std::int64_t>{1, 2, 3}},
        {"/osm/5/17.png", "/osm/", ".png", 3, std::nullopt},
        {"/osm/5/17/11.jpg", "/osm/", ".png", 3, std::nullopt},
        {"/osm/a/17/11.png", "/osm/", ".png", 3, std::nullopt},
        {"/osm/5//11.png", "/osm/", ".png", 3, std::nullopt},
        {"/osm/5/17/11/2.png", "/osm/", ".png", 3, std::nullopt},
        {"/osm/5/17/11/.png", "/osm/", ".png", 3, std::nullopt},
        {"/rv/1700000000/5/17/11.png", "/rv/", ".png", 4, std::vector<std::int64_t>{1700000000, 5, 17, 11}},
        {"/fcst/1700000000.png", "/fcst/", ".png", 1, std::vector<std::int64_t>{1700000000}},
        {"/fcst/1700000000.5.png", "/fcst/", ".png", 1, std::nullopt},
        {"/fcst/.png", "/fcst/", ".png", 1, std::nullopt},
        {"/fcst/99999999999999999999.png", "/fcst/", ".png", 1, std::nullopt},
        {"/points/-5.json", "/points/", ".json", 1, std::vector<std::int64_t>{-5}},
        {"/fcst.png", "/fcst/", ".png", 1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_path(c.path, c.prefix, c.suffix, c.count), c.expected) << c.path;
}

TEST(RouteRequest, UnknownPathsAreNotFound) {
    for (const char* path : {"/index.json/", "/INDEX.JSON", "/index%2Ejson", "/osm/5/17.png", ""}) {
        Response r = route_request(path, "");
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "not found") << path;
        EXPECT_STREQ(r.content_type, "text/plain");
    }
}

TEST(RequestLine, MethodTargetAndQuery) {
    EXPECT_EQ(answer_request_line("POST /index.json HTTP/1.0\r\n").status, 405);
    EXPECT_EQ(answer_request_line("get /index.json HTTP/1.0\r\n").status, 405);
    EXPECT_EQ(answer_request_line("HEAD /index.json HTTP/1.0\r\n").body, "nur GET");
    EXPECT_EQ(answer_request_line("").status, 405);
    EXPECT_EQ(answer_request_line("GET\r\n").status, 200);              // target "/": the map page
    EXPECT_EQ(answer_request_line(" \t GET   /nope \xc2\xa0 HTTP/1.1 \r\n").body, "not found");
    // The path ends at the first '?', so /a?b?c is /a and not found.
    EXPECT_EQ(answer_request_line("GET /a?b?c HTTP/1.0").status, 404);
}

TEST(RequestLine, WordsSplitAtUnicodeWhiteSpace) {
    struct Case {
        std::string_view line, method, path, query;
    };
    for (const Case& c : {Case{"GET /a?b=1 HTTP/1.0\r\n", "GET", "/a", "b=1"},
                          Case{"\xe3\x80\x80GET\xc2\x85/x?\xe2\x80\xa8y", "GET", "/x", ""},
                          Case{"GET /p?q?r", "GET", "/p", "q?r"},
                          Case{"A B C D", "A", "B", ""},
                          Case{"GET", "GET", "/", ""},
                          Case{" \t\r\n", "", "/", ""}}) {
        RequestLine parts = split_request_line(c.line);
        EXPECT_EQ(parts.method, c.method) << c.line;
        EXPECT_EQ(parts.path, c.path) << c.line;
        EXPECT_EQ(parts.query, c.query) << c.line;
    }
}

// A connection's socket carries a read time-out shorter than the request takes to arrive (as an
// accepted one carries the listener's): its running out is not the end of the request.
TEST(RequestReading, TheSocketsOwnShortLimitRunningOutDoesNotEndTheRequest) {
    using namespace std::chrono_literals;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    timeval limit{0, 50'000};
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::thread client([&] {
        const std::string part1 = "GET /x", part2 = "?y HTTP/1.0\r\nHost: a\r\n\r\n";
        std::this_thread::sleep_for(200ms);
        ::send(pair[1], part1.data(), part1.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
        ::send(pair[1], part2.data(), part2.size(), MSG_NOSIGNAL);
    });
    auto line = read_request(pair[0], 50ms);
    client.join();
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(line, std::optional<std::string>("GET /x?y HTTP/1.0\r\n"));
}

TEST(ReplyHead, ExactBytes) {
    EXPECT_EQ(reply_head(text_response(405, "nur GET")),
              "HTTP/1.0 405 Error\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply_head(png_response(std::string(3, 'x'))),
              "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    Response busy = text_response(503, "spaeter");
    busy.retry_after = 42;
    EXPECT_EQ(reply_head(busy), "HTTP/1.0 503 Error\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nRetry-After: 42\r\n"
                                "Connection: close\r\n\r\n");
}

// The head written into a buffer (the path every reply takes) is the same bytes; a buffer too
// small for it gives 0, never a cut head.
TEST(ReplyHead, WrittenIntoABufferTheSameOrNothing) {
    const Response replies[] = {text_response(404, "not found"), png_response(std::string(123456, 'x')),
                                {502, "text/plain", ""}, {200, "application/javascript; charset=utf-8", "x"},
                                {503, "text/plain", std::string(70000, 'x'), UINT32_MAX}};
    for (const Response& r : replies) {
        std::string head = reply_head(r);
        char buf[256];
        ASSERT_EQ(format_reply_head(buf, sizeof buf, r), head.size()) << head;
        EXPECT_EQ(std::string(buf, head.size()), head);
        EXPECT_EQ(format_reply_head(buf, head.size() - 1, r), 0u) << head;
        EXPECT_EQ(format_reply_head(buf, head.size(), r), head.size()) << head;
    }
}

}  // namespace
