/*
 * Runs the periodic update loop on a worker thread and publishes each component's package. Execute
 * repeats RunCycle and spaces cycles with RetryWaitMs. Each cycle first rewrites the folders and
 * INI files. Then each component goes through the same steps: CurrentVersion, CheckForUpdate, the
 * refused-hash check, either the cached package or Download, then VerifyPackageFile, and finally
 * one of three publish paths chosen by component. A component's exception is logged and reported
 * as "failed" without stopping the others. FStopRequested is polled between steps and inside
 * downloads and waits, and FRejected keeps refused hashes under FRejectedLock.
 */
#include "gateway/updates/uDistributionUpdater.h"

#include <cstdio>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/cloud/uCloudCall.h"
#include "gateway/host/uVersionFiles.h"
#include "gateway/updates/uComponentIni.h"
#include "gateway/updates/uDirectoryReplace.h"
#include "gateway/updates/uPackageExtract.h"
#include "gateway/updates/uPackageZip.h"
#include "gateway/updates/uPublicationRecord.h"
#include "gateway/updates/uUpdateErrors.h"
#include "gateway/updates/uUpdateLayout.h"
#include "gateway/updates/uUpdaterScript.h"
#include "net/uHttpsClient.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

// The first retry wait. Each further failed cycle doubles it, up to kRetryDoublingsMax times.
constexpr uint32_t kRetryBaseMs = 60000;
// A cap of 6 doublings gives at most 60000 << 6 = 3,840,000 ms, before the interval cap applies.
constexpr int kRetryDoublingsMax = 6;
// Status messages are cut to 400 characters before they are sent to the cloud.
constexpr size_t kStatusMessageChars = 400;
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Formats into a fixed 1024-byte buffer; snprintf truncates anything longer instead of
// overflowing.
std::string Printf(const char* format, auto... args) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Used on cleanup paths, where a removal failure must not replace the exception already in flight.
void RemoveTreeQuietly(const fs::path& path, TFileSystem& files) {
  try {
    RemoveTree(path, files);
  } catch (const std::exception&) {
  }
}

// The trimmed content of a small text file, its byte-order mark dropped; "" when absent.
std::string ReadText(const fs::path& path, TFileSystem& files) {
  std::string text = files.ReadFile(path).value_or("");
  // rfind at position 0 is a starts-with test, so only a leading byte-order mark is dropped.
  if (text.rfind(kByteOrderMark, 0) == 0) text.erase(0, 3);
  return Trim(text);
}

// The first entry whose name equals `name` ignoring letter case.
std::optional<uint64_t> FindEntryIgnoringCase(const TPackageZip& zip, std::string_view name) {
  // Linear scan; with duplicate names, the lowest index wins.
  for (uint64_t i = 0; i < zip.Count(); ++i)
    if (EqualsIgnoreCase(zip.Name(i), name)) return i;
  return std::nullopt;
}

}  // namespace

// FRoot and FUpdatesDir read FOptions.ProgramDir after `options` has been moved in. This is valid
// only because FOptions is declared before them in the class.
TDistributionUpdater::TDistributionUpdater(const TOrvaneConfig& config, TUpdateLogProc log, TUpdaterOptions options)
    : FConfig(config),
      FLog(std::move(log)),
      FOptions(std::move(options)),
      FRoot(FOptions.ProgramDir),
      FUpdatesDir(UpdatesDirectory(FOptions.ProgramDir)),
      FFiles(FOptions.Files ? *FOptions.Files : DefaultFileSystem()) {
  if (FOptions.Keys.empty()) FOptions.Keys = ReleaseKeys();
  if (FOptions.TempDir.empty()) {
    std::error_code ec;
    FOptions.TempDir = fs::temp_directory_path(ec);
    // Falls back to a fixed path when the system cannot name a temporary folder.
    if (ec) FOptions.TempDir = "/tmp";
  }
  if (!FOptions.StartGatewayUpdater) {
    const fs::path scriptDir = FOptions.TempDir;
    // Captures `this`, so the default starter uses the updater's file system and must not outlive
    // the updater.
    FOptions.StartGatewayUpdater = [scriptDir, this](const TGatewayUpdate& update) {
      return StartGatewayUpdater(update, scriptDir, FFiles);
    };
  }
}

