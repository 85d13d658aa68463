// Captured upstream documents in tests/fixtures/upstream.
#pragma once

#include <string>

#include "gemein/json.hpp"

// A captured upstream document from tests/fixtures/upstream.
std::string upstream_file(const std::string& name);
// The same parsed; a document that cannot be read or parsed fails the test and gives null.
Json upstream_json(const std::string& name);
