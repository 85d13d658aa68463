// A temporary HOME for unit tests of code that works in the cache directory: HOME points to a
// fresh directory holding an empty cache directory while the object lives, and is restored after.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "prozess.hpp"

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
    std::optional<std::string> m_old_home;
};

// Sets an environment variable of the test process while the object lives (std::nullopt unsets
// it) and restores the old value after. Only while no other thread reads the environment.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Sets a file's modification time to now - age_seconds (a negative age lies in the future).
void set_file_age(const std::string& path, long long age_seconds);

// The whole file, or an empty text when it cannot be read.
std::string file_text(const std::string& path);

// The cache directory below a HOME, a file in it, and the names of its files in byte order.
std::string cache_dir_of(const std::string& home);
std::string cache_file_of(const std::string& home, const std::string& name);
std::vector<std::string> cache_files(const std::string& home);
