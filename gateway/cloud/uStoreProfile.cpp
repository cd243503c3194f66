#include "gateway/cloud/uStoreProfile.h"

#include "core/uJson.h"

namespace {

TStoreProfileFields ParseFields(const std::string& jsonText) {
  TStoreProfileFields fields;
  const std::optional<TJsonValue> json = TryParseJson(jsonText);
  if (!json || !json->IsObject()) return fields;
  fields.Confirmed = json->GetBoolean("confirmed") == true;
  fields.Store = json->GetString("store").value_or("");
  fields.WebOrigin = json->GetString("web_origin").value_or("");
  return fields;
}

}  // namespace

void TStoreProfile::Set(std::string jsonText) {
  TStoreProfileFields fields = ParseFields(jsonText);
  std::lock_guard lock(FLock);
  FJson = std::move(jsonText);
  FFields = std::move(fields);
}

std::string TStoreProfile::Get() const {
  std::lock_guard lock(FLock);
  return FJson;
}

TStoreProfileFields TStoreProfile::Fields() const {
  std::lock_guard lock(FLock);
  return FFields;
}
