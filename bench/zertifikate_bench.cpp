// What the built-in root certificates cost per fetch attempt. The set is parsed once into a
// shared trust store; a fresh client per attempt only takes a reference to it.
//
// Cases, interleaved in every round, each an attempt against a local HTTPS server (fetch_bytes
// with no pause, so a refused fetch is three attempts, counted as three):
//   one-root-refused  (baseline): SSL_CERT_FILE = the test CA, server from another CA: refused
//                     after the handshake, one root parsed;
//   built-in-refused: SSL_CERT_FILE unset, the same server: refused after the handshake, the
//                     built-in set parsed;
//   one-root-fetch:   SSL_CERT_FILE = the test CA, server from that CA: a whole fetch.
// Output: median time per attempt of each case and its ratio to the baseline.
//
//   build/bench/zertifikate_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "holen/abruf.hpp"
#include "holen/zertifikate.hpp"
#include "testzertifikate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    FakeUpstream trusted(Tls::trusted);
    FakeUpstream untrusted(Tls::untrusted);
    trusted.on("/x", FakeReply::ok("tile"));
    untrusted.on("/x", FakeReply::ok("tile"));
    const FetchLimits no_pause{.pause = std::chrono::milliseconds(0)};

    struct Case {
        const char* name;
        const char* cert_file;  // nullptr: unset
        FakeUpstream* server;
        bool succeeds;
        std::vector<double> ms_per_attempt;
    };
    std::vector<Case> cases = {
        {"one-root-refused", test_ca_file().c_str(), &untrusted, false, {}},
        {"built-in-refused", nullptr, &untrusted, false, {}},
        {"one-root-fetch", test_ca_file().c_str(), &trusted, true, {}},
    };
    for (int round = 0; round <= rounds; ++round) {
        for (auto& c : cases) {
            if (c.cert_file) ::setenv("SSL_CERT_FILE", c.cert_file, 1);
            else ::unsetenv("SSL_CERT_FILE");
            auto start = Clock::now();
            auto body = fetch_bytes(c.server->base() + "/x", no_pause);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (static_cast<bool>(body) != c.succeeds) {
                std::fprintf(stderr, "%s: unexpected outcome: %s\n", c.name, body ? "success" : body.error().text.c_str());
                return 1;
            }
            if (round > 0) c.ms_per_attempt.push_back(ms / (c.succeeds ? 1 : 3));  // round 0 warms up
        }
    }
    std::printf("built-in set: %zu roots (ca-certificates %s), %zu bytes\n", root_certificate_count(),
                std::string(root_certificates_version()).c_str(), root_certificates().size());
    double base = median(cases[0].ms_per_attempt);
    for (const auto& c : cases) {
        double m = median(c.ms_per_attempt);
        std::printf("%-18s %8.3f ms per attempt  ratio %.2f\n", c.name, m, m / base);
    }
}
