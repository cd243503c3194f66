#include "gateway/http/uRoutes.h"

#include <string>

#include "core/uText.h"
#include "gateway/host/uConfig.h"
#include "gateway/http/uAdmission.h"
#include "gateway/http/uCashierEntry.h"
#include "gateway/http/uClientRegistration.h"
#include "gateway/http/uControlStatus.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uOrvane.h"
#include "gateway/http/uPeerAddress.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "gateway/http/uWebOrigin.h"
#include "gateway/notices/uNoticeEndpoints.h"

namespace {

constexpr int64_t kCacheBudget = 20000;
// Body limit when a budget refusal reads the nonce of a JSON body.
constexpr int64_t kErrorNonceBodyLimit = 8192;

constexpr const char* kNonPrivateBody = R"({"ok":false,"error":"只允许本机或局域网客户端访问"})";
constexpr const char* kGameReadBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩查询过于频繁，请稍后重试"})";
constexpr const char* kDiagnosticBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况上报过于频繁，请稍后重试"})";
constexpr const char* kCacheErrorPrefix = "网关缓存出错：";
constexpr const char* kWebCacheUnavailable = "本机网页缓存尚未启用";

bool IsMethod(const THttpRequest& request, std::string_view method) {
  return EqualsIgnoreCase(request.Method, method);
}

bool IsPath(const THttpRequest& request, std::string_view path) { return EqualsIgnoreCase(request.Path, path); }

void RefuseNonPrivate(TRouteContext& context) {
  context.Server.Log("REQUEST_NON_PRIVATE_REJECTED", context.PeerIP, "", context.Request.Path);
  SendJson(context.Response, 403, kNonPrivateBody);
}

void SendBudgetRefusal(THttpResponse& response) {
  SendJson(response, 429, kTooManyRequestsBody);
  response.Headers.Set("Retry-After", kBudgetRetryAfter);
}

// The web cache is not part of this gateway yet. Until it is, "/cache" and the cache
// statistics run the origin check they will run, and a request that passes it finds no
// cache: an unconfirmed origin gives the origin-pending answer, anything else a cache
// error (502).
void ServeWithoutWebCache(TRouteContext& context) {
  try {
    const TOrvaneConfig& config = context.Server.Config();
    CurrentWebOrigin(context.Server.StoreProfile(), config.NetBarId, config.ServerUrl);
    throw EOrvane(kWebCacheUnavailable);
  } catch (const EGatewayOriginPending&) {
    SendOriginPending(context.Response);
  } catch (const std::exception& e) {
    SendJson(context.Response, 502, ErrorBody(std::string(kCacheErrorPrefix) + e.what()));
  }
}

void ServeCacheUnderBudget(TRouteContext& context) {
  if (!context.Server.AllowRequest("cache:" + context.PeerIP, kCacheBudget)) return SendBudgetRefusal(context.Response);
  ServeWithoutWebCache(context);
}

// The "all:" budget is spent. Routes whose clients check answer signatures get their 429
// signed with the nonce the request carries.
void RefuseOverBudget(TRouteContext& context) {
  const THttpRequest& request = context.Request;
  const TOrvaneConfig& config = context.Server.Config();
  context.Server.Log("REQUEST_RATE_LIMITED", context.PeerIP, "", request.Path);
  const bool post = IsMethod(request, "POST");
  if (post && IsPath(request, "/gameDiagnostic")) {
    SendSeatSigned(context.Response, config, 429, kDiagnosticBusyBody, NonceForError(request, kErrorNonceBodyLimit));
  } else if (post && (IsPath(request, "/gameRead") || IsPath(request, "/gameAuthorization"))) {
    SendSeatSigned(context.Response, config, 429, kGameReadBusyBody, NonceForError(request, kGameReadBodyLimit));
  } else if ((post && (IsPath(request, "/getClient") || IsPath(request, "/register"))) ||
             (IsMethod(request, "GET") && IsPath(request, "/getClient"))) {
    SendSeatSigned(context.Response, config, 429, kTooManyRequestsBody, NonceForError(request, kErrorNonceBodyLimit));
  } else {
    SendJson(context.Response, 429, kTooManyRequestsBody);
  }
  context.Response.Headers.Set("Retry-After", kBudgetRetryAfter);
}

void AnswerUnrouted(TRouteContext& context) {
  if (IsMethod(context.Request, "GET") || IsMethod(context.Request, "HEAD"))
    SendJson(context.Response, 404, kNotFoundBody);
  else
    SendJson(context.Response, 405, kMethodNotAllowedBody);
}

}  // namespace

bool TRoute::Matches(std::string_view method, std::string_view path) const {
  bool methodMatches = false;
  for (const std::string& candidate : Methods) methodMatches = methodMatches || EqualsIgnoreCase(candidate, method);
  if (!methodMatches) return false;
  for (const std::string& candidate : Paths)
    if (EqualsIgnoreCase(candidate, path)) return true;
  return false;
}

// Each endpoint is one row; a method not listed for a path falls through to 404/405.
const std::vector<TRoute>& RouteTable() {
  static const std::vector<TRoute> table = {
      // POST /edge/read                                  edge read projection
      {{"GET", "POST"}, {"/getCashier"}, &HandleGetCashier},
      {{"POST"}, {"/relayNotice"}, &HandleRelayNotice},
      // POST /netfee/wake                                net-fee probe
      {{"POST"}, {"/waitNotice"}, &HandleWaitNotice},
      {{"POST"}, {"/getNotice"}, &HandleGetNotice},
      // POST /getUpdate                                  component updates
      // GET /downloadUpdate                              component updates
      {{"GET"}, {"/__orvane/start", "/__cashier/start"}, &HandleCashierStart},
      {{"GET"}, {"/__orvane/bootstrap"}, &HandleCashierBootstrap},
      {{"GET", "POST"}, {"/getClient"}, &HandleGetClient},
      // POST /gameRead, /gameAuthorization               game endpoints
      // POST /gameDiagnostic                             game endpoints
      // POST /gameRecord                                 game endpoints
      {{"POST"}, {"/register"}, &HandleRegister},
      {{"GET", "HEAD"}, {"/__orvane/health", "/__gateway/health"}, &HandleHealth},
      {{"GET", "HEAD"}, {"/entry", "/__orvane/entry", "/__gateway/entry"}, &HandleShopEntry},
      {{"GET", "HEAD"}, {"/"}, &HandleRootRedirect},
  };
  return table;
}

std::string RequestPeerIP(const THttpRequest& request) {
  return request.Connection ? NormalizePeerIP(request.Connection->PeerIP) : std::string();
}

void RouteRequest(TOrvane& server, const THttpRequest& request, THttpResponse& response) {
  TRouteContext context{server, request, response, RequestPeerIP(request)};
  const TOrvaneConfig& config = server.Config();
  if (IsPath(request, kControlStatusPath)) return HandleControlStatus(context);
  if (!IsPrivatePeer(context.PeerIP)) return RefuseNonPrivate(context);
  if (config.CacheEnabled && IsMethod(request, "GET") && IsPath(request, "/cache"))
    return ServeCacheUnderBudget(context);
  if (config.CacheEnabled && IsPath(request, "/__gateway/cache-stats") && IsLoopbackPeer(context.PeerIP))
    return ServeWithoutWebCache(context);
  if (!server.AllowRequest("all:" + context.PeerIP, config.RequestsPerMinute)) return RefuseOverBudget(context);
  for (const TRoute& route : RouteTable())
    if (route.Matches(request.Method, request.Path)) return route.Handler(context);
  AnswerUnrouted(context);
}
