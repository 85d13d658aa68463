#include "holen/zertifikate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "holen/abruf.hpp"

namespace {

using namespace std::chrono_literals;

// The certificates of a PEM text, in order; nullopt when a block does not parse.
std::optional<std::vector<X509*>> parse_certificates(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
    bool clean_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    BIO_free(bio);
    if (!clean_end) {
        for (X509* x : out) X509_free(x);
        return std::nullopt;
    }
    return out;
}

// SSL_CERT_FILE unset (or set to `value`) for the life of the object; the holen tests' own
// setting comes back afterwards.
class CertFileVariable {
public:
    explicit CertFileVariable(const char* value) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) m_old = old;
        if (value) ::setenv("SSL_CERT_FILE", value, 1);
        else ::unsetenv("SSL_CERT_FILE");
    }
    ~CertFileVariable() {
        if (m_old) ::setenv("SSL_CERT_FILE", m_old->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> m_old;
};

TEST(RootCertificates, AreTheMozillaSetOfTheCaCertificatesPackage) {
    const std::filesystem::path dir = "/usr/share/ca-certificates/mozilla";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".crt") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string expected;
    for (const auto& f : files) {
        std::string text = read_fixture(f);
        if (!text.ends_with('\n')) text += '\n';
        expected += text;
    }
    EXPECT_EQ(root_certificates(), expected);  // the set as the package has it now, in name order
    EXPECT_EQ(root_certificate_count(), files.size());
    EXPECT_GT(files.size(), 100u);
    EXPECT_FALSE(root_certificates_version().empty());
    EXPECT_NE(root_certificates_version(), "unknown");

    // Every block is a self-signed authority certificate.
    auto certs = parse_certificates(root_certificates());
    ASSERT_TRUE(certs);
    EXPECT_EQ(certs->size(), root_certificate_count());
    for (X509* x : *certs) {
        EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_SS);
        EXPECT_EQ(X509_check_ca(x), 1);
        X509_free(x);
    }
}

// What a handle prepared by use_root_certificates trusts: the subjects in the store that the
// server's chain is verified against (as the TLS library holds it at that moment), and how the
// connection ended.
struct Trust {
    std::vector<std::string> subjects;
    CURLcode result = CURLE_OK;
};

// Runs in place of the library's own chain check, notes the store and then does that check.
int note_store_and_verify(X509_STORE_CTX* ctx, void* user) {
    auto* trust = static_cast<Trust*>(user);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(X509_STORE_CTX_get0_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (!x) continue;
        char* name = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
        trust->subjects.emplace_back(name);
        OPENSSL_free(name);
    }
    return X509_verify_cert(ctx);
}

CURLcode watch_verification(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), note_store_and_verify, user);
    return CURLE_OK;
}

Trust connect_with_root_certificates(const std::string& url) {
    Trust trust;
    CURL* c = curl_easy_init();
    EXPECT_TRUE(use_root_certificates(c));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, watch_verification);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    trust.result = curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::sort(trust.subjects.begin(), trust.subjects.end());
    return trust;
}

TEST(RootCertificates, AHandleTrustsExactlyTheBuiltInSetUnlessSslCertFileNamesABundle) {
    FakeUpstream server(Tls::trusted);  // its CA is in no set but the test's own file
    server.on("/x", FakeReply::ok("fine"));
    std::vector<std::string> built_in;
    auto certs = parse_certificates(root_certificates());
    ASSERT_TRUE(certs);
    for (X509* x : *certs) {
        char* name = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
        built_in.emplace_back(name);
        OPENSSL_free(name);
        X509_free(x);
    }
    std::sort(built_in.begin(), built_in.end());

    {
        // Nothing of the machine's certificate files or folders joins the set, and a server
        // whose chain ends outside it is refused before any request.
        CertFileVariable unset(nullptr);
        Trust trust = connect_with_root_certificates(server.base() + "/x");
        EXPECT_EQ(trust.subjects, built_in);
        EXPECT_EQ(trust.result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(trust.result);
        auto body = fetch_bytes(server.base() + "/x", FetchLimits{.pause = 10ms, .connect = 2000ms, .total = 3000ms});
        ASSERT_FALSE(body);
        EXPECT_NE(body.error().text.find("certificate"), std::string::npos) << body.error().text;
        EXPECT_EQ(server.request_count(), 0u);
    }
    {
        // SSL_CERT_FILE replaces the set: the test CA alone.
        CertFileVariable test_ca(test_ca_file().c_str());
        Trust trust = connect_with_root_certificates(server.base() + "/x");
        ASSERT_EQ(trust.subjects.size(), 1u);
        EXPECT_EQ(std::count(built_in.begin(), built_in.end(), trust.subjects[0]), 0);
        EXPECT_EQ(trust.result, CURLE_OK) << curl_easy_strerror(trust.result);
        EXPECT_EQ(server.request_count(), 1u);
    }
    {
        // An empty SSL_CERT_FILE counts as unset.
        CertFileVariable empty("");
        EXPECT_EQ(connect_with_root_certificates(server.base() + "/x").subjects, built_in);
    }
}

}  // namespace
