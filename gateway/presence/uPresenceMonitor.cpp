/*
 * Keeps, under one lock, a map of seat records keyed by upper-cased computer name that Heartbeat
 * fills from any thread, and a list of offline events that only CheckMisses adds. Each wake of the
 * worker runs RunCycle: CheckMisses copies the overdue machines out, probes them without the lock,
 * then re-checks each under the lock before removing it or turning it into an event; a report
 * follows when IsReportDue says so. SendReport builds the body from a locked copy plus the sweep's
 * snapshots, posts it through the cloud client, and ApplyAnswer takes the new minutes, drops the
 * events that body carried and passes the sweep list on. Log lines are gathered under the lock and
 * written after it is released.
 */
#include "gateway/presence/uPresenceMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/presence/uMachineList.h"
#include "gateway/presence/uPresenceFields.h"
#include "platform/uNetwork.h"

namespace {

// The cycle makes HTTPS calls (libcurl, OpenSSL).
constexpr size_t kMonitorStackBytes = 1024 * 1024;
// Bounds applied by MinutesOf to the cloud's "minutes"; the miss limit in CheckMisses is that
// value times 60000 ms.
constexpr int64_t kMinMinutes = 1;
constexpr int64_t kMaxMinutes = 30;
constexpr size_t kErrorBodyChars = 200;
// After the first failure in a row, only every 20th is logged, e.g. failures 1, 20, 40 and 60.
constexpr uint64_t kFailureLogEvery = 20;

using TTimePoint = std::chrono::system_clock::time_point;

std::string LocalText(TTimePoint at) { return FormatLocalDateTime(ToLocal(at), false); }

// Milliseconds since the record's last heartbeat; 0 when the tick is not past LastTick, so the
// unsigned subtraction never wraps into a huge silence.
uint64_t Silence(const TPresenceRec& rec, uint64_t tick) { return tick > rec.LastTick ? tick - rec.LastTick : 0; }

// An exception from the probe counts as no answer, so one failing probe cannot end CheckMisses;
// the MAC it reports is not used here.
bool ProbeSafely(const TReachProbe& probe, const std::string& ip) {
  std::string mac;
  try {
    return probe && probe(ip, mac);
  } catch (...) {
    return false;
  }
}

// The answer's "minutes" as a whole number clamped to 1..30; 3 when absent or not a number.
int64_t MinutesOf(const TJsonValue& answer) {
  const TJsonValue* value = answer.Find("minutes");
  if (!value || !value->IsNumber()) return kPresenceDefaultMinutes;
  // A whole number is clamped directly, e.g. 45 gives 30 and 0 gives 1. Otherwise the number text
  // is read as a double and truncated before clamping: 2.7 gives 2, 0.5 gives 0 and then 1.
  if (const std::optional<int64_t> whole = value->AsInt64()) return std::clamp(*whole, kMinMinutes, kMaxMinutes);
  const double number = std::strtod(value->NumberText()->c_str(), nullptr);
  return static_cast<int64_t>(std::clamp(std::trunc(number), double(kMinMinutes), double(kMaxMinutes)));
}

// One entry of the report's "online" array; each optional field appears only once a heartbeat
// supplied a valid value for it.
TJsonValue OnlineItem(const TPresenceRec& rec) {
  TJsonValue item = TJsonValue::Object();
  item.Add("c", TJsonValue::String(rec.Computer));
  item.Add("ip", TJsonValue::String(rec.IP));
  item.Add("since", TJsonValue::String(LocalText(rec.FirstSeen)));
  item.Add("seen", TJsonValue::String(LocalText(rec.LastSeen)));
  if (!rec.Mac.empty()) item.Add("mac", TJsonValue::String(rec.Mac));
  if (!rec.NetGateway.empty()) item.Add("gw", TJsonValue::String(rec.NetGateway));
  if (!rec.BootAt.empty()) item.Add("boot", TJsonValue::String(rec.BootAt));
  if (!rec.Version.empty()) item.Add("ver", TJsonValue::String(rec.Version));
  if (rec.HasInput) {
    // Idle is measured from InputAt to LastSeen, not to now, so it repeats what the last heartbeat
    // reported: idle 90 then gives 90 in every report until the next heartbeat.
    const double idle = std::chrono::duration<double>(rec.LastSeen - rec.InputAt).count();
    item.Add("idle", TJsonValue::Int(std::max<int64_t>(0, std::llround(idle))));
  }
  if (rec.HasLockScr) item.Add("lockscr", TJsonValue::Int(rec.LockScr ? 1 : 0));
  return item;
}

TJsonValue EventItem(const TPresenceEvent& event) {
  TJsonValue item = TJsonValue::Object();
  item.Add("key", TJsonValue::String(event.Key));
  item.Add("c", TJsonValue::String(event.Computer));
  item.Add("ip", TJsonValue::String(event.IP));
  item.Add("since", TJsonValue::String(LocalText(event.Since)));
  item.Add("seen", TJsonValue::String(LocalText(event.LastSeen)));
  item.Add("at", TJsonValue::String(LocalText(event.OfflineAt)));
  return item;
}

TJsonValue ControlItem(const TPresenceRec& rec, uint64_t tick) {
  TJsonValue item = TJsonValue::Object();
  item.Add("computer", TJsonValue::String(rec.Computer));
  item.Add("ip", TJsonValue::String(rec.IP));
  item.Add("version", TJsonValue::String(rec.Version));
  item.Add("last_seen", TJsonValue::String(LocalText(rec.LastSeen)));
  // A record silent for more than 120000 ms but still in the map is shown as stale, not left out.
  item.Add("state", TJsonValue::String(Silence(rec, tick) > kPresenceTrackedMs ? "stale" : "online"));
  return item;
}

// A non-success status and a body that is not a JSON object both become an EOrvane, so
// SendReport's catch treats them like a failed call.
TJsonValue CheckedAnswer(const TCloudAnswer& answer) {
  if (!answer.IsSuccess())
    throw EOrvane("云端返回 HTTP " + std::to_string(answer.Status) + "：" + CutChars(answer.Text, kErrorBodyChars));
  std::optional<TJsonValue> parsed = TryParseJson(answer.Text);
  if (!parsed || !parsed->IsObject()) throw EOrvane("云端响应不是有效 JSON");
  return std::move(*parsed);
}

}  // namespace

