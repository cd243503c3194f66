/*
 * Keeps the profile text together with fields parsed from it, under one lock. Set parses outside
 * the lock and then replaces both at once, so a reader never sees text from one Set and fields
 * from another. StoreProfileText builds such text from a cloud answer.
 */
#include "gateway/cloud/uStoreProfile.h"

#include "core/uJson.h"

namespace {

TStoreProfileFields ParseFields(const std::string& jsonText) {
  TStoreProfileFields fields;
  const std::optional<TJsonValue> json = TryParseJson(jsonText);
  if (!json || !json->IsObject()) return fields;
  // A missing or non-boolean "confirmed" counts as not confirmed.
  fields.Confirmed = json->GetBoolean("confirmed") == true;
  fields.Store = json->GetString("store").value_or("");
  fields.WebOrigin = json->GetString("web_origin").value_or("");
  return fields;
}

}  // namespace

void TStoreProfile::Set(std::string jsonText) {
  TStoreProfileFields fields = ParseFields(jsonText);
  TMutexLock lock(FLock);
  FJson = std::move(jsonText);
  FFields = std::move(fields);
}

std::string TStoreProfile::Get() const {
  TMutexLock lock(FLock);
  return FJson;
}

TStoreProfileFields TStoreProfile::Fields() const {
  TMutexLock lock(FLock);
  return FFields;
}

std::optional<std::string> StoreProfileText(const TJsonValue& answer) {
  const TJsonValue* profile = answer.GetObject("store_profile");
  if (!profile) return std::nullopt;
  const std::optional<bool> confirmed = profile->GetBoolean("confirmed");
  const std::optional<std::string> store = profile->GetString("store");
  const std::optional<std::string> origin = profile->GetString("web_origin");
  // All three members must be present with the right type. Any other members of the cloud object
  // are dropped from the rebuilt text.
  if (!confirmed || !store || !origin) return std::nullopt;
  TJsonValue clean = TJsonValue::Object();
  clean.Add("confirmed", TJsonValue::Boolean(*confirmed));
  clean.Add("store", TJsonValue::String(*store));
  clean.Add("web_origin", TJsonValue::String(*origin));
  try {
    return WriteJson(clean);
  } catch (const EJsonError&) {
    return std::nullopt;
  }
}
