// The read time limit of the local service (waits for the real 30 s limit).
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "prozess.hpp"
#include "tcp.hpp"

namespace {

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

}  // namespace
