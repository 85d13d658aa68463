#include "vorlagen.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string read_fixture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string upstream_file(const std::string& name) { return read_fixture(std::string(FIXTURES_DIR) + "/upstream/" + name); }

Json upstream_json(const std::string& name) {
    auto doc = parse_json(upstream_file(name));
    if (!doc) {
        ADD_FAILURE() << name << ": " << doc.error().text;
        return Json();
    }
    return *std::move(doc);
}