// Stopping here joins the worker before any member it uses is destroyed.
TDistributionUpdater::~TDistributionUpdater() { Stop(); }

// A second Start while a worker exists does nothing. Clearing the flag lets Start run again after
// a Stop.
void TDistributionUpdater::Start() {
  if (FWorker) return;
  FStopRequested.store(false, std::memory_order_release);
  FWorker = std::make_unique<TWorkerThread>(1024 * 1024);
  FWorker->Start([this] { Execute(); });
}

// The flag is set before the join, so a running download or wait sees it and returns early.
// Without a worker, the flag alone ends a RunCycle in progress at its next component.
void TDistributionUpdater::Stop() {
  FStopRequested.store(true, std::memory_order_release);
  if (!FWorker) return;
  FWorker->Shutdown();
  FWorker.reset();
}

// The shift is done in 64 bits. Example with a 30-minute interval (1,800,000 ms): 1 failure gives
// 60,000; 3 give 240,000; 6 give 1,920,000, which is capped to 1,800,000.
uint32_t TDistributionUpdater::RetryWaitMs(int failures, uint32_t intervalMs) {
  if (failures <= 0) return intervalMs;
  const uint64_t backoff = uint64_t{kRetryBaseMs} << std::min(failures - 1, kRetryDoublingsMax);
  return static_cast<uint32_t>(std::min<uint64_t>(backoff, intervalMs));
}

void TDistributionUpdater::Execute() {
  // Converts minutes to milliseconds for Wait and RetryWaitMs.
  const uint32_t intervalMs = static_cast<uint32_t>(FConfig.UpdateIntervalMinutes) * 60000u;
  Log("UPDATE_SERVICE_STARTED interval=" + std::to_string(FConfig.UpdateIntervalMinutes) + "min");
  int failures = 0;
  // The first cycle runs at once. The loop ends only when Wait reports a stop.
  for (;;) {
    bool completed = false;
    try {
      completed = RunCycle();
    } catch (const std::exception& e) {
      Log(std::string("UPDATE_CYCLE_FAILED ") + ExceptionClassName(e) + ": " + e.what());
    }
    // One completed cycle resets the back-off to the plain interval.
    failures = completed ? 0 : failures + 1;
    const uint32_t waitMs = RetryWaitMs(failures, intervalMs);
    if (failures > 0) Log(Printf("UPDATE_RETRY_IN %d s", static_cast<int>(waitMs / 1000)));
    if (!Wait(waitMs)) return;
  }
}

// The stop flag is checked before and after the wait. With no Wait hook and no worker (RunCycle
// driven directly), this returns true at once without waiting.
bool TDistributionUpdater::Wait(uint32_t ms) {
  if (StopRequested()) return false;
  if (FOptions.Wait) return FOptions.Wait(ms) && !StopRequested();
  if (FWorker) return FWorker->WaitForWake(ms) && !StopRequested();
  return true;
}

// Exceptions from the log callback are swallowed so logging can never fail a cycle.
void TDistributionUpdater::Log(const std::string& line) const {
  if (!FLog) return;
  try {
    FLog(line);
  } catch (...) {
  }
}

std::string TDistributionUpdater::Address() const { return UpdateDistributionAddress(FConfig, FOptions.LocalIP); }

// Runs at the start of every cycle, so the three component folders and their INI files follow the
// current configuration and LAN address.
void TDistributionUpdater::PrepareFolders() {
  FFiles.CreateFolder(FUpdatesDir, false);
  const std::string address = Address();
  for (const char* component : {kCashierComponent, kSeatComponent, kSpeakerComponent}) {
    const fs::path dir = DistributionDirectory(FConfig, FRoot, component);
    FFiles.CreateFolder(dir, false);
    WriteComponentIni(component, FConfig, address, dir, FFiles);
  }
}

// A stop ends the loop before the next component. Components skipped this way do not count as
// failures.
bool TDistributionUpdater::RunCycle() {
  PrepareFolders();
  bool completed = true;
  for (const char* name : kUpdateComponents) {
    if (StopRequested()) break;
    const std::string component = name;
    try {
      UpdateComponent(component);
    } catch (const std::exception& e) {
      Log("UPDATE_FAILED component=" + component + " " + ExceptionClassName(e) + ": " + e.what());
      // The version is re-read only for the failure report. If that also throws, the report
      // carries code 0 and an empty version.
      TCurrent current;
      try {
        current = CurrentVersion(component);
      } catch (const std::exception&) {
      }
      ReportStatus(component, current, "failed", e.what());
      completed = false;
    }
  }
  return completed;
}

