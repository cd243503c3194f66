/*
 * Forwards each TLanServices call unchanged to the log, request budget or replay cache it holds by
 * reference; these services outlive every request that reaches them.
 */
#include "gateway/http/uRouteContext.h"

#include "gateway/host/uGatewayLog.h"
#include "gateway/http/uReplayCache.h"
#include "gateway/http/uRequestBudget.h"

void TLanServices::LogEvent(std::string_view event, std::string_view peerIP, std::string_view computer,
                            std::string_view detail) const {
  Log.Write(event, peerIP, computer, detail);
}

bool TLanServices::AllowRequest(const std::string& key, int64_t limit) const { return Budget.AllowRequest(key, limit); }

bool TLanServices::AcceptNonce(const std::string& key) const { return Nonces.AcceptNonce(key); }
