/*
 * Builds and runs the gateway's LAN request router. BuildRouteTable binds each endpoint handler to
 * objects owned by one TOrvane, copying small bundles and holding references to the rest.
 * RouteRequest then runs every request through fixed checks: control status, private peer, cache,
 * cache statistics and the "all:" budget. After those it takes the first table row whose method
 * and path both match. Refusals return JSON bodies with 403 or 429, and over-budget answers on
 * signed seat routes carry a signature over the request's nonce.
 */
#include "gateway/uRoutes.h"

#include <string>

#include "core/uPeerAddress.h"
#include "core/uText.h"
#include "gateway/cloud/uWebOrigin.h"
#include "gateway/edge/uEdgeReadEndpoint.h"
#include "gateway/games/uGameEndpoints.h"
#include "gateway/host/uConfig.h"
#include "gateway/host/uGatewayLog.h"
#include "gateway/http/uAdmission.h"
#include "gateway/http/uCashierEntry.h"
#include "gateway/http/uClientRegistration.h"
#include "gateway/http/uGatewayErrors.h"
#include "gateway/http/uRequestSigning.h"
#include "gateway/http/uResponses.h"
#include "gateway/netfee/uNetfeeWakeEndpoint.h"
#include "gateway/notices/uNoticeEndpoints.h"
#include "gateway/uControlStatus.h"
#include "gateway/uOrvane.h"
#include "gateway/updates/uUpdateEndpoints.h"
#include "gateway/updates/uUpdateLayout.h"
#include "gateway/webcache/uCacheEndpoint.h"

namespace {

// Budget passed to AllowRequest for each peer's "cache:" key, kept apart from the "all:" budget.
constexpr int64_t kCacheBudget = 20000;
// Body limit when a budget refusal reads the nonce of a JSON body.
constexpr int64_t kErrorNonceBodyLimit = 8192;

// Fixed JSON bodies for the 403 answer and for the two signed 429 answers on game routes.
constexpr const char* kNonPrivateBody = R"({"ok":false,"error":"只允许本机或局域网客户端访问"})";
constexpr const char* kGameReadBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"战绩查询过于频繁，请稍后重试"})";
constexpr const char* kDiagnosticBusyBody =
    R"({"ok":false,"status":"retrying","retryable":true,"message":"采集情况上报过于频繁，请稍后重试"})";

// Case-insensitive, so "post" matches "POST".
bool IsMethod(const THttpRequest& request, std::string_view method) { return EqualsIgnoreCase(request.Method, method); }

// Case-insensitive, so "/GETCLIENT" is the same path as "/getClient".
bool IsPath(const THttpRequest& request, std::string_view path) { return EqualsIgnoreCase(request.Path, path); }

// The refusal is logged through WriteRepeatable with the peer and the path, then answered with
// 403.
void RefuseNonPrivate(TRouteContext& context) {
  context.Lan.Log.WriteRepeatable("REQUEST_NON_PRIVATE_REJECTED", context.PeerIP, "", context.Request.Path);
  SendJson(context.Response, 403, kNonPrivateBody);
}

// Unsigned 429 with Retry-After. Used for the cache budget, whose answers are never signed.
void SendBudgetRefusal(THttpResponse& response) {
  SendJson(response, 429, kTooManyRequestsBody);
  response.Headers.Set("Retry-After", kBudgetRetryAfter);
}

// Without a web cache, "/cache" and the cache statistics run the origin check and then
// find no cache: an unconfirmed origin gives the origin-pending answer, anything else a
// cache error (502).
void ServeCacheUnderBudget(TRouteContext& context, TWebCaches& caches, const TWebOriginProc& origin) {
  // The budget key holds the peer address, so each LAN client has its own cache allowance.
  if (!context.Lan.AllowRequest("cache:" + context.PeerIP, kCacheBudget)) return SendBudgetRefusal(context.Response);
  HandleCacheRequest(context.Request, context.Response, caches, origin);
}

