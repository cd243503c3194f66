#pragma once
// The route table of the gateway server: every LAN request, whatever its method, passes
// the checks below in this order and is then dispatched by the route table.
//
//   1. the peer address is normalised;
//   2. "/__gateway/control-status" goes to the control endpoint, before any other check;
//   3. a peer outside the private networks is refused (403, logged);
//   4. GET "/cache" (with the web cache on) is served under the "cache:" budget;
//   5. "/__gateway/cache-stats" (with the web cache on) from a loopback peer;
//   6. the "all:" budget of RequestsPerMinute, refused with 429 and "Retry-After" "60";
//   7. the rows of the table, in order; unmatched GET/HEAD answer 404, other methods 405.
//
// Each row binds one endpoint to exactly the objects it needs (a feature object, the
// cloud, the hooks into other features); BuildRouteTable of uRoutes.cpp holds every row,
// so a new endpoint is one row there. Endpoints see only their TRouteContext.
//
// Paths and methods compare without regard to case. HEAD answers carry the headers only
// (the HTTP server drops the body). An exception that a route does not catch reaches the
// HTTP server, which answers 500 with its text.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http/uRouteContext.h"
#include "net/uHttpServer.h"

class TOrvane;

// One row of the route table: any of the methods on any of the paths.
struct TRoute {
  std::vector<std::string> Methods;
  std::vector<std::string> Paths;
  TRouteHandler Handler;

  bool Matches(std::string_view method, std::string_view path) const;
};

// Everything RouteRequest dispatches to, bound to the objects of one gateway.
struct TRouteTable {
  TRouteHandler ControlStatus;  // step 2
  TRouteHandler Cache;          // step 4; called only with CacheEnabled
  TRouteHandler CacheStats;     // step 5; called only with CacheEnabled
  std::vector<TRoute> Rows;     // step 7, in order
};

// The table of `server`; its handlers hold references into `server`, which must outlive it.
TRouteTable BuildRouteTable(TOrvane& server);

// The request hook of the gateway server.
void RouteRequest(const TRouteTable& table, TLanServices& lan, const THttpRequest& request, THttpResponse& response);

// The normalised peer address of a request ("" without a connection).
std::string RequestPeerIP(const THttpRequest& request);
