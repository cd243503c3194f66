#include "gateway/netfee/uNetfeeJob.h"

std::string JobText(const TJsonValue& job, std::string_view name) {
  const TJsonValue* value = job.Find(name);
  if (value == nullptr) return {};
  if (value->IsString()) return *value->AsString();
  if (value->IsNumber()) return *value->NumberText();
  return {};
}

std::optional<int64_t> JobInt(const TJsonValue& job, std::string_view name) { return job.GetInt64(name); }

bool HasCode(const TJsonValue& answer, int64_t code) { return answer.GetInt64("code") == code; }

TJsonValue CopyMembers(const TJsonValue& from, std::initializer_list<std::string_view> names) {
  TJsonValue copy = TJsonValue::Object();
  for (auto name : names)
    if (const TJsonValue* value = from.Find(name)) copy.Add(std::string(name), *value);
  return copy;
}
