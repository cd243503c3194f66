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

#include "platform/uFileSystem.h"

inline constexpr size_t kMaxShownReceipts = 4096;
// A full store is at most 4096 entries of 46 bytes ("nf" + 20 digits quoted, a colon, a
// 20-character number, a comma) plus the byte-order mark and braces: under 190 KiB. A
// larger file was not written by the gateway.
inline constexpr uint64_t kMaxShownReceiptsFileBytes = 1024 * 1024;

// Receipt key -> expiry (Unix seconds).
using TShownReceipts = std::map<std::string, int64_t>;

// "nf" followed by decimal digits, 3 to 22 characters in all.
bool IsReceiptKey(std::string_view key);

// The unexpired entries (expiry later than `now`) with valid keys, at most
// kMaxShownReceipts. A missing, unreadable or damaged file yields what was taken before
// the fault (with a damaged document: nothing). A file over kMaxShownReceiptsFileBytes is
// set aside unread (ReadBoundedFile) and `setAside` receives the note for the log. Never
// raises.
TShownReceipts LoadShownReceipts(const std::filesystem::path& file, int64_t now, std::string* setAside = nullptr);

// Publishes the whole store atomically, creating the folder when missing. Never raises;
// a failed write leaves the previous file.
void SaveShownReceipts(const std::filesystem::path& file, const TShownReceipts& shown,
                       TFileSystem& files = DefaultFileSystem());
