#pragma once
// The route handler of the gateway server: every LAN request, whatever its method, passes
// the checks below in this order and is then dispatched by the route table.
//
//   1. the peer address is normalised;
//   2. "/__gateway/control-status" goes to the control endpoint, before any other check;
//   3. a peer outside the private networks is refused (403, logged);
//   4. GET "/cache" (with the web cache on) is served under the "cache:" budget;
//   5. "/__gateway/cache-stats" (with the web cache on) from a loopback peer;
//   6. the "all:" budget of RequestsPerMinute, refused with 429 and "Retry-After" "60";
//   7. the route table, in order; unmatched GET/HEAD answer 404, other methods 405.
//
// Paths and methods compare without regard to case. HEAD answers carry the headers only
// (the HTTP server drops the body). An exception that a route does not catch reaches the
// HTTP server, which answers 500 with its text.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "net/uHttpServer.h"

class TOrvane;

// One request as a route sees it.
struct TRouteContext {
  TOrvane& Server;
  const THttpRequest& Request;
  THttpResponse& Response;
  std::string PeerIP;  // normalised
};

using TRouteHandler = void (*)(TRouteContext& context);

// One row of the route table: any of the methods on any of the paths.
struct TRoute {
  std::vector<std::string> Methods;
  std::vector<std::string> Paths;
  TRouteHandler Handler;

  bool Matches(std::string_view method, std::string_view path) const;
};

// Rows dispatched after the network filter and the "all:" budget, in order.
const std::vector<TRoute>& RouteTable();

// The request hook of the gateway server.
void RouteRequest(TOrvane& server, const THttpRequest& request, THttpResponse& response);

// The normalised peer address of a request ("" without a connection).
std::string RequestPeerIP(const THttpRequest& request);
