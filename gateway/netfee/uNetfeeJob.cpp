/*
 * Small readers shared by the net-fee jobs: lenient member reads from a job object, a test of a
 * billing answer's code, a copy of selected members, and a UTF-8-aware suffix.
 */
#include "gateway/netfee/uNetfeeJob.h"

#include "core/uText.h"

std::string JobText(const TJsonValue& job, std::string_view name) {
  const TJsonValue* value = job.Find(name);
  if (value == nullptr) return {};
  if (value->IsString()) return *value->AsString();
  // Numbers are returned as their exact source text, not reformatted.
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

std::string LastChars(std::string_view text, size_t count) {
  const size_t total = CharCount(text);
  if (total <= count) return std::string(text);
  size_t at = 0;
  // Skips total minus count characters from the front. A byte that does not decode (length 0)
  // advances one byte, so the loop always moves forward. Example: 11 characters with count 4 skips
  // 7 and keeps 4.
  for (size_t skipped = 0; skipped < total - count; ++skipped) {
    char32_t ignored;
    const size_t length = DecodeUtf8At(text, at, ignored);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(at));
}
