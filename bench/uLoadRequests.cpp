#include "bench/uLoadRequests.h"

#include <stdexcept>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/uControlStatus.h"
#include "gateway/http/uRequestSigning.h"

namespace {

std::string Head(const char* method, const TRequestPlan& plan) {
  return std::string(method) + " " + plan.Path + " HTTP/1.1\r\nHost: " + plan.HostHeader + "\r\n";
}

std::string JsonPost(const TRequestPlan& plan, const std::string& body, const char* signatureHeader,
                     const std::string& signature) {
  return Head("POST", plan) + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + signatureHeader + ": " + signature + "\r\nConnection: close\r\n\r\n" + body;
}

std::string SeatRequest(const TRequestPlan& plan) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  const std::string text = WriteJson(body);
  return JsonPost(plan, text, kSeatSignatureHeader, SignHex(text, plan.GatewayAccessKey));
}

std::string ControlRequest(const TRequestPlan& plan) {
  TJsonValue body = TJsonValue::Object();
  body.Add("schema", TJsonValue::String(kControlSchema));
  body.Add("nonce", TJsonValue::String(NewGuidHex()));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("page", TJsonValue::Int(1));
  body.Add("query", TJsonValue::String(""));
  const std::string text = WriteJson(body);
  return JsonPost(plan, text, kControlSignatureHeader, SignHex(ControlRequestMessage(text), plan.BackendClientSecret));
}

}  // namespace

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
  return Head("GET", plan) + "Connection: close\r\n\r\n";
}
