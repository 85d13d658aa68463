/*
 * Loads captured documents by name from below FIXTURES_DIR; a parse error marks the test failed
 * but lets it run on.
 */
#include "vorlagen.hpp"

#include <gtest/gtest.h>

#include "heim.hpp"

std::string upstream_file(const std::string& name) { return file_text(std::string(FIXTURES_DIR) + "/upstream/" + name); }

Json upstream_json(const std::string& name) {
    auto doc = parse_json(upstream_file(name));
    if (!doc) {
        ADD_FAILURE() << name << ": " << doc.error().text;
        return Json();
    }
    return *std::move(doc);
}
