#pragma once
// Checking one cloud-signed notice before the relay queues it: the signature over
// "PC-NOTICE-RELAY-V1" LF + receipt text, the store, the time window, the target and the
// notice body, and building the normalised notice object that seats receive. Two kinds
// exist: store notices ("门店通知", domain "pc-notice-relay-v1", key "b" + id) and net-fee
// arrival receipts ("网费到帐通知", domain "pc-netfee-receipt-v1", key "nf" + id).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/uJson.h"

// One queued notice.
struct TRelayNotice {
  int64_t Sequence = 0;    // the relay's stream counter just after it was queued
  int64_t Id = 0;          // the cloud's notice id, >= 1
  int64_t ExpiresAt = 0;   // Unix seconds; dropped from then on
  std::string Target;      // computer name as the cloud wrote it; empty = every seat
  std::string NoticeJson;  // the normalised notice object as compact JSON
  std::string Key;         // "b" + id or "nf" + id
  // The same object, for building answers; shared, so that waiters copy it out of the
  // relay's lock cheaply and build their answers after releasing it.
  std::shared_ptr<const TJsonValue> Notice;
};

// What a successful check yields besides the notice itself (for the queue log line).
struct TCheckedNotice {
  TRelayNotice Notice;  // Sequence not yet set
  bool IsReceipt = false;
  std::string Source;  // "receipt_source" when the receipt gave one
  std::string Mode;
};

inline constexpr const char* kNoticeSignaturePrefix = "PC-NOTICE-RELAY-V1\n";

// Checks the receipt text and its signature against the store code and the shared secret
// at Unix time `now`. Raises ENoticeReceipt with the reason of the first failed check.
TCheckedNotice CheckNoticeReceipt(std::string_view receipt, std::string_view signature, std::string_view secret,
                                  std::string_view store, int64_t now);
