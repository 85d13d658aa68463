#include "proj_orakel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "prozess.hpp"

std::vector<std::pair<double, double>> proj_transform(const std::string& from, const std::string& to,
                                                      const std::vector<std::pair<double, double>>& input,
                                                      const std::string& format) {
    TempDir dir;
    const std::string in = dir.join("punkte.txt");
    {
        std::ofstream out(in);
        out.precision(17);
        for (const auto& [a, b] : input) out << a << ' ' << b << '\n';
    }
    const std::string command = "cs2cs -f " + format + " " + from + " +to " + to + " < " + in + " 2>&1";
    std::vector<std::pair<double, double>> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cs2cs nicht startbar";
        return out;
    }
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << "cs2cs (Debian proj-bin) fehlt oder scheitert: " << text.substr(0, 2000);
    std::istringstream lines(text);
    double a = 0, b = 0, c = 0;
    while (lines >> a >> b >> c) out.emplace_back(a, b);
    EXPECT_EQ(out.size(), input.size()) << text.substr(0, 2000);
    return out;
}
