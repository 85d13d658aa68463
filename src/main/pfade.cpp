#include "main/pfade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text.hpp"

std::string join_path(const std::string& a, const std::string& b) {
    if (!b.empty() && b.front() == '/') return b;
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string cache_dir() {
    const char* home = std::getenv("HOME");
    std::string base = (home && is_valid_utf8(home)) ? home : "/home/user";
    return join_path(join_path(base, "MyDocs/tropfblick"), "cache");
}

std::string cities_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
        std::string exe(buf.data(), static_cast<std::size_t>(n));
        auto slash = exe.find_last_of('/');
        if (slash != std::string::npos) {
            std::string candidate = join_path(exe.substr(0, slash == 0 ? 1 : slash), "cities.json");
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0) return candidate;
        }
    }
    return "/opt/tropfblick/cities.json";
}
