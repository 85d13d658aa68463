// Test data read from files: captured upstream documents in tests/fixtures/upstream and any
// other file a test compares against.
#pragma once

#include <string>

#include "json.hpp"

// The whole file as bytes ("" when it cannot be read).
std::string read_fixture(const std::string& path);

// A captured upstream document from tests/fixtures/upstream.
std::string upstream_file(const std::string& name);
// The same parsed; a document that cannot be read or parsed fails the test and gives null.
Json upstream_json(const std::string& name);
