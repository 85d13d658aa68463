// The service under load and against slow or vanishing clients, all on 127.0.0.1 and bounded in
// count and time: many cached-tile requests at once, a thousand connections that send nothing, a
// request line that trickles in for ever, and clients that stop reading or vanish mid-reply.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The test process and the service it starts (which inherits the limit) may hold this many
// descriptors; the thousand-connection tests need well over 1024.
void raise_descriptor_limit(rlim_t wanted) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted) {
        lim.rlim_cur = std::min(wanted, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " below " << wanted;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A tile whose bytes depend on its coordinates.
std::string tile_bytes(int x, int y, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 + x * 7 + y * 13);
    return s;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// True when the peer has closed (or reset) the connection; false while it stays open.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(Load, HundredThousandCachedTileRequestsAt200ConnectionsAllSucceedInBoundedMemory) {
    raise_descriptor_limit(4096);
    TempDir home;
    std::filesystem::create_directories(cache_dir_of(home.path()));
    constexpr int TILES = 400;
    constexpr std::size_t TILE_SIZE = 12 * 1024;
    for (int i = 0; i < TILES; ++i) {
        write_file(cache_dir_of(home.path()) + "/osm_12_" + std::to_string(2200 + i % 20) + "_" + std::to_string(1400 + i / 20) + ".png",
                   tile_bytes(2200 + i % 20, 1400 + i / 20, TILE_SIZE));
    }
    // Every upstream points where nothing answers: a cache miss would be a 502.
    Service service(home.path(), free_port(), upstream_env(home.path()));

    constexpr int CLIENTS = 200;
    constexpr int PER_CLIENT = 500;  // 100,000 requests in all
    std::atomic<int> done{0}, failed{0};
    std::atomic<long> rss_warm{0};
    std::atomic<long> rss_peak{0};
    std::atomic<int> threads_peak{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak.load(), service.rss_kib());
            threads_peak = std::max(threads_peak.load(), service.thread_count());
            if (rss_warm == 0 && done >= 10000) rss_warm = service.rss_kib();
            std::this_thread::sleep_for(50ms);
        }
    });
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int k = 0; k < PER_CLIENT; ++k) {
                int i = (c * 7919 + k * 104729) % TILES;
                int x = 2200 + i % 20, y = 1400 + i / 20;
                HttpReply r = http_get(service.port(), "/osm/12/" + std::to_string(x) + "/" + std::to_string(y) + ".png", 30s);
                if (r.status != 200 || r.body.size() != TILE_SIZE || r.body != tile_bytes(x, y, TILE_SIZE)) ++failed;
                ++done;
            }
        });
    }
    for (auto& t : clients) t.join();
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    sampling = false;
    sampler.join();
    long rss_end = service.rss_kib();

    EXPECT_EQ(done.load(), CLIENTS * PER_CLIENT);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(service.err(), "");
    // A thread is started only when every other one is busy, so there are never many more threads
    // than connections at once, however slowly threads start (under a sanitizer, say).
    EXPECT_LE(threads_peak.load(), CLIENTS + 8);
    // Memory stays flat once the service is warm: no growth with the number of requests.
    const long slack_kib = SANITIZED ? 400 * 1024 : 48 * 1024;
    EXPECT_LT(rss_end, rss_warm + slack_kib) << "warm " << rss_warm << " KiB, end " << rss_end << " KiB";
    EXPECT_LT(rss_peak, rss_warm + slack_kib) << "warm " << rss_warm << " KiB, peak " << rss_peak << " KiB";
    std::cout << "last: " << done << " requests, " << failed << " failed, " << took << " s, RSS warm " << rss_warm
              << " KiB, peak " << rss_peak << " KiB, end " << rss_end << " KiB, peak threads " << threads_peak << "\n";

    // Nothing was written or fetched: the cache holds the same files.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir_of(home.path()))) files += e.is_regular_file();
    EXPECT_EQ(files, static_cast<std::size_t>(TILES));
}

