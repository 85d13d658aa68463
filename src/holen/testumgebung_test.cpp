// Set-up of the holen unit tests: no upstream base address may lead to the internet, and the
// test CA is trusted.
#include <gtest/gtest.h>

#include "attrappe.hpp"

namespace {

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new UpstreamsAway);

}  // namespace
