#pragma once
// Cashier entry. When the store protects its cloud cashier page, the cloud admits the
// cashier only through a short-lived ticket URL that it issues to the gateway in exchange
// for CashierGatewayKey ("/cashier/gateway/ticket"; the key travels in the body, the call
// carries no "X-PC-Signature"). The gateway hands such tickets out to the cashier program
// (/getCashier, cashier-signed; unsigned only from the gateway PC itself) and to the
// embedded browser on the gateway PC (the start pages, a redirect to a fresh ticket), and
// tells local clients where to go (bootstrap, the /entry family, "/").
//
// Every address handed out must lie on the store's confirmed web origin; a ticket naming
// another origin answers origin-pending and asks the gateway identity for an early hello.
// The ticket exchange runs behind the circuit breaker: every failure counts against it
// except the cloud's refusal of the key (401/403), which closes it.
//
// All handlers run on the connection's thread; two cashiers at once get two tickets.
#include <string>

#include "gateway/cloud/uStoreCloud.h"
#include "gateway/http/uRouteContext.h"

inline constexpr const char* kCashierTicketPath = "/cashier/gateway/ticket";
// Seconds the cashier has to open the ticket URL of a /getCashier answer.
inline constexpr int64_t kCashierTicketExpiresIn = 45;
inline constexpr int64_t kCashierBudget = 12;

struct TCashierTicket {
  std::string Url;        // the cashier entry under "/cashier" on WebOrigin
  std::string WebOrigin;  // the store's confirmed origin
};

// One ticket from the cloud. Raises EGatewayOriginPending (origin unconfirmed or changed),
// ECircuitOpenError, EGatewayForbidden (the cloud refused the key, with its "message") or
// EUpstreamGatewayError "无法取得安全收银入口：" + the reason. A ticket on another origin
// than the confirmed one calls `earlyHello`.
TCashierTicket IssueCashierTicket(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello);

// GET or POST /getCashier: a ticket for the cashier program, cashier-signed.
void HandleGetCashier(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello);
// GET /__orvane/start, /__cashier/start: loopback only; 302 to a fresh ticket.
void HandleCashierStart(TRouteContext& context, const TStoreCloud& cloud, const TEarlyHelloHook& earlyHello);
// GET /__orvane/bootstrap: loopback only; the local start page and the store's origin.
void HandleCashierBootstrap(TRouteContext& context, const TStoreProfile& profile);
// GET or HEAD /entry, /__orvane/entry, /__gateway/entry: the shop entry of the store.
void HandleShopEntry(TRouteContext& context, const TStoreProfile& profile);
// GET or HEAD "/": 302 to the shop entry of the store.
void HandleRootRedirect(TRouteContext& context, const TStoreProfile& profile);
