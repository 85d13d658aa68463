#include "holen/zertifikate.hpp"

#include <cstdlib>

#include "text.hpp"

Status use_root_certificates(CURL* handle) {
    // No folder: the client's compiled-in one would be looked up for every unknown issuer.
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        return {};
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    std::string_view pem = root_certificates();
    // The text is static, so the client need not copy it for every handle.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    if (rc != CURLE_OK) return fail(fill("eingebaute Stammzertifikate: {}", curl_easy_strerror(rc)));
    return {};
}
