// Root certificates on a machine that has none: the service runs in a private mount namespace in
// which every certificate file and folder of the machine is hidden under an empty file system,
// as on a phone without OpenSSL's folders. It still verifies servers (against the set it
// carries), refuses one whose chain ends outside that set, and trusts the bundle SSL_CERT_FILE
// names instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "testzertifikate.hpp"
#include "png_schreiben.hpp"

namespace {

// Starts the command line given after it in a new user and mount namespace with the machine's
// certificate stores covered by empty folders; fails (status 3) if one of them can still be read.
const std::vector<std::string> WITHOUT_MACHINE_CERTIFICATES = {
    "unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
    "for d in /etc/ssl /usr/lib/ssl /usr/share/ca-certificates /usr/local/share/ca-certificates "
    "/etc/ca-certificates /etc/pki; do "
    "  if [ -d \"$d\" ]; then mount -t tmpfs none \"$d\" || exit 3; fi; "
    "done; "
    "for f in /etc/ssl/certs/ca-certificates.crt /usr/lib/ssl/cert.pem /etc/ssl/cert.pem; do "
    "  if [ -e \"$f\" ]; then exit 3; fi; "
    "done; "
    "exec \"$@\"",
    "sh"};

bool namespaces_available() {
    return std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") == 0;
}

TEST(RootCertificates, WithNoCertificateStoreOfTheMachineFetchesAreStillVerified) {
    if (!namespaces_available()) GTEST_SKIP() << "no user namespaces here";
    FakeUpstream osm(Tls::trusted);  // signed by the test CA, which is in no store and not built in
    osm.otherwise([](const FakeRequest&) { return FakeReply::png(tile_png("tile")); });
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();

    {
        // Without SSL_CERT_FILE: the built-in set, which does not hold the test CA. The handshake
        // takes place and the chain is refused; nothing is missing that the program looks for.
        env["SSL_CERT_FILE"] = std::nullopt;
        Service service(home.path(), free_port(), env, {}, {}, WITHOUT_MACHINE_CERTIFICATES);
        HttpReply r = http_get(service.port(), "/osm/4/1/1.png");
        EXPECT_EQ(r.status, 502);
        EXPECT_NE(r.body.find("SSL certificate problem: unable to get local issuer certificate"), std::string::npos)
            << r.body;
        EXPECT_EQ(r.body.find("certificate file"), std::string::npos) << r.body;  // nothing looked for on disk
        EXPECT_EQ(osm.request_count(), 0u);
        EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
    }
    {
        // SSL_CERT_FILE replaces the set: the test CA's file (outside the hidden folders) alone.
        env["SSL_CERT_FILE"] = test_ca_file();
        Service service(home.path(), free_port(), env, {}, {}, WITHOUT_MACHINE_CERTIFICATES);
        HttpReply r = http_get(service.port(), "/osm/4/1/1.png");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, tile_png("tile"));
        EXPECT_EQ(osm.request_count(), 1u);
        EXPECT_EQ(service.err(), "");
    }
}

}  // namespace