// The gateway's version comes from the version files. The voice pack reports a version only while
// its record's package file exists. Other components report code 0 unless a record exists and
// their exe is in the folder, but always report the text in .version.
TDistributionUpdater::TCurrent TDistributionUpdater::CurrentVersion(const std::string& component) const {
  TCurrent current;
  if (component == kGatewayComponent) {
    const TVersionFiles files = ReadVersionFiles(FRoot);
    current.Code = ParseInt64(files.Code.value_or("")).value_or(0);
    current.Version = files.Version.value_or("");
    return current;
  }
  std::optional<TJsonValue> record;
  try {
    record = LoadPublicationRecord(FUpdatesDir, component, FFiles);
  } catch (const EUpdateError&) {
  }
  const bool published = record && Exists(fs::path(record->GetString("file").value_or("")));
  if (component == kVoicePackComponent) {
    if (published) {
      current.Code = record->GetInt64("version_code").value_or(0);
      current.Version = record->GetString("version").value_or("");
    }
    return current;
  }
  const fs::path dir = DistributionDirectory(FConfig, FRoot, component);
  if (record && Exists(dir / (component + ".exe")))
    current.Code = ParseInt64(ReadText(dir / ".version-code", FFiles)).value_or(0);
  current.Version = ReadText(dir / ".version", FFiles);
  return current;
}

TJsonValue TDistributionUpdater::StampedBody(const std::string& component, const TCurrent& current) const {
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(FConfig.NetBarId));
  body.Add("component", TJsonValue::String(component));
  body.Add("current_version_code", TJsonValue::Int(current.Code));
  body.Add("current_version", TJsonValue::String(current.Version));
  return body;
}

namespace {

// Each call gets a fresh timestamp and GUID nonce, so no two request bodies are identical. The
// body is taken by value so the caller's copy is not stamped.
TCloudAnswer CallUpdateCloud(const TOrvaneConfig& config, const TUpdaterOptions& options, const std::string& path,
                             TJsonValue body) {
  body.Add("ts", TJsonValue::Int(UnixNow()));
  body.Add("nonce", TJsonValue::String(NewGuid()));
  TCloudCall call;
  call.Path = path;
  call.Body = WriteJson(body);
  call.ContentType = "application/json";
  call.SendAccept = false;
  call.UserAgent = std::nullopt;
  call.ConnectTimeoutMs = 5000;
  call.ResponseTimeoutMs = 20000;
  return TCloudClient(config, options.ExtraCaFile, options.IdentityHeaders).Call(call);
}

}  // namespace

// Any exception while building or sending the report is swallowed.
void TDistributionUpdater::ReportStatus(const std::string& component, const TCurrent& current, const std::string& state,
                                        const std::string& message) {
  try {
    TJsonValue body = StampedBody(component, current);
    body.Add("state", TJsonValue::String(state));
    body.Add("message", TJsonValue::String(CutChars(message, kStatusMessageChars)));
    CallUpdateCloud(FConfig, FOptions, kUpdateStatusPath, std::move(body));
  } catch (const std::exception&) {
    // Status reports never fail a cycle.
  }
}

