#pragma once
// The loopback endpoints of the gateway PC: the signed control status ("shop-control-v1")
// that the control centre reads, and the health check.
//
// Control status: a POST from 127.0.0.1 or ::1 whose JSON body (schema, nonce, ts, page,
// query) is signed with BackendClientSecret in "X-Control-Signature" over
// "shop-control-v1\nrequest\n" + body; the answer is signed the same way over
// "shop-control-v1\nresponse\n" + body. Refusals use fixed English bodies and are not
// logged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/uJson.h"
#include "gateway/http/uRouteContext.h"

inline constexpr const char* kControlStatusPath = "/__gateway/control-status";
inline constexpr const char* kControlSchema = "shop-control-v1";
inline constexpr const char* kControlSignatureHeader = "X-Control-Signature";
inline constexpr int64_t kControlBudget = 120;
inline constexpr int64_t kControlBodyLimit = 16384;
inline constexpr int64_t kControlWindowSeconds = 30;

// The texts the control signatures cover.
std::string ControlRequestMessage(std::string_view body);
std::string ControlResponseMessage(std::string_view body);

// What the two endpoints report of the running gateway; the composition root binds them.
struct TGatewayStatusSources {
  std::filesystem::path ProgramDir;  // holds Orvane.version
  std::function<uint64_t()> StartedTick;
  std::function<TJsonValue()> InstanceStatus;  // the gateway identity's status object
  // The "machines" object for a page and a search text.
  std::function<TJsonValue(int64_t page, const std::string& query)> Machines;
};

// The control status endpoint; handled before the private-network filter and the "all:"
// budget, with its own loopback test and "control:" budget.
void HandleControlStatus(TRouteContext& context, const TGatewayStatusSources& sources);

// {"ok":true,"protocol":"2","NetBarId":<store>,"port":<WebPort>,"instance":{…}}.
std::string HealthAnswer(const TOrvaneConfig& config, const TGatewayStatusSources& sources);
// The health endpoint: the health answer for a loopback peer, 403 for any other.
void HandleHealth(TRouteContext& context, const TGatewayStatusSources& sources);
