#include "gateway/http/uClientRegistration.h"

#include <optional>
#include <utility>

#include "core/uJson.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/cloud/uCircuitBreaker.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/cloud/uWebOrigin.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"

namespace {

constexpr size_t kMaxComputerChars = 64;
constexpr size_t kMacDigits = 12;
constexpr const char* kUpstreamPrefix = "无法完成中央 HTTPS 登记：";

// What the error answer of a registration needs to know of the request so far.
struct TRegisterProgress {
  std::string Computer;
  std::string Nonce;  // set once it passed the syntax check; signs every later answer
};

// The seat's registration after the checks of its own fields.
struct TSeatRegistration {
  TJsonValue Object;
  std::string Computer;  // trimmed
  std::string Mac;       // normalised
  std::string Nonce;
};

// An answer of the cloud as the seat will get it.
struct TCloudVerdict {
  bool Accepted = false;
  int Status = 0;
  std::string Body;
};

// Steps up to the body signature: content type, a non-empty UTF-8 body, its MAC.
std::string SignedRegistrationBody(const THttpRequest& request, const TOrvaneConfig& config) {
  if (!ContainsIgnoreCase(request.Headers.Value("Content-Type"), "application/json"))
    throw EOrvane("登记接口只接受 application/json");
  std::string body = ReadBodyText(request.Body, config.MaxBodyBytes);
  if (body.empty()) throw EOrvane("登记数据不能为空");
  if (!SignatureMatches(request.Headers.Value(kSeatSignatureHeader), body, config.GatewayAccessKey))
    throw EGatewayUnauthorized("客户机登记签名无效");
  return body;
}

std::string CheckedComputer(const TJsonValue& seat) {
  const std::string computer = Trim(seat.GetString("computer").value_or(""));
  if (computer.empty() || CharCount(computer) > kMaxComputerChars) throw EOrvane("计算机名称为空或过长");
  if (computer.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw EOrvane("计算机名称包含非法控制字符");
  return computer;
}

std::string CheckedMac(const TJsonValue& seat) {
  std::string mac = NormalizeSeatMac(seat.GetString("mac").value_or(""));
  if (!mac.empty() && mac.size() != kMacDigits) throw EOrvane("MAC 地址格式不正确");
  return mac;
}

// The seat's own fields, in the order the seat is told about their faults.
TSeatRegistration ReadSeatRegistration(const std::string& body, TRegisterProgress& progress) {
  std::optional<TJsonValue> object = TryParseJson(body);
  if (!object || !object->IsObject()) throw EOrvane("登记数据不是有效 JSON 对象");
  TSeatRegistration seat;
  seat.Computer = progress.Computer = CheckedComputer(*object);
  seat.Mac = CheckedMac(*object);
  if (!IsWithinRequestWindow(object->GetInt64("ts").value_or(0))) throw EOrvane("客户机时间与收银端相差超过 5 分钟");
  const std::string nonce = CanonicalNonce(object->GetString("nonce").value_or(""));
  if (!IsValidNonce(nonce)) throw EOrvane("登记随机数格式不正确");
  seat.Nonce = progress.Nonce = nonce;
  seat.Object = std::move(*object);
  return seat;
}

// The seat must register the address it connects from.
void CheckReportedIP(TRouteContext& context, const TSeatRegistration& seat) {
  const std::string reported = NormalizePeerIP(seat.Object.GetString("ip").value_or(""));
  if (reported.empty()) throw EGatewayForbidden("客户机未提交本机 IP，拒绝登记");
  if (EqualsIgnoreCase(reported, context.PeerIP)) return;
  context.Log("REGISTER_IP_MISMATCH", seat.Computer, "reported_ip=" + reported + "; mac=" + seat.Mac);
  throw EGatewayForbidden("客户机提交 IP（" + reported + "）与实际连接来源 IP（" + context.PeerIP +
                          "）不一致，拒绝登记");
}

// The seat's object with "store" and "ip" set by the gateway, appended last.
std::string CloudRegistrationBody(TJsonValue seat, const std::string& netBarId, const std::string& peerIP) {
  seat.Remove("store");
  seat.Remove("ip");
  seat.Add("store", TJsonValue::String(netBarId));
  seat.Add("ip", TJsonValue::String(peerIP));
  return WriteJson(seat);
}

TCloudAnswer CallCloudRegister(const TOrvaneConfig& config, const TCloudClient& client, const std::string& body) {
  TCloudCall call;
  call.Path = kRegisterCloudPath;
  call.Body = body;
  call.ExtraHeaders = {{"X-VX-Cashier-Gateway", config.NetBarId}};
  try {
    return client.Call(call);
  } catch (const ECloudAnswerTooLarge&) {
    throw EOrvane("中央服务器响应过大");
  }
}

// A 2xx answer of the cloud, checked against the store and its confirmed origin, with
// "protocol" and "server_url" replaced by the gateway's.
std::string AcceptedAnswer(const TOrvaneConfig& config, const TEarlyHelloHook& earlyHello, const std::string& text,
                           const std::string& confirmedOrigin) {
  std::optional<TJsonValue> answer = TryParseJson(text);
  if (!answer || !answer->IsObject()) throw EOrvane("中央服务器返回了无效 JSON");
  const std::string origin = NormalizeWebOrigin(answer->GetString("web_origin").value_or(""), config.ServerUrl);
  if (!IsEntryUnderOrigin(origin, answer->GetString("entry_url").value_or(""), "/shop") ||
      !EqualsIgnoreCase(answer->GetString("store").value_or(""), config.NetBarId))
    throw EOrvane("中央服务器返回的门店入口不匹配");
  if (origin != confirmedOrigin) {
    earlyHello();  // the hello brings the store's current profile
    throw EGatewayOriginPending("本店网站地址已更新，请重新取得门店入口");
  }
  answer->Remove("protocol");
  answer->Remove("server_url");
  answer->Add("protocol", TJsonValue::String(kLanProtocol));
  answer->Add("server_url", TJsonValue::String(origin));
  return WriteJson(*answer);
}

// The cloud call and the check of its answer. Every failure but origin pending counts
// against the circuit and reaches the seat as an upstream error.
TCloudVerdict ExchangeWithCloud(const TOrvaneConfig& config, const TSeatRegistrationTargets& targets,
                                const std::string& body, const std::string& confirmedOrigin) {
  try {
    TCloudAnswer answer = CallCloudRegister(config, targets.Cloud.Client, body);
    if (!answer.IsSuccess()) return {false, answer.Status, std::move(answer.Text)};
    return {true, 200, AcceptedAnswer(config, targets.EarlyHello, answer.Text, confirmedOrigin)};
  } catch (const EGatewayOriginPending&) {
    throw;
  } catch (const std::exception& e) {
    targets.Cloud.Circuit.CircuitFailure();
    throw EUpstreamGatewayError(kUpstreamPrefix + std::string(e.what()));
  }
}

void AnswerAccepted(TRouteContext& context, const TSeatRegistrationTargets& targets, const TSeatRegistration& seat,
                    std::string body) {
  targets.Cloud.Circuit.CircuitSuccess();
  context.Log("REGISTER_ACCEPTED", seat.Computer, "store=" + context.Config().NetBarId + "; mac=" + seat.Mac);
  // An accepted registration is the seat's first heartbeat; it reports no idle or lock state.
  targets.Heartbeat(seat.Computer, context.PeerIP, seat.Mac, "", "", "", -1, -1);
  SendSeatSigned(context.Response, context.Config(), 200, std::move(body), seat.Nonce);
}

// The cloud's own refusal reaches the seat unchanged; only a server fault of the cloud
// counts against the circuit.
void AnswerRefused(TRouteContext& context, const TSeatRegistrationTargets& targets, const TSeatRegistration& seat,
                   TCloudVerdict verdict) {
  if (verdict.Status < 500)
    targets.Cloud.Circuit.CircuitSuccess();
  else
    targets.Cloud.Circuit.CircuitFailure();
  context.Log("REGISTER_UPSTREAM_REJECTED", seat.Computer,
              "http=" + std::to_string(verdict.Status) + "; mac=" + seat.Mac);
  SendSeatSigned(context.Response, context.Config(), verdict.Status, std::move(verdict.Body), seat.Nonce);
}

void RegisterSeat(TRouteContext& context, const TSeatRegistrationTargets& targets, TRegisterProgress& progress) {
  const TOrvaneConfig& config = context.Config();
  const std::string body = SignedRegistrationBody(context.Request, config);
  TSeatRegistration seat = ReadSeatRegistration(body, progress);
  if (!context.Lan.AcceptNonce("client:" + seat.Nonce)) throw EGatewayForbidden("这次客户机登记请求已经使用过");
  CheckReportedIP(context, seat);
  const std::string cloudBody = CloudRegistrationBody(std::move(seat.Object), config.NetBarId, context.PeerIP);
  targets.Cloud.Circuit.CircuitCheck();
  const std::string origin = CurrentWebOrigin(targets.Cloud.Profile, config.NetBarId, config.ServerUrl);
  TCloudVerdict verdict = ExchangeWithCloud(config, targets, cloudBody, origin);
  if (verdict.Accepted)
    AnswerAccepted(context, targets, seat, std::move(verdict.Body));
  else
    AnswerRefused(context, targets, seat, std::move(verdict));
}

std::string GetClientAnswer(const TOrvaneConfig& config, const std::string& origin) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("protocol", TJsonValue::String(kLanProtocol));
  answer.Add("NetBarId", TJsonValue::String(config.NetBarId));
  answer.Add("server_url", TJsonValue::String(origin));
  answer.Add("shop_url", TJsonValue::String(ShopEntryUrl(origin, config.NetBarId)));
  answer.Add("register_method", TJsonValue::String("POST"));
  answer.Add("register_path", TJsonValue::String("/register"));
  answer.Add("port", TJsonValue::Int(config.WebPort));
  return WriteJson(answer);
}

}  // namespace

