/*
 * Makes, once per folder, a private P-256 certificate authority and a localhost server certificate
 * it signs, written as PEM files. EnsureDevCertificates reuses the three files when all exist;
 * otherwise it builds them in a uniquely named sibling folder and renames that folder into place,
 * so the target folder either is absent or holds a complete set. NewKey makes keys, NewCertificate
 * fills and signs an X.509 v3 certificate with authority or server extensions through
 * AddExtension, and the Pem overloads serialise through a memory BIO. The authority's key exists
 * only as a local in MakeCertificates and is never written.
 */
#include "tests/support/uDevCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

#include "core/uCrypto.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

// Ten years without leap days: 10 × 365 × 24 × 3600 = 315,360,000 seconds, which fits in a long.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TCert = std::unique_ptr<X509, decltype(&X509_free)>;
using TBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Every OpenSSL failure here becomes EDevCertificateError, which EnsureDevCertificates catches as
// EOrvane so it can remove the half-made folder.
void Check(bool ok, const char* what) {
  if (!ok) throw EDevCertificateError(std::string("development cloud certificate: ") + what);
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key generation failed");
  return key;
}

// The context names the issuer and the subject, so values such as "hash" are computed from the
// certificate; the subject's public key must therefore be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension refused");
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores its own copy, so the extension is freed here whether or not it was added;
  // the check comes after the free so a failure does not leak it.
  X509_EXTENSION_free(extension);
  Check(added, "extension not added");
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when
// `issuer` is null).
TCert NewCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  TCert cert(X509_new(), X509_free);
  Check(cert != nullptr, "out of memory");
  // Version value 2 means X.509 v3, which is needed for the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RandomBytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER integer.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Starting validity an hour in the past lets a peer whose clock is slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject and the
  // extension context refers to itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last, after every field and extension; changing the certificate afterwards would
  // void the signature.
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string Pem(X509* cert) {
  TBio bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate not written");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data is not NUL-terminated, so the string is built from the reported size.
  return std::string(data, static_cast<size_t>(size));
}

std::string Pem(EVP_PKEY* key) {
  TBio bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key not written");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TDevCertificates FilesIn(const fs::path& folder) {
  return {folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
}

void MakeCertificates(const fs::path& folder) {
  const TKey caKey = NewKey();
  const TCert ca = NewCertificate(caKey.get(), "Orvane development cloud CA (demo only)", nullptr, caKey.get(), true);
  const TKey serverKey = NewKey();
  const TCert server = NewCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false);
  const TDevCertificates files = FilesIn(folder);
  PublishFileAtomic(files.CaFile, Pem(ca.get()));
  // The server file carries the chain: the server certificate followed by the authority.
  PublishFileAtomic(files.CertificateFile, Pem(server.get()) + Pem(ca.get()));
  PublishFileAtomic(files.KeyFile, Pem(serverKey.get()), true);
}

}  // namespace

TDevCertificates EnsureDevCertificates(const fs::path& folder) {
  const TDevCertificates files = FilesIn(folder);
  // A partial set of files falls through to a fresh build; the rename below then cannot replace
  // the existing folder, and the final check decides.
  if (fs::exists(files.CaFile) && fs::exists(files.CertificateFile) && fs::exists(files.KeyFile)) return files;
  // Example: folder "/x/certs" gives a sibling "/x/certs.new-" followed by the first 12 hex digits
  // of a new GUID, so concurrent builders never share a folder.
  const fs::path fresh = folder.parent_path() / (folder.filename().string() + ".new-" + NewGuidHex().substr(0, 12));
  try {
    CreateOwnerOnlyDirectory(fresh);
    MakeCertificates(fresh);
  } catch (const EOrvane&) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    throw;
  }
  std::error_code renamed;
  fs::rename(fresh, folder, renamed);  // fails when another process was quicker: keep its files
  if (renamed) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
  }
  // After a lost rename the other process's files are used; if the folder still has no key file,
  // it is unusable.
  if (!fs::exists(files.KeyFile)) throw EDevCertificateError("development cloud certificate: folder unusable");
  return files;
}
