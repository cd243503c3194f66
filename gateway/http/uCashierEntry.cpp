/*
 * Gets short-lived cashier tickets from the cloud and answers the cashier and shop entry routes.
 * IssueCashierTicket works out the store's confirmed origin, checks the circuit breaker and runs
 * TicketFromCloud. TicketFromCloud sends the store code and gateway key, reads the answer, and
 * passes a 2xx answer to CheckedTicket. Any failure other than origin-pending or the cloud's
 * refusal counts against the circuit and becomes an upstream error. HandleGetCashier and the start
 * page turn a ticket into a signed JSON answer or a redirect. Bootstrap, entry and root answer
 * from the confirmed origin alone, without a cloud call.
 */
#include "gateway/http/uCashierEntry.h"

#include <optional>
#include <utility>

#include "core/uJson.h"
#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/cloud/uCircuitBreaker.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/cloud/uWebOrigin.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uClientRegistration.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"

namespace {

constexpr const char* kLocalPeer = "127.0.0.1";
constexpr const char* kUpstreamPrefix = "无法取得安全收银入口：";
constexpr const char* kStartLoopbackOnlyBody = R"({"ok":false,"error":"安全收银入口只允许本机 WebView2 访问"})";
constexpr const char* kBootstrapLoopbackOnlyBody = R"({"ok":false,"error":"收银端引导接口只允许本机访问"})";
constexpr const char* kStartRedirectText = "正在进入受保护的商超收银端";
constexpr const char* kShopRedirectText = "正在进入本店中央 HTTPS 商城";

// The members of a ticket answer; all empty when the answer is not a JSON object.
struct TTicketAnswer {
  std::string Url;
  std::string Message;
  std::string WebOrigin;
  std::string Store;
};

// Text that does not parse, or is not an object, gives four empty fields, and absent members
// become empty strings. Callers therefore fall back to their own message when, for example, a 403
// carries an HTML body.
TTicketAnswer ReadTicketAnswer(const std::string& text) {
  const std::optional<TJsonValue> json = TryParseJson(text);
  if (!json || !json->IsObject()) return {};
  return {json->GetString("url").value_or(""), json->GetString("message").value_or(""),
          json->GetString("web_origin").value_or(""), json->GetString("store").value_or("")};
}

// The key travels in the JSON body, and SignBody is false, so the body is not signed. An oversized
// answer becomes a plain EOrvane, so IssueCashierTicket counts it as a circuit failure.
TCloudAnswer CallCloudTicket(const TOrvaneConfig& config, const TCloudClient& client) {
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(config.NetBarId));
  body.Add("secret", TJsonValue::String(config.CashierGatewayKey));
  TCloudCall call;
  call.Path = kCashierTicketPath;
  call.Body = WriteJson(body);
  call.SignBody = false;
  try {
    return client.Call(call);
  } catch (const ECloudAnswerTooLarge&) {
    throw EOrvane("中央服务器收银入口响应过大");
  }
}

// A 2xx ticket: for this store, under "/cashier" on the origin it names, and that origin
// must be the confirmed one.
TCashierTicket CheckedTicket(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello,
                             const TTicketAnswer& ticket, const std::string& confirmedOrigin) {
  const TOrvaneConfig& config = context.Config();
  const std::string origin = NormalizeWebOrigin(ticket.WebOrigin, config.ServerUrl);
  const bool sameStore = EqualsIgnoreCase(ticket.Store, config.NetBarId);
  // A ticket that names another store fails here. So does a ticket that names a web origin without
  // naming this store.
  const bool storeDiffers = !ticket.Store.empty() && !sameStore;
  const bool originForNoStore = !ticket.WebOrigin.empty() && !sameStore;
  // The URL must lie under "/cashier" on the normalised origin, not just contain it.
  if (storeDiffers || originForNoStore || !IsEntryUnderOrigin(origin, ticket.Url, "/cashier"))
    throw EOrvane("中央服务器返回的门店网站或收银入口不匹配");
  // The checks above passed, so the cloud is healthy but the origin has moved. The hello is
  // requested before the throw, and IssueCashierTicket rethrows this class without recording a
  // circuit failure.
  if (origin != confirmedOrigin) {
    earlyHello();  // the hello brings the store's current profile
    throw EGatewayOriginPending("本店网站地址已更新，请重试");
  }
  // Success is recorded only after every check passes. A mismatch thrown above is a plain EOrvane,
  // which IssueCashierTicket counts as a failure.
  cloud.Circuit.CircuitSuccess();
  context.Lan.LogEvent("CASHIER_ENTRY_ISSUED", kLocalPeer, "", "store=" + config.NetBarId);
  return {ticket.Url, origin};
}