TPresenceMonitor::TPresenceMonitor(const TOrvaneConfig& config, TPresenceLog log, const TCloudClient& cloud)
    : FConfig(config), FLog(std::move(log)), FCloud(cloud), FProbe(ProbeReach), FWorker(kMonitorStackBytes) {}

TPresenceMonitor::~TPresenceMonitor() { Shutdown(); }

void TPresenceMonitor::Start() {
  FWorker.Start([this] { Execute(); });
}

void TPresenceMonitor::Shutdown() { FWorker.Shutdown(); }

// FLastReport restarts at 0 on each run of the thread, so the first IsReportDue measures against
// the whole tick count. A cycle runs each time WaitForWake returns true, after at most FCycleMs.
void TPresenceMonitor::Execute() {
  FLastReport = 0;
  while (FWorker.WaitForWake(FCycleMs)) RunCycle();
}

void TPresenceMonitor::Heartbeat(const std::string& computer, const std::string& ip, const std::string& mac,
                                 const std::string& netGateway, const std::string& bootAt, const std::string& version,
                                 int64_t idle, int64_t lockScr) {
  // A heartbeat without a peer address is ignored entirely, and no name is learned from it.
  if (ip.empty()) return;
  // The optional fields are cleaned before the lock is taken; a rejected field comes back empty
  // and leaves the stored value as it was below.
  const std::string gateway = CleanNetGateway(netGateway);
  const std::string boot = CleanBootAt(bootAt);
  const std::string ver = CleanVersion(version);
  std::string name;
  {
    TMutexLock lock(FLock);
    // A non-empty name is remembered for this IP, so a later nameless heartbeat from that IP
    // updates the same record; with no name ever seen, the IP itself becomes name and key.
    name = Trim(computer);
    if (!name.empty()) {
      FComputerByIP[ip] = name;
    } else {
      const auto known = FComputerByIP.find(ip);
      name = known != FComputerByIP.end() ? known->second : ip;
    }
    // Keys ignore ASCII case: "pc-07" and "PC-07" update one record, while Computer keeps the
    // spelling of the heartbeat that created it.
    const std::string key = UpperAscii(name);
    auto found = FMachines.find(key);
    const bool isNew = found == FMachines.end();
    if (isNew) {
      // The cap applies only to new machines, and the name-by-IP mapping above is already stored
      // when it hits.
      if (FMachines.size() >= kPresenceMaxMachines) return;
      TPresenceRec fresh;
      fresh.FirstSeen = WallNow();
      fresh.Computer = name;
      found = FMachines.emplace(key, std::move(fresh)).first;
    }
    TPresenceRec& rec = found->second;
    rec.IP = ip;
    if (!mac.empty()) rec.Mac = mac;
    if (!gateway.empty()) rec.NetGateway = gateway;
    if (!boot.empty()) rec.BootAt = boot;
    if (!ver.empty()) rec.Version = ver;
    rec.LastSeen = WallNow();
    // An out-of-range idle or lockScr leaves the earlier value and its flag untouched, so the last
    // reported state is kept.
    if (idle >= 0 && idle <= kPresenceMaxIdleSeconds) {
      rec.InputAt = rec.LastSeen - std::chrono::seconds(idle);
      rec.HasInput = true;
    }
    if (lockScr == 0 || lockScr == 1) {
      rec.LockScr = lockScr == 1;
      rec.HasLockScr = true;
    }
    // LastTick drives every silence check; clearing Misses means two fresh failed probes are
    // needed after the machine next falls silent.
    rec.LastTick = TickMs();
    rec.Misses = 0;
    // Only a newly created record logs PRESENCE_ONLINE, after the lock is released.
    if (!isNew) return;
  }
  Log({"PRESENCE_ONLINE", name, "ip=" + ip});
}