// Returns nullopt when there is nothing to do, throws on any error, and returns an offer only
// after checking where it comes from and that its hash is well formed.
std::optional<TDistributionUpdater::TOffer> TDistributionUpdater::CheckForUpdate(const std::string& component,
                                                                                 const TCurrent& current) {
  const TCloudAnswer answer = CallUpdateCloud(FConfig, FOptions, kUpdateCheckPath, StampedBody(component, current));
  const auto json = TryParseJson(answer.Text);
  const bool isObject = json && json->IsObject();
  if (answer.Status != 200) {
    const std::string error = isObject ? json->GetString("error").value_or("") : "";
    // Only the seat-machine component's error containing 组件无效 is treated as "nothing to do", so
    // that component does not fail every cycle.
    if (component == kSeatMachineComponent && error.find("组件无效") != std::string::npos) {
      Log("UPDATE_IDLE component=Benchwick reason=云端尚未支持机位图自动更新");
      return std::nullopt;
    }
    throw EUpdateError(component + " 云端检查失败 HTTP " + std::to_string(answer.Status) + " " + error);
  }
  if (!isObject) throw EUpdateError("云端更新响应不是JSON");
  // Comparing with optional(false) rejects only an explicit false; a missing "ok" passes on.
  if (json->GetBoolean("ok") == std::optional<bool>(false))
    throw EUpdateError(json->GetString("error").value_or("云端拒绝更新检查"));
  // Anything but an explicit true for "update" counts as idle.
  if (json->GetBoolean("update") != std::optional<bool>(true)) {
    Log("UPDATE_IDLE component=" + component + " current=" + std::to_string(current.Code) +
        " reason=" + json->GetString("reason").value_or(""));
    return std::nullopt;
  }
  TOffer offer;
  offer.Url = json->GetString("download_url").value_or("");
  // The hash is lower-cased first, so an upper-case hash from the cloud passes the hex check and
  // matches FileSha256 output.
  offer.Sha256 = LowerAscii(json->GetString("sha256").value_or(""));
  offer.Version = json->GetString("version").value_or("");
  offer.Code = json->GetInt64("version_code").value_or(0);
  const std::string allowedPrefix = TCloudClient(FConfig, FOptions.ExtraCaFile).ServerUrl() + kUpdateDownloadPrefix;
  // The URL must start with the configured server's download prefix, and the hash must be exactly
  // 64 hex characters.
  if (offer.Url.rfind(allowedPrefix, 0) != 0 || offer.Sha256.size() != 64 || !IsHexText(offer.Sha256))
    throw EUpdateError("云端更新元数据无效");
  return offer;
}

void TDistributionUpdater::UpdateComponent(const std::string& component) {
  const TCurrent current = CurrentVersion(component);
  const auto offer = CheckForUpdate(component, current);
  if (!offer) return;
  // A label such as "1.4.2(10402)", used only in the log line.
  const std::string target = offer->Version + "(" + std::to_string(offer->Code) + ")";
  Log("UPDATE_DOWNLOADING component=" + component + " current=" + std::to_string(current.Code) + " target=" + target);
  ReportStatus(component, current, "downloading", "下载 " + offer->Version);
  {
    // The refused-hash check comes before the download, so a package refused earlier in the
    // process is not fetched or verified again.
    TMutexLock lock(FRejectedLock);
    if (auto found = FRejected.find(offer->Sha256); found != FRejected.end())
      throw EUpdateError(component + " 更新包签名核对不通过：" + found->second);
  }

  // The file name includes the code and hash, so a package already on disk is reused only when its
  // content still hashes to the offer.
  const fs::path package = FUpdatesDir / PackageFileName(component, offer->Code, offer->Sha256);
  if (Exists(package) && FileSha256(package) == offer->Sha256)
    Log("UPDATE_PACKAGE_CACHED component=" + component + " 已有同一更新包，跳过下载");
  else
    Download(component, *offer, package);

  // Tells the verifier whether the current record already points at this exact package file.
  bool published = false;
  try {
    if (auto record = LoadPublicationRecord(FUpdatesDir, component, FFiles))
      published = fs::path(record->GetString("file").value_or("")) == package;
  } catch (const EUpdateError&) {
  }
  const TPackageVerdict verdict = VerifyPackageFile(package, component, offer->Code, FOptions.Keys, published, FFiles);
  const std::string code = std::to_string(offer->Code);
  if (!verdict.Ok()) {
    {
      TMutexLock lock(FRejectedLock);
      // Remembered for the life of the process; the next cycle throws at the check above.
      FRejected[offer->Sha256] = verdict.Error;
    }
    Log("UPDATE_SIGNATURE_REJECTED component=" + component + " code=" + code + " reason=" + verdict.Error);
    throw EUpdateError(component + " 更新包签名核对不通过：" + verdict.Error);
  }
  Log("UPDATE_SIGNATURE_OK component=" + component + " code=" + code + " key=" + verdict.KeyId);

  // The gateway reports "installing" rather than "succeeded" because the updater script finishes
  // the replacement after this returns.
  if (component == kVoicePackComponent) {
    PublishVoicePack(*offer, package);
    ReportStatus(component, current, "succeeded", "");
  } else if (component == kGatewayComponent) {
    PublishGateway(*offer, package, verdict);
    ReportStatus(component, current, "installing", "网关自更新 " + offer->Version);
  } else {
    PublishDistributed(component, *offer, package, verdict);
    ReportStatus(component, current, "succeeded", "");
  }
}

