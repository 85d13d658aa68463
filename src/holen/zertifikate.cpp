#include "holen/zertifikate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "gemein/text.hpp"

namespace {

X509_STORE* make_store() {
    std::string_view pem = root_certificates();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE* store = infos ? X509_STORE_new() : nullptr;
    std::size_t added = 0;
    for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (store && added != root_certificate_count()) {
        X509_STORE_free(store);
        store = nullptr;
    }
    // The flags the client sets on every store it verifies against, set here once, so that its
    // setting them again changes nothing in the shared store.
    if (store) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
}

// Gives the connection's TLS context the shared store in place of its own empty one.
CURLcode install_store(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = root_certificate_store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

}  // namespace

X509_STORE* root_certificate_store() {
    static X509_STORE* const store = make_store();  // never freed: connections of any thread use it
    return store;
}

Status use_root_certificates(CURL* handle) {
    // No folder: the client's compiled-in one would be looked up for every unknown issuer.
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        return {};
    }
    // No file either: the client loads nothing itself into the store it is handed.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is shared already
#endif
    if (!root_certificate_store()) return fail("eingebaute Stammzertifikate: nicht lesbar");
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_store);
    if (rc != CURLE_OK) return fail(fill("eingebaute Stammzertifikate: {}", curl_easy_strerror(rc)));
    return {};
}
