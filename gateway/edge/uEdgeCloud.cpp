/*
 * Builds and runs edge sync requests. EdgeChannel names the channel, and EdgeSyncBody writes the
 * request from the store, time, nonce, channel, grant and saved sync state. FetchEdgePage sends it
 * through TCloudClient with edge settings. It accepts only a 200 answer whose header nonce,
 * signature and signed body nonce all match. CheckPrivateScope then ties a private page to its
 * grant, kind, computer and session and caps its lease at the grant's expiry.
 */
#include "gateway/edge/uEdgeCloud.h"

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/edge/uEdgePage.h"

namespace {

bool SignedByCloud(const TCloudAnswer& answer, const std::string& secret) {
  if (secret.empty()) return false;  // an empty key is known to everyone
  // The header is lower-cased before a constant-time comparison with the signature of the exact
  // answer text.
  return ConstantTimeEqual(LowerAscii(answer.Headers.Value(kEdgeSignatureHeader)), SignHex(answer.Text, secret));
}

}  // namespace

std::string EdgeChannel(const std::string& kind, const std::string& grant) {
  if (kind == kEdgeCatalogChannel) return kEdgeCatalogChannel;
  // Other channels carry the grant's SHA-256 hex instead of the grant itself, giving "kind:" plus
  // the hash.
  return kind + ":" + Sha256Hex(grant);
}

std::string EdgeSyncBody(const std::string& store, int64_t ts, const std::string& nonce, const std::string& channel,
                         const std::string& grant, const TJsonValue& state) {
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(store));
  body.Add("ts", TJsonValue::Int(ts));
  body.Add("nonce", TJsonValue::String(nonce));
  body.Add("channel", TJsonValue::String(channel));
  body.Add("grant", TJsonValue::String(grant));
  // Missing state members fall back to "", 0 and "", which is the state of a first sync.
  body.Add("epoch", TJsonValue::String(state.GetString("epoch").value_or("")));
  body.Add("cursor", TJsonValue::Int(state.GetInt64("cursor").value_or(0)));
  body.Add("version", TJsonValue::String(state.GetString("version").value_or("")));
  return WriteJson(body);
}

TJsonValue FetchEdgePage(const TCloudClient& cloud, const std::string& body, const std::string& nonce,
                         uint32_t responseTimeoutMs, const std::string& secret) {
  TCloudCall call;
  call.Path = kEdgeSyncPath;
  call.Body = body;
  // Edge calls send no Accept and no User-Agent. They turn the character limit off so the
  // transport limit is exactly kEdgeMaxAnswerBytes, and the character count is checked below
  // against kEdgeMaxPageChars.
  call.SendAccept = false;
  call.UserAgent = std::nullopt;
  call.ConnectTimeoutMs = kEdgeConnectTimeoutMs;
  call.ResponseTimeoutMs = responseTimeoutMs;
  call.AnswerLimitChars = 0;
  call.AnswerLimitBytes = kEdgeMaxAnswerBytes;

  TCloudAnswer answer;
  try {
    answer = cloud.Call(call);
  } catch (const ECloudAnswerTooLarge&) {
    throw EEdgeError("Edge response limit");
  }
  if (CharCount(answer.Text) > kEdgeMaxPageChars) throw EEdgeError("Edge cloud response limit");
  if (answer.Status != 200) {
    const std::string message = "Edge cloud HTTP " + std::to_string(answer.Status);
    // 404 and 429 pause the edge sync rather than count as plain errors.
    if (answer.Status == 404 || answer.Status == 429) throw EEdgeCloudPaused(message);
    throw EEdgeError(message);
  }
  // The signature covers only the answer text, so the header nonce is unsigned. The same nonce is
  // checked again inside the signed body below.
  if (answer.Headers.Value(kEdgeNonceHeader) != nonce) throw EEdgeError("Edge cloud header nonce mismatch");
  if (!SignedByCloud(answer, secret)) throw EEdgeError("Edge cloud signature invalid");
  std::optional<TJsonValue> page = TryParseJson(answer.Text);
  if (!page || !page->IsObject()) throw EEdgeError("Edge invalid JSON");
  // A missing "request_nonce" compares unequal and is refused.
  if (page->GetString("request_nonce") != nonce) throw EEdgeError("Edge signed nonce mismatch");
  return std::move(*page);
}

TEdgeScope CheckPrivateScope(TJsonValue& page, const std::string& kind, const std::string& grant,
                             const std::string& computer, const std::string& session, int64_t now) {
  const TJsonValue* scope = page.GetObject("scope");
  if (!scope) throw EEdgeError("Edge scope required");
  // Each member must be present and equal; a missing one counts as a mismatch.
  if (scope->GetString("grant_hash") != Sha256Hex(grant) || scope->GetString("kind") != kind ||
      scope->GetString("computer") != computer || scope->GetString("session") != session)
    throw EEdgeError("Edge private scope mismatch");
  const std::optional<int64_t> expiresAt = scope->GetInt64("expires_at");
  // The expiry must lie strictly after now and at most kEdgeMaxGrantSeconds ahead.
  if (!expiresAt || *expiresAt <= now || *expiresAt > now + kEdgeMaxGrantSeconds)
    throw EEdgeError("Edge grant expired");

  // A missing or malformed lease is left to the page check, which refuses it.
  const std::optional<int64_t> lease = page.GetInt64("lease_seconds");
  if (lease && *lease > kEdgeMaxPrivateLeaseSeconds) throw EEdgeError("Edge private lease exceeded");
  const int64_t remaining = *expiresAt - now;
  // The lease is capped at remaining - 1 below, which must stay at least 1.
  if (remaining < 2) throw EEdgeError("Edge grant too near expiry");
  // Example: now 1000 and expiry 1030 give 30 seconds remaining, so a lease of 60 becomes 29 while
  // a lease of 20 stays. A missing lease is left unchanged.
  if (lease && remaining - 1 < *lease) page.Set("lease_seconds", TJsonValue::Int(remaining - 1));
  return TEdgeScope{computer, session, *expiresAt};
}
