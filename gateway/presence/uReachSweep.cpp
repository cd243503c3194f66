/*
 * Keeps, under one lock, the inventory the cloud hands over (machines with fixed addresses, keyed
 * by upper-cased name) and a list of bare names, and maintains state for both on two worker
 * threads. The sweep thread probes every inventory address in parallel and changes a machine's
 * reach state only after two sweeps in a row agree; machines the FTracked hook reports are skipped
 * and left unknown. The name thread resolves each listed name through FFinder, drops names landing
 * on a shared address, and stores the rest in FNamed. UpdateList replaces both lists, keeping a
 * machine's state only where its address is unchanged, and wakes the threads. Probes and lookups
 * run without the lock, and results are applied under it only to entries still present.
 */
#include "gateway/presence/uReachSweep.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/uClock.h"
#include "core/uText.h"
#include "gateway/presence/uReachProbe.h"

namespace {

constexpr size_t kSweepStackBytes = 256 * 1024;
// Probe and name threads resolve names and talk netlink; the resolver wants some stack.
constexpr size_t kWorkerStackBytes = 512 * 1024;
constexpr const char* kNoMac = "00:00:00:00:00:00";
constexpr const char* kNotFound = "找不到";

using TTimePoint = std::chrono::system_clock::time_point;

std::string LocalText(TTimePoint at) { return FormatLocalDateTime(ToLocal(at), false); }

// Adapts FindComputer's four-argument form for use as the default FFinder.
bool FindOnLan(const std::string& name, std::string& ip, std::string& mac, std::string& reason) {
  return FindComputer(name, ip, mac, reason);
}

// Runs work(i) for every i below `count` on min(count, maxThreads) threads sharing one
// counter; a thread takes no further index once stop() holds.
void RunParallel(size_t count, size_t maxThreads, const std::function<void(size_t)>& work,
                 const std::function<bool()>& stop) {
  // next starts at -1 so the first ++next hands out index 0, and each index goes to exactly one
  // thread. With count 0 no thread starts; stop() is checked before each new index, so work
  // already begun finishes.
  std::atomic<int64_t> next{-1};
  const auto total = static_cast<int64_t>(count);
  auto body = [&] {
    while (!stop()) {
      const int64_t index = ++next;
      if (index >= total) return;
      work(static_cast<size_t>(index));
    }
  };
  // Declared after `next`: on an exception the threads are joined before it goes away.
  std::vector<TThread> threads;
  const size_t threadCount = std::min(count, maxThreads);
  threads.reserve(threadCount);
  for (size_t i = 0; i < threadCount; ++i) threads.emplace_back(body, kWorkerStackBytes);
  for (TThread& thread : threads) thread.Join();
}

bool IsAddressPart(const std::string& part) {
  if (part.empty() || part.size() > 3) return false;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Digits only, no leading zero, at most 255; the three-digit cap keeps std::stoi well within
  // range.
  if (part.size() > 1 && part[0] == '0') return false;
  return std::stoi(part) <= 255;
}

struct TListedMachine {
  std::string Key;
  std::string Computer;
  std::string IP;
};

std::vector<TListedMachine> ListedMachines(const TJsonValue& items) {
  std::vector<TListedMachine> listed;
  std::set<std::string> taken;
  for (const TJsonValue& item : items.Items()) {
    // The cap counts kept machines; for a name repeated in any ASCII case the first valid item
    // wins.
    if (listed.size() >= kReachMaxItems) break;
    if (!item.IsObject()) continue;
    std::string computer = Trim(item.GetString("c").value_or(""));
    std::string ip = Trim(item.GetString("ip").value_or(""));
    if (computer.empty() || CharCount(computer) > kReachNameChars || !IsInventoryAddress(ip)) continue;
    std::string key = UpperAscii(computer);
    if (!taken.insert(key).second) continue;
    listed.push_back({std::move(key), std::move(computer), std::move(ip)});
  }
  return listed;
}

std::vector<std::string> ListedNames(const TJsonValue* names) {
  std::vector<std::string> listed;
  if (!names || !names->IsArray()) return listed;
  std::set<std::string> taken;
  for (const TJsonValue& item : names->Items()) {
    if (listed.size() >= kReachMaxNames) break;
    const std::optional<std::string> text = item.AsString();
    if (!text) continue;
    std::string name = Trim(*text);
    // '|' is refused because JoinNames uses it as the separator when comparing name lists.
    if (name.empty() || CharCount(name) > kReachNameChars || name.find('|') != std::string::npos) continue;
    if (!taken.insert(UpperAscii(name)).second) continue;
    listed.push_back(std::move(name));
  }
  return listed;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "|" : "") + names[i];
  return joined;
}

