// Start-up of the process and of the `serve` command: process set-up, argument parsing, the
// cache-directory sweep, the loopback listener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ergebnis.hpp"
#include "holen/grundkarte.hpp"

inline constexpr std::uint16_t DEFAULT_PORT = 8642;
inline constexpr std::int64_t CACHE_MAX_AGE_SECS = 14400;
inline constexpr const char* USAGE_LINE =
    "Aufruf: himmelwart [serve [port] | seed [lat0 lon0 lat1 lon1 zmin zmax] | probe]";

// SIGPIPE ignored, closed standard descriptors reopened on /dev/null, TZ=Europe/Vienna when unset.
// Runs on the main thread before any other thread starts.
void prepare_process();

// "+"? digits, at most 65535; anything else gives DEFAULT_PORT.
std::uint16_t parse_port(std::string_view arg);

// The box of `seed LAT0 LON0 LAT1 LON1 ZMIN ZMAX` (the six words after "seed"), or nothing when
// fewer than six are given or any of them is not a number.
std::optional<SeedBox> parse_seed_box(const std::vector<std::string>& words);

// Deletes the files that expire with age (radar tiles "rv_", forecast images "fcst_", station
// files "temps_": holen/dateien.hpp) older than CACHE_MAX_AGE_SECS, and write temporaries left
// behind by a crash; silent on every failure. now_ns: the clock in nanoseconds.
void cleanup_cache(const std::string& dir, std::int64_t now_ns);

// A TCP listener on 127.0.0.1:port (close-on-exec, SO_REUSEADDR, backlog 128).
// Error: the operating system's error text.
Result<int> open_listener(std::uint16_t port);

// The start-up of `serve`; never returns (exits with 1 on a start-up failure).
[[noreturn]] void run_serve(std::uint16_t port);
