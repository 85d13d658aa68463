// The loopback HTTP/1.0 server: one request per connection, GET only, three reply headers, close.
//
// Every connection is served by a thread of its own, which took it from the listener itself.
// Threads that have finished a connection go back to the listener for the next one instead of
// exiting (and end after waiting there a while for nothing, unless no other thread waits there),
// so that a burst of tile requests pays neither for a thread creation each nor for handing
// sockets between threads; a connection still has its thread to itself, and a new thread is
// started whenever no other waits at the listener. So while fewer threads than the connection
// bound exist, one always waits at the listener, however long the others take (unless the
// system refuses a new thread, which is logged).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gemein/antwort.hpp"

// Limits on what a client may send or hold; far above what a map client needs.
inline constexpr std::size_t MAX_LINE_BYTES = 16384;      // request line or one header line
inline constexpr std::size_t MAX_HEADER_LINES = 200;
inline constexpr int SOCKET_TIMEOUT_SECS = 30;            // per write on a connection
inline constexpr int REQUEST_READ_LIMIT_SECS = 30;        // request line and headers, all together
inline constexpr std::size_t MAX_CONNECTIONS = 2048;      // connections served at once, at most

// Open files: every connection served must still be able to open what its request needs. One
// holds its socket and, one after the other, cache files and an upstream fetch, which holds up to
// six descriptors while the host name resolves and the connection is made (two to wake the
// transfer, two of the resolver thread and the resolver's own file or socket, or one socket per
// address family tried). The rest of the process (standard streams, listener, the forecast pass
// and its files) keeps a reserve.
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 8;
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// After accept fails for want of descriptors, the next try waits this long.
inline constexpr int DESCRIPTOR_PAUSE_MS = 100;

// Connections served at once under a limit of `open_files` descriptors: (open_files - reserve)
// / DESCRIPTORS_PER_CONNECTION, at least one, at most MAX_CONNECTIONS.
std::size_t connection_bound(std::uint64_t open_files);

// Raises the soft limit of open files to the hard limit; the soft limit in effect afterwards.
std::uint64_t raise_open_file_limit();

// Runs on the main thread for the rest of the process. Serves at most connection_bound(the soft
// limit of open files) connections at once; while accept fails for want of descriptors, it
// pauses DESCRIPTOR_PAUSE_MS between tries and logs the failure once.
[[noreturn]] void accept_loop(int listener);

// Reads one request from the socket, answers it and closes the socket. Never throws.
// `socket_limit` as for read_request.
void handle_connection(int fd, std::chrono::microseconds socket_limit = {});

// Reads the request line and the header block (which is discarded) from the socket: the request
// line, or nothing when the connection is to be closed without a reply (unreadable, not UTF-8,
// over-long, too many header lines, or the request line not complete within
// REQUEST_READ_LIMIT_SECS). Headers still arriving at that limit end the header block.
// `socket_limit` is the read time-out the socket carries already (one accepted from a listener
// has the listener's), 0 for none: a read that would end before REQUEST_READ_LIMIT_SECS waits
// with it instead of setting one of its own.
std::optional<std::string> read_request(int fd, std::chrono::microseconds socket_limit = {});

// The words of a request line: the method, and the target split at its first '?' (nothing is
// decoded). Without a target the path is "/". The views point into the request line.
struct RequestLine {
    std::string_view method;
    std::string_view path;
    std::string_view query;
};
RequestLine split_request_line(std::string_view request_line);

// What handle_connection answers for a request line (method, target, ignored rest).
Response answer_request_line(std::string_view request_line);

// "HTTP/1.0 {status} {OK|Error}\r\nContent-Type: ..\r\nContent-Length: ..\r\nConnection: close\r\n\r\n",
// with "Retry-After: {seconds}\r\n" before "Connection" when the response carries one.
std::string reply_head(const Response& response);
// The same head written into `out` without allocating (reply_head is built on it): its length,
// or 0 when it does not fit.
std::size_t format_reply_head(char* out, std::size_t capacity, const Response& response);
