// Start-up of the process and of the `serve` command: process set-up, argument parsing, the
// cache-directory sweep, the loopback listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "holen/grundkarte.hpp"

inline constexpr std::uint16_t DEFAULT_PORT = 8642;
inline constexpr std::int64_t CACHE_MAX_AGE_SECS = 14400;
inline constexpr const char* USAGE_LINE =
    "Aufruf: himmelwart [serve [port] | seed [lat0 lon0 lat1 lon1 zmin zmax] | probe]";

// What `--help`, `-h` and `hilfe` print on standard output.
extern const char* const HELP_TEXT;

// The cache lives below $HOME: a HOME set to the empty string would put it below whatever folder
// the program was started from, so it is refused. Unset HOME means /home/user.
// Error: "HOME ist leer: ...".
Status check_home();

// SIGPIPE ignored, closed standard descriptors reopened on /dev/null, TZ=Europe/Vienna when unset
// or empty.
// Runs on the main thread before any other thread starts.
void prepare_process();

// "+"? digits, at most 65535; anything else gives DEFAULT_PORT.
std::uint16_t parse_port(std::string_view arg);

// The box of `seed LAT0 LON0 LAT1 LON1 ZMIN ZMAX` (the six words after "seed"), or nothing when
// fewer than six are given or any of them is not a number.
std::optional<SeedBox> parse_seed_box(const std::vector<std::string>& words);

// Deletes the files that expire with age (radar tiles "rv_", forecast images "fcst_", station
// files "temps_": holen/dateien.hpp) older than CACHE_MAX_AGE_SECS, write temporaries left
// behind by a crash, and base-map tile records whose tile is gone; silent on every failure. now_ns: the clock in nanoseconds. Returns how many
// files it removed.
std::size_t cleanup_cache(const std::string& dir, std::int64_t now_ns);

// While `serve` runs, the same sweep once an hour, so that a service left running for weeks does
// not fill the phone's storage with files it will never serve again.
inline constexpr std::int64_t SWEEP_INTERVAL_SECS = 3600;

// The hourly sweep with its clock and its exclusion handed in (tests run it on a clock they
// control). `exclude` is held for each sweep so that no forecast pass writes while files go.
struct CacheSweeper {
    std::string dir;
    std::function<std::int64_t()> now_ns;
    std::function<void(std::int64_t)> sleep_until_ns;
    std::function<std::unique_lock<std::mutex>()> exclude;

    // `rounds` times: waits SWEEP_INTERVAL_SECS from the last sweep, then sweeps; logs
    // "Aufräumen: {} alte Dateien entfernt" when files were removed.
    void run(std::size_t rounds);
};

// The port a listener is bound to (the one the system chose for port 0).
// Error: the operating system's error text.
Result<std::uint16_t> bound_port(int fd);

// A TCP listener on 127.0.0.1:port (close-on-exec, SO_REUSEADDR, backlog 128).
// Error: the operating system's error text.
Result<int> open_listener(std::uint16_t port);

// The start-up of `serve`; never returns (exits with 1 on a start-up failure).
[[noreturn]] void run_serve(std::uint16_t port);