bool TPresenceMonitor::IsTracked(const std::string& computer) const {
  const std::string key = UpperAscii(Trim(computer));
  TMutexLock lock(FLock);
  const auto found = FMachines.find(key);
  return found != FMachines.end() && Silence(found->second, TickMs()) <= kPresenceTrackedMs;
}

// Records are copied under the monitor lock and the sweep is read after it is released, keeping
// the lock order. Items share the upper-cased name as key, so a heartbeating machine's item
// replaces the sweep's item of the same name.
TJsonValue TPresenceMonitor::ControlSnapshot(int64_t page, const std::string& query) const {
  std::map<std::string, TPresenceRec> records;
  {
    TMutexLock lock(FLock);
    records = FMachines;
  }
  std::map<std::string, TJsonValue> items;
  if (FSweep) {
    const TJsonValue inventory = FSweep->InventorySnapshot();
    for (const TJsonValue& item : inventory.Items()) items[UpperAscii(item.GetString("computer").value_or(""))] = item;
  }
  const uint64_t tick = TickMs();
  for (const auto& [key, rec] : records) items[key] = ControlItem(rec, tick);
  return MachineListPage(items, page, query);
}

int64_t TPresenceMonitor::Minutes() const {
  TMutexLock lock(FLock);
  return FMinutes;
}

std::optional<TPresenceRec> TPresenceMonitor::Machine(const std::string& computer) const {
  TMutexLock lock(FLock);
  const auto found = FMachines.find(UpperAscii(Trim(computer)));
  if (found == FMachines.end()) return std::nullopt;
  return found->second;
}

size_t TPresenceMonitor::MachineCount() const {
  TMutexLock lock(FLock);
  return FMachines.size();
}

