// The time limits of the local service, waited for in real time: the 30 s read limit, and the
// idle wait of connection threads at the listener.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "prozess.hpp"
#include "tcp.hpp"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// An idle client is dropped by the read time limit while others are served meanwhile.
TEST(WireSlow, IdleConnectionIsClosedByTheTimeLimit) {
    TempDir home;
    Service service(home.path(), free_port());
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(connect_local(service.port()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int threads_while_idle = service.thread_count();
    EXPECT_GE(threads_while_idle, 21);
    EXPECT_EQ(http_get(service.port(), "/x").status, 404);

    auto start = std::chrono::steady_clock::now();
    std::string got = read_all(idle[0], std::chrono::seconds(60));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "");  // closed without a reply
    EXPECT_GT(waited, std::chrono::seconds(25));
    EXPECT_LT(waited, std::chrono::seconds(40));
    for (int fd : idle) ::close(fd);
    // Their threads are released: waiting threads give up after a short idle period.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_LE(service.thread_count(), 3);
}

// A request that waits for a silent upstream holds its thread, but never the listener: the
// thread waiting there for the next connection stays past its idle wait while it is the only
// one, and the map page is answered at once.
TEST(WireSlow, ARequestHeldByASilentUpstreamLeavesTheListenerServed) {
    TempDir home;
    FakeUpstream osm(Tls::trusted);
    osm.otherwise([](const FakeRequest&) { return FakeReply::hanging(); });
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env);

    // The service's first connection: the main thread takes it and waits for the tile server,
    // and the one thread it started waits at the listener.
    int held = connect_local(service.port());
    ASSERT_GE(held, 0);
    const std::string request = "GET /osm/5/17/11.png HTTP/1.0\r\n\r\n";
    ::send(held, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(osm.wait_for_requests(1, 20s));

    // Past the idle wait of a thread at the listener (10 s), well within one fetch attempt (45 s).
    std::this_thread::sleep_for(13s);
    auto start = std::chrono::steady_clock::now();
    HttpReply page = http_get(service.port(), "/", 30s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(took, SANITIZED ? 5s : 1s) << std::chrono::duration<double>(took).count() << " s for the map page";

    // The tile request is still waiting for its upstream: no reply, no close, no second attempt.
    pollfd p{held, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(osm.request_count(), 1u);
    EXPECT_EQ(service.err(), "");
    ::close(held);
    std::cout << "listener: map page after " << std::chrono::duration<double>(took).count()
              << " s while a request waited 13 s for its upstream\n";
}

}  // namespace
