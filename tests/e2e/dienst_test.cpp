// The wire form of the local service, as a map client (or a misbehaving one) sees it.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "prozess.hpp"
#include "tcp.hpp"

namespace {

// Talks to one running service over raw sockets and compares what comes back byte for byte, so the
// reply heads, the two fixed error texts and the silent closes are pinned as a client receives
// them. The service is started once before the first test and shared by the whole suite, together
// with its error log, so nothing a test sends may leave a trace there. Tests that misbehave on
// purpose end with an ordinary request, whose 404 shows that the service still answers.
class Wire : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_home = new TempDir;
        // Another tile server than OpenStreetMap's: no note about the contact at start.
        s_service = new Service(s_home->path(), free_port(), ChildEnv{{"TROPFBLICK_OSM_BASE", std::string("http://127.0.0.1:9")}});
    }
    // The service was started on the path of s_home, so it is deleted before the object that owns
    // that directory.
    static void TearDownTestSuite() {
        delete s_service;
        delete s_home;
    }
    static std::uint16_t port() { return s_service->port(); }
    static TempDir* s_home;
    static Service* s_service;
};
TempDir* Wire::s_home = nullptr;
Service* Wire::s_service = nullptr;

// Content-Length counts the body alone: 9 bytes for "not found", 7 for "nur GET". The status line
// says HTTP/1.0 even when the request said HTTP/1.1.
const std::string NOT_FOUND =
    "HTTP/1.0 404 Error\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
const std::string ONLY_GET =
    "HTTP/1.0 405 Error\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nnur GET";

TEST_F(Wire, ExactRepliesForRequestLines) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // The method is judged before the path and with its case: POST, HEAD and "get" on /index.json
    // get the 405.
    const Case cases[] = {
        {"GET /nowhere HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", NOT_FOUND},
        {"POST /index.json HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ONLY_GET},
        {"HEAD /index.json HTTP/1.0\r\n\r\n", ONLY_GET},
        {"get /index.json HTTP/1.0\r\n\r\n", ONLY_GET},
        {"GET /index%2Ejson HTTP/1.0\r\n\r\n", NOT_FOUND},            // the path is never decoded
        {"GET /index.json/ HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /osm/5//11.png?x=1 HTTP/1.0\r\n\r\n", NOT_FOUND},
        {"GET /nowhere HTTP/1.0\nX: no carriage returns\n\n", NOT_FOUND},
        {"GET /nowhere HTTP/1.0\r\nX: headers never end", NOT_FOUND},  // the end of the stream ends them
        {"GET /nowhere HTTP/1.0\r\nX: \xff\xfe\r\n\r\n", NOT_FOUND},   // a bad header line only ends the headers
    };
    for (const auto& c : cases) {
        int fd = connect_local(port());
        ASSERT_GE(fd, 0);
        ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // The comparison covers the whole stream, so a stray byte after the body fails as well.
        EXPECT_EQ(read_all(fd, std::chrono::seconds(10)), c.reply) << c.request;
        ::close(fd);
    }
}

// An empty request line names no GET, so it gets the 405 and not a silent close.
TEST_F(Wire, EmptyConnectionGetsTheMethodReply) {
    int fd = connect_local(port());
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd, std::chrono::seconds(10)), ONLY_GET);
    ::close(fd);
}

TEST_F(Wire, BadRequestLinesCloseWithoutReply) {
    const std::string cases[] = {
        "GET /\xff HTTP/1.0\r\n\r\n",                                        // not UTF-8
        "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n",             // over-long request line
        "GET / HTTP/1.0\r\nX: " + std::string(20000, 'b') + "\r\n\r\n",       // over-long header line
    };
    for (const auto& request : cases) {
        int fd = connect_local(port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_all(fd, std::chrono::seconds(10)), "") << request.substr(0, 40);
        ::close(fd);
    }
    // Each of these 1000 lines is at most 10 bytes long ("X-999: y" and its line end), so it is
    // their number or sum that is refused here, not the length of one line.
    std::string many = "GET /nowhere HTTP/1.0\r\n";
    for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    many += "\r\n";
    EXPECT_EQ(exchange(port(), many), "");
}

TEST_F(Wire, NeverEndingRequestLineIsCutOff) {
    int fd = connect_local(port());
    std::string chunk(4096, 'a');
    std::size_t sent = 0;
    // The server stops reading once the line is too long; our writes then fail or stall.
    while (sent < 10u * 1024 * 1024) {
        // MSG_DONTWAIT turns a full socket buffer into an error instead of blocking the test, and
        // MSG_NOSIGNAL does the same for the SIGPIPE of a closed connection.
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, 10u * 1024 * 1024);
    ::close(fd);
    EXPECT_EQ(http_get(port(), "/still-alive").status, 404);
}

TEST_F(Wire, ManyClientsAtOnceAreAllAnswered) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                // Comparing the whole reply also catches bytes mixed up between clients; 64
                // threads with 20 requests each must give 1280 matches.
                if (exchange(port(), "GET /nowhere HTTP/1.0\r\n\r\n") == NOT_FOUND) ++good;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 64 * 20);
    EXPECT_EQ(s_service->err(), "");
}

// The reset may reach the service while it reads or while it writes its reply; neither may end the
// process.
TEST_F(Wire, ClientGoneBeforeTheReplyDoesNotHurt) {
    for (int i = 0; i < 50; ++i) {
        int fd = connect_local(port());
        std::string req = "GET /nowhere HTTP/1.0\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        linger lg{1, 0};  // reset instead of a polite close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
    }
    EXPECT_EQ(http_get(port(), "/x").status, 404);
}

}  // namespace
