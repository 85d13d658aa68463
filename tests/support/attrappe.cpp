/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS, from which tests get
 * scripted replies. The constructor opens the port and starts an acceptor thread, which gives each
 * connection its own worker; the worker reads one request, records it, looks up a handler, sends
 * the reply and closes. Handlers, request log and open sockets are shared under m_mutex, and
 * m_changed signals new requests and shutdown. The destructor must stop the acceptor before it
 * joins the workers. Helpers for the environment, gzip and query strings follow.
 */
#include "attrappe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "testzertifikate.hpp"

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be as plain char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- socket I/O ---------------------------------------------------------------------------

struct Channel {
    int fd;
    // Null for a plain connection; both methods choose between OpenSSL and the socket by it.
    // Channel owns neither member, as serve_connection releases both.
    SSL* ssl;

    // Bytes read, 0 at the end of the stream or on an error.
    std::size_t read_some(char* buf, std::size_t size) {
        while (true) {
            if (ssl) {
                // Zero and negative results both become 0, so the caller sees an orderly TLS end
                // and an error alike as the end of input.
                int n = SSL_read(ssl, buf, static_cast<int>(size));
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            ssize_t n = ::recv(fd, buf, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    // One call may take only part of the data, so the loop continues from done until all bytes are
    // out. It gives up with false at the first error; an interrupted send is repeated.
    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (ssl) {
                int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            } else {
                ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
};

// Expects the head without its closing blank line. Only a head without a method is refused; a lone
// "GET" passes with empty target and version, and header lines without a colon are skipped.
std::optional<FakeRequest> parse_request(const std::string& head) {
    FakeRequest request;
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::istringstream words(line);
    words >> request.method >> request.target >> request.version;
    if (request.method.empty()) return std::nullopt;
    // Without any line break there are no headers, and starting at the end of the text skips the
    // loop.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        // The caller cuts the text before the final blank line, so the last header has no line
        // break after it and runs to the end.
        std::string header = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        auto colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            std::string value = header.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            // The list keeps repeated headers and their original spelling in order. The map below
            // has lower-case keys and holds only the last value of a repeated name.
            request.header_list.emplace_back(name, value);
            request.headers[lower(name)] = value;
        }
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    return request;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// ---- FakeRequest / FakeReply --------------------------------------------------------------

std::string FakeRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string{} : it->second;
}

bool FakeRequest::has_header(const std::string& name) const { return headers.count(lower(name)) != 0; }

FakeReply FakeReply::ok(std::string body, std::string content_type) {
    FakeReply r;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::json(std::string body) { return ok(std::move(body), "application/json"); }

FakeReply FakeReply::png(std::string body) { return ok(std::move(body), "image/png"); }

// The body is kept uncompressed here. serve_connection compresses it when sending and adds the
// Content-Encoding header.
FakeReply FakeReply::gzipped(std::string body, std::string content_type) {
    FakeReply r = ok(std::move(body), std::move(content_type));
    r.gzip = true;
    return r;
}

FakeReply FakeReply::error(int status, std::string body) {
    FakeReply r = ok(std::move(body), "text/plain");
    r.status = status;
    return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

FakeReply FakeReply::closed() {
    FakeReply r;
    r.kind = Kind::close;
    return r;
}

// The worker sends nothing and keeps the connection open until the server is destroyed, unless the
// client leaves first, which makes this suitable for testing client timeouts.
FakeReply FakeReply::hanging() {
    FakeReply r;
    r.kind = Kind::hang;
    return r;
}

// The announced length exceeds the body by missing bytes: "abc" with missing = 5 is sent as
// Content-Length 8 followed by 3 bytes and the end of the connection.
FakeReply FakeReply::truncated(std::string body, std::size_t missing) {
    FakeReply r = ok(std::move(body));
    r.kind = Kind::short_body;
    r.missing = missing;
    return r;
}

// ---- FakeUpstream -------------------------------------------------------------------------

struct FakeUpstream::TlsContext {
    SSL_CTX* ctx = nullptr;
    // Frees the context that the constructor stored here. SSL_CTX_free accepts null, so a context
    // that was not filled in is no problem.
    ~TlsContext() { SSL_CTX_free(ctx); }
};

FakeUpstream::FakeUpstream(Tls tls) : m_tls(tls) {
    // A peer that goes away while we write must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);

    if (tls != Tls::none) {
        m_ctx = std::make_unique<TlsContext>();
        m_ctx->ctx = test_server_context(tls == Tls::trusted);
    }

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("fake upstream: socket failed");
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers can run side by side. getsockname
    // below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 128) != 0) {
        ::close(m_listener);
        throw std::runtime_error("fake upstream: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, when the listener and port are set. If an earlier step throws, no running
    // thread is left behind.
    m_acceptor = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // shutdown() makes blocked reads and writes return but leaves the descriptor valid.
        // Closing stays with the worker, since a number closed here could be reused while the
        // worker still uses it.
        for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers that hold a hanging reply; without this the joins below would wait for them
    // without end.
    m_changed.notify_all();
    m_acceptor.join();
    ::close(m_listener);
    // The acceptor has ended, so no worker is added any more.
    for (auto& worker : m_workers) worker.join();
}

std::string FakeUpstream::base() const {
    // There is no trailing slash, so a target such as "/v1/forecast" can be appended directly.
    return std::string(m_tls == Tls::none ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port);
}

void FakeUpstream::on(const std::string& target, FakeHandler handler) {
    std::lock_guard lock(m_mutex);
    // Registering a target again replaces its handler, also while the server is running.
    m_exact[target] = std::move(handler);
}

void FakeUpstream::on(const std::string& target, FakeReply reply) {
    on(target, [reply](const FakeRequest&) { return reply; });
}

void FakeUpstream::on_prefix(const std::string& prefix, FakeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_prefix[prefix] = std::move(handler);
}

void FakeUpstream::fail_then(const std::string& target, int failures, FakeReply failure, FakeReply success) {
    // answer() copies the handler for each request, so the counter is shared through a pointer; a
    // count stored in the handler itself would start anew with every copy. With failures = 2, the
    // calls counted 0 and 1 fail and the third succeeds.
    auto seen = std::make_shared<std::atomic<int>>(0);
    on(target, [=](const FakeRequest&) { return seen->fetch_add(1) < failures ? failure : success; });
}

void FakeUpstream::otherwise(FakeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_otherwise = std::move(handler);
}

void FakeUpstream::before_handshake(std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_before_handshake = std::move(action);
}

std::vector<FakeRequest> FakeUpstream::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can go through it without the lock while further requests
    // arrive.
    return m_requests;
}

std::size_t FakeUpstream::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

std::size_t FakeUpstream::count(const std::string& target) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [&](const FakeRequest& r) { return r.target == target; }));
}

bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Returns at once if n requests are already recorded, and false if the limit passes first.
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= n; });
}

