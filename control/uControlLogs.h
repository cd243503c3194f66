#pragma once
// What the control centre shows of log files: the redacted tail of a log, and the
// redaction of secrets and personal numbers that every text it shows passes.
//
// Stateless; safe to call from any thread.
#include <filesystem>
#include <string>
#include <string_view>

inline constexpr size_t kLogTailBytes = 262144;

// The last 256 KiB of the file, decoded as UTF-8, starting at a line boundary when the
// file is longer, and redacted; "暂无日志。服务启动后会自动记录运行事件。" when the file does
// not exist. Raises EOSError when it exists but cannot be read.
std::string ReadLogTail(const std::filesystem::path& fileName);

// Bearer tokens, the values after secret-looking words, long token-like and hexadecimal
// runs, identity-card and mobile numbers replaced by fixed markers.
std::string RedactText(std::string_view text);