TCashierTicket TicketFromCloud(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello,
                               const std::string& confirmedOrigin) {
  const TCloudAnswer answer = CallCloudTicket(context.Config(), cloud.Client);
  const TTicketAnswer ticket = ReadTicketAnswer(answer.Text);
  // A refused key means the cloud answered, so the circuit records success. EGatewayForbidden
  // passes through IssueCashierTicket unwrapped and keeps its 403.
  if (answer.Status == 401 || answer.Status == 403) {
    cloud.Circuit.CircuitSuccess();
    throw EGatewayForbidden(ticket.Message.empty() ? "中央服务器拒绝收银端网关密钥" : ticket.Message);
  }
  // Other non-2xx statuses, such as 500, give the cloud's message or one naming the status. As an
  // EOrvane, this counts against the circuit.
  if (!answer.IsSuccess())
    throw EOrvane(ticket.Message.empty() ? "中央服务器返回 HTTP " + std::to_string(answer.Status) : ticket.Message);
  return CheckedTicket(context, cloud, earlyHello, ticket, confirmedOrigin);
}

std::string GetCashierAnswer(const TOrvaneConfig& config, const TCashierTicket& ticket) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("protocol", TJsonValue::String(kLanProtocol));
  answer.Add("NetBarId", TJsonValue::String(config.NetBarId));
  answer.Add("cashier_url", TJsonValue::String(ticket.Url));
  answer.Add("server_url", TJsonValue::String(ticket.WebOrigin));
  // The cashier program is told it has kCashierTicketExpiresIn (45) seconds to open cashier_url.
  answer.Add("expires_in", TJsonValue::Int(kCashierTicketExpiresIn));
  return WriteJson(answer);
}

std::string BootstrapAnswer(const TOrvaneConfig& config, const std::string& origin) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("protocol", TJsonValue::String(kLanProtocol));
  answer.Add("NetBarId", TJsonValue::String(config.NetBarId));
  // Bootstrap hands out the local start page on WebPort rather than a ticket, so the browser gets
  // a fresh ticket only when it opens that page.
  answer.Add("cashier_url", TJsonValue::String(LocalStartUrl(config.WebPort)));
  answer.Add("server_url", TJsonValue::String(origin));
  return WriteJson(answer);
}

std::string EntryAnswer(const TOrvaneConfig& config, const std::string& origin) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("ok", TJsonValue::Boolean(true));
  answer.Add("NetBarId", TJsonValue::String(config.NetBarId));
  answer.Add("entry_url", TJsonValue::String(ShopEntryUrl(origin, config.NetBarId)));
  answer.Add("port", TJsonValue::Int(config.WebPort));
  return WriteJson(answer);
}

// The redirect answer with the page's own short text.
void SendRedirectWithText(THttpResponse& response, std::string location, const char* text) {
  // SendRedirect sets the response first; the body is then replaced with the page's short text.
  SendRedirect(response, std::move(location));
  response.Body = text;
}

std::string ConfirmedOrigin(const TRouteContext& context, const TStoreProfile& profile) {
  const TOrvaneConfig& config = context.Config();
  return CurrentWebOrigin(profile, config.NetBarId, config.ServerUrl);
}

// Only 401, 403 and 400 are logged here. Any other status, such as an upstream error, is still
// answered by the caller but not logged by this function.
void LogCashierRefusal(TRouteContext& context, const std::exception& error) {
  const char* event = nullptr;
  switch (ErrorStatus(error)) {
    case 401:
      event = "CASHIER_BOOTSTRAP_UNAUTHORIZED";
      break;
    case 403:
      event = "CASHIER_BOOTSTRAP_REJECTED";
      break;
    case 400:
      event = "CASHIER_BOOTSTRAP_INVALID";
      break;
    default:
      return;
  }
  context.Log(event, "", error.what());
}

}  // namespace

