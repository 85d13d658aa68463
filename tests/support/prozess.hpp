// Running the real himmelwart executable in tests: temporary HOME, free ports, captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A temporary directory, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string join(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

struct RunResult {
    int exit_status = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Environment for a child: starts from a minimal set (PATH, TZ, and TROPFBLICK_GEOSPHERE_MODEL
// and TROPFBLICK_GEOSPHERE_FORMAT when the test process has them) plus the given variables.
// A variable mapped to std::nullopt is left unset.
using ChildEnv = std::map<std::string, std::optional<std::string>>;

// The command line that starts himmelwart with the arguments: the executable, preceded by the
// emulator in a cross build (tests that exec the program themselves use this).
std::vector<std::string> himmelwart_command(const std::vector<std::string>& args);

// Runs himmelwart with the arguments to completion (killed after `limit`). A `wrapper` is a
// command (looked up in PATH) that is given the executable's command line and runs it, e.g.
// {"prlimit", "--nofile=256", "--"}.
RunResult run_himmelwart(const std::vector<std::string>& args, const ChildEnv& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::vector<std::string>& wrapper = {});

// A running himmelwart; stopped with SIGKILL when the object dies.
class Service {
public:
    // Starts `himmelwart serve PORT` (or the given arguments) with HOME=home and waits for the
    // banner and the map page's address on stdout. With `missing_syscalls`, the service sees an old kernel: uname reports a
    // 2.6 release and the numbered system calls fail with ENOSYS (a seccomp filter; not available
    // under an emulator). A `wrapper` starts it as with run_himmelwart.
    Service(const std::string& home, std::uint16_t port, ChildEnv env = {}, std::vector<std::string> args = {},
            const std::vector<long>& missing_syscalls = {}, const std::vector<std::string>& wrapper = {});
    // Starts `himmelwart` with no arguments at all, which serves on port 8642.
    struct NoArguments {};
    Service(const std::string& home, NoArguments, ChildEnv env = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // The first line on stdout, and what followed it (the line with the map page's address).
    const std::string& banner() const { return m_banner; }
    const std::string& map_line() const { return m_map_line; }
    // Everything the service wrote to stderr so far.
    std::string err() const;
    // Waits until stderr contains `text` (true) or the limit passes (false).
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Threads of the process right now (from /proc).
    int thread_count() const;
    // Resident set size in KiB (from /proc).
    long rss_kib() const;
    // Processor time used so far, user and system together, in seconds (from /proc).
    double cpu_seconds() const;

private:
    void start(const std::vector<std::string>& args, ChildEnv env, const std::vector<long>& missing_syscalls,
               const std::vector<std::string>& wrapper);

    std::uint16_t m_port;
    pid_t m_pid = -1;
    std::string m_banner;
    std::string m_map_line;
    std::string m_err_path;
};

// Default environment additions for the service under test.
ChildEnv service_env(const std::string& home);
