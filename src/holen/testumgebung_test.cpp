// Set-up of the holen unit tests: no upstream base address may lead to the internet, and the
// test CA is trusted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "attrappe.hpp"

namespace {

class HolenEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Port 9 on the loopback (discard) refuses connections: a test that forgets to point a
        // base address at its fake server fails instead of reaching a real service.
        for (const char* name : {"TROPFBLICK_OSM_BASE", "TROPFBLICK_RAINVIEWER_API_BASE",
                                 "TROPFBLICK_RAINVIEWER_TILE_BASE", "TROPFBLICK_GEOSPHERE_BASE",
                                 "TROPFBLICK_OPENMETEO_BASE"}) {
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
        ::setenv("SSL_CERT_FILE", test_ca_file().c_str(), 1);
    }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new HolenEnvironment);

}  // namespace
