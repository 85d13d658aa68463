#include "dienst/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "dienst/routen.hpp"
#include "gemein/deskriptor.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t THREAD_STACK_BYTES = 4u << 20;  // sanitizers need far larger frames
#else
constexpr std::size_t THREAD_STACK_BYTES = 256u << 10;
#endif
constexpr auto IDLE_THREAD_WAIT = std::chrono::seconds(10);

// ---- reading a request ---------------------------------------------------------------------

enum class LineStatus { ok, end, failed };

// Buffered reader over the connection socket. Every read waits at most until the deadline, so a
// client that trickles its request byte by byte is cut off like one that sends nothing.
class LineReader {
public:
    // `socket_limit`: the read time-out the socket carries already (0: none), which a read may
    // wait with as long as it ends before the deadline.
    LineReader(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::microseconds socket_limit)
        : m_fd(fd), m_deadline(deadline), m_socket_limit(socket_limit) {}

    // Reads up to and including the next '\n', or to the end of the stream. `end` only when the
    // stream ended before any byte; `failed` on a read error, time-out or an over-long line.
    LineStatus read_line(std::string& line) {
        line.clear();
        while (true) {
            auto nl = std::find(m_buf + m_pos, m_buf + m_len, '\n');
            std::size_t take = static_cast<std::size_t>(nl - (m_buf + m_pos)) + (nl != m_buf + m_len ? 1 : 0);
            line.append(m_buf + m_pos, take);
            m_pos += take;
            if (line.size() > MAX_LINE_BYTES) return LineStatus::failed;
            if (nl != m_buf + m_len) return LineStatus::ok;
            // Usually the request is there already; only a read that has to wait needs more.
            ssize_t n = ::recv(m_fd, m_buf, sizeof m_buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!prepare_to_wait()) return LineStatus::failed;
                n = ::recv(m_fd, m_buf, sizeof m_buf, 0);
            }
            // A wait that ran out of time, or a signal: the deadline decides whether to go on.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n < 0) return LineStatus::failed;
            m_pos = 0;
            m_len = static_cast<std::size_t>(n);
            if (n == 0) return line.empty() ? LineStatus::end : LineStatus::ok;
        }
    }

private:
    // Before a read that waits: where the socket's own limit ends before the deadline, it stays,
    // and the threads that are ready run first: a request not there yet is usually on its way
    // from a client that has just connected, and mostly arrives meanwhile (or, on one core, the
    // client gets to send it), where going to sleep at once costs this thread a sleep and the
    // sender a wake-up. Otherwise the socket's limit becomes what is left until the deadline.
    // False when nothing is left.
    bool prepare_to_wait() {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (m_socket_limit.count() > 0 && m_socket_limit <= left) {
            ::sched_yield();
            return true;
        }
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        m_socket_limit = left;
        return true;
    }

    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::microseconds m_socket_limit;
    char m_buf[8192];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

// Unicode White_Space at s[i] (valid UTF-8 assumed): its byte length, or 0.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                      // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return (b(2) >= 0x80) ? 3 : 0;                                              // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                      // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                      // U+3000
    return 0;
}

// The first two words of s, separated by Unicode white space; empty where s has fewer.
std::array<std::string_view, 2> first_two_words(std::string_view s) {
    std::array<std::string_view, 2> words;
    std::size_t found = 0, i = 0, start = 0;
    bool in_word = false;
    while (i < s.size() && found < words.size()) {
        std::size_t ws = whitespace_length(s, i);
        if (ws > 0) {
            if (in_word) words[found++] = s.substr(start, i - start);
            in_word = false;
            i += ws;
        } else {
            if (!in_word) start = i;
            in_word = true;
            ++i;
        }
    }
    if (in_word && found < words.size()) words[found] = s.substr(start);
    return words;
}

bool blank_line(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t ws = whitespace_length(s, i);
        if (ws == 0) return false;
        i += ws;
    }
    return true;
}

}  // namespace