std::string ShopEntryUrl(std::string_view origin, std::string_view netBarId) {
  return std::string(origin) + "/shop?NetBarId=" + EncodeQueryValue(netBarId);
}

std::string NormalizeSeatMac(std::string_view text) {
  std::string mac;
  for (const char c : UpperAscii(text))
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) mac += c;
  return mac;
}

void HandleGetClient(TRouteContext& context, const TStoreProfile& profile, const TPrepareWebCache& prepareCache) {
  const TOrvaneConfig& config = context.Config();
  std::string nonce;
  try {
    context.Lan.Verifier.VerifySeatRequest(context.Request, true, nonce);
    const std::string origin = CurrentWebOrigin(profile, config.NetBarId, config.ServerUrl);
    if (prepareCache) prepareCache(origin);
    SendSeatSigned(context.Response, config, 200, GetClientAnswer(config, origin), nonce);
  } catch (const std::exception& e) {
    SendSignedError(context.Response, TSigningRole::Seat, config, e, nonce);
  }
}

void HandleRegister(TRouteContext& context, const TSeatRegistrationTargets& targets) {
  TRegisterProgress progress;
  try {
    RegisterSeat(context, targets, progress);
  } catch (const std::exception& e) {
    const int status = ErrorStatus(e);
    if (status == 401) context.Log("REGISTER_UNAUTHORIZED", progress.Computer, e.what());
    if (status == 400) context.Log("REGISTER_INVALID", progress.Computer, e.what());
    SendSignedError(context.Response, TSigningRole::Seat, context.Config(), e, progress.Nonce);
  }
}
