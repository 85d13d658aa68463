// Certificates made at test time (OpenSSL), once per test process: a test CA whose certificate
// lies in the file test_ca_file(), and a second CA that is in no file. Each signs one server
// certificate for 127.0.0.1 and "localhost". Hand test_ca_file() to the program under test
// through SSL_CERT_FILE; a client that really verifies refuses a server of the second CA.
#pragma once

#include <openssl/types.h>

#include <string>

// The PEM file of the test CA. Made on the first call (thread-safe) and removed when the test
// process ends.
const std::string& test_ca_file();

// A new TLS server context presenting the server certificate of the test CA (trusted) or of the
// CA in no file (not trusted). The caller frees it with SSL_CTX_free; throws when OpenSSL fails.
SSL_CTX* test_server_context(bool trusted);
