/*
 * Runs the control centre's blocking jobs on one worker thread and turns their outcome into one
 * JSON text. Submit stores a job under FLock, marks it busy and pending, and wakes the thread.
 * Execute takes the job, runs RunJob outside the lock, and converts the outcome or any
 * std::exception into JSON. It then clears FBusy and stores the text, which TakeResult hands out
 * once. Each RunJob reads the settings again, runs the firewall or service operation for mutating
 * jobs, reports the service state, and adds the instance excerpt, status snapshot and masked log
 * tail when they apply.
 */
#include "control/uControlWorker.h"

#include <limits>
#include <utility>

#include "control/uControlLogs.h"
#include "control/uControlProtocol.h"
#include "control/uControlService.h"
#include "control/uControlSettings.h"
#include "core/uText.h"
#include "platform/uFileSystem.h"
#include "platform/uServiceControl.h"

namespace {

// At most this many characters of the instance-status tail go into InstanceLast.
constexpr size_t kInstanceExcerptChars = 300;
// Secret values shorter than this many characters are left in the log text unmasked.
constexpr size_t kMinimumMaskedSecret = 8;

// Every name other than poll and logs counts as mutating, unknown names included; those go on to
// RunServiceOperation.
bool IsMutatingJob(std::string_view job) { return job != kJobPoll && job != kJobLogs; }

// The member names here are the ones ParseControlResult reads back.
TJsonValue ServiceJson(const TControlServiceView& service) {
  TJsonValue object = TJsonValue::Object();
  object.Add("text", TJsonValue::String(service.Text));
  object.Add("name", TJsonValue::String(service.Name));
  object.Add("pid", TJsonValue::Int(service.Pid));
  object.Add("state", TJsonValue::Int(service.State));
  object.Add("installed", TJsonValue::Boolean(service.Installed));
  object.Add("owned", TJsonValue::Boolean(service.Owned));
  return object;
}

// Only "*.log" and "*.1" files directly in the logs folder are read.
bool IsReadableLogName(const std::string& name) {
  // The ".log" test ignores case but ".1" must match exactly: "Gateway.LOG" and "gateway.log.1"
  // pass, "gateway.log.2" and "notes.txt" do not.
  const std::string extension = std::filesystem::path(name).extension().string();
  return EqualsIgnoreCase(extension, ".log") || extension == ".1";
}

// The bare file name of a path written with either kind of separator.
std::string FileNamePart(const std::string& name) {
  // Drops everything up to the last separator of either kind, so "..\\x\\a.log" becomes "a.log"
  // and the read stays inside the logs folder.
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string WriteControlResult(const TControlResult& result) {
  TJsonValue object = TJsonValue::Object();
  // An error result carries only the error member; every other field of the result is dropped.
  if (result.Error) {
    object.Add("error", TJsonValue::String(*result.Error));
    return WriteJson(object);
  }
  object.Add("job", TJsonValue::String(result.Job));
  if (result.Operation) object.Add("operation", TJsonValue::String(*result.Operation));
  if (result.Service) object.Add("service", ServiceJson(*result.Service));
  if (result.InstanceLast) object.Add("instance_last", TJsonValue::String(*result.InstanceLast));
  if (result.Status) object.Add("status", *result.Status);
  if (result.StatusError) object.Add("status_error", TJsonValue::String(*result.StatusError));
  if (result.Logs) object.Add("logs", TJsonValue::String(*result.Logs));
  return WriteJson(object);
}

TControlResult ParseControlResult(std::string_view json) {
  // Text that is JSON but not an object raises EJsonError; absent members keep their defaults.
  const TJsonValue object = ParseJson(json);
  if (!object.IsObject()) throw EJsonError("control result is not an object");
  TControlResult result;
  result.Job = object.GetString("job").value_or("");
  result.Operation = object.GetString("operation");
  // Missing service members fall back to empty, 0 or false.
  if (const TJsonValue* service = object.GetObject("service")) {
    TControlServiceView view;
    view.Text = service->GetString("text").value_or("");
    view.Name = service->GetString("name").value_or("");
    view.Pid = service->GetInt64("pid").value_or(0);
    view.State = service->GetInt64("state").value_or(0);
    view.Installed = service->GetBoolean("installed").value_or(false);
    view.Owned = service->GetBoolean("owned").value_or(false);
    result.Service = view;
  }
  result.InstanceLast = object.GetString("instance_last");
  if (const TJsonValue* status = object.GetObject("status")) result.Status = *status;
  result.StatusError = object.GetString("status_error");
  result.Logs = object.GetString("logs");
  result.Error = object.GetString("error");
  return result;
}

TControlWorker::TControlWorker(std::filesystem::path directory, TControlSystem system)
    : FDirectory(std::move(directory)), FSystem(std::move(system)) {
  // The thread starts only after every member is initialised; FThread is declared last, so it is
  // also joined first.
  FThread.Start([this] { Execute(); });
}

TControlWorker::~TControlWorker() { FThread.Shutdown(); }

bool TControlWorker::Submit(const TControlJob& job) {
  {
    TMutexLock lock(FLock);
    // A job is refused until the previous result has been taken, so a finished result is never
    // overwritten.
    if (FBusy || !FResult.empty()) return false;
    FJob = job;
    FBusy = true;
    // FPending tells the thread that a fresh job waits, since a wake alone does not prove one.
    FPending = true;
  }
  // The wake is sent after the lock is released.
  FThread.Wake();
  return true;
}

std::string TControlWorker::TakeResult() {
  TMutexLock lock(FLock);
  // Leaves FResult empty, so each result is delivered once.
  return std::exchange(FResult, std::string());
}

bool TControlWorker::Busy() const {
  TMutexLock lock(FLock);
  return FBusy;
}

bool TControlWorker::Mutating() const {
  TMutexLock lock(FLock);
  return FBusy && IsMutatingJob(FJob.Job);
}

void TControlWorker::Execute() {
  // Waits without a practical time-out and stops when WaitForWake returns false.
  while (FThread.WaitForWake(std::numeric_limits<uint32_t>::max())) {
    TControlJob job;
    {
      TMutexLock lock(FLock);
      // A wake with no pending job does nothing.
      if (!FPending) continue;
      FPending = false;
      // The job is copied so RunJob runs without FLock, and Busy, Mutating and TakeResult stay
      // responsive meanwhile.
      job = FJob;
    }
    std::string result;
    try {
      result = WriteControlResult(RunJob(job));
    } catch (const std::exception& e) {
      TControlResult failed;
      failed.Error = RedactText(e.what());
      result = WriteControlResult(failed);
    }
    // FBusy is cleared and the result stored in one locked step, so !Busy always means the result
    // is already there.
    TMutexLock lock(FLock);
    FBusy = false;
    FResult = std::move(result);
  }
}

TControlResult TControlWorker::RunJob(const TControlJob& job) {
  TFileSystem& files = FSystem.Files != nullptr ? *FSystem.Files : DefaultFileSystem();
  TServiceEnvironment env;
  env.Services = FSystem.Services;
  env.Firewall = FSystem.Firewall;
  env.IsElevated = FSystem.IsElevated;

  TControlResult result;
  result.Job = job.Job;
  // Reading the settings on every job picks up edits saved since the last one. A missing or
  // non-numeric WebPort falls back to 58001; " 8080 " reads as 8080.
  const TControlSettings settings(FDirectory / "Orvane.ini", files);
  const int64_t port = ParseInt64(Trim(settings.Value("Orvane", "WebPort", "58001"))).value_or(58001);

  // The firewall job is mutating but is handled here and never reaches RunServiceOperation.
  if (job.Job == kJobFirewall) {
    ConfigureFirewall(FDirectory, port, env);
    result.Operation = "局域网防火墙规则已配置，仅开放专用/域网络本地子网。";
  } else if (IsMutatingJob(job.Job)) {
    result.Operation = RunServiceOperation(FDirectory, job.Job, env);
  }

  // The state is queried after any operation, so the view shows its effect.
  const TControlServiceState service = QueryServiceState(FDirectory, env);
  result.Service =
      TControlServiceView{service.Text, service.Name, service.PID, service.State, service.Installed, service.Owned};

  const std::filesystem::path instanceFile = FDirectory / "instance-status.txt";
  if (files.EntryKind(instanceFile) == TFileSystem::TEntryKind::File)
    result.InstanceLast = "上次登记记录：\r\n" + CutChars(ReadLogTail(instanceFile), kInstanceExcerptChars);

  // A status fetch is tried only for this directory's running service. A port outside 1–65535
  // (e.g. 70000) or a failed fetch becomes StatusError, and the job still succeeds.
  if (service.Owned && service.State == kServiceRunning) {
    try {
      if (port < 1 || port > 65535) throw EControlStatusError("网关端口无效。");
      TStatusFetch fetch;
      fetch.Port = static_cast<uint16_t>(port);
      fetch.Key = settings.Value("Security", "BackendClientSecret", "");
      fetch.Page = job.Page;
      fetch.Query = job.Query;
      result.Status = FetchStatusSnapshot(fetch);
    } catch (const std::exception& e) {
      result.StatusError = RedactText(e.what());
    }
  }

  if (!job.LogName.empty()) {
    const std::string name = FileNamePart(job.LogName);
    // A name that fails the check yields no Logs member and no error.
    if (IsReadableLogName(name)) {
      std::string text = ReadLogTail(FDirectory / "logs" / name);
      // Replaces the value of every secret field found in the tail; e.g. a 6-character secret
      // stays visible.
      for (const TControlField& field : ControlFields()) {
        if (!field.Secret) continue;
        const std::string secret = settings.Read(field);
        if (CharCount(secret) >= kMinimumMaskedSecret) text = ReplaceAll(std::move(text), secret, "[已隐藏]");
      }
      result.Logs = std::move(text);
    }
  }
  return result;
}
