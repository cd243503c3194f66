#pragma once
// The development cloud's own TLS material: a private certificate authority made on the
// first start and a server certificate for 127.0.0.1, ::1 and localhost signed by it. The
// demo build of the gateway trusts that authority (its CA file is built in), nothing else
// does. The authority's private key is thrown away once the server certificate is signed.
#include <filesystem>

#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EDevCertificateError, EOrvane);

struct TDevCertificates {
  std::filesystem::path CaFile;           // "ca.pem"
  std::filesystem::path CertificateFile;  // "server.pem"
  std::filesystem::path KeyFile;          // "server-key.pem", owner-only
};

// The files in `folder`, made first when the folder does not exist yet. The folder appears
// whole or not at all (made beside it under another name, then renamed), so two processes
// starting at once agree on one authority. Raises EDevCertificateError.
TDevCertificates EnsureDevCertificates(const std::filesystem::path& folder);