TCashierTicket IssueCashierTicket(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello) {
  const std::string origin = ConfirmedOrigin(context, cloud.Profile);
  // The origin is worked out before the circuit is checked, so an unconfirmed origin leaves the
  // circuit untouched. An open circuit raised here is outside the try and is neither counted nor
  // wrapped.
  cloud.Circuit.CircuitCheck();
  try {
    return TicketFromCloud(context, cloud, earlyHello, origin);
  } catch (const EGatewayOriginPending&) {
    throw;
  } catch (const EGatewayForbidden&) {
    throw;
  } catch (const std::exception& e) {
    cloud.Circuit.CircuitFailure();
    throw EUpstreamGatewayError(kUpstreamPrefix + std::string(e.what()));
  }
}

void HandleGetCashier(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello) {
  const TOrvaneConfig& config = context.Config();
  // The nonce is declared outside the try so the catch can still sign the error with whatever
  // nonce verification filled in.
  std::string nonce;
  try {
    context.Lan.Verifier.VerifyCashierRequest(context.Request, context.PeerIP, nonce);
    // The budget key is per peer IP, so each address has its own kCashierBudget (12) allowance.
    if (!context.Lan.AllowRequest("cashier:" + context.PeerIP, kCashierBudget))
      throw EGatewayForbidden("取得收银入口过于频繁，请稍后重试");
    const TCashierTicket ticket = IssueCashierTicket(context, cloud, earlyHello);
    context.Log("CASHIER_BOOTSTRAP_ACCEPTED", "", "store=" + config.NetBarId);
    SendCashierSigned(context.Response, config, 200, GetCashierAnswer(config, ticket), nonce);
  } catch (const std::exception& e) {
    LogCashierRefusal(context, e);
    SendSignedError(context.Response, TSigningRole::Cashier, config, e, nonce);
  }
}

// Errors other than the gateway's own classes are left to the HTTP server (500).
void HandleCashierStart(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello) {
  // The loopback check runs before any ticket is requested, so a remote peer never reaches the
  // cloud or the circuit.
  if (!IsLoopbackPeer(context.PeerIP)) {
    context.Log("CASHIER_ENTRY_NON_LOOPBACK_REJECTED", "", context.Request.Path);
    return SendJson(context.Response, 403, kStartLoopbackOnlyBody);
  }
  try {
    // Only the three gateway classes are answered here. Of these, only the cloud's refusal is
    // logged.
    SendRedirectWithText(context.Response, IssueCashierTicket(context, cloud, earlyHello).Url, kStartRedirectText);
  } catch (const EGatewayForbidden& e) {
    context.Log("CASHIER_ENTRY_REJECTED", "", e.what());
    SendError(context.Response, e);
  } catch (const EGatewayOriginPending& e) {
    SendError(context.Response, e);
  } catch (const EUpstreamGatewayError& e) {
    SendError(context.Response, e);
  }
}

// No cloud call and no circuit check are made; the answer comes from the configuration and the
// profile alone.
void HandleCashierBootstrap(TRouteContext& context, const TStoreProfile& profile) {
  if (!IsLoopbackPeer(context.PeerIP)) {
    context.Log("BOOTSTRAP_NON_LOOPBACK_REJECTED", "", context.Request.Path);
    return SendJson(context.Response, 403, kBootstrapLoopbackOnlyBody);
  }
  try {
    SendJson(context.Response, 200, BootstrapAnswer(context.Config(), ConfirmedOrigin(context, profile)));
  } catch (const EGatewayOriginPending&) {
    SendOriginPending(context.Response);
  }
}

// Unlike bootstrap and start, this route has no loopback check, so any peer gets the shop entry.
void HandleShopEntry(TRouteContext& context, const TStoreProfile& profile) {
  try {
    SendJson(context.Response, 200, EntryAnswer(context.Config(), ConfirmedOrigin(context, profile)));
  } catch (const EGatewayOriginPending&) {
    SendOriginPending(context.Response);
  }
}

void HandleRootRedirect(TRouteContext& context, const TStoreProfile& profile) {
  try {
    const std::string origin = ConfirmedOrigin(context, profile);
    // The redirect target is ShopEntryUrl on the confirmed origin. An origin not yet confirmed
    // answers origin-pending instead of redirecting.
    SendRedirectWithText(context.Response, ShopEntryUrl(origin, context.Config().NetBarId), kShopRedirectText);
  } catch (const EGatewayOriginPending&) {
    SendOriginPending(context.Response);
  }
}
