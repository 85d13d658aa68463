// The environment of the test process: variables set for a while, and a temporary HOME with its
// cache directory; files in a HOME's cache directory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prozess.hpp"

// Sets environment variables of the test process while the object lives (std::nullopt unsets
// one) and restores their old values after, the last one set first. Only while no other thread
// reads the environment.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets (or unsets) one more variable; setting the same one twice restores the first old value.
    void set(std::string name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;  // in order of setting
};

// TZ of the test process set while the object lives, and read again by the C library (tzset)
// when it is set and when it is restored.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> m_tz;
};

// A temporary HOME for unit tests of code that works in the cache directory: HOME points to a
// fresh directory holding an empty cache directory while the object lives, and is restored after.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return m_dir.path(); }
    // The path of a file in the cache directory.
    std::string cache_file(const std::string& name) const;

private:
    TempDir m_dir;
    ScopedEnv m_home;
};

// Sets a file's modification time to now - age_seconds (a negative age lies in the future).
void set_file_age(const std::string& path, long long age_seconds);

// The whole file, or an empty text when it cannot be read.
std::string file_text(const std::string& path);

// The cache directory below a HOME, a file in it, and the names of its files in byte order.
std::string cache_dir_of(const std::string& home);
std::string cache_file_of(const std::string& home, const std::string& name);
std::vector<std::string> cache_files(const std::string& home);
