// What the service exposes: a listener on 127.0.0.1 alone, upstream requests that go straight to
// the upstream whatever proxy the environment names, and cache file names made of numbers only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "png_schreiben.hpp"

namespace {

// errno of a connect to the address and port, 0 when it connected.
int connect_error(int family, const char* address, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A kernel without the address family already fails here, so the caller can receive
    // EAFNOSUPPORT as well as the errors of connect.
    if (fd < 0) return errno;
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port field is in network byte order. Without htons a little-endian machine would
        // dial 49697 (0xC221) for port 8642 (0x21C2).
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // errno is read before close, which may overwrite it. After a successful connect errno means
    // nothing, hence the explicit 0.
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// Socket inodes the process holds.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between the listing and the reading of its link. With the
        // error_code overload such an entry is skipped instead of ending the test with an
        // exception.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A socket's link reads like "socket:[12345]". The prefix takes 8 characters and the
        // closing bracket one, so of these 14 characters substr(8, 5) keeps "12345".
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Local addresses ("0100007F:21C2") of the listening TCP sockets among the inodes, from a
// /proc/net/tcp-style table.
std::vector<std::string> listening(const std::string& table, const std::set<std::string>& inodes) {
    std::vector<std::string> out;
    // A table that cannot be opened, such as tcp6 on a kernel without IPv6, makes both getline
    // calls fail and gives an empty list.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The queue pair and the timer pair are each joined by a colon and so read as one word,
        // which makes the inode the tenth word of a row.
        words >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // The table lists the sockets of the whole network namespace, other processes' listeners
        // included. The inode is what ties a row to this process.
        if (state == "0A" && inodes.count(inode)) out.push_back(local);  // 0A: LISTEN
    }
    return out;
}

TEST(Security, TheListenerIsBoundTo127001Only) {
    TempDir home;
    Service service(home.path(), free_port(), upstream_env(home.path()));
    char port_hex[8];
    // The kernel prints ports as four upper-case hex digits, padded with zeros: 8642 becomes 21C2
    // and 80 becomes 0050.
    std::snprintf(port_hex, sizeof port_hex, "%04X", service.port());

    // The kernel's own view: one listening socket, IPv4 127.0.0.1, none on IPv6.
    std::set<std::string> inodes = socket_inodes(service.pid());
    // The kernel prints the address as one 32-bit number, so on a little-endian machine the bytes
    // 7F 00 00 01 appear as 0100007F. Comparing the whole vector also fails on a second listener.
    EXPECT_EQ(listening("/proc/" + std::to_string(service.pid()) + "/net/tcp", inodes),
              std::vector<std::string>{std::string("0100007F:") + port_hex});
    EXPECT_EQ(listening("/proc/" + std::to_string(service.pid()) + "/net/tcp6", inodes), std::vector<std::string>{});

    // 127.0.0.1 answers; another loopback address and IPv6 loopback, which a listener on every
    // address would take, are refused.
    EXPECT_EQ(connect_error(AF_INET, "127.0.0.1", service.port()), 0);
    EXPECT_EQ(connect_error(AF_INET, "127.0.0.2", service.port()), ECONNREFUSED);
    int v6 = connect_error(AF_INET6, "::1", service.port());
    // Machines without usable IPv6 fail in ways other than a refusal. What must not come back is
    // 0, a connection that succeeded.
    EXPECT_TRUE(v6 == ECONNREFUSED || v6 == EADDRNOTAVAIL || v6 == ENETUNREACH || v6 == EAFNOSUPPORT) << v6;
}

TEST(Security, ProxiesNamedByTheEnvironmentAreNotUsed) {
    FakeUpstream osm(Tls::trusted);
    FakeUpstream proxy;
    osm.on("/4/1/1.png", FakeReply::png(tile_png("direct")));
    // The proxy answers whatever it is asked, with a different picture, so a request sent through
    // it would show in the body as well as in its counter.
    proxy.otherwise([](const FakeRequest&) { return FakeReply::png(tile_png("through the proxy")); });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env[name] = proxy.base();
    }
    env["no_proxy"] = "";
    Service service(home.path(), free_port(), env);
    HttpReply r = http_get(service.port(), "/osm/4/1/1.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tile_png("direct"));
    // The right picture alone would not rule out a proxy that was tried first and then bypassed.
    // The two counters do.
    EXPECT_EQ(proxy.request_count(), 0u);
    EXPECT_EQ(osm.count("/4/1/1.png"), 1u);
}

TEST(Security, OnlyNumbersFromThePathReachUpstreamUrlsAndFileNames) {
    FakeUpstream osm(Tls::trusted);
    // The picture carries the request target, so the body the client gets reveals which URL the
    // service asked for.
    osm.otherwise([](const FakeRequest& r) { return FakeReply::png(tile_png("tile " + r.target)); });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env);

    // A parser that stops at the first odd character would accept some of these, reading 0x3 as 0
    // and 3e2 as 3. The number of twenty nines is beyond 2^64, about 1.8e19, and must be refused
    // rather than wrapped or clamped.
    const char* refused[] = {
        "/osm/1/2/../../../../etc/x.png", "/osm/1/2/3.png/../../x.png", "/osm/%2e%2e/1/2.png",
        "/osm/1/2/3%2f..%2fx.png",        "/osm/1/2/ 3.png",            "/osm/1/2/0x3.png",
        "/osm/1/2/3e2.png",               "/osm/1/2/3.0.png",           "/osm/1/2/99999999999999999999.png",
        "/fcst/../../x.png",              "/points/1;rm.json",          "/rv/1/2/3/..png",
    };
    for (const char* path : refused) {
        HttpReply r = http_get(service.port(), path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "not found") << path;
    }
    // The fake has an answer for any target, so zero requests show that the service itself decided
    // on each 404.
    EXPECT_EQ(osm.request_count(), 0u);

    // Signs and leading zeros are numbers: they are written back in plain decimal.
    HttpReply r = http_get(service.port(), "/osm/+4/-0002/0007.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tile_png("tile /4/-2/7.png"));
    // The file name is built from the parsed values too: +4, -0002 and 0007 leave no trace of how
    // they were spelled.
    EXPECT_EQ(cache_files(home.path()), (std::vector<std::string>{"osm_4_-2_7.png", "osm_4_-2_7.png.meta"}));
    // Nothing appeared beside the cache directory.
    std::vector<std::string> beside;
    // The walk starts at the home directory, so a file that escaped the cache directory to
    // somewhere else below home would be listed too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
        if (e.is_regular_file()) beside.push_back(e.path().lexically_relative(home.path()));
    }
    // Directory iteration has no defined order, so the paths are sorted before the comparison.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"MyDocs/tropfblick/cache/osm_4_-2_7.png",
                                                "MyDocs/tropfblick/cache/osm_4_-2_7.png.meta"}));
}

}  // namespace
