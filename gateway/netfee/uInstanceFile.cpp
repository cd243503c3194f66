/*
 * Loads this machine's gateway identity from the sealed instance file, or makes and publishes a
 * new one. CheckInstanceFile unseals the bytes, parses the JSON and checks its version, the id and
 * secret formats, and the machine fingerprint. A file that fails any check is renamed aside with a
 * local timestamp, and CreateInstanceFile writes a fresh one in its place.
 * LoadOrCreateInstanceIdentity reports which of these paths was taken as a log event and text.
 * Plaintext JSON is held in TWipedText so its buffer is zeroed when it goes out of scope.
 */
#include "gateway/netfee/uInstanceFile.h"

#include <cstdio>
#include <optional>
#include <system_error>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kIdChars = 32;
constexpr size_t kSecretChars = 64;
constexpr size_t kShortIdChars = 8;

// Holds decrypted or serialised secret bytes and wipes them when done.
struct TWipedText {
  std::string Text;
  // Zeroes the bytes in the buffer before the string frees it, so the unsealed or serialised
  // secret does not stay in freed memory.
  ~TWipedText() { SecureZero(Text.data(), Text.size()); }
};

// Needs the exact length and only the digits and a to f, so upper-case hex or a truncated value is
// refused.
bool IsLowerHex(std::string_view text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Builds the yyyymmddhhnnss suffix for a set-aside file, zero-padded so each field has a fixed
// width.
std::string LocalStamp14() {
  const TLocalDateTime t = LocalNow();
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

// The accepted identity, or the load error that refuses the file.
struct TFileCheck {
  std::optional<TInstanceIdentity> Identity;
  std::string Error;
};

// Returns one of three error texts. The first is for a seal that does not open on this machine,
// the second for text that is not a JSON object, the third for a bad version, id, secret or
// fingerprint. An accepted file yields the identity with an empty error.
TFileCheck CheckInstanceFile(const std::string& sealed, const TMachineProtect& protect,
                             const std::string& fingerprint) {
  TWipedText plain;
  try {
    plain.Text = protect.Unprotect(sealed, kInstanceEntropyLabel);
  } catch (const std::exception&) {
    return {std::nullopt, "实例文件不能在本机解开"};
  }
  const std::optional<TJsonValue> document = TryParseJson(plain.Text);
  if (!document || !document->IsObject()) return {std::nullopt, "实例文件损坏"};
  const std::string id = document->GetString("id").value_or("");
  const std::string secret = document->GetString("secret").value_or("");
  const std::string guid = document->GetString("guid").value_or("");
  // The stored guid is compared with this machine's fingerprint ignoring case. A missing field
  // reads as "", which fails the hex-length checks.
  if (document->GetInt64("v") != 1 || !IsLowerHex(id, kIdChars) || !IsLowerHex(secret, kSecretChars) ||
      !EqualsIgnoreCase(guid, fingerprint))
    return {std::nullopt, "本机标识不一致"};
  return {TInstanceIdentity{id, secret}, ""};
}

TInstanceIdentity CreateInstanceFile(const fs::path& file, const TMachineProtect& protect,
                                     const std::string& fingerprint, TFileSystem& files) {
  // Id and secret are prefixes of two separate GenerateLanKey values, cut to the 32 and 64
  // characters that CheckInstanceFile later demands.
  TInstanceIdentity identity{GenerateLanKey().substr(0, kIdChars), GenerateLanKey().substr(0, kSecretChars)};
  TJsonValue document = TJsonValue::Object();
  document.Add("v", TJsonValue::Int(1));
  document.Add("id", TJsonValue::String(identity.Id));
  document.Add("secret", TJsonValue::String(identity.Secret));
  document.Add("guid", TJsonValue::String(fingerprint));
  document.Add("created_at", TJsonValue::String(FormatLocalDateTime(LocalNow(), false)));
  const TWipedText plain{WriteJson(document)};
  // The sealed bytes are published atomically and owner-only, under the same label that
  // CheckInstanceFile uses to unseal them.
  PublishFileAtomic(file, protect.Protect(plain.Text, kInstanceEntropyLabel), /*ownerOnly=*/true, files);
  return identity;
}

}  // namespace

std::string MachineFingerprint(const TMachineProtect& protect) {
  return Sha256Hex(std::string(kFingerprintPrefix) + protect.MachineGuid());
}

// When there is no readable file, loadError stays empty and the result is INSTANCE_CREATED. When a
// file is refused, it is renamed aside and the result is INSTANCE_REGENERATED with the refusal
// text in the detail. An accepted file returns with an empty event.
TInstanceLoadResult LoadOrCreateInstanceIdentity(const fs::path& stateDir, const TMachineProtect& protect,
                                                 TFileSystem& files) {
  const fs::path file = stateDir / kInstanceFileName;
  const std::string fingerprint = MachineFingerprint(protect);
  std::string loadError;
  if (const std::optional<std::string> sealed = ReadWholeFile(file, files)) {
    TFileCheck check = CheckInstanceFile(*sealed, protect, fingerprint);
    if (check.Identity) return {std::move(*check.Identity), "", ""};
    loadError = check.Error;
    std::error_code ignored;
    // A failed rename is ignored. The create step below then writes over the bad file at the same
    // path.
    fs::rename(file, file.string() + ".bad-" + LocalStamp14(), ignored);
  }
  TInstanceLoadResult result;
  result.Identity = CreateInstanceFile(file, protect, fingerprint, files);
  const std::string shortId = result.Identity.Id.substr(0, kShortIdChars);
  if (loadError.empty()) {
    result.Event = "INSTANCE_CREATED";
    result.Detail = "首次生成网关实例 " + shortId;
  } else {
    result.Event = "INSTANCE_REGENERATED";
    result.Detail = "检测到网关目录来自其他电脑或系统已重装（" + loadError + "），已生成新网关实例 " + shortId +
                    "：本店若已有在用网关，这台会显示“未启用”，换网关电脑请在商户后台“门店机器 → 门店网关”解绑原网关"
                    "（双击 status.bat 查看状态）";
  }
  return result;
}
