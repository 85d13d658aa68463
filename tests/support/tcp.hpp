// Raw TCP clients for talking to the local service the way a map client (or a hostile one) does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

// Connects to 127.0.0.1:port; -1 on failure.
int connect_local(std::uint16_t port);

// Sends the bytes, then reads until the server closes; returns everything received.
std::string exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Reads until the peer closes or the limit passes.
std::string read_all(int fd, std::chrono::milliseconds limit);

struct HttpReply {
    int status = 0;
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;
};

// GET target with HTTP/1.1 and a Host header; parses the reply.
HttpReply http_get(std::uint16_t port, const std::string& target,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Splits a raw reply into its parts (status 0 when it is not a reply at all).
HttpReply parse_reply(const std::string& raw);