std::vector<TPresenceEvent> TPresenceMonitor::Events() const {
  TMutexLock lock(FLock);
  return FEvents;
}

void TPresenceMonitor::RunCycle() {
  try {
    CheckMisses();
    // FLastReport is stamped before sending, so a failed report waits the normal gap instead of
    // retrying each cycle.
    if (!IsReportDue()) return;
    FLastReport = TickMs();
    SendReport();
  } catch (const std::exception& e) {
    Log({"PRESENCE_ERROR", "", e.what()});
  }
}

bool TPresenceMonitor::IsReportDue() const {
  bool anythingKnown = false;
  size_t pendingEvents = 0;
  {
    TMutexLock lock(FLock);
    // Sweep counts are read while holding the monitor lock, the one direction the lock order
    // allows.
    anythingKnown = !FMachines.empty() || (FSweep && (FSweep->Count() > 0 || FSweep->NamedCount() > 0));
    pendingEvents = FEvents.size();
  }
  // Pending events force a report every cycle; otherwise 30000 ms must pass when anything is
  // known, 300000 ms when nothing is.
  const uint64_t sinceReport = TickMs() - FLastReport;
  return pendingEvents > 0 || (anythingKnown && sinceReport >= kPresenceReportGapMs) ||
         sinceReport >= kPresenceQuietReportMs;
}

void TPresenceMonitor::CheckMisses() {
  struct TOverdue {
    std::string Key, IP;
    bool Answered = false;
  };
  // Overdue machines are collected under the lock, probed with it released, and judged again under
  // the lock against records that heartbeats may have changed meanwhile.
  std::vector<TOverdue> overdue;
  uint64_t checkTick = 0;
  size_t online = 0;
  {
    TMutexLock lock(FLock);
    checkTick = TickMs();
    // The count before any removal, quoted in each offline log line.
    online = FMachines.size();
    const uint64_t limit = static_cast<uint64_t>(FMinutes) * 60000;
    for (const auto& [key, rec] : FMachines)
      if (Silence(rec, checkTick) > limit) overdue.push_back({key, rec.IP});
  }
  for (TOverdue& machine : overdue) machine.Answered = ProbeSafely(FProbe, machine.IP);

  std::vector<TLogLine> lines;
  {
    TMutexLock lock(FLock);
    const uint64_t tick = TickMs();
    const uint64_t limit = static_cast<uint64_t>(FMinutes) * 60000;
    for (const TOverdue& machine : overdue) {
      const auto found = FMachines.find(machine.Key);
      if (found == FMachines.end()) continue;
      TPresenceRec& rec = found->second;
      const uint64_t silence = Silence(rec, tick);
      if (silence <= limit) continue;  // a heartbeat came in meanwhile
      // A machine that still answers keeps its record with misses reset until its silence passes
      // 1800000 ms; then it is removed without an event.
      if (machine.Answered) {
        rec.Misses = 0;
        if (silence <= kPresenceStaleMs) continue;
        lines.push_back({"PRESENCE_STALE", rec.Computer, "30 分钟没报在线但 IP 仍通（点购端可能被关掉），移出不播报"});
        FMachines.erase(found);
        continue;
      }
      // The first failed probe only counts; the second in a row, normally one cycle later, makes
      // the event. Example: minutes 3, heartbeats stop at 0 s, first failed probe after 180 s,
      // event about 20 s later.
      if (++rec.Misses < 2) continue;
      const TTimePoint now = WallNow();
      // CreatedTick is the tick read at the start of this check, which the expiry below measures
      // from.
      FEvents.push_back({NewGuid(), rec.Computer, rec.IP, rec.FirstSeen, rec.LastSeen, now, checkTick});
      lines.push_back(
          {"PRESENCE_OFFLINE", rec.Computer,
           "ip=" + rec.IP + "; last_seen=" + LocalText(rec.LastSeen) + "; online=" + std::to_string(online)});
      FMachines.erase(found);
    }
    // Events older than 900000 ms go whether reported or not; the first comparison keeps the
    // unsigned subtraction from wrapping.
    std::erase_if(FEvents, [&](const TPresenceEvent& event) {
      return checkTick > event.CreatedTick && checkTick - event.CreatedTick > kPresenceEventLifeMs;
    });
  }
  for (const TLogLine& line : lines) Log(line);
}

