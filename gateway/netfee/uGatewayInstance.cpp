/*
 * Implements the gateway instance. The constructor loads the sealed identity and writes the status
 * file; after Start, the worker thread repeats HelloOnce and waits for a time chosen by the
 * current state. Each hello sends a fresh nonce. The answer changes the state only when it is a
 * 200 with a valid signature, a matching nonce and the expected protocol, or a parsable 403.
 * SetState updates state and message under FLock and rewrites the status file under
 * FStatusFileLock. Headers signs every outgoing request body with the secret, bound to this
 * process's epoch.
 */
#include "gateway/netfee/uGatewayInstance.h"

#include <optional>
#include <system_error>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/cloud/uStoreProfile.h"
#include "gateway/host/uVersionFiles.h"
#include "gateway/netfee/uInstanceFile.h"
#include "gateway/netfee/uInstanceStatusFile.h"
#include "platform/uFiles.h"
#include "platform/uProcess.h"

namespace fs = std::filesystem;

namespace {

// Stack size for the hello worker thread.
constexpr size_t kHelloThreadStack = 1024 * 1024;
// A hello is skipped unless the backend client secret has at least this many characters. That
// secret also feeds the netfee_gateway_id hash.
constexpr size_t kMinBackendSecretChars = 32;
// Cap on the hello answer's length. A longer answer raises ECloudAnswerTooLarge, which HelloOnce
// logs with its own message.
constexpr uint64_t kHelloAnswerLimitChars = 8192;
constexpr size_t kForbiddenMessageChars = 300;
constexpr size_t kVersionChars = 16;
constexpr size_t kShortIdChars = 8;
// Exactly 32 symbols, so each 5-bit value from 0 to 31 indexes one of them directly.
constexpr const char* kPairAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The states ApplyCloudState accepts from other replies. Conflict and denied come only from a
// hello's 403 answer.
bool IsReportedState(const std::string& state) {
  return state == "active" || state == "pending" || state == "replaced" || state == "revoked";
}

}  // namespace

// Takes 10 hex digits, which is 40 bits. Groups 7 down to 0 pick bits 39 to 35 through 4 to 0, and
// a dash goes after the fourth symbol. Example: if the digits were all zero, every group would be
// 0, giving "2222-2222".
std::string InstancePairCode(const std::string& secret) {
  const std::string mac = SignHex("pair-code-v1", secret);
  const uint64_t bits = std::stoull(mac.substr(0, 10), nullptr, 16);  // the first 5 bytes
  std::string code;
  for (int group = 7; group >= 0; --group) {
    code += kPairAlphabet[(bits >> (group * 5)) & 0x1F];
    if (group == 4) code += '-';
  }
  return code;
}

// A new epoch for each process means signatures made by an earlier run do not carry this run's
// epoch. The worker is built here but not started.
TGatewayInstance::TGatewayInstance(const TOrvaneConfig& config, TInstanceLog log, const TCloudClient& cloud,
                                   TGatewayInstanceOptions options)
    : FConfig(config),
      FLog(std::move(log)),
      FCloud(cloud),
      FOptions(std::move(options)),
      FProtect(FOptions.Machine),
      FEpoch(NewGuidHex()),
      FCheckedAt(LocalNow()),
      FWorker(kHelloThreadStack) {
  // The identity is loaded first, so the status file written next carries the id and pair code, or
  // empty ones if loading failed.
  LoadIdentity();
  WriteStatusFile();
}

TGatewayInstance::~TGatewayInstance() { Join(); }

// The owner-only ACL step only logs a warning on failure. Any other failure clears the id, secret
// and pair code together, so Headers and HelloOnce see an empty id and do nothing.
void TGatewayInstance::LoadIdentity() {
  try {
    FStateDir = FOptions.ProgramDir / "state";
    std::error_code error;
    fs::create_directories(FStateDir, error);
    if (error) throw EOSError("create folder " + FStateDir.string() + ": " + error.message());
    try {
      SetOwnerOnly(FStateDir);
    } catch (const std::exception& e) {
      Log("INSTANCE_ACL_WARNING", std::string(ExceptionClassName(e)) + ": " + e.what());
    }
    TInstanceLoadResult loaded = LoadOrCreateInstanceIdentity(FStateDir, FProtect);
    FId = std::move(loaded.Identity.Id);
    FSecret = std::move(loaded.Identity.Secret);
    FPairCode = InstancePairCode(FSecret);
    if (!loaded.Event.empty()) Log(loaded.Event, loaded.Detail);
  } catch (const std::exception& e) {
    FId.clear();
    FSecret.clear();
    FPairCode.clear();
    Log("INSTANCE_UNAVAILABLE", std::string(ExceptionClassName(e)) + ": " + e.what());
  }
}

