// The request reading of the local service: the bytes a client sends, through a socket pair into
// the same reader the connection threads use, then the request line split into its words.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "dienst/server.hpp"
#include "gemein/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than a line and a few headers can hold is refused by the reader anyway; the socket
    // buffer must take the whole input at once.
    if (size > 64 * 1024) return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    int buffer = 256 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    auto line = read_request(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    if (!line) return 0;

    // What comes back is the first line of the input, valid UTF-8, within the length limit.
    if (!is_valid_utf8(*line) || line->size() > MAX_LINE_BYTES) std::abort();
    if (std::string_view(reinterpret_cast<const char*>(data), size).substr(0, line->size()) != *line) std::abort();
    auto nl = line->find('\n');
    if (nl != std::string::npos && nl + 1 != line->size()) std::abort();

    // The words lie inside the line (the path "/" of a line without a target excepted), and the
    // path holds no '?'.
    RequestLine parts = split_request_line(*line);
    auto inside = [&](std::string_view word) {
        return word.empty() ||
               (word.data() >= line->data() && word.data() + word.size() <= line->data() + line->size());
    };
    if (!inside(parts.method) || !inside(parts.query)) std::abort();
    if (!inside(parts.path) && parts.path != "/") std::abort();
    if (parts.path.find('?') != std::string_view::npos) std::abort();
    return 0;
}