bool ProbeSafely(const TReachProbe& probe, const std::string& ip, std::string& mac) {
  mac.clear();
  try {
    if (probe && probe(ip, mac)) return true;
  } catch (...) {
  }
  mac.clear();
  return false;
}

// Takes one probe result into the entry's state: a state counts once two sweeps in a row
// agree. True when that confirmed a change.
bool ApplyProbeResult(TReachEntry& entry, bool up, const std::string& mac, TTimePoint now) {
  // The MAC is refreshed by any answer carrying a real MAC, even before a state change is
  // confirmed.
  if (up && !mac.empty() && mac != kNoMac) entry.Mac = mac;
  if (entry.Known && entry.Up == up) {
    entry.Pending = 0;
    return false;
  }
  // Example: an unknown entry answering in sweep 1 becomes pending up with PendingSince from that
  // sweep; answering again in sweep 2 makes it Known and Up with Since from sweep 1 and returns
  // true. A down result in sweep 2 would restart pending as down.
  if (entry.Pending > 0 && entry.PendingUp == up) {
    entry.Known = true;
    entry.Up = up;
    entry.Since = entry.PendingSince;
    entry.Pending = 0;
    return true;
  }
  entry.Pending = 1;
  entry.PendingUp = up;
  entry.PendingSince = now;
  return false;
}

struct TNameResult {
  bool Found = false;
  std::string IP;
  std::string Mac;
  std::string Reason;
};

TNameResult FindSafely(const TNameFinder& finder, const std::string& name) {
  TNameResult result;
  try {
    // An exception becomes a not-found result carrying its message, so one failing lookup cannot
    // end the round.
    result.Found = finder(name, result.IP, result.Mac, result.Reason);
  } catch (const std::exception& e) {
    result = TNameResult{};
    result.Reason = e.what();
  } catch (...) {
    result = TNameResult{};
    result.Reason = "unknown error";
  }
  return result;
}

// Two names on one address cannot both be right: both are dropped, each naming the other.
void RejectSharedAddresses(const std::vector<std::string>& names, std::vector<TNameResult>& results) {
  // For each pair on one IP the later name is dropped with a reason naming the earlier; the
  // earlier gets a reason naming its first clashing partner, and the final loop drops it because
  // it now has one. Example: A, B and C on one address are all dropped, B and C naming A, A naming
  // B.
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) {
      if (!results[i].Found || !results[j].Found || results[i].IP != results[j].IP) continue;
      const std::string& ip = results[i].IP;
      results[j].Found = false;
      results[j].Reason = "与 " + names[i] + " 解析到同一个地址 " + ip;
      if (results[i].Reason.empty()) results[i].Reason = "与 " + names[j] + " 解析到同一个地址 " + ip;
    }
  }
  for (TNameResult& result : results)
    if (result.Found && !result.Reason.empty()) result.Found = false;
}

// Rows for names and for machines without confirmed data carry empty version and last_seen.
TJsonValue InventoryItem(const std::string& computer, const std::string& ip, const char* state) {
  TJsonValue item = TJsonValue::Object();
  item.Add("computer", TJsonValue::String(computer));
  item.Add("ip", TJsonValue::String(ip));
  item.Add("version", TJsonValue::String(""));
  item.Add("state", TJsonValue::String(state));
  item.Add("last_seen", TJsonValue::String(""));
  return item;
}

}  // namespace

bool IsInventoryAddress(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Exactly four dot-separated parts: "1.2.3" fails, and "1.2.3.4." fails on its empty last part.
  // A first part of 0 or 255 is refused.
  if (parts.size() != 4) return false;
  if (!std::all_of(parts.begin(), parts.end(), IsAddressPart)) return false;
  return parts[0] != "0" && parts[0] != "255";
}

TReachSweep::TReachSweep(TReachLog log)
    : FLog(std::move(log)),
      FProbe(ProbeReach),
      FFinder(FindOnLan),
      FWorker(kSweepStackBytes),
      FNameWorker(kSweepStackBytes) {}

TReachSweep::~TReachSweep() { Shutdown(); }