void TGatewayInstance::Start() {
  FWorker.Start([this] { Execute(); });
}

void TGatewayInstance::Shutdown() { FWorker.RequestStop(); }

void TGatewayInstance::Join() { FWorker.Shutdown(); }

// Exceptions from HelloOnce are swallowed so the loop survives. The wait depends on the state
// after the hello, and a false from WaitForWake ends the thread.
void TGatewayInstance::Execute() {
  while (!FWorker.Stopping()) {
    try {
      HelloOnce();
    } catch (...) {
    }
    if (!FWorker.WaitForWake(HelloWaitMs(State()))) break;
  }
}

uint32_t TGatewayInstance::HelloWaitMs(const std::string& state) {
  return state == "active" ? kHelloActiveWaitMs : kHelloOtherWaitMs;
}

// Example: a hello began at tick 100000 and a request arrives at 110000. The gap is 10000, below
// 20000, so the request is dropped. A last value of 0 means no hello has run yet, so the thread is
// always woken.
void TGatewayInstance::RequestHello() {
  const uint64_t last = FLastHello;
  if (last != 0 && TickMs() - last < kHelloRequestGapMs) return;
  FWorker.Wake();
}

// "unknown" only asks for a hello. Unlisted states and the current state are ignored.
void TGatewayInstance::ApplyCloudState(const std::string& state, const std::string& message) {
  if (state == "unknown") {
    RequestHello();
    return;
  }
  if (!IsReportedState(state) || state == State()) return;
  SetState(state, message);
  if (state != "active") RequestHello();
}

void TGatewayInstance::AppendHeaders(const std::string& body, TCloudHeaders& headers) const {
  const TCloudHeaders own = Headers(body);
  headers.insert(headers.end(), own.begin(), own.end());
}

// The signature ties each body to this process's epoch under the instance secret. An instance
// without an id adds no headers.
TCloudHeaders TGatewayInstance::Headers(const std::string& body) const {
  if (FId.empty()) return {};
  return {{"X-Gateway-Instance", FId},
          {"X-Gateway-Epoch", FEpoch},
          {"X-Gateway-Instance-Signature", SignHex(FEpoch + "\n" + body, FSecret)}};
}

std::string TGatewayInstance::State() const {
  TMutexLock lock(FLock);
  return FState;
}

std::string TGatewayInstance::Message() const {
  TMutexLock lock(FLock);
  return FMessage;
}

TJsonValue TGatewayInstance::Status() const {
  TJsonValue status = TJsonValue::Object();
  {
    TMutexLock lock(FLock);
    status.Add("state", TJsonValue::String(FState));
    status.Add("message", TJsonValue::String(FMessage));
  }
  status.Add("instance", TJsonValue::String(FId.substr(0, kShortIdChars)));
  status.Add("pair_code", TJsonValue::String(FPairCode));
  return status;
}

// States that IsInstanceState rejects are dropped. The log line is written only on a real change,
// but the check time and the status file are refreshed on every call.
void TGatewayInstance::SetState(const std::string& state, const std::string& message) {
  if (!IsInstanceState(state)) return;
  bool changed = false;
  {
    TMutexLock lock(FLock);
    changed = state != FState || message != FMessage;
    FState = state;
    FMessage = message;
    FCheckedAt = LocalNow();
  }
  if (changed) Log("INSTANCE_STATE", state + " 识别码 " + FPairCode + " " + message);
  WriteStatusFile();
}

// FStatusFileLock is held from the snapshot through the write, so concurrent SetState calls write
// one at a time. FLock is taken inside it, in the declared order.
void TGatewayInstance::WriteStatusFile() {
  if (FStateDir.empty()) return;
  TMutexLock fileLock(FStatusFileLock);
  TInstanceStatusView view{FConfig.NetBarId, ComputerName(), FId, "", "", FPairCode};
  {
    TMutexLock lock(FLock);
    view.State = FState;
    view.Message = FMessage;
  }
  WriteInstanceStatusFile(FOptions.ProgramDir, view);
}