std::optional<std::string> read_request(int fd, std::chrono::microseconds socket_limit) {
    LineReader reader(fd, std::chrono::steady_clock::now() + std::chrono::seconds(REQUEST_READ_LIMIT_SECS),
                      socket_limit);
    std::string request_line;
    LineStatus status = reader.read_line(request_line);
    if (status == LineStatus::failed || !is_valid_utf8(request_line)) return std::nullopt;
    if (status == LineStatus::end) return request_line;
    std::string header;
    for (std::size_t count = 0;; ++count) {
        if (count == MAX_HEADER_LINES) return std::nullopt;
        LineStatus hs = reader.read_line(header);
        if (hs == LineStatus::end) break;
        if (hs == LineStatus::failed) {
            // An over-long header line is refused outright; other read errors end the header block.
            if (header.size() > MAX_LINE_BYTES) return std::nullopt;
            break;
        }
        if (!is_valid_utf8(header) || blank_line(header)) break;
    }
    return request_line;
}

namespace {

void set_write_limit(int fd) {
    timeval tv{};
    tv.tv_sec = SOCKET_TIMEOUT_SECS;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Head and body in one call where the socket takes them at once (a tile always does); a reply
// that has to wait for the client continues with every write limited to SOCKET_TIMEOUT_SECS.
void write_reply(int fd, const Response& response) {
    char head_buf[256];
    std::string long_head;  // only for a content type too long for the buffer
    std::size_t head_len = format_reply_head(head_buf, sizeof head_buf, response);
    char* head = head_buf;
    if (head_len == 0) {
        long_head = reply_head(response);
        head = long_head.data();
        head_len = long_head.size();
    }
    iovec parts[2] = {{head, head_len}, {const_cast<char*>(response.body.data()), response.body.size()}};
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    auto send_some = [fd, &flags](const iovec* left, int count) {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(left);
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, flags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) {
            set_write_limit(fd);
            flags = MSG_NOSIGNAL;
            n = ::sendmsg(fd, &msg, flags);
        }
        return n;
    };
    (void)write_parts(send_some, parts, 2);  // client gone or timed out: nothing more to do
}

// ---- connection threads ----------------------------------------------------------------------

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

}  // namespace

std::size_t format_reply_head(char* out, std::size_t capacity, const Response& response) {
    char* const end = out + capacity;
    char* p = out;
    auto put = [&](std::string_view text) {
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(end - p));
        p = std::copy_n(text.data(), n, p);
        return n == text.size();
    };
    auto put_number = [&](std::uint64_t v) {
        char digits[24];
        auto [last, ec] = std::to_chars(digits, digits + sizeof digits, v);
        return put(std::string_view(digits, static_cast<std::size_t>(last - digits)));
    };
    bool fits = put("HTTP/1.0 ") && put_number(response.status) && put(response.status == 200 ? " OK" : " Error") &&
                put("\r\nContent-Type: ") && put(response.content_type) && put("\r\nContent-Length: ") &&
                put_number(response.body.size()) &&
                (response.retry_after == 0 || (put("\r\nRetry-After: ") && put_number(response.retry_after))) &&
                put("\r\nConnection: close\r\n\r\n");
    return fits ? static_cast<std::size_t>(p - out) : 0;
}

std::string reply_head(const Response& response) {
    // Room for the fixed text, three numbers and the content type: the buffer form always fits.
    std::string head(128 + std::string_view(response.content_type).size(), '\0');
    head.resize(format_reply_head(head.data(), head.size(), response));
    return head;
}

RequestLine split_request_line(std::string_view request_line) {
    auto [method, target] = first_two_words(request_line);
    RequestLine parts;
    parts.method = method;
    if (target.empty()) target = "/";
    auto q = target.find('?');
    parts.path = target.substr(0, q);
    parts.query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    return parts;
}

Response answer_request_line(std::string_view request_line) {
    RequestLine parts = split_request_line(request_line);
    if (parts.method != "GET") return text_response(405, "nur GET");
    return route_request(parts.path, parts.query);
}

void handle_connection(int fd, std::chrono::microseconds socket_limit) {
    const Fd connection(fd);
    try {
        if (auto line = read_request(fd, socket_limit)) write_reply(fd, answer_request_line(*line));
    } catch (...) {
        // An internal failure costs this connection only; it closes without a reply.
    }
}

namespace {

// accept4 came to ARM kernels with Linux 2.6.36; the phone's own kernel may be older. Once the
// kernel has said it lacks the call, plain accept and a close-on-exec flag set afterwards do.
int accept_connection(int listener) {
    static std::atomic<bool> without_accept4{false};
    if (!without_accept4.load(std::memory_order_relaxed)) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != ENOSYS) return fd;
        without_accept4.store(true, std::memory_order_relaxed);
    }
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