// The "all:" budget is spent. Routes whose clients check answer signatures get their 429
// signed with the nonce the request carries.
void RefuseOverBudget(TRouteContext& context) {
  const THttpRequest& request = context.Request;
  const TOrvaneConfig& config = context.Config();
  context.Lan.Log.WriteRepeatable("REQUEST_RATE_LIMITED", context.PeerIP, "", request.Path);
  // The signed cases are chosen by method and path. For example, POST /gameRead is signed with
  // kGameReadBusyBody, while GET /gameRead falls to the unsigned branch.
  const bool post = IsMethod(request, "POST");
  if (post && IsPath(request, "/gameDiagnostic")) {
    // The nonce is read from at most kErrorNonceBodyLimit bytes of the body. The game read routes
    // below use their own kGameReadBodyLimit.
    SendSeatSigned(context.Response, config, 429, kDiagnosticBusyBody, NonceForError(request, kErrorNonceBodyLimit));
  } else if (post && (IsPath(request, "/gameRead") || IsPath(request, "/gameAuthorization"))) {
    SendSeatSigned(context.Response, config, 429, kGameReadBusyBody, NonceForError(request, kGameReadBodyLimit));
  } else if ((post && (IsPath(request, "/getClient") || IsPath(request, "/register"))) ||
             (IsMethod(request, "GET") && IsPath(request, "/getClient"))) {
    SendSeatSigned(context.Response, config, 429, kTooManyRequestsBody, NonceForError(request, kErrorNonceBodyLimit));
  } else {
    // Every other route gets a plain, unsigned 429.
    SendJson(context.Response, 429, kTooManyRequestsBody);
  }
  // Set after the body on every branch, so all over-budget answers carry Retry-After.
  context.Response.Headers.Set("Retry-After", kBudgetRetryAfter);
}

// For example, GET /unknown gives 404 while DELETE / gives 405, even though "/" has a GET row.
void AnswerUnrouted(TRouteContext& context) {
  if (IsMethod(context.Request, "GET") || IsMethod(context.Request, "HEAD"))
    SendJson(context.Response, 404, kNotFoundBody);
  else
    SendJson(context.Response, 405, kMethodNotAllowedBody);
}

}  // namespace

// A row matches when any listed method and any listed path compare equal without regard to case.
// For example, the row {"GET","HEAD"} {"/"} matches "head /".
bool TRoute::Matches(std::string_view method, std::string_view path) const {
  bool methodMatches = false;
  for (const std::string& candidate : Methods) methodMatches = methodMatches || EqualsIgnoreCase(candidate, method);
  if (!methodMatches) return false;
  for (const std::string& candidate : Paths)
    if (EqualsIgnoreCase(candidate, path)) return true;
  return false;
}

