#include "testzertifikate.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

[[noreturn]] void openssl_failed(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + buf);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) openssl_failed("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) openssl_failed("key");
    return key;
}

// A certificate for `key`, signed by issuer/issuer_key (self-signed when issuer is null).
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                       long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tropfblick tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    if (ca) {
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
        add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
        add_extension(cert, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) openssl_failed("sign");
    return cert;
}

struct ServerIdentity {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// The test PKI of this process: a trusted CA (its certificate written to a file) and an
// untrusted one (in no file), each with one server certificate for 127.0.0.1 and localhost.
struct TestPki {
    std::string dir;
    std::string ca_file;
    ServerIdentity trusted;
    ServerIdentity untrusted;

    TestPki() {
        std::string templ = (std::filesystem::temp_directory_path() / "tropfblick-ca-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("test certificates: mkdtemp failed");
        dir = templ;
        ca_file = dir + "/test-ca.pem";

        EVP_PKEY* ca_key = make_key();
        X509* ca = make_certificate(ca_key, "tropfblick test CA", nullptr, nullptr, true, 1);
        trusted.key = make_key();
        trusted.cert = make_certificate(trusted.key, "localhost", ca, ca_key, false, 2);

        EVP_PKEY* other_ca_key = make_key();
        X509* other_ca = make_certificate(other_ca_key, "tropfblick untrusted CA", nullptr, nullptr, true, 3);
        untrusted.key = make_key();
        untrusted.cert = make_certificate(untrusted.key, "localhost", other_ca, other_ca_key, false, 4);

        FILE* f = std::fopen(ca_file.c_str(), "w");
        if (!f) throw std::runtime_error("test certificates: cannot write " + ca_file);
        PEM_write_X509(f, ca);
        std::fclose(f);

        X509_free(ca);
        EVP_PKEY_free(ca_key);
        X509_free(other_ca);
        EVP_PKEY_free(other_ca_key);
    }

    ~TestPki() {
        X509_free(trusted.cert);
        EVP_PKEY_free(trusted.key);
        X509_free(untrusted.cert);
        EVP_PKEY_free(untrusted.key);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TestPki& test_pki() {
    static TestPki pki;  // thread-safe initialisation; files removed at process exit
    return pki;
}

}  // namespace

const std::string& test_ca_file() { return test_pki().ca_file; }

SSL_CTX* test_server_context(bool trusted) {
    const ServerIdentity& id = trusted ? test_pki().trusted : test_pki().untrusted;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
        SSL_CTX_free(ctx);
        openssl_failed("server context");
    }
    return ctx;
}