std::size_t connection_bound(std::uint64_t open_files) {
    if (open_files <= RESERVED_DESCRIPTORS + DESCRIPTORS_PER_CONNECTION) return 1;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(MAX_CONNECTIONS, (open_files - RESERVED_DESCRIPTORS) / DESCRIPTORS_PER_CONNECTION));
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);  // may be refused (a hard limit above the kernel's); then as it was
    }
    return open_file_limit();
}

namespace {

// The threads that accept and serve connections, the main thread among them. Each takes the next
// connection from the listener itself and serves it to the end; whoever takes a connection while
// no other thread waits at the listener first starts one more, so a slow client never holds up
// the next. A thread being started counts as waiting from the moment it is asked for, so however
// slowly threads start, a burst of connections starts them one after another, not one per
// connection. There are never more threads than the connection bound, so never more connections
// served at once; beyond it, clients wait in the listen backlog.
struct Acceptors {
    int listener = -1;
    std::size_t bound = 1;
    std::atomic<std::size_t> threads{1};    // the main thread included
    std::atomic<std::size_t> accepting{0};  // threads waiting at the listener or starting up
    // When the current run of accepts failing for want of descriptors began (steady clock,
    // nanoseconds), 0 outside such a run.
    std::atomic<std::int64_t> short_since{0};
};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void* acceptor_thread(void* arg);

void start_acceptor(Acceptors& a) {
    std::size_t n = a.threads.load(std::memory_order_relaxed);
    do {
        if (n >= a.bound) return;
    } while (!a.threads.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    a.accepting.fetch_add(1, std::memory_order_relaxed);  // the new thread's first wait, counted now
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, acceptor_thread, &a);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The connection in hand is still served; the next waits until a thread is free.
        a.accepting.fetch_sub(1, std::memory_order_relaxed);
        a.threads.fetch_sub(1, std::memory_order_relaxed);
        log_line(fill("Verbindungsfaden: {}", os_error_text(rc)));
    }
}

// Accepts and serves connections. A thread other than the main thread returns after waiting
// IDLE_THREAD_WAIT at the listener for nothing, but only while another thread still waits there:
// the last one waiting stays, so that a connection that comes while every other thread serves a
// slow request (the main thread among them) is accepted at once. Each thread leaving the
// listener takes itself off the count in one step, so of several that leave at once, the last
// sees that none is left and either stays (timed out) or starts another (took a connection).
// A thread that start_acceptor began is counted as waiting already when it arrives here.
void accept_and_serve(Acceptors& a, bool main_thread) {
    bool counted = !main_thread;
    while (true) {
        std::int64_t began = steady_ns();
        if (!counted) a.accepting.fetch_add(1, std::memory_order_relaxed);
        counted = false;
        int fd = accept_connection(a.listener);
        int err = errno;
        std::size_t others = a.accepting.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (fd < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK) {  // nothing came for IDLE_THREAD_WAIT
                if (main_thread || others == 0) continue;
                a.threads.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            if (err == EMFILE || err == ENFILE) {
                // Retrying at once would fail again at once: wait for descriptors to come free
                // (connections ending), and say so once per run.
                std::int64_t none = 0;
                if (a.short_since.compare_exchange_strong(none, steady_ns())) {
                    log_line(fill("annehmen: {}", os_error_text(err)));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(DESCRIPTOR_PAUSE_MS));
            } else if (err != EINTR) {
                log_line(fill("annehmen: {}", os_error_text(err)));
            }
            continue;
        }
        // An accept begun after the run of failures began ends the run.
        if (std::int64_t since = a.short_since.load(std::memory_order_relaxed); since != 0 && began > since) {
            a.short_since.compare_exchange_strong(since, 0);
        }
        if (others == 0) start_acceptor(a);
        // The connection inherits the listener's read time-out (Linux copies it on accept).
        handle_connection(fd, IDLE_THREAD_WAIT);
    }
}

void* acceptor_thread(void* arg) {
    accept_and_serve(*static_cast<Acceptors*>(arg), false);
    return nullptr;
}

}  // namespace

void accept_loop(int listener) {
    auto* a = new Acceptors;  // never destroyed: the threads live as long as the process
    a->listener = listener;
    a->bound = connection_bound(open_file_limit());
    // A blocking accept that has waited this long returns, so that idle threads can end.
    timeval idle{};
    idle.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(IDLE_THREAD_WAIT).count());
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    accept_and_serve(*a, true);
    std::abort();  // not reached
}
