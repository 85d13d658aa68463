/*
 * Changes the process environment and undoes it from a log, and reads or ages files for tests.
 * ScopedEnv logs each variable's old value before it changes it, and its destructor replays the
 * log backwards. ScopedTimeZone and TempHome build on it, adding a tzset and a temporary
 * directory.
 */
#include "heim.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "holen/dateien.hpp"

// m_dir is declared before m_home, so the directory exists before HOME names it, and HOME is
// restored before the directory goes.
TempHome::TempHome() : m_home("HOME", m_dir.path()) { std::filesystem::create_directories(cache_dir()); }

TempHome::~TempHome() = default;

std::string TempHome::cache_file(const std::string& name) const { return join_path(cache_dir(), name); }

void set_file_age(const std::string& path, long long age_seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[0].tv_sec -= static_cast<time_t>(age_seconds);
    times[1].tv_sec -= static_cast<time_t>(age_seconds);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string cache_dir_of(const std::string& home) { return home + "/MyDocs/tropfblick/cache"; }

std::string cache_file_of(const std::string& home, const std::string& name) { return cache_dir_of(home) + "/" + name; }

std::vector<std::string> cache_files(const std::string& home) {
    std::vector<std::string> names;
    // The iterator throws when the directory is missing, and its order is unspecified, hence the
    // sort.
    for (const auto& e : std::filesystem::directory_iterator(cache_dir_of(home))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) { set(std::move(name), value); }

void ScopedEnv::set(std::string name, const std::optional<std::string>& value) {
    std::optional<std::string> old;
    // Copied into a string because the setenv below may invalidate the pointer.
    if (const char* now = std::getenv(name.c_str())) old = now;
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
    m_old.emplace_back(std::move(name), std::move(old));
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so that "old", then unset, then "c" for one name ends at "old" again.
    for (auto it = m_old.rbegin(); it != m_old.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : m_tz(std::in_place, "TZ", zone) { ::tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
    // Restored by hand: the member's own destructor would run only after the tzset below, leaving
    // the C library in the old object's zone.
    m_tz.reset();
    ::tzset();
}
