// The service under a low limit of open files: it raises its soft limit to the hard one, serves
// only as many connections at once as the limit leaves room for (so that each can still open its
// cache file and an upstream connection), and when accept runs out of descriptors it waits
// quietly instead of spinning.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include "gemein/text.hpp"
#include "png_schreiben.hpp"

namespace {

using namespace std::chrono_literals;

// A connection to the service that sends nothing. The connect does not wait: beyond the listen
// backlog it completes only once the service accepts.
int idle_connection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// "Max open files" of /proc/PID/limits: soft and hard limit as written there.
std::string open_files_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files")) return line;
    }
    return "";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Processor time the service uses over `period`, in seconds.
double cpu_used_over(const Service& service, std::chrono::milliseconds period) {
    double before = service.cpu_seconds();
    std::this_thread::sleep_for(period);
    return service.cpu_seconds() - before;
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardLimit) {
    TempDir home;
    Service service(home.path(), free_port(), upstream_env(home.path()), {}, {}, {"prlimit", "--nofile=256:4096", "--"});
    EXPECT_EQ(http_get(service.port(), "/nothing").status, 404);
    std::string line = open_files_line(service.pid());
    EXPECT_NE(line.find(" 4096 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" 256 "), std::string::npos) << line;
}

TEST(Descriptors, UnderALimitOf256IdleConnectionsWaitQuietlyAndEveryTileIsServedAfterwards) {
    TempDir home;
    std::filesystem::create_directories(cache_dir_of(home.path()));
    constexpr int CACHED = 60;
    constexpr int FETCHED = 100;
    for (int x = 0; x < CACHED; ++x) {
        std::ofstream(cache_file_of(home.path(), "osm_7_" + std::to_string(x) + "_1.png"), std::ios::binary)
            << "cached " << x;
    }
    // A slow upstream keeps every fetch (and its descriptors) open for a while.
    FakeUpstream osm(Tls::trusted);
    osm.otherwise([](const FakeRequest& r) {
        std::this_thread::sleep_for(300ms);
        return FakeReply::png(tile_png("fetched " + r.target));
    });
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env, {}, {}, {"prlimit", "--nofile=256:256", "--"});
    ASSERT_NE(open_files_line(service.pid()).find(" 256 "), std::string::npos);

    // Far more idle connections than the limit could serve at once.
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(idle_connection(service.port()));
    std::this_thread::sleep_for(1s);
    double cpu = cpu_used_over(service, 3s);
    EXPECT_LT(cpu, 0.3) << "the service works while it has nothing to do";
    std::cout << "deskriptoren: 400 idle connections under a limit of 256: " << cpu << " s processor time in 3 s\n";
    for (int fd : idle) ::close(fd);

    // Then many clients at once: cached tiles and tiles that must be fetched.
    std::atomic<int> good{0};
    std::vector<std::string> failures(CACHED + FETCHED);
    std::vector<std::thread> clients;
    for (int i = 0; i < CACHED + FETCHED; ++i) {
        clients.emplace_back([&, i] {
            bool cached = i < CACHED;
            int x = cached ? i : i - CACHED;
            std::string path = cached ? "/osm/7/" + std::to_string(x) + "/1.png" : "/osm/8/" + std::to_string(x) + "/1.png";
            std::string want = cached ? "cached " + std::to_string(x) : tile_png("fetched /8/" + std::to_string(x) + "/1.png");
            HttpReply r = http_get(service.port(), path, 60s);
            if (r.status == 200 && r.body == want) ++good;
            else failures[static_cast<std::size_t>(i)] = path + ": " + std::to_string(r.status) + " " + r.body;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), CACHED + FETCHED);
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(osm.request_count(), static_cast<std::size_t>(FETCHED));
    // Nothing ran short: no failed accept, no file or connection that could not be opened.
    EXPECT_EQ(service.err(), "");
}

TEST(Descriptors, AcceptShortOfDescriptorsPausesAndSaysSoOncePerEpisode) {
    TempDir home;
    std::filesystem::create_directories(cache_dir_of(home.path()));
    std::ofstream(cache_file_of(home.path(), "osm_3_1_1.png"), std::ios::binary) << "tile";
    Service service(home.path(), free_port(), upstream_env(home.path()), {}, {}, {"prlimit", "--nofile=1024:1024", "--"});
    ASSERT_EQ(http_get(service.port(), "/osm/3/1/1.png").body, "tile");

    const std::string line = "annehmen: " + os_error_text(EMFILE) + "\n";
    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE("episode " + std::to_string(episode));
        // Lowered from outside to a few descriptors above what the service holds now: accept
        // runs short long before the connection bound that the start-up limit gave.
        std::size_t held = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
            ++held;
        }
        rlimit low{held + 4, 1024};
        ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
        // Threads already waiting at the listener hold a descriptor reserved before the limit
        // fell, and take a connection each without failing: the first episode leaves about 40
        // such threads behind, so the second needs more connections than that to run short.
        std::vector<int> idle;
        for (int i = 0; i < 40 * episode; ++i) idle.push_back(idle_connection(service.port()));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (occurrences(service.err(), line) < static_cast<std::size_t>(episode) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        double cpu = cpu_used_over(service, 2s);
        EXPECT_LT(cpu, 0.3) << "accept is retried without a pause";
        std::cout << "deskriptoren: accept short of descriptors: " << cpu << " s processor time in 2 s\n";
        EXPECT_EQ(occurrences(service.err(), line), static_cast<std::size_t>(episode)) << service.err();

        // Descriptors come back (here: the limit), and the waiting clients and new ones are served.
        rlimit normal{1024, 1024};
        ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
        const std::string request = "GET /osm/3/1/1.png HTTP/1.0\r\n\r\n";
        for (int fd : idle) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        int answered = 0;
        for (int fd : idle) {
            if (parse_reply(read_all(fd, 20s)).body == "tile") ++answered;
            ::close(fd);
        }
        EXPECT_EQ(answered, 40 * episode);
        EXPECT_EQ(http_get(service.port(), "/osm/3/1/1.png", 20s).body, "tile");
    }
    EXPECT_EQ(service.err(), line + line);
}

}  // namespace
