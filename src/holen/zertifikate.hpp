// The root certificates that upstream servers are verified against.
//
// The executable carries the Mozilla root set of Debian's ca-certificates package, taken from the
// build machine when the program is built (cmake/stammzertifikate.cmake); no certificate file or
// folder of the machine it runs on is read. The set is parsed once, on the first fetch, into one
// trust store that every connection shares read-only. The environment variable SSL_CERT_FILE
// names a PEM file to trust instead (and only it).
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string_view>

#include "gemein/ergebnis.hpp"

// The built-in set as PEM text, its number of certificates, and the version of the
// ca-certificates package it was taken from.
std::string_view root_certificates();
std::size_t root_certificate_count();
std::string_view root_certificates_version();

// The built-in set as the TLS library's trust store: made on the first call (thread-safe), never
// changed afterwards, shared by every connection. nullptr if it cannot be made.
X509_STORE* root_certificate_store();

// Makes the handle trust the file SSL_CERT_FILE names, or else the built-in store, and nothing
// else. Error: the client cannot take the built-in store.
Status use_root_certificates(CURL* handle);
