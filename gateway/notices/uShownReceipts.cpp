/*
 * Validates receipt keys and moves the shown-receipt map between file and memory. Loading reads a
 * size-bounded file, parses it with a byte-order mark allowed, and keeps only valid, unexpired
 * entries up to the cap. Saving writes the whole map with a byte-order mark and publishes it
 * atomically. Both swallow exceptions, so a bad store only loses entries.
 */
#include "gateway/notices/uShownReceipts.h"

#include <algorithm>
#include <optional>

#include "core/uJson.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
}

bool IsReceiptKey(std::string_view key) {
  // "nf" alone is too short, and "nf12" passes. After the prefix only ASCII digits are allowed,
  // between 1 and 20 of them.
  if (key.size() < 3 || key.size() > 22 || key.substr(0, 2) != "nf") return false;
  return std::all_of(key.begin() + 2, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TShownReceipts LoadShownReceipts(const fs::path& file, int64_t now, std::string* setAside) {
  TShownReceipts shown;
  try {
    TBoundedRead read = ReadBoundedFile(file, kMaxShownReceiptsFileBytes);
    if (setAside) *setAside = std::move(read.Note);
    const std::optional<std::string>& text = read.Text;
    if (!text) return shown;
    TJsonParseOptions options;
    options.AllowByteOrderMark = true;
    const TJsonValue document = ParseJson(*text, options);
    for (const TJsonMember& member : document.Members()) {
      // Members are taken in document order, and once the cap is reached later entries are not
      // read.
      if (shown.size() >= kMaxShownReceipts) break;
      const std::optional<int64_t> expiry = member.Value.AsInt64();
      // Entries with an invalid key, a non-integer value or an expiry not after now are skipped
      // silently.
      if (IsReceiptKey(member.Name) && expiry && *expiry > now) shown.emplace(member.Name, *expiry);
    }
  } catch (...) {
    // A damaged store only means that receipts may be shown once more.
  }
  return shown;
}

void SaveShownReceipts(const fs::path& file, const TShownReceipts& shown, TFileSystem& files) {
  try {
    TJsonValue document = TJsonValue::Object();
    // The map's ordering writes the keys in ascending byte order.
    for (const auto& [key, expiry] : shown) document.Add(key, TJsonValue::Int(expiry));
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    PublishFileAtomic(file, std::string(kUtf8Bom) + WriteJson(document), false, files);
  } catch (...) {
  }
}