// A throwing MachineIdentity callback falls back to an empty identity, and the computer name then
// fills in. An unreadable version file leaves the version empty, and the version is cut to 16
// characters.
std::string TGatewayInstance::HelloBody(const std::string& nonce) const {
  TMachineIdentity identity;
  try {
    if (FOptions.MachineIdentity) identity = FOptions.MachineIdentity();
  } catch (...) {
    identity = {};
  }
  const std::string computerName = ComputerName();
  if (identity.ComputerName.empty()) identity.ComputerName = computerName;
  std::string version;
  try {
    version = CutChars(ReadVersionFiles(FOptions.ProgramDir).Version.value_or(""), kVersionChars);
  } catch (...) {
  }
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(FConfig.NetBarId));
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(nonce));
  body.Add("instance_id", TJsonValue::String(FId));
  body.Add("instance_secret", TJsonValue::String(FSecret));
  body.Add("epoch", TJsonValue::String(FEpoch));
  body.Add("computer", TJsonValue::String(identity.ComputerName));
  body.Add("lan_ip", TJsonValue::String(identity.LocalIP));
  body.Add("version", TJsonValue::String(version));
  body.Add("netfee_gateway_id",
           TJsonValue::String(Sha256Hex(FConfig.NetBarId + "|" + computerName + "|" + FConfig.BackendClientSecret)));
  return WriteJson(body);
}

void TGatewayInstance::HelloOnce() {
  // Stamped before the identity check, so even a skipped hello throttles RequestHello.
  FLastHello = TickMs();
  if (FId.empty() || CharCount(FConfig.BackendClientSecret) < kMinBackendSecretChars) return;
  try {
    const std::string nonce = NewGuidHex();
    TCloudCall call;
    call.Path = kInstanceHelloPath;
    call.Body = HelloBody(nonce);
    call.AnswerLimitChars = kHelloAnswerLimitChars;
    const TCloudAnswer answer = FCloud.Call(call);
    HandleHelloAnswer(answer, nonce);
  } catch (const ECloudAnswerTooLarge&) {
    Log("INSTANCE_HELLO_FAILED", "云端回复过大");
  } catch (const std::exception& e) {
    Log("INSTANCE_HELLO_FAILED", std::string(ExceptionClassName(e)) + ": " + e.what());
  }
}

// A 200 answer must pass the signature, nonce and protocol checks, or it is dropped without a
// state change. A 404 is ignored silently, a 403 that is not a JSON object is ignored, and its
// message is cut to 300 characters.
void TGatewayInstance::HandleHelloAnswer(const TCloudAnswer& answer, const std::string& nonce) {
  if (answer.Status == 200) {
    if (!FCloud.HasValidAnswerSignature(answer)) {
      Log("INSTANCE_HELLO_FAILED", "云端回复签名不对");
      return;
    }
    const std::optional<TJsonValue> reply = TryParseJson(answer.Text);
    if (!reply || !reply->IsObject() || reply->GetString("request_nonce") != nonce ||
        reply->GetString("protocol") != kInstanceProtocol)
      return;
    ApplyStoreProfile(*reply);
    SetState(reply->GetString("state").value_or(""), reply->GetString("message").value_or(""));
  } else if (answer.Status == 403) {
    const std::optional<TJsonValue> reply = TryParseJson(answer.Text);
    if (!reply || !reply->IsObject()) return;
    const std::string state = reply->GetString("state") == "conflict" ? "conflict" : "denied";
    // Any 403 state other than conflict becomes denied.
    SetState(state, CutChars(reply->GetString("message").value_or(""), kForbiddenMessageChars));
  } else if (answer.Status != 404) {
    Log("INSTANCE_HELLO_FAILED", "HTTP " + std::to_string(answer.Status));
  }
}

void TGatewayInstance::ApplyStoreProfile(const TJsonValue& answer) {
  if (!FOptions.OnStoreProfile) return;
  if (const std::optional<std::string> profile = StoreProfileText(answer)) FOptions.OnStoreProfile(*profile);
}

// Exceptions thrown by the log callback are swallowed, so logging can never break a hello or a
// state change.
void TGatewayInstance::Log(const std::string& event, const std::string& text) const {
  if (!FLog) return;
  try {
    FLog(event, text);
  } catch (...) {
  }
}
