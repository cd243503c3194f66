#pragma once
// What the seat-facing endpoints (registration, cashier entry) use of the cloud: the
// gateway's one cloud client, the circuit breaker that guards exactly these calls, and
// the store's confirmed profile that their answers are checked against. Each member is
// safe for concurrent use and outlives the requests.
class TCloudClient;
class TCircuitBreaker;
class TStoreProfile;

struct TStoreCloud {
  const TCloudClient& Client;
  TCircuitBreaker& Circuit;
  const TStoreProfile& Profile;
};
