#pragma once
// The certificate authorities an HTTPS call trusts, parsed once and shared by every call.
// Parsing the system bundle takes tens of milliseconds of CPU, far more than the TLS
// handshake on a local network, so a call must not do it again.
#include <openssl/types.h>

#include <filesystem>
#include <memory>

// The system store (libcurl's default CA bundle and CA folder) plus, when not empty,
// `extraCaFile`. Built on first use and rebuilt when the bundle or the extra file changes
// (size or modification time). Safe to call from any number of threads; the store may be
// handed to any number of TLS contexts at once (SSL_CTX_set1_cert_store).
// Raises EHttpsError "extra CA file not found: …" or "extra CA file cannot be read: …".
std::shared_ptr<X509_STORE> TrustStoreWith(const std::filesystem::path& extraCaFile);
