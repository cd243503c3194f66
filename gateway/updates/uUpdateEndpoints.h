#pragma once
// The LAN update endpoints: the store's components ask the gateway, not the cloud, for
// their updates, and fetch the packages that the distribution updater verified and
// published ("<component>.latest.json" in the package store).
//
//   POST /getUpdate       {"component","requester","current_version_code","ts","nonce"}.
//                         Verified by the component: Tillmere as a cashier request, Tovrin
//                         as a seat request with the replay check, Chimeon as a speaker
//                         request, Benchwick not at all; the voice pack Sonvire as its
//                         requester (Tillmere or Chimeon). When the published package is
//                         newer than the caller's code and still has its recorded SHA-256,
//                         the answer carries a download path with a token valid for 600 s:
//                         {"ok":true,"update":true,"component","version","version_code",
//                          "sha256","size","download_path"}
//                         else {"ok":true,"update":false} (with a "reason" while nothing is
//                         published). Answers are signed for the caller's role (Benchwick's
//                         are not); errors are unsigned (401, 403, else 400).
//   GET /downloadUpdate   ?component=&code=&expires=&token= (and &for= for Sonvire): the
//                         package ZIP itself, streamed from disk, when the token is right,
//                         not expired and not more than 900 s ahead, and the published
//                         package still has that code and its recorded SHA-256. Token and
//                         component errors answer 401, the others 400.
//
// The download token is SignHex(subject + "|" + code + "|" + expires, key) with
//   Tillmere → "Tillmere", CashierAccessKey      Tovrin, Benchwick → the name, GatewayAccessKey
//   Chimeon → "Chimeon", SpeakerKey              Sonvire → "Sonvire:" + requester, its key
// so a voice-pack link issued for the cashier is no link for the speaker.
//
// Thread safety: the handlers run on connection threads; they only read the package store,
// which the updater replaces atomically, and share the hash cache, which has its own lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gateway/http/uRouteContext.h"

class TFileHashCache;

inline constexpr int64_t kDownloadTokenSeconds = 600;
// The latest "expires" a download accepts, seen from now.
inline constexpr int64_t kDownloadHorizonSeconds = 900;

// What the update endpoints read: the package store and the hash cache of its packages.
struct TUpdateStore {
  std::filesystem::path UpdatesDir;
  TFileHashCache& Hashes;
};

// SignHex(subject + "|" + code + "|" + expires, key).
std::string DownloadToken(std::string_view subject, int64_t versionCode, int64_t expires, std::string_view key);

void HandleGetUpdate(TRouteContext& context, const TUpdateStore& store);
void HandleDownloadUpdate(TRouteContext& context, const TUpdateStore& store);