// Each endpoint is one row, bound here to the objects it needs; a method not listed for a
// path falls through to 404/405. A new endpoint is a new row (where it sits in the order
// matters only when paths overlap); a new feature's objects come from TOrvane.
TRouteTable BuildRouteTable(TOrvane& server) {
  // Small value bundles like this one are copied into the lambdas below. The objects they point to
  // stay inside the server.
  TStoreCloud cloud{server.Cloud(), server.Circuit(), server.StoreProfile()};
  TNoticeRelay& relay = server.NoticeRelay();
  const TStoreProfile& profile = server.StoreProfile();
  const TEarlyHelloHook earlyHello = server.EarlyHelloHook();
  const TSeatRegistrationTargets registration{cloud, server.SeatHeartbeatHook(), earlyHello};
  const TNoticePollTargets poll{relay, server.NoticeFetch(), server.SeatHeartbeatHook()};
  const TGatewayStatusSources status = server.StatusSources();
  // May be null; HandleEdgeRead receives the pointer as it is.
  TEdgeSync* const edge = server.EdgeSync();  // null without the projection
  TGameRelay& games = server.GameRelay();
  const TCloudClient& cloudClient = server.Cloud();
  TNetfeeProbe* const netfee = &server.Netfee();

  const TUpdateStore updates{UpdatesDirectory(server.ProgramDir()), server.HashCache()};

  TRouteTable table;
  // ControlStatus, Cache and CacheStats sit outside Rows because RouteRequest calls them before
  // the budget and the row scan.
  table.ControlStatus = [status](TRouteContext& c) { HandleControlStatus(c, status); };
  TWebCaches& caches = server.WebCaches();
  const TOrvaneConfig& config = server.Config();
  // Captures references into the server, so the origin is computed again on each call from the
  // profile's current state.
  const TWebOriginProc origin = [&profile, &config] {
    return CurrentWebOrigin(profile, config.NetBarId, config.ServerUrl);
  };
  // Passed to the getClient handler so it can ask for the cache of a given web origin.
  const TPrepareWebCache prepareCache = [&caches](const std::string& webOrigin) { caches.CacheForOrigin(webOrigin); };
  // Holds a reference to the server's caches, which is why the server must outlive the table.
  table.Cache = [&caches, origin](TRouteContext& c) { ServeCacheUnderBudget(c, caches, origin); };
  table.CacheStats = [&caches, origin](TRouteContext& c) { HandleCacheStats(c.Response, caches, origin); };
  // RouteRequest stops at the first match. No two rows here share a method and path pair, so the
  // order does not change the result.
  table.Rows = {
      {{"POST"}, {kEdgeReadPath}, [edge](TRouteContext& c) { HandleEdgeRead(c, edge); }},
      {{"GET", "POST"},
       {"/getCashier"},
       [cloud, earlyHello](TRouteContext& c) { HandleGetCashier(c, cloud, earlyHello); }},
      {{"POST"}, {"/relayNotice"}, [&relay](TRouteContext& c) { HandleRelayNotice(c, relay); }},
      {{"POST"}, {"/waitNotice"}, [&relay](TRouteContext& c) { HandleWaitNotice(c, relay); }},
      {{"POST"}, {"/getNotice"}, [poll](TRouteContext& c) { HandleGetNotice(c, poll); }},
      {{"POST"}, {"/getUpdate"}, [updates](TRouteContext& c) { HandleGetUpdate(c, updates); }},
      {{"GET"}, {"/downloadUpdate"}, [updates](TRouteContext& c) { HandleDownloadUpdate(c, updates); }},
      {{"GET"},
       {"/__orvane/start", "/__cashier/start"},
       [cloud, earlyHello](TRouteContext& c) { HandleCashierStart(c, cloud, earlyHello); }},
      {{"GET"}, {"/__orvane/bootstrap"}, [&profile](TRouteContext& c) { HandleCashierBootstrap(c, profile); }},
      {{"GET", "POST"},
       {"/getClient"},
       [&profile, prepareCache](TRouteContext& c) { HandleGetClient(c, profile, prepareCache); }},
      {{"POST"}, {"/gameRead"}, [&cloudClient](TRouteContext& c) { HandleGameRead(c, cloudClient); }},
      {{"POST"}, {"/gameAuthorization"}, [&cloudClient](TRouteContext& c) { HandleGameAuthorization(c, cloudClient); }},
      {{"POST"}, {"/gameDiagnostic"}, [&games](TRouteContext& c) { HandleGameDiagnostic(c, games); }},
      {{"POST"}, {"/gameRecord"}, [&games](TRouteContext& c) { HandleGameRecord(c, games); }},
      {{"POST"}, {kNetfeeWakePath}, [netfee](TRouteContext& c) { HandleNetfeeWake(c, netfee); }},
      {{"POST"}, {"/register"}, [registration](TRouteContext& c) { HandleRegister(c, registration); }},
      {{"GET", "HEAD"},
       {"/__orvane/health", "/__gateway/health"},
       [status](TRouteContext& c) { HandleHealth(c, status); }},
      {{"GET", "HEAD"},
       {"/entry", "/__orvane/entry", "/__gateway/entry"},
       [&profile](TRouteContext& c) { HandleShopEntry(c, profile); }},
      {{"GET", "HEAD"}, {"/"}, [&profile](TRouteContext& c) { HandleRootRedirect(c, profile); }},
  };
  return table;
}

// An empty peer address is not expected to count as private, so a request without a connection
// ends at the non-private refusal.
std::string RequestPeerIP(const THttpRequest& request) {
  return request.Connection ? NormalizePeerIP(request.Connection->PeerIP) : std::string();
}

void RouteRequest(const TRouteTable& table, TLanServices& lan, const THttpRequest& request, THttpResponse& response) {
  // The peer address is computed once here and reused by every check and log line below.
  TRouteContext context{lan, request, response, RequestPeerIP(request)};
  const TOrvaneConfig& config = lan.Config;
  // Checked before the private-peer test and the budgets, so this path is answered for any peer
  // and never counts against a budget.
  if (IsPath(request, kControlStatusPath)) return table.ControlStatus(context);
  if (!IsPrivatePeer(context.PeerIP)) return RefuseNonPrivate(context);
  // With the cache turned off, GET /cache goes on to the rows. No row lists it, so it ends with
  // 404 after spending "all:" budget.
  if (config.CacheEnabled && IsMethod(request, "GET") && IsPath(request, "/cache")) return table.Cache(context);
  // A private but non-loopback peer asking for cache statistics falls through to the rows as well,
  // and so gets 404 or 405.
  if (config.CacheEnabled && IsPath(request, "/__gateway/cache-stats") && IsLoopbackPeer(context.PeerIP))
    return table.CacheStats(context);
  // Checked only after the cache branches, so cache requests never spend the "all:" budget. Every
  // request from here on does, even one that ends unrouted.
  if (!lan.AllowRequest("all:" + context.PeerIP, config.RequestsPerMinute)) return RefuseOverBudget(context);
  for (const TRoute& route : table.Rows)
    if (route.Matches(request.Method, request.Path)) return route.Handler(context);
  AnswerUnrouted(context);
}