void TReachSweep::Start() {
  FWorker.Start([this] { Execute(); });
  // The sweep thread is already running; a name thread that fails to start is logged and not
  // retried.
  try {
    FNameWorker.Start([this] { ExecuteNames(); });
  } catch (const std::exception& e) {
    Log({"NAME_ERROR", "", e.what()});  // the sweeps go on without name passes
  }
}

void TReachSweep::Shutdown() {
  FNameWorker.Shutdown();
  FWorker.Shutdown();
}

void TReachSweep::Execute() {
  while (FWorker.WaitForWake(FIntervalMs)) {
    try {
      SweepOnce();
    } catch (const std::exception& e) {
      Log({"REACH_ERROR", "", e.what()});
    }
  }
}

void TReachSweep::ExecuteNames() {
  while (FNameWorker.WaitForWake(FNameIntervalMs)) {
    try {
      // A round with no listed names is skipped entirely, so NAME_ROUND is logged only when names
      // exist.
      if (NameCount() > 0) FindNamesOnce();
    } catch (const std::exception& e) {
      Log({"NAME_ERROR", "", e.what()});
    }
  }
}

void TReachSweep::UpdateList(const std::string& rev, const TJsonValue* items, const TJsonValue* names) {
  // A missing or non-array items value leaves everything unchanged; a valid but empty array clears
  // the inventory.
  if (!items || !items->IsArray()) return;
  const std::vector<TListedMachine> machines = ListedMachines(*items);
  std::vector<std::string> newNames = ListedNames(names);
  bool wakeNames = false;
  {
    TMutexLock lock(FLock);
    std::map<std::string, TReachEntry> inventory;
    for (const TListedMachine& machine : machines) {
      TReachEntry entry;
      const auto old = FItems.find(machine.Key);
      // An entry keeps its reach state, pending count and MAC only when its address is unchanged;
      // a moved machine starts unknown.
      if (old != FItems.end() && old->second.IP == machine.IP) entry = old->second;
      entry.Computer = machine.Computer;
      entry.IP = machine.IP;
      inventory.emplace(machine.Key, std::move(entry));
    }
    FItems = std::move(inventory);
    FRev = CutChars(rev, kReachRevChars);

    // The name thread is woken early only for a non-empty list whose joined text differs; an empty
    // list clears FNames and FNamed without waking it.
    wakeNames = !newNames.empty() && JoinNames(newNames) != JoinNames(FNames);
    FNames = std::move(newNames);
    std::set<std::string> listed;
    for (const std::string& name : FNames) listed.insert(UpperAscii(name));
    std::erase_if(FNamed, [&](const auto& named) { return !listed.contains(named.first); });
  }
  // The sweep thread is woken after every update so new entries are probed without waiting a full
  // interval.
  FWorker.Wake();
  if (wakeNames) FNameWorker.Wake();
}

std::string TReachSweep::Rev() const {
  TMutexLock lock(FLock);
  return FRev;
}

size_t TReachSweep::Count() const {
  TMutexLock lock(FLock);
  return FItems.size();
}

size_t TReachSweep::NameCount() const {
  TMutexLock lock(FLock);
  return FNames.size();
}

size_t TReachSweep::NamedCount() const {
  TMutexLock lock(FLock);
  return FNamed.size();
}

TJsonValue TReachSweep::Snapshot() const {
  TJsonValue list = TJsonValue::Array();
  TMutexLock lock(FLock);
  for (const auto& [key, entry] : FItems) {
    // Entries whose state is not yet confirmed are left out of the report.
    if (!entry.Known) continue;
    TJsonValue& item = list.Push(TJsonValue::Object());
    item.Add("c", TJsonValue::String(entry.Computer));
    item.Add("ip", TJsonValue::String(entry.IP));
    item.Add("up", TJsonValue::Int(entry.Up ? 1 : 0));
    item.Add("since", TJsonValue::String(LocalText(entry.Since)));
    if (!entry.Mac.empty()) item.Add("mac", TJsonValue::String(entry.Mac));
  }
  return list;
}

TJsonValue TReachSweep::InventorySnapshot() const {
  TJsonValue list = TJsonValue::Array();
  TMutexLock lock(FLock);
  for (const auto& [key, entry] : FItems) {
    // Inventory machines are listed with their confirmed state, then each bare name with an empty
    // address; FNamed results are not merged in here.
    const char* state = !entry.Known ? "unknown" : entry.Up ? "reachable" : "offline";
    list.Push(InventoryItem(entry.Computer, entry.IP, state));
  }
  for (const std::string& name : FNames) list.Push(InventoryItem(name, "", "unknown"));
  return list;
}

