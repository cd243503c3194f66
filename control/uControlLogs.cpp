/*
 * Supplies the text the control centre shows from log files. ReadLogTail reads at most the last
 * kLogTailBytes bytes. If the file is longer, it drops the possibly partial first line. It then
 * repairs invalid UTF-8 and passes the text to RedactText. RedactText runs each pattern of a fixed
 * table over the whole string in turn, so each rule sees the output of the ones before it.
 */
#include "control/uControlLogs.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "core/uErrors.h"
#include "core/uRegex.h"
#include "core/uText.h"

namespace {

// One redaction rule: every match of the pattern becomes the replacement, and $n in the
// replacement refers to a capture group.
struct TRedaction {
  TSearchRegex Pattern;
  std::string Replacement;
};

// Applied in this order, each to every occurrence.
const TRedaction kRedactions[] = {
    {TSearchRegex(R"((?i)\bBearer\s+[A-Za-z0-9_.+/-]+=*)"), "Bearer [已隐藏]"},
    {TSearchRegex(
         R"((?i)(password|passwd|token|secret|authorization|signature|accesskey|speakerkey|gatewaykey)([\x22\s:=]+)([^\s,;]+))"),
     "$1$2[已隐藏]"},
    {TSearchRegex(R"((?<![A-Za-z0-9])[A-Za-z0-9+/_=-]{48,}(?![A-Za-z0-9]))"), "[已隐藏凭据]"},
    {TSearchRegex(R"(\b[0-9a-fA-F]{32,}\b)"), "[已隐藏凭据]"},
    {TSearchRegex(R"(\b[0-9]{17}[0-9Xx]\b)"), "[已隐藏卡号]"},
    {TSearchRegex(R"(\b1[3-9][0-9]{9}\b)"), "[已隐藏手机号]"},
};

}  // namespace

std::string RedactText(std::string_view text) {
  std::string redacted(text);
  // Because the Bearer and keyword rules run first, their markers keep the word and separator
  // visible. The long-run rules only see what is left.
  for (const TRedaction& redaction : kRedactions)
    redacted = redaction.Pattern.ReplaceAll(redacted, redaction.Replacement);
  return redacted;
}

std::string ReadLogTail(const std::filesystem::path& fileName) {
  std::error_code error;
  // A missing file is not an error: the caller gets a placeholder line instead of an exception. A
  // failed existence check also counts as missing, because the error code is not examined.
  if (!std::filesystem::exists(fileName, error)) return "暂无日志。服务启动后会自动记录运行事件。";
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EOSError("cannot open " + fileName.string());
  file.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(file.tellg());
  // For example, a 1,000,000-byte file gives a length of 262144 and a seek to 737856. A 500-byte
  // file is read whole from offset 0.
  const uint64_t length = std::min<uint64_t>(size, kLogTailBytes);
  file.seekg(static_cast<std::streamoff>(size - length));
  std::string bytes(length, '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(length)))
    throw EOSError("cannot read " + fileName.string());
  // Only a read that skipped bytes can begin mid-line. If the tail holds no newline, the text is
  // kept as it is.
  if (size > length) {
    const size_t lineEnd = bytes.find('\n');
    if (lineEnd != std::string::npos) bytes.erase(0, lineEnd + 1);
  }
  return RedactText(RepairUtf8(bytes));
}
