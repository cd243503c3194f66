#pragma once
// The gateway instance: this installation's durable cloud identity (a random id and secret
// sealed to the machine in state/instance.dat), a per-process epoch and the short pair
// code the merchant back-office shows beside the same PC.
//
// The object loads or creates the identity when constructed, then announces itself to the
// cloud with a signed hello ("/gateway/instance/hello") from its own thread: at start,
// every 600 s while the cloud calls it "active", every 30 s otherwise, and early on
// request. It keeps the state the cloud reports, rewrites instance-status.txt whenever the
// state is set, and provides the identity headers that the gateway's one cloud client adds
// to every cloud call (AppendHeaders, handed to the client by the composition root).
//
// Without an identity (the state folder cannot be written) the gateway runs as one without
// instances: no hello, no identity headers.
//
// Thread safety: every public member may be called from any thread. Id, secret, epoch and
// pair code never change after construction; state and message are guarded by one lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/uClock.h"
#include "core/uJson.h"
#include "core/uMutex.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uConfig.h"
#include "platform/uMachineProtect.h"
#include "platform/uNetwork.h"  // TMachineIdentity
#include "platform/uWorkerThread.h"

// (event, text); whatever it raises is swallowed.
using TInstanceLog = std::function<void(const std::string& event, const std::string& text)>;
// Receives the store's confirmed profile {"confirmed","store","web_origin"} as JSON text
// (TStoreProfile::Set of the server object).
using TStoreProfileProc = std::function<void(const std::string& profileJson)>;

inline constexpr uint32_t kHelloActiveWaitMs = 600000;
inline constexpr uint32_t kHelloOtherWaitMs = 30000;
inline constexpr uint64_t kHelloRequestGapMs = 20000;
inline constexpr const char* kInstanceHelloPath = "/gateway/instance/hello";
inline constexpr const char* kInstanceProtocol = "gateway-instance-v1";

struct TGatewayInstanceOptions {
  // Holds "state/" (created owner-only), "instance-status.txt" and "Orvane.version".
  std::filesystem::path ProgramDir;
  // Where the machine key and the machine id live; tests move them.
  TMachineProtectPaths Machine;
  // Called with a valid "store_profile" of a signed hello answer; may be empty.
  TStoreProfileProc OnStoreProfile;
  // The gateway PC's name, address and MAC for the hello; empty = the computer name alone.
  std::function<TMachineIdentity()> MachineIdentity;
};

// "XXXX-XXXX" from HMAC-SHA256(secret, "pair-code-v1"): the first 40 bits in eight 5-bit
// groups over the alphabet "23456789ABCDEFGHJKLMNPQRSTUVWXYZ".
std::string InstancePairCode(const std::string& secret);

class TGatewayInstance {
 public:
  // Loads or creates the identity and writes the status file. Never raises because of the
  // identity: a failure logs "INSTANCE_UNAVAILABLE" and leaves the instance without one.
  // The hello goes through `cloud`, which must outlive the instance. The thread is not
  // started.
  TGatewayInstance(const TOrvaneConfig& config, TInstanceLog log, const TCloudClient& cloud,
                   TGatewayInstanceOptions options);
  // Shuts the thread down and waits for it.
  ~TGatewayInstance();
  TGatewayInstance(const TGatewayInstance&) = delete;
  TGatewayInstance& operator=(const TGatewayInstance&) = delete;

  // Starts the hello thread (once).
  void Start();
  // Asks the thread to end without waiting for a hello in flight; Start is not possible
  // afterwards.
  void Shutdown();
  // Shutdown, then waits for the thread to end, a hello in flight included (the destructor
  // does the same): for an owner whose state the hello reaches through the cloud client.
  void Join();

  // Asks for an early hello; dropped when the last hello began less than 20 s ago.
  void RequestHello();
  // Another cloud reply's view of the instance state: "unknown" asks for a hello; a change
  // to "active", "pending", "replaced" or "revoked" is taken over (and anything but
  // "active" also asks for a hello); everything else is ignored.
  void ApplyCloudState(const std::string& state, const std::string& message);

  // "X-Gateway-Instance", "X-Gateway-Epoch", "X-Gateway-Instance-Signature" (HMAC of
  // epoch + "\n" + body under the secret) for a request body; empty without an identity.
  TCloudHeaders Headers(const std::string& body) const;
  // Appends Headers(body): the identity provider of the gateway's cloud client.
  void AppendHeaders(const std::string& body, TCloudHeaders& headers) const;

  std::string State() const;
  std::string Message() const;
  // {"state","message","instance" (first 8 characters of the id),"pair_code"}.
  TJsonValue Status() const;
  std::string StatusJson() const { return WriteJson(Status()); }

  // One hello attempt on the calling thread (the thread runs the same); never raises.
  void HelloOnce();
  // How long the thread waits after a hello in `state`.
  static uint32_t HelloWaitMs(const std::string& state);

  const std::string& Id() const { return FId; }
  const std::string& PairCode() const { return FPairCode; }
  const std::string& Epoch() const { return FEpoch; }

 private:
  void LoadIdentity();
  void Execute();
  void SetState(const std::string& state, const std::string& message);
  void WriteStatusFile();
  std::string HelloBody(const std::string& nonce) const;
  void HandleHelloAnswer(const TCloudAnswer& answer, const std::string& nonce);
  void ApplyStoreProfile(const TJsonValue& answer);
  void Log(const std::string& event, const std::string& text) const;

  TOrvaneConfig FConfig;
  TInstanceLog FLog;
  const TCloudClient& FCloud;
  TGatewayInstanceOptions FOptions;
  TMachineProtect FProtect;
  std::string FId;
  std::string FSecret;
  std::string FEpoch;
  std::string FPairCode;
  std::filesystem::path FStateDir;

  mutable TMutex FLock;
  std::string FState GUARDED_BY(FLock) = "unknown";
  std::string FMessage GUARDED_BY(FLock);
  TLocalDateTime FCheckedAt GUARDED_BY(FLock);

  TMutex FStatusFileLock ACQUIRED_BEFORE(FLock);  // one writer of the status file at a time, latest state last
  std::atomic<uint64_t> FLastHello{0};
  TWorkerThread FWorker;  // last: joined before the members it uses go
};
