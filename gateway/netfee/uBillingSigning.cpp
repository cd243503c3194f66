/*
 * Builds the merchant signature by flattening a JSON object into name/value pairs, forcing in the
 * stamp and nonce, and sorting by name without regard to case. The joined text with the key
 * appended is then hashed. MerchantStamp and MerchantNonce produce the two values that callers
 * pass in.
 */
#include "gateway/netfee/uBillingSigning.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"

namespace {

using TField = std::pair<std::string, std::string>;

std::string FieldText(const TJsonValue& value) {
  if (value.IsString()) return *value.AsString();
  // Takes the number's own JSON text, so 1.50 signs as "1.50" rather than a reformatted value.
  if (value.IsNumber()) return *value.NumberText();
  if (value.IsBoolean()) return *value.AsBoolean() ? "true" : "false";
  throw EBillingError("Read-only probe requires flat fields");
}

void SetField(std::vector<TField>& fields, std::string_view name, std::string_view value) {
  // A member whose name differs only in case, such as "TimeStamp" in `data`, is removed and
  // replaced by the given value.
  std::erase_if(fields, [&](const TField& f) { return EqualsIgnoreCase(f.first, name); });
  fields.emplace_back(std::string(name), std::string(value));
}

}  // namespace

std::string SignedFields(const TJsonValue& data, std::string_view stamp, std::string_view nonce, std::string_view key) {
  if (!data.IsObject()) throw EBillingError("Read-only probe requires flat fields");
  std::vector<TField> fields;
  for (const auto& member : data.Members()) {
    if (member.Name == "sign" || member.Value.IsNull()) continue;
    if (member.Value.IsString() && member.Value.AsString()->empty()) continue;
    fields.emplace_back(member.Name, FieldText(member.Value));
  }
  SetField(fields, "timestamp", stamp);
  SetField(fields, "nonce", nonce);
  // The stable sort keeps the input order of names that are equal ignoring case, such as "Id" and
  // "id".
  std::stable_sort(fields.begin(), fields.end(),
                   [](const TField& a, const TField& b) { return LowerAscii(a.first) < LowerAscii(b.first); });
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '&';
    text += name + '=' + value;
  }
  text += "&key=";
  text += key;
  std::string hash = Sha256Hex(text);
  // The text contains the key, so it is wiped once the hash exists.
  SecureZero(text.data(), text.size());
  return hash;
}

// Seconds are multiplied rather than read in milliseconds: 12345 seconds gives "12345000".
std::string MerchantStamp() { return std::to_string(UnixNow() * 1000); }

std::string MerchantNonce() { return NewGuidHex(); }
