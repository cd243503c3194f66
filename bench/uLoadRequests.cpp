/*
 * Builds the raw bytes of each request the load generator sends. BuildRequest picks by kind. Seat
 * and control requests get a JSON body with a new nonce and time stamp, signed and wrapped by
 * JsonPost. GET requests get their path expanded by ExpandSequence. Every kind ends its head with
 * "Connection: close".
 */
#include "bench/uLoadRequests.h"

#include <atomic>
#include <stdexcept>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/uControlStatus.h"

namespace {

std::string Head(const char* method, const TRequestPlan& plan) {
  return std::string(method) + " " + plan.Path + " HTTP/1.1\r\nHost: " + plan.HostHeader + "\r\n";
}

std::string JsonPost(const TRequestPlan& plan, const std::string& body, const char* signatureHeader,
                     const std::string& signature) {
  // Content-Length counts the body's bytes; together with the blank line after the headers, it
  // lets the server find where the body ends.
  return Head("POST", plan) + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + signatureHeader + ": " + signature + "\r\nConnection: close\r\n\r\n" + body;
}

std::string SeatRequest(const TRequestPlan& plan) {
  const TSignedBody signed_ = SignedSeatBody(plan.GatewayAccessKey);
  return JsonPost(plan, signed_.Body, kSeatSignatureHeader, signed_.Signature);
}

std::string ControlRequest(const TRequestPlan& plan) {
  TJsonValue body = TJsonValue::Object();
  body.Add("schema", TJsonValue::String(kControlSchema));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("page", TJsonValue::Int(1));
  body.Add("query", TJsonValue::String(""));
  const std::string text = WriteJson(body);
  // The control signature covers ControlRequestMessage(text) under BackendClientSecret, while
  // SignedSeatBody signs the raw body under GatewayAccessKey.
  return JsonPost(plan, text, kControlSignatureHeader, SignHex(ControlRequestMessage(text), plan.BackendClientSecret));
}

// "{seq}" in a GET path becomes a number no other request of this process used, behind a
// prefix of its own, so that every request asks for a path not asked for before (a run of
// cache misses) also across runs against one server.
std::string ExpandSequence(const std::string& path) {
  // The prefix and the counter are function statics, made once per process and shared by all
  // threads; fetch_add keeps the numbers unique across concurrent clients.
  static const std::string prefix = NewGuidHex().substr(0, 8);
  static std::atomic<uint64_t> next{0};
  const size_t at = path.find("{seq}");
  if (at == std::string::npos) return path;
  std::string expanded = path;
  // 5 is the length of "{seq}", and only its first occurrence is replaced. On the first expanding
  // call, "/f/{seq}.txt" becomes "/f/" plus the prefix plus "0" plus ".txt".
  return expanded.replace(at, 5, prefix + std::to_string(next.fetch_add(1)));
}

}  // namespace

TSignedBody SignedSeatBody(const std::string& gatewayAccessKey) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  std::string text = WriteJson(body);
  std::string signature = SignHex(text, gatewayAccessKey);
  return {std::move(text), std::move(signature)};
}

TRequestKind ParseRequestKind(std::string_view name) {
  if (name == "get") return TRequestKind::Get;
  if (name == "seat") return TRequestKind::Seat;
  if (name == "control") return TRequestKind::Control;
  throw std::invalid_argument("request kind must be get, seat or control");
}

std::string BuildRequest(const TRequestPlan& plan) {
  switch (plan.Kind) {
    case TRequestKind::Seat:
      return SeatRequest(plan);
    case TRequestKind::Control:
      return ControlRequest(plan);
    case TRequestKind::Get:
      break;
  }
  TRequestPlan get = plan;
  get.Path = ExpandSequence(plan.Path);
  return Head("GET", get) + "Connection: close\r\n\r\n";
}