void TDistributionUpdater::Download(const std::string& component, const TOffer& offer, const fs::path& package) {
  // The GUID-named temporary file sits beside the package, so the final Rename stays within one
  // folder.
  const fs::path temp = package.string() + "." + NewGuid() + ".tmp";
  THttpsRequest request;
  request.Method = THttpsMethod::Get;
  request.Url = offer.Url;
  // The signature header signs an empty string with the client secret.
  request.Headers.emplace_back(kCloudSignatureHeader, SignHex("", FConfig.BackendClientSecret));
  if (FOptions.IdentityHeaders) FOptions.IdentityHeaders("", request.Headers);
  request.UserAgent = std::nullopt;
  request.ConnectTimeoutMs = 5000;
  request.ResponseTimeoutMs = 60000;
  request.AnswerLimit = kUpdatePackageLimit;
  request.ExtraCaFile = FOptions.ExtraCaFile;

  const uint64_t started = TickMs();
  try {
    THttpsResult result;
    try {
      // The progress callback returns false once a stop is requested, which aborts the transfer.
      result = HttpsDownload(request, temp, [this](uint64_t) { return !StopRequested(); });
    } catch (const EHttpsAnswerTooLarge&) {
      throw EUpdateError("更新包超过300MB限制");
    } catch (const EHttpsError&) {
      // A transport error during a stop is reported as an interruption rather than a network
      // failure.
      if (StopRequested()) throw EUpdateError(component + " 下载已中断：服务正在停止");
      throw;
    }
    if (StopRequested()) throw EUpdateError(component + " 下载已中断：服务正在停止");
    if (result.Status != 200) throw EUpdateError(component + " 下载失败 HTTP " + std::to_string(result.Status));
    // The size is checked again on disk. A missing size reads as 0 and is caught by the hash check
    // below.
    const uint64_t bytes = FFiles.FileSize(temp).value_or(0);
    if (bytes > kUpdatePackageLimit) throw EUpdateError("更新包超过300MB限制");
    Log(Printf("UPDATE_DOWNLOADED component=%s bytes=%llu seconds=%.1f", component.c_str(),
               static_cast<unsigned long long>(bytes), static_cast<double>(TickMs() - started) / 1000.0));
    if (FileSha256(temp) != offer.Sha256) throw EUpdateError(component + " 更新包SHA-256不匹配");
    // The download is flushed to disk before it takes the package's name.
    if (auto file = FFiles.OpenForWrite(temp, TFileSystem::TOpenMode::Append, false)) {
      FFiles.Sync(*file);
      FFiles.Close(*file);
    }
    FFiles.Rename(temp, package);
    // Syncing the folder makes the rename itself durable.
    FFiles.SyncFolder(FUpdatesDir);
  } catch (...) {
    // Any failure, including a stop, removes the partial temporary file before rethrowing.
    try {
      FFiles.Remove(temp);
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TDistributionUpdater::WritePublicationRecord(const std::string& component, const TOffer& offer,
                                                  const fs::path& package) {
  PublishPublicationRecord(FUpdatesDir, TPublicationRecord{component, offer.Version, offer.Code, offer.Sha256, package},
                           FFiles);
}

// The stage is created next to the target folder so ReplaceDirectory can swap them by renames.
void TDistributionUpdater::PublishDistributed(const std::string& component, const TOffer& offer,
                                              const fs::path& package, const TPackageVerdict& verdict) {
  const fs::path dir = DistributionDirectory(FConfig, FRoot, component);
  const fs::path parent = dir.parent_path();
  const fs::path stage = parent / (".stage-" + component + "-" + NewGuid());
  try {
    ExtractPackage(package, verdict.Files, stage, FFiles);
    // Both the manifest and the component's exe must be extracted before the live folder is
    // touched.
    if (!Exists(stage / kComponentManifestEntry) || !Exists(stage / (component + ".exe")))
      throw EUpdateError(component + " 更新包缺少manifest.json或主程序");
    Log("UPDATE_EXTRACTED component=" + component);
    TDirectoryReplaceHooks hooks;
    hooks.Wait = [this](uint32_t ms) { return Wait(ms); };
    hooks.Stopping = [this] { return StopRequested(); };
    hooks.Log = [this](const std::string& line) { Log(line); };
    ReplaceDirectory(component, stage, dir, parent / (".backup-" + component), hooks, FFiles);
    // The version files and INI are written after the swap, and the publication record is written
    // last, so it points at this package only once the folder is in place.
    PublishFileAtomic(dir / ".version-code", std::to_string(offer.Code), false, FFiles);
    PublishFileAtomic(dir / ".version", std::string(kByteOrderMark) + offer.Version, false, FFiles);
    WriteComponentIni(component, FConfig, Address(), dir, FFiles);
    WritePublicationRecord(component, offer, package);
  } catch (...) {
    // On failure only the stage is removed; ReplaceDirectory has already restored or kept the live
    // folder.
    RemoveTreeQuietly(stage, FFiles);
    throw;
  }
  Log("UPDATE_DISTRIBUTION_OK component=" + component + " version=" + offer.Version +
      " code=" + std::to_string(offer.Code));
  // After a whole-folder swap the stage is usually gone, so this quiet removal may find nothing.
  RemoveTreeQuietly(stage, FFiles);
}

// The voice pack is not unpacked. The package is checked for a manifest and Sonvirex.exe (names
// compared ignoring case), and the manifest must name this component and the offered version code.
void TDistributionUpdater::PublishVoicePack(const TOffer& offer, const fs::path& package) {
  TPackageZip zip(package);
  const auto manifestIndex = FindEntryIgnoringCase(zip, kComponentManifestEntry);
  if (!manifestIndex) throw EUpdateError("语音包缺少manifest.json");
  if (!FindEntryIgnoringCase(zip, "Sonvirex.exe")) throw EUpdateError("语音包缺少Sonvirex.exe");
  TJsonParseOptions options;
  options.AllowByteOrderMark = true;
  const auto manifest = TryParseJson(zip.Read(*manifestIndex, 1024 * 1024), options);
  if (!manifest || !manifest->IsObject() ||
      !EqualsIgnoreCase(manifest->GetString("component").value_or(""), kVoicePackComponent) ||
      manifest->GetInt64("version_code") != std::optional<int64_t>(offer.Code))
    throw EUpdateError("语音包manifest.json与云端版本不一致");
  WritePublicationRecord(kVoicePackComponent, offer, package);
  Log(std::string("UPDATE_DISTRIBUTION_OK component=") + kVoicePackComponent + " version=" + offer.Version +
      " code=" + std::to_string(offer.Code));
}

void TDistributionUpdater::PublishGateway(const TOffer& offer, const fs::path& package,
                                          const TPackageVerdict& verdict) {
  // The stage is created in TempDir, owner-only, so it survives until the updater script takes it
  // over.
  const fs::path stage = FOptions.TempDir / ("Orvane-stage-" + NewGuid());
  try {
    CreateOwnerOnlyDirectory(stage, FFiles);
    ExtractPackage(package, verdict.Files, stage, FFiles);
    if (!Exists(stage / kGatewayProgramFile) || !Exists(stage / kComponentManifestEntry))
      throw EUpdateError("Orvane更新包缺少主程序或manifest.json");
    // From code 20378 on, a gateway package without the control-centre program is refused.
    if (offer.Code > kLastGatewayCodeWithoutControlCentre && !Exists(stage / kControlCentreProgramFile))
      throw EUpdateError("网关控制中心与服务须成套更新，当前包缺少 Orvanedesk.exe");
    // The record is written before the updater script starts.
    WritePublicationRecord(kGatewayComponent, offer, package);
    if (!FOptions.StartGatewayUpdater(TGatewayUpdate{stage, FRoot, offer.Code, offer.Version}))
      throw EUpdateError("无法启动Orvane更新器");
  } catch (...) {
    RemoveTreeQuietly(stage, FFiles);
    throw;
  }
  // On success the stage is left in place because the updater script uses it.
  Log("UPDATE_ORVANE_INSTALLING version=" + offer.Version + " code=" + std::to_string(offer.Code));
}
