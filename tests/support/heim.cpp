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

TempHome::TempHome() {
    if (const char* old = std::getenv("HOME")) m_old_home = old;
    ::setenv("HOME", m_dir.path().c_str(), 1);
    std::filesystem::create_directories(cache_dir());
}

TempHome::~TempHome() {
    if (m_old_home) {
        ::setenv("HOME", m_old_home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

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
    for (const auto& e : std::filesystem::directory_iterator(cache_dir_of(home))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}
