// A fake upstream server for tests: HTTP or HTTPS on 127.0.0.1 with a free port, answering every
// request through a handler the test registers, and recording every request it receives.
//
// HTTPS uses the certificates of testzertifikate.hpp: a server made with Tls::trusted presents a
// certificate signed by the test CA (test_ca_file()), one made with Tls::untrusted a certificate
// from a second CA that is in no file, which a client that really verifies refuses.
//
// Every connection carries one request and one answer ("Connection: close"). All members may be
// called from any thread; the destructor stops the server and every connection thread cleanly
// (connections held open by a hanging answer are closed then).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heim.hpp"
#include "prozess.hpp"

// One request as the server received it.
struct FakeRequest {
    std::string method;
    std::string target;                          // e.g. "/5/17/11.png?x=1"
    std::string version;                         // e.g. "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> header_list;  // names as sent, in order
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps the last value

    // The value of a header (name case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// What the server does with a request.
struct FakeReply {
    enum class Kind {
        normal,      // status line, headers, body
        close,       // close the connection without sending anything
        hang,        // keep the connection open and never answer (until the server is destroyed)
        short_body,  // announce Content-Length = body size + missing, send the body, then close
    };

    Kind kind = Kind::normal;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    std::string body;
    bool gzip = false;          // send the body gzip-compressed with Content-Encoding: gzip
    std::size_t missing = 0;    // short_body: bytes announced but never sent

    static FakeReply ok(std::string body, std::string content_type = "application/octet-stream");
    static FakeReply json(std::string body);
    static FakeReply png(std::string body);
    static FakeReply gzipped(std::string body, std::string content_type = "application/octet-stream");
    static FakeReply error(int status, std::string body = "error");
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply closed();
    static FakeReply hanging();
    static FakeReply truncated(std::string body, std::size_t missing);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

enum class Tls { none, trusted, untrusted };

class FakeUpstream {
public:
    explicit FakeUpstream(Tls tls = Tls::none);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the certificate names the address and
    // "localhost"); no trailing slash.
    std::string base() const;
    std::uint16_t port() const { return m_port; }

    // Answers requests whose target (path and query) equals `target` exactly.
    void on(const std::string& target, FakeHandler handler);
    void on(const std::string& target, FakeReply reply);
    // Answers requests whose target starts with `prefix` (used when no exact handler matches;
    // the longest matching prefix wins).
    void on_prefix(const std::string& prefix, FakeHandler handler);
    // Answers `failures` requests for the target with `failure`, every later one with `success`.
    void fail_then(const std::string& target, int failures, FakeReply failure, FakeReply success);
    // Answers every request no handler matches (by default 404 "not found").
    void otherwise(FakeHandler handler);
    // Runs on every new connection before anything is read from it (before the TLS handshake of
    // an HTTPS server): a pause here holds the client before it can send its request.
    void before_handshake(std::function<void()> action);

    // Every request received so far, in order of arrival.
    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    std::size_t count(const std::string& target) const;
    // Waits until at least n requests have arrived (true) or the limit passes (false).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

private:
    struct TlsContext;

    void accept_loop();
    void serve_connection(int fd);
    FakeReply answer(const FakeRequest& request);

    Tls m_tls;
    std::unique_ptr<TlsContext> m_ctx;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, FakeHandler> m_exact;
    std::map<std::string, FakeHandler> m_prefix;
    FakeHandler m_otherwise;
    std::function<void()> m_before_handshake;
    std::vector<FakeRequest> m_requests;
    std::set<int> m_open;                  // connection sockets in use
    std::vector<std::thread> m_workers;
};

// A gate that fake handlers wait at (holding a request open) until the test opens it; it opens
// at the latest when it dies, so that no handler is left waiting when the servers stop. Declare
// it after the fake servers. `waiting_most` is the most handlers that waited at one time.
class Gate {
public:
    ~Gate() { open(); }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_waiting_most = std::max(m_waiting_most, ++m_waiting);
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    int waiting_most() {
        std::lock_guard lock(m_mutex);
        return m_waiting_most;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0, m_waiting_most = 0;
};

// The variables that hold the base address of each upstream, and an address where nothing
// answers: port 9 (discard) on the loopback refuses connections.
inline constexpr std::array<const char*, 6> UPSTREAM_BASE_VARIABLES = {
    "TROPFBLICK_OSM_BASE", "TROPFBLICK_RAINVIEWER_API_BASE", "TROPFBLICK_RAINVIEWER_TILE_BASE",
    "TROPFBLICK_GEOSPHERE_BASE", "TROPFBLICK_OPENMETEO_BASE", "TROPFBLICK_GEOSPHERE_WARN_BASE"};
inline constexpr const char* NOWHERE = "http://127.0.0.1:9";

// Environment for a himmelwart under test: HOME, SSL_CERT_FILE = test_ca_file(), and every
// upstream base address (TROPFBLICK_*_BASE) pointed at 127.0.0.1:9, where nothing answers, so
// that nothing can reach a real service. Set the ones a test serves afterwards.
ChildEnv upstream_env(const std::string& home);

// The same for a test program that fetches in-process: while the tests run, every upstream base
// address of the test process points at 127.0.0.1:9 and the test CA is trusted, so that a test
// that forgets to point a base address at its fake server fails instead of reaching a real
// service (a test's own ScopedEnv puts this setting back). Register it once per program with
// testing::AddGlobalTestEnvironment.
class UpstreamsAway : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<ScopedEnv> m_env;
};

// The bytes gzip-compressed (RFC 1952), for tests that build their own encoded answers.
std::string gzip_bytes(const std::string& plain);

// The raw (undecoded) value of `key` in the query of a request target, "" when absent.
std::string query_value(const std::string& target, const std::string& key);

// The pieces of s between the separators (empty pieces kept).
std::vector<std::string> split(const std::string& s, char sep);