// The key of every event put into the body is appended to sentKeys, so ApplyAnswer removes exactly
// those and keeps events added while the call ran.
std::string TPresenceMonitor::BuildReportBody(std::vector<std::string>& sentKeys) const {
  const TTimePoint now = WallNow();
  TJsonValue body = TJsonValue::Object();
  body.Add("store", TJsonValue::String(FConfig.NetBarId));
  body.Add("ts", TJsonValue::Int(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  body.Add("nonce", TJsonValue::String(NewGuid()));
  body.Add("now", TJsonValue::String(LocalText(now)));
  TJsonValue online = TJsonValue::Array();
  TJsonValue events = TJsonValue::Array();
  {
    TMutexLock lock(FLock);
    for (const auto& [key, rec] : FMachines) online.Push(OnlineItem(rec));
    for (const TPresenceEvent& event : FEvents) {
      events.Push(EventItem(event));
      sentKeys.push_back(event.Key);
    }
  }
  body.Add("online", std::move(online));
  body.Add("events", std::move(events));
  // The sweep's snapshots are taken after the monitor lock is released; "named" is sent only when
  // it has at least one entry.
  if (FSweep) {
    body.Add("sweep_rev", TJsonValue::String(FSweep->Rev()));
    body.Add("reach", FSweep->Snapshot());
    TJsonValue named = FSweep->NamedSnapshot();
    if (!named.Items().empty()) body.Add("named", std::move(named));
  }
  return WriteJson(body);
}

void TPresenceMonitor::SendReport() {
  // Without BackendClientSecret nothing is sent and the failure count stays as it is.
  if (FConfig.BackendClientSecret.empty()) return;
  std::vector<std::string> sentKeys;
  TCloudCall call;
  call.Path = kPresencePath;
  call.Body = BuildReportBody(sentKeys);
  call.AnswerLimitChars = 0;
  call.AnswerLimitBytes = kPresenceAnswerLimitBytes;
  try {
    ApplyAnswer(CheckedAnswer(FCloud.Call(call)), sentKeys);
    if (FReportFailures > 0) Log({"PRESENCE_REPORT_OK", "", "恢复向云端报告在线状态"});
    FReportFailures = 0;
  } catch (const std::exception& e) {
    const uint64_t failures = ++FReportFailures;
    if (failures == 1 || failures % kFailureLogEvery == 0) Log({"PRESENCE_REPORT_FAILED", "", e.what()});
  }
}

void TPresenceMonitor::ApplyAnswer(const TJsonValue& answer, const std::vector<std::string>& sentKeys) {
  {
    TMutexLock lock(FLock);
    // Every successful answer sets minutes, so an answer without a usable "minutes" returns the
    // limit to 3.
    FMinutes = MinutesOf(answer);
    const std::set<std::string> sent(sentKeys.begin(), sentKeys.end());
    std::erase_if(FEvents, [&](const TPresenceEvent& event) { return sent.contains(event.Key); });
  }
  const TJsonValue* sweep = answer.GetObject("sweep");
  // The sweep list changes only when the answer has a "sweep" object with an "items" array; a
  // missing "rev" is passed as an empty string.
  if (!FSweep || !sweep) return;
  const TJsonValue* items = sweep->GetArray("items");
  if (items) FSweep->UpdateList(sweep->GetString("rev").value_or(""), items, sweep->GetArray("names"));
}

// Logger exceptions are swallowed so logging cannot break a cycle or a heartbeat.
void TPresenceMonitor::Log(const TLogLine& line) const {
  if (!FLog) return;
  try {
    FLog(line.Event, line.Computer, line.Detail);
  } catch (...) {
  }
}
