#pragma once
// The shown-receipt file (state/receipt-shown.json): a JSON object from receipt key to the
// receipt's expiry in Unix seconds, UTF-8 with a byte-order mark. It remembers which
// net-fee receipts a seat has displayed, so none is shown twice, even after a restart.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

inline constexpr size_t kMaxShownReceipts = 4096;

// Receipt key -> expiry (Unix seconds).
using TShownReceipts = std::map<std::string, int64_t>;

// "nf" followed by decimal digits, 3 to 22 characters in all.
bool IsReceiptKey(std::string_view key);

// The unexpired entries (expiry later than `now`) with valid keys, at most
// kMaxShownReceipts. A missing, unreadable or damaged file yields what was taken before
// the fault (with a damaged document: nothing). Never raises.
TShownReceipts LoadShownReceipts(const std::filesystem::path& file, int64_t now);

// Publishes the whole store atomically, creating the folder when missing. Never raises;
// a failed write leaves the previous file.
void SaveShownReceipts(const std::filesystem::path& file, const TShownReceipts& shown);
