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
#include "heim.hpp"
#include "holen/abruf.hpp"
#include "testzertifikate.hpp"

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

TEST(RootCertificates, AreTheMozillaSetOfTheCaCertificatesPackage) {
    const std::filesystem::path dir = "/usr/share/ca-certificates/mozilla";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".crt") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string expected;
    for (const auto& f : files) {
        std::string text = file_text(f);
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

std::vector<std::string> sorted_subjects(const std::vector<X509*>& certs) {
    std::vector<std::string> out;
    for (X509* x : certs) {
        char* name = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
        out.emplace_back(name);
        OPENSSL_free(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The stores that chains were verified against, noted by a verification callback of the shared
// store (the client installs none of its own, so the store's is used).
std::vector<X509_STORE*> stores_seen;

int note_store(int ok, X509_STORE_CTX* ctx) {
    stores_seen.push_back(X509_STORE_CTX_get0_store(ctx));
    return ok;
}

CURLcode perform_with_root_certificates(const std::string& url) {
    CURL* c = curl_easy_init();
    EXPECT_TRUE(use_root_certificates(c));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return rc;
}

TEST(RootCertificates, EveryConnectionVerifiesAgainstOneSharedStoreOfTheBuiltInSet) {
    // The store holds the built-in set and nothing else (none of the machine's certificates).
    X509_STORE* store = root_certificate_store();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(root_certificate_store(), store);  // made once
    std::vector<X509*> in_store;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) in_store.push_back(x);
    }
    auto certs = parse_certificates(root_certificates());
    ASSERT_TRUE(certs);
    EXPECT_EQ(sorted_subjects(in_store), sorted_subjects(*certs));
    for (X509* x : *certs) X509_free(x);

    FakeUpstream server(Tls::trusted);  // its CA is in no set but the test's own file
    server.on("/x", FakeReply::ok("fine"));
    X509_STORE_set_verify_cb(store, note_store);
    {
        // A server whose chain ends outside the set is refused, by the shared store, before any
        // request; the same through fetch_bytes.
        ScopedEnv unset("SSL_CERT_FILE", std::nullopt);
        EXPECT_EQ(perform_with_root_certificates(server.base() + "/x"), CURLE_PEER_FAILED_VERIFICATION);
        ASSERT_FALSE(stores_seen.empty());
        for (X509_STORE* seen : stores_seen) EXPECT_EQ(seen, store);
        auto body = fetch_bytes(server.base() + "/x", FetchLimits{.pause = 10ms, .connect = 2000ms, .total = 3000ms});
        ASSERT_FALSE(body);
        EXPECT_NE(body.error().text.find("SSL certificate problem"), std::string::npos) << body.error().text;
        EXPECT_EQ(server.request_count(), 0u);
    }
    std::size_t seen_before = stores_seen.size();
    {
        // SSL_CERT_FILE replaces the set: the test CA's file alone, in the connection's own store.
        ScopedEnv test_ca("SSL_CERT_FILE", test_ca_file());
        EXPECT_EQ(perform_with_root_certificates(server.base() + "/x"), CURLE_OK);
        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_EQ(stores_seen.size(), seen_before);
    }
    {
        // An empty SSL_CERT_FILE counts as unset.
        ScopedEnv empty("SSL_CERT_FILE", "");
        EXPECT_EQ(perform_with_root_certificates(server.base() + "/x"), CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_GT(stores_seen.size(), seen_before);
    }
    X509_STORE_set_verify_cb(store, nullptr);
}

}  // namespace