TEST(Load, ThousandSilentConnectionsNeitherBlockOthersNorKeepTheirThreads) {
    raise_descriptor_limit(4096);
    TempDir home;
    std::filesystem::create_directories(cache_dir_of(home.path()));
    // A big tile for the clients that stop reading or vanish mid-reply.
    const std::string big = tile_bytes(1, 1, 48u * 1024 * 1024);
    write_file(cache_dir_of(home.path()) + "/osm_3_1_1.png", big);
    write_file(cache_dir_of(home.path()) + "/osm_3_2_2.png", "small");
    Service service(home.path(), free_port(), upstream_env(home.path()));
    const int threads_at_start = service.thread_count();

    // A client that asks for the big tile and never reads it.
    const std::string request = "GET /osm/3/1/1.png HTTP/1.0\r\n\r\n";
    int stalled = connect_local(service.port());
    ::send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
    // Clients that read a part of the big tile and vanish.
    for (int i = 0; i < 20; ++i) {
        int fd = connect_local(service.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        std::size_t got = 0;
        while (got < 1024 * 1024) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_GE(got, 1024u * 1024);
        linger lg{1, 0};  // reset instead of a polite close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
    }

    auto start = Clock::now();
    std::vector<int> silent;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_local(service.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    // A request line that never ends, trickled in a byte at a time.
    int trickle = connect_local(service.port());
    std::atomic<bool> trickle_closed{false};
    std::thread trickler([&] {
        std::string line = "GET /osm/3/2/2.png";
        for (std::size_t i = 0; Clock::now() - start < 90s; ++i) {
            char c = i < line.size() ? line[i] : 'a';
            if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1 || closed_by_peer(trickle)) {
                trickle_closed = true;
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    EXPECT_TRUE(wait_until([&] { return service.thread_count() >= 1000; }, 20s))
        << service.thread_count() << " threads: every silent connection has its own";

    // Meanwhile ordinary requests are answered, by many clients at once.
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 20; ++c) {
        clients.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                HttpReply r = http_get(service.port(), "/osm/3/2/2.png", 20s);
                if (r.status == 200 && r.body == "small") ++good;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 1000);
    // None was closed early (checked while the limit cannot have passed yet, which a slow build
    // may not reach in time).
    if (Clock::now() - start < 29s) {
        for (int fd : silent) EXPECT_FALSE(closed_by_peer(fd)) << "closed before the read limit";
    }

    // The read limit closes every silent connection without a reply, and the trickling one.
    EXPECT_TRUE(wait_until([&] { return closed_by_peer(silent.back()); }, 40s));
    auto limit_hit = Clock::now() - start;
    EXPECT_GT(limit_hit, 29s);
    EXPECT_LT(limit_hit, 60s);  // the last connections wait in the listen backlog for a while
    int still_open = 0;
    for (int fd : silent) {
        if (!wait_until([&] { return closed_by_peer(fd); }, 5s)) ++still_open;
        std::string rest = read_all(fd, 100ms);
        EXPECT_EQ(rest, "");
        ::close(fd);
    }
    EXPECT_EQ(still_open, 0);
    trickler.join();
    EXPECT_TRUE(trickle_closed.load()) << "the trickled request line was not cut off";
    EXPECT_EQ(read_all(trickle, 100ms), "");
    ::close(trickle);
    // The client that never read: its write gave up after the write limit.
    EXPECT_TRUE(wait_until([&] { return closed_by_peer(stalled) || service.thread_count() <= threads_at_start + 2; }, 40s));
    ::close(stalled);

    // Their threads are gone once they have waited out the short idle period for a next connection.
    EXPECT_TRUE(wait_until([&] { return service.thread_count() <= threads_at_start + 1; }, 20s))
        << service.thread_count() << " threads left, " << threads_at_start << " at start";
    EXPECT_EQ(http_get(service.port(), "/osm/3/2/2.png").body, "small");
    HttpReply whole = http_get(service.port(), "/osm/3/1/1.png", 120s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == big) << "big tile arrived with " << whole.body.size() << " bytes";
    EXPECT_EQ(service.err(), "");
    std::cout << "last: 1000 silent connections released after "
              << std::chrono::duration<double>(limit_hit).count() << " s\n";
}

}  // namespace
