#pragma once
// The billing vendor's envelope of account logins and of encrypted answers: a fresh
// 32-character AES-256 key encrypts the body (ECB, PKCS#7, Base64 without line breaks);
// the key travels as Base64 of the RSA (PKCS#1 v1.5) encryption of its own Base64 text.
//
// Requests are sealed with the vendor's public key; answers that carry an "encrypt-key"
// header are opened with the vendor's private key (the pair the vendor's web client
// carries; both come from the [Billing] settings). Every key and plain-text buffer of
// the way is overwritten with zeros after use.
//
// Failures raise EBillingError with the texts below; every failure of the cryptographic
// provider, a missing or unreadable key included, is "Account wire encryption failed".
// A TBillingEnvelope is immutable and safe to use from any thread.
#include <string>
#include <string_view>

#include "core/uCipher.h"

class TBillingEnvelope {
 public:
  TBillingEnvelope() = default;  // no keys: both operations fail
  TBillingEnvelope(TRsaKey publicKey, TRsaKey privateKey)
      : FPublicKey(std::move(publicKey)), FPrivateKey(std::move(privateKey)) {}
  // From the setting texts (Base64 DER or PEM); an empty or unreadable text leaves that key
  // missing, so that only the operations needing it fail.
  static TBillingEnvelope FromKeyTexts(std::string_view publicKey, std::string_view privateKey);

  // Seals a JSON text of 1 to 8 192 characters ("Account login payload refused"); returns
  // the Base64 body and sets `encryptKey` to the value of the "encrypt-key" header.
  std::string EncryptLoginPayload(std::string_view json, std::string& encryptKey) const;
  // Opens an answer body (at most 1 398 144 characters) with its "encrypt-key" header value
  // (1 to 1 024 characters), else "Account response envelope refused"; returns the text.
  std::string DecryptEnvelope(std::string_view body, std::string_view encryptKey) const;

 private:
  TRsaKey FPublicKey;
  TRsaKey FPrivateKey;
};
