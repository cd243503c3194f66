// Fuzzes what the billing client reads from the merchant API, with invariants that must
// hold for any input:
//  - opening an envelope ("encrypt-key" line, then the body) fails only with EBillingError;
//  - any payload the envelope accepts seals and opens back to itself;
//  - a trace preview is a JSON object or array whose redaction is already complete
//    (redacting it again changes nothing), and a cut preview keeps its 6 000 characters;
//  - the error text is one line of at most 200 characters;
//  - the request signature of a parsed object is 64 hex characters or EBillingError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/uCipher.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingEnvelope.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uBillingTrace.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "billing invariant broken: %s\n", what);
  std::abort();
}

// One key pair plays both sides, so that sealed texts open again.
const TBillingEnvelope& Envelope() {
  static const TRsaKey key = TRsaKey::Generate(1024);
  static const TBillingEnvelope envelope(key, key);
  return envelope;
}

void CheckEnvelope(std::string_view input) {
  const size_t line = input.find('\n');
  const std::string_view key = line == std::string_view::npos ? std::string_view() : input.substr(0, line);
  const std::string_view body = line == std::string_view::npos ? input : input.substr(line + 1);
  try {
    Envelope().DecryptEnvelope(body, key);
  } catch (const EBillingError&) {
  }
  std::string encryptKey;
  std::string sealed;
  try {
    sealed = Envelope().EncryptLoginPayload(input, encryptKey);
  } catch (const EBillingError&) {
    Check(input.empty() || CharCount(input) > 8192, "a payload within the limits was refused");
    return;
  }
  Check(Envelope().DecryptEnvelope(sealed, encryptKey) == input, "sealed payload does not open to itself");
}

void CheckPreview(std::string_view input) {
  const TJsonValue preview = TracePreview(input);
  Check(preview.IsObject() || preview.IsArray(), "preview is no object or array");
  Check(WriteJson(RedactJson(preview)) == WriteJson(preview), "preview still holds redacted members");
  if (auto cut = preview.GetString("sanitized_preview")) Check(cut->size() == kTracePreviewChars, "cut preview size");
}

void CheckTexts(std::string_view input) {
  const std::string line = CleanError(input);
  Check(line.find_first_of("\r\n\t") == std::string::npos, "error text has line breaks");
  Check(CharCount(line) <= 200, "error text too long");
  const auto parsed = TryParseJson(input);
  if (!parsed) return;
  try {
    const std::string sign = SignedFields(*parsed, "1700000000000", "n", "k");
    Check(sign.size() == 64 && IsHexText(sign), "signature is not 64 hex characters");
  } catch (const EBillingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(input);
  CheckPreview(input);
  CheckTexts(input);
  return 0;
}