TJsonValue TReachSweep::NamedSnapshot() const {
  TJsonValue list = TJsonValue::Array();
  TMutexLock lock(FLock);
  for (const auto& [key, named] : FNamed) {
    TJsonValue& item = list.Push(TJsonValue::Object());
    item.Add("c", TJsonValue::String(named.Computer));
    item.Add("ip", TJsonValue::String(named.IP));
    item.Add("mac", TJsonValue::String(named.Mac));
  }
  return list;
}

void TReachSweep::SweepOnce() {
  struct TTarget {
    std::string Key, IP;
    bool Skipped = false;
    bool Up = false;
    std::string Mac;
  };
  std::vector<TTarget> targets;
  {
    TMutexLock lock(FLock);
    for (const auto& [key, entry] : FItems) targets.push_back({key, entry.IP, false, false, ""});
  }
  if (targets.empty()) return;
  // FTracked is called without the lock, once per key.
  for (TTarget& target : targets) target.Skipped = FTracked && FTracked(target.Key);

  RunParallel(
      targets.size(), kReachProbeThreads,
      [&](size_t i) {
        TTarget& target = targets[i];
        if (!target.Skipped) target.Up = ProbeSafely(FProbe, target.IP, target.Mac);
      },
      [this] { return FWorker.Stopping(); });
  if (FWorker.Stopping()) return;  // an unfinished sweep would mark unprobed machines as down

  std::vector<TLogLine> lines;
  {
    TMutexLock lock(FLock);
    const TTimePoint now = WallNow();
    for (const TTarget& target : targets) {
      const auto found = FItems.find(target.Key);
      // An entry removed or re-addressed by UpdateList during the probes is left alone, so a
      // result never lands on a different address.
      if (found == FItems.end() || found->second.IP != target.IP) continue;
      TReachEntry& entry = found->second;
      if (target.Skipped) {
        // A tracked machine loses its reach state and any pending change, so its sweeping restarts
        // from unknown once it is no longer tracked.
        entry.Known = false;
        entry.Pending = 0;
      } else if (ApplyProbeResult(entry, target.Up, target.Mac, now)) {
        lines.push_back({entry.Up ? "REACH_UP" : "REACH_DOWN", entry.Computer, "ip=" + entry.IP});
      }
    }
  }
  LogAll(lines);
}

void TReachSweep::FindNamesOnce() {
  std::vector<std::string> names;
  {
    TMutexLock lock(FLock);
    names = FNames;
  }
  if (names.empty() || !FFinder) return;

  std::vector<TNameResult> results(names.size());
  RunParallel(
      names.size(), kReachNameThreads, [&](size_t i) { results[i] = FindSafely(FFinder, names[i]); },
      [this] { return FNameWorker.Stopping(); });
  if (FNameWorker.Stopping()) return;  // names not looked at must not lose their earlier result
  RejectSharedAddresses(names, results);

  {
    TMutexLock lock(FLock);
    std::set<std::string> listed;
    for (const std::string& name : FNames) listed.insert(UpperAscii(name));
    // Only names still listed after the lookups are written; a found name replaces its entry and
    // any other result removes it, so a failed lookup clears an earlier find.
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string key = UpperAscii(names[i]);
      if (!listed.contains(key)) continue;
      if (results[i].Found)
        FNamed[key] = TNamedEntry{names[i], results[i].IP, results[i].Mac};
      else
        FNamed.erase(key);
    }
  }

  std::vector<TLogLine> lines;
  size_t found = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const TNameResult& result = results[i];
    if (result.Found) {
      ++found;
      lines.push_back({"NAME_FOUND", names[i], "ip=" + result.IP + " mac=" + result.Mac});
    } else if (!result.Reason.empty() && result.Reason != kNotFound) {
      lines.push_back({"NAME_REJECTED", names[i], result.Reason});
    }
  }
  lines.push_back({"NAME_ROUND", "", "names=" + std::to_string(names.size()) + " found=" + std::to_string(found)});
  LogAll(lines);
}

void TReachSweep::Log(const TLogLine& line) const {
  if (!FLog) return;
  try {
    FLog(line.Event, line.Computer, line.Detail);
  } catch (...) {
  }
}

void TReachSweep::LogAll(const std::vector<TLogLine>& lines) const {
  for (const TLogLine& line : lines) Log(line);
}