void FakeUpstream::accept_loop() {
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
        }
        pollfd p{m_listener, POLLIN, 0};
        // The destructor does not wake this poll, so the 50 ms timeout bounds how long the loop
        // takes to notice m_stopping.
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(m_mutex);
        // Checked again because the destructor may have run its shutdown loop since the first
        // check. A socket added after that would not be shut down, and joining its worker could
        // block.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_open.insert(fd);
        m_workers.emplace_back([this, fd] { serve_connection(fd); });
    }
}

// An exact target wins over prefixes, and of several matching prefixes the longest wins:
// "/v1/forecast?" beats "/v1/". The handler set by otherwise() comes next, and a 404 last.
FakeReply FakeUpstream::answer(const FakeRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_exact.find(request.target); it != m_exact.end()) {
            handler = it->second;
        } else {
            std::size_t best = 0;
            for (const auto& [prefix, h] : m_prefix) {
                if (request.target.starts_with(prefix) && prefix.size() >= best) {
                    best = prefix.size();
                    handler = h;
                }
            }
            if (!handler) handler = m_otherwise;
        }
    }
    // The handler runs without the lock: it may call requests() or count().
    return handler ? handler(request) : FakeReply::error(404, "not found");
}

void FakeUpstream::serve_connection(int fd) {
    SSL* ssl = nullptr;
    // Erasing and closing happen under one lock, so the destructor cannot shut down a number that
    // is already closed and perhaps reused. The SSL object goes first, while its socket is still
    // open.
    auto finish = [&] {
        if (ssl) SSL_free(ssl);
        std::lock_guard lock(m_mutex);
        m_open.erase(fd);
        ::close(fd);
    };

    std::function<void()> before;
    {
        std::lock_guard lock(m_mutex);
        before = m_before_handshake;
    }
    // Runs for plain connections too, and outside the lock, so a slow action does not hold up the
    // other threads.
    if (before) before();

    if (m_ctx) {
        ssl = SSL_new(m_ctx->ctx);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate ends here. Its connection is not recorded, so
        // request_count() counts only requests that were actually read.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            finish();
            return;
        }
    }
    Channel channel{fd, ssl};

    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the headers, at most about 64 KiB. A request body is
    // not evaluated, and there is no second request on a connection.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        std::size_t n = channel.read_some(buf, sizeof buf);
        if (n == 0) break;
        head.append(buf, n);
    }
    auto end = head.find("\r\n\r\n");
    auto request = parse_request(end == std::string::npos ? head : head.substr(0, end));
    if (!request) {
        finish();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the reply is chosen, so a handler that calls count() sees its own
        // request, and a client that has its answer can rely on the request being in the log.
        m_requests.push_back(*request);
    }
    m_changed.notify_all();

    FakeReply reply = answer(*request);
    switch (reply.kind) {
        case FakeReply::Kind::close:
            break;
        case FakeReply::Kind::hang: {
            std::unique_lock lock(m_mutex);
            // m_changed also fires for each new request, so the condition is tested again after
            // every wake-up.
            m_changed.wait(lock, [&] { return m_stopping; });
            break;
        }
        case FakeReply::Kind::normal:
        case FakeReply::Kind::short_body: {
            std::string body = reply.gzip ? gzip_bytes(reply.body) : reply.body;
            // Counted after compression, because Content-Length must give the bytes on the wire.
            std::size_t announced = body.size() + (reply.kind == FakeReply::Kind::short_body ? reply.missing : 0);
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            if (reply.gzip) out += "Content-Encoding: gzip\r\n";
            out += "Content-Length: " + std::to_string(announced) + "\r\n";
            out += "Connection: close\r\n\r\n";
            out += body;
            // The TLS closing message is sent only after a complete normal reply. A shortened one
            // ends without it, like a connection that breaks off.
            if (channel.write_all(out) && ssl && reply.kind == FakeReply::Kind::normal) SSL_shutdown(ssl);
            break;
        }
    }
    ERR_clear_error();
    finish();
}

ChildEnv upstream_env(const std::string& home) {
    ChildEnv env{{"HOME", home}, {"SSL_CERT_FILE", test_ca_file()}};
    // Each upstream variable points to NOWHERE, so a test sets only the ones it serves itself.
    for (const char* name : UPSTREAM_BASE_VARIABLES) env[name] = NOWHERE;
    return env;
}

void UpstreamsAway::SetUp() {
    // Created in SetUp and dropped in TearDown, which limits the changed environment to the
    // running test.
    m_env.emplace();
    for (const char* name : UPSTREAM_BASE_VARIABLES) m_env->set(name, NOWHERE);
    m_env->set("SSL_CERT_FILE", test_ca_file());
}

void UpstreamsAway::TearDown() { m_env.reset(); }

std::string gzip_bytes(const std::string& plain) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own format.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    // deflateBound gives an upper limit for the output, so the single deflate call below can
    // finish in one go.
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Called before the result is checked, so zlib's memory is released on the error path as well.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    out.resize(zs.total_out);
    return out;
}

// Returns one part more than there are separators and keeps empty ones: "a,,b" gives "a", "" and
// "b", and an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(sep, start);
        // At the last part end is npos; the length is then far too large, and substr limits it to
        // the rest of the string.
        parts.push_back(s.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Returns the first match without percent-decoding. A parameter that is absent and one that is
// empty both give "".
std::string query_value(const std::string& target, const std::string& key) {
    std::size_t q = target.find('?');
    if (q == std::string::npos) return "";
    for (const std::string& pair : split(target.substr(q + 1), '&')) {
        // The '=' belongs to the comparison, so that a key such as "lat" does not match
        // "latitude=47".
        if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    }
    return "";
}
