// The reach sweep with an injected probe and name finder: inventory rules, the
// two-sweep confirmation, tracked machines, name conflicts, and its threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/presence/uReachSweep.h"
#include "tests/gateway/presence/uEventRecorder.h"

namespace {

using namespace std::chrono_literals;

// Fixed wall time for the manual clock; expected "since" texts are derived from it rather than
// written out.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1714982400));

// Formats a wall time the way the snapshot's since field shows it, using the same local-time
// helpers, so expected JSON follows the machine's time zone.
std::string LocalText(std::chrono::system_clock::time_point at) { return FormatLocalDateTime(ToLocal(at), false); }

// What each address does when probed.
class TFakeLan {
 public:
  // Replaces any earlier behaviour of the address, including a Break. The MAC defaults to empty,
  // which the sweep must not learn.
  void Answer(const std::string& ip, bool up, const std::string& mac = "") {
    std::lock_guard lock(FLock);
    FHosts[ip] = {up, mac, false};
  }
  // The probe writes a genuine-looking MAC before throwing, so a sweep that kept a MAC from a
  // failed probe would show it.
  void Break(const std::string& ip) {
    std::lock_guard lock(FLock);
    FHosts[ip] = {true, "AA:BB:CC:DD:EE:FF", true};
  }
  // Zero for an address never probed.
  int Calls(const std::string& ip) const {
    std::lock_guard lock(FLock);
    const auto found = FCalls.find(ip);
    return found == FCalls.end() ? 0 : found->second;
  }
  // The lambda holds this, so the fake must outlive every probe the sweep runs. Each call is
  // counted before the lookup, even for unknown addresses, which return false and leave mac
  // untouched.
  TReachProbe Probe() {
    return [this](const std::string& ip, std::string& mac) {
      std::lock_guard lock(FLock);
      ++FCalls[ip];
      const auto found = FHosts.find(ip);
      if (found == FHosts.end()) return false;
      mac = found->second.Mac;
      // Throws only after mac is written, which is the case Break sets up.
      if (found->second.Raise) throw std::runtime_error("probe failed");
      return found->second.Up;
    };
  }

 private:
  struct THost {
    bool Up;
    std::string Mac;
    bool Raise;
  };
  // Mutable so the const Calls can lock it; the sweep runs probes on several threads at once.
  mutable std::mutex FLock;
  std::map<std::string, THost> FHosts;
  std::map<std::string, int> FCalls;
};

// Builds the list shape UpdateList reads: an array of objects, each holding a computer and its
// address.
TJsonValue Machines(const std::vector<std::pair<std::string, std::string>>& machines) {
  TJsonValue list = TJsonValue::Array();
  for (const auto& [computer, ip] : machines) {
    TJsonValue& item = list.Push(TJsonValue::Object());
    item.Add("c", TJsonValue::String(computer));
    item.Add("ip", TJsonValue::String(ip));
  }
  return list;
}

TJsonValue Names(const std::vector<std::string>& names) {
  TJsonValue list = TJsonValue::Array();
  for (const std::string& name : names) list.Push(TJsonValue::String(name));
  return list;
}

// Returns the first item whose string member equals value, or nullptr. It works on both inventory
// and reach snapshots.
const TJsonValue* FindItem(const TJsonValue& list, const char* member, const std::string& value) {
  for (const TJsonValue& item : list.Items())
    if (item.GetString(member) == value) return &item;
  return nullptr;
}

class ReachSweepTest : public testing::Test {
 protected:
  // The fake probe is installed before any test can sweep.
  ReachSweepTest() { Sweep.SetProbe(Lan.Probe()); }

  // Passes no name list, which empties any names held (see NameListRules).
  void List(const std::vector<std::pair<std::string, std::string>>& machines, const std::string& rev = "r1") {
    const TJsonValue items = Machines(machines);
    Sweep.UpdateList(rev, &items, nullptr);
  }

  // "(absent)" means the computer is not in the inventory; "?" means its entry lacks a state.
  std::string StateOf(const std::string& computer) const {
    const TJsonValue inventory = Sweep.InventorySnapshot();
    const TJsonValue* item = FindItem(inventory, "computer", computer);
    return item ? item->GetString("state").value_or("?") : "(absent)";
  }

  TManualClock Clock{5000000, kWall};
  TEventRecorder Log;
  TFakeLan Lan;
  // Declared last: it is built from Log's callback and is given Lan's probe, so both are
  // constructed before it and destroyed after it.
  TReachSweep Sweep{Log.Proc()};
};

// Inventory addresses are strict dotted quads with no leading zeros, signs or spaces, and a first
// part from 1 to 254. Unlike CheckSeatAddress, a last part of 0 or 255 is allowed.
TEST(ReachSweepAddress, InventoryAddressRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},    {"192.168.1.254", true}, {"10.0.0.0", true},    {"10.0.0.255", true},
      {"254.1.1.1", true},   {"010.0.0.1", false},    {"10.0.0.01", false},  {"10.00.0.1", false},
      {"255.1.1.1", false},  {"0.1.2.3", false},      {"10.0.0.256", false}, {"10.0.0", false},
      {"10.0.0.1.5", false}, {"10..0.1", false},      {"1000.0.0.1", false}, {"+1.0.0.1", false},
      {"10.0.0.1 ", false},  {"a.b.c.d", false},      {"", false},           {"10.0.0.-1", false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(IsInventoryAddress(address), valid) << address;
}

// Of twelve items, three survive: PC-01 (computer and address trimmed), the 64-character name and
// the 64-character Chinese name. Dropped are non-objects, a missing or blank computer, "pc-01" as
// a case-insensitive repeat of PC-01, bad addresses and the 65-character name. The Chinese name is
// 192 bytes in UTF-8, so the limit counts characters. The revision is cut to 64 characters.
TEST_F(ReachSweepTest, UpdateListTakesEachValidMachineOnce) {
  const std::string name64(64, 'N');
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "机";
  const TJsonValue items = ParseJson(R"([
      "not an object", 7, {"ip":"10.0.0.1"}, {"c":"  ","ip":"10.0.0.1"},
      {"c":" PC-01 ","ip":" 10.0.0.1 "}, {"c":"pc-01","ip":"10.0.0.2"},
      {"c":"PC-02","ip":"010.0.0.2"}, {"c":"PC-03","ip":"255.0.0.3"}, {"c":"PC-04","ip":10},
      {"c":")" + name64 + R"(","ip":"10.0.0.5"}, {"c":")" +
                                     name64 + R"(X","ip":"10.0.0.6"},
      {"c":")" + chinese64 + R"(","ip":"10.0.0.7"}])");
  const std::string longRev(70, 'r');
  Sweep.UpdateList(longRev, &items, nullptr);

  EXPECT_EQ(Sweep.Count(), 3u);
  EXPECT_EQ(Sweep.Rev(), longRev.substr(0, 64));
  const TJsonValue inventory = Sweep.InventorySnapshot();
  const TJsonValue* first = FindItem(inventory, "computer", "PC-01");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WriteJson(*first), R"({"computer":"PC-01","ip":"10.0.0.1","version":"","state":"unknown","last_seen":""})");
  EXPECT_NE(FindItem(inventory, "computer", name64), nullptr);
  EXPECT_NE(FindItem(inventory, "computer", chinese64), nullptr);

  Sweep.UpdateList("r2", nullptr, nullptr);  // no items: nothing changes
  const TJsonValue notArray = TJsonValue::Object();
  // A non-array items value is ignored like a missing one, and the revision also stays as it was.
  Sweep.UpdateList("r3", &notArray, nullptr);
  EXPECT_EQ(Sweep.Count(), 3u);
  EXPECT_EQ(Sweep.Rev(), longRev.substr(0, 64));
}

// 2001 machines and 501 names, one over each cap, show that the extra entry is the one dropped.
// The address formula keeps the last part between 1 and 250, so every address is valid and
// distinct: i = 1999 gives 10.1.7.250.
TEST_F(ReachSweepTest, TakesAtMost2000MachinesAnd500Names) {
  std::vector<std::pair<std::string, std::string>> machines;
  for (int i = 0; i < 2001; ++i)
    machines.push_back(
        {"PC" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)});
  std::vector<std::string> names;
  for (int i = 0; i < 501; ++i) names.push_back("NAME" + std::to_string(i));
  const TJsonValue items = Machines(machines);
  const TJsonValue nameList = Names(names);
  Sweep.UpdateList("r", &items, &nameList);

  EXPECT_EQ(Sweep.Count(), 2000u);
  EXPECT_EQ(Sweep.NameCount(), 500u);
  EXPECT_EQ(StateOf("PC1999"), "unknown");
  EXPECT_EQ(StateOf("PC2000"), "(absent)");
  // Names appear in the inventory too, which is why StateOf finds NAME499.
  EXPECT_EQ(StateOf("NAME499"), "unknown");
  EXPECT_EQ(StateOf("NAME500"), "(absent)");
}

// Names are trimmed. Non-strings, blank text, text with "|", a case-insensitive repeat ("nas"
// after " NAS ") and a 65-character name are dropped. The three kept appear in list order, each
// with an empty address.
TEST_F(ReachSweepTest, NameListRules) {
  const TJsonValue items = Machines({});
  const TJsonValue names = ParseJson(R"([" NAS ", 5, null, "", "   ", "a|b", "nas", "Printer", ")" +
                                     std::string(65, 'x') + R"(", "打印机"])");
  Sweep.UpdateList("r", &items, &names);
  const TJsonValue inventory = Sweep.InventorySnapshot();
  ASSERT_EQ(inventory.Items().size(), 3u);
  EXPECT_EQ(WriteJson(inventory.Items()[0]),
            R"({"computer":"NAS","ip":"","version":"","state":"unknown","last_seen":""})");
  EXPECT_EQ(inventory.Items()[1].GetString("computer"), "Printer");
  EXPECT_EQ(inventory.Items()[2].GetString("computer"), "打印机");

  Sweep.UpdateList("r", &items, nullptr);  // absent names: the list is emptied
  EXPECT_EQ(Sweep.NameCount(), 0u);
}

// A state changes only when two sweeps in a row agree, and "since" is the time of the first of the
// pair. PC-A answers at the first two sweeps, so it turns reachable at the second, carrying the
// first sweep's time. PC-B answers and then fails twice, so it turns offline at the third,
// carrying the second sweep's time. Each confirmed change logs one line.
TEST_F(ReachSweepTest, TwoAgreeingSweepsConfirmAState) {
  List({{"PC-A", "10.0.0.1"}, {"PC-B", "10.0.0.2"}});
  Lan.Answer("10.0.0.1", true, "AA:AA:AA:AA:AA:01");
  Lan.Answer("10.0.0.2", true, "AA:AA:AA:AA:AA:02");
  const auto firstSweep = WallNow();
  Sweep.SweepOnce();
  EXPECT_EQ(StateOf("PC-A"), "unknown");
  EXPECT_EQ(WriteJson(Sweep.Snapshot()), "[]");

  Clock.Advance(60s);
  Lan.Answer("10.0.0.2", false);  // answered once, then not again
  Sweep.SweepOnce();
  EXPECT_EQ(StateOf("PC-A"), "reachable");
  EXPECT_EQ(StateOf("PC-B"), "unknown");
  EXPECT_EQ(WriteJson(Sweep.Snapshot()), R"([{"c":"PC-A","ip":"10.0.0.1","up":1,"since":")" + LocalText(firstSweep) +
                                             R"(","mac":"AA:AA:AA:AA:AA:01"}])");
  ASSERT_EQ(Log.Count("REACH_UP"), 1u);
  EXPECT_EQ(Log.Lines("REACH_UP")[0].Computer, "PC-A");
  EXPECT_EQ(Log.Lines("REACH_UP")[0].Detail, "ip=10.0.0.1");

  Clock.Advance(60s);
  // The second sweep's time, when PC-B first failed; the clock has already moved on to the third
  // sweep.
  const auto downSince = WallNow() - 60s;
  Lan.Answer("10.0.0.1", false);  // a single odd probe changes nothing
  Sweep.SweepOnce();
  EXPECT_EQ(StateOf("PC-A"), "reachable");
  EXPECT_EQ(StateOf("PC-B"), "offline");
  EXPECT_EQ(Log.Count("REACH_DOWN"), 1u);
  const TJsonValue reach = Sweep.Snapshot();
  const TJsonValue* down = FindItem(reach, "c", "PC-B");
  ASSERT_NE(down, nullptr);
  // The MAC learnt from PC-B's single answer stays after it goes offline.
  EXPECT_EQ(WriteJson(*down), R"({"c":"PC-B","ip":"10.0.0.2","up":0,"since":")" + LocalText(downSince) +
                                  R"(","mac":"AA:AA:AA:AA:AA:02"})");

  Clock.Advance(60s);
  Lan.Answer("10.0.0.1", true, "AA:AA:AA:AA:AA:01");
  Sweep.SweepOnce();
  Clock.Advance(60s);
  Lan.Answer("10.0.0.1", false);
  Sweep.SweepOnce();
  // Alternating answers never give two agreeing sweeps, so the confirmed state and the REACH_DOWN
  // count stay put.
  EXPECT_EQ(StateOf("PC-A"), "reachable");  // down, up, down: never two in a row
  EXPECT_EQ(Log.Count("REACH_DOWN"), 1u);
}

// Only the first answer has a real MAC. An all-zero MAC, an empty one and a MAC reported without
// an answer each leave the learnt value alone.
TEST_F(ReachSweepTest, MacIsLearntOnlyFromAnAnswerWithARealAddress) {
  List({{"PC-A", "10.0.0.1"}});
  Lan.Answer("10.0.0.1", true, "AA:AA:AA:AA:AA:01");
  Sweep.SweepOnce();
  Lan.Answer("10.0.0.1", true, "00:00:00:00:00:00");
  Sweep.SweepOnce();
  Lan.Answer("10.0.0.1", true, "");
  Sweep.SweepOnce();
  Lan.Answer("10.0.0.1", false, "BB:BB:BB:BB:BB:BB");
  Sweep.SweepOnce();
  EXPECT_EQ(Sweep.Snapshot().Items().at(0).GetString("mac"), "AA:AA:AA:AA:AA:01");
}

// A throwing probe counts as a failure, so two of them confirm offline, and the MAC written before
// the throw is not learnt.
TEST_F(ReachSweepTest, ProbeThatRaisesCountsAsNotAnswering) {
  List({{"PC-A", "10.0.0.1"}});
  Lan.Break("10.0.0.1");
  Sweep.SweepOnce();
  Sweep.SweepOnce();
  EXPECT_EQ(StateOf("PC-A"), "offline");
  EXPECT_EQ(Sweep.Snapshot().Items().at(0).Find("mac"), nullptr);
}

// Once tracked, pc-b is asked about under its upper-cased name. It is then skipped by the probe
// (its count stays at the two earlier sweeps), put back to unknown and left out of the snapshot.
// PC-A, not tracked, is still probed and listed.
TEST_F(ReachSweepTest, TrackedMachinesAreNotProbedAndHaveNoState) {
  List({{"PC-A", "10.0.0.1"}, {"pc-b", "10.0.0.2"}});
  Lan.Answer("10.0.0.1", true);
  Lan.Answer("10.0.0.2", true);
  Sweep.SweepOnce();
  Sweep.SweepOnce();
  ASSERT_EQ(StateOf("pc-b"), "reachable");

  std::vector<std::string> asked;
  std::mutex askedLock;
  Sweep.SetTracked([&](const std::string& computer) {
    std::lock_guard lock(askedLock);
    asked.push_back(computer);
    return computer == "PC-B";
  });
  Sweep.SweepOnce();
  EXPECT_EQ(asked, (std::vector<std::string>{"PC-A", "PC-B"}));  // upper-cased names
  EXPECT_EQ(Lan.Calls("10.0.0.2"), 2);
  EXPECT_EQ(StateOf("pc-b"), "unknown");
  EXPECT_EQ(FindItem(Sweep.Snapshot(), "c", "pc-b"), nullptr);
  EXPECT_NE(FindItem(Sweep.Snapshot(), "c", "PC-A"), nullptr);
}

// A reload that keeps a machine's address keeps its state even under a new spelling (pc-a), which
// the snapshot then shows. Since stays at kWall because the clock never moved. A new address
// resets PC-B to unknown and drops the MAC learnt on the old address.
TEST_F(ReachSweepTest, SameAddressKeepsStateAndAChangedAddressResetsIt) {
  List({{"PC-A", "10.0.0.1"}, {"PC-B", "10.0.0.2"}});
  Lan.Answer("10.0.0.1", true, "AA:AA:AA:AA:AA:01");
  Lan.Answer("10.0.0.2", true, "AA:AA:AA:AA:AA:02");
  Sweep.SweepOnce();
  Sweep.SweepOnce();

  List({{"pc-a", "10.0.0.1"}, {"PC-B", "10.0.0.22"}}, "r2");
  EXPECT_EQ(StateOf("pc-a"), "reachable");
  EXPECT_EQ(StateOf("PC-B"), "unknown");
  EXPECT_EQ(WriteJson(Sweep.Snapshot()),
            R"([{"c":"pc-a","ip":"10.0.0.1","up":1,"since":")" + LocalText(kWall) + R"(","mac":"AA:AA:AA:AA:AA:01"}])");

  Lan.Answer("10.0.0.22", false, "");
  Sweep.SweepOnce();
  Sweep.SweepOnce();
  const TJsonValue reach = Sweep.Snapshot();
  const TJsonValue* moved = FindItem(reach, "c", "PC-B");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->GetInt64("up"), 0);
  EXPECT_EQ(moved->Find("mac"), nullptr);  // the old address's MAC is gone
}

// Forty machines face a probe that blocks until sixteen run at once. Peak ends at exactly 16 only
// if the sweep runs sixteen probes in parallel and no more. With fewer threads, the wait ends at
// the deadline and peak stays below 16.
TEST_F(ReachSweepTest, ProbesRunOnAtMostSixteenThreads) {
  std::vector<std::pair<std::string, std::string>> machines;
  for (int i = 1; i <= 40; ++i) machines.push_back({"PC" + std::to_string(i), "10.0.1." + std::to_string(i)});
  List(machines);

  std::mutex lock;
  std::condition_variable changed;
  int inside = 0, peak = 0, calls = 0;
  // Caps each blocked call's wait, so a smaller pool ends the test in about five seconds instead
  // of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Sweep.SetProbe([&](const std::string&, std::string&) {
    std::unique_lock held(lock);
    ++calls;
    peak = std::max(peak, ++inside);
    changed.notify_all();
    // Hold every probe until sixteen ran at once (or the deadline passed).
    changed.wait_until(held, deadline, [&] { return peak >= 16; });
    --inside;
    return true;
  });
  Sweep.SweepOnce();
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(peak, 16);
}

// The same check for name finding: twenty names, at most eight finder calls at once.
TEST_F(ReachSweepTest, NamesRunOnAtMostEightThreads) {
  const TJsonValue items = Machines({});
  std::vector<std::string> list;
  for (int i = 0; i < 20; ++i) list.push_back("N" + std::to_string(i));
  const TJsonValue names = Names(list);
  Sweep.UpdateList("r", &items, &names);

  std::mutex lock;
  std::condition_variable changed;
  int inside = 0, peak = 0, calls = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Sweep.SetFinder([&](const std::string&, std::string&, std::string&, std::string& reason) {
    std::unique_lock held(lock);
    ++calls;
    peak = std::max(peak, ++inside);
    changed.notify_all();
    changed.wait_until(held, deadline, [&] { return peak >= 8; });
    --inside;
    reason = "找不到";
    return false;
  });
  Sweep.FindNamesOnce();
  EXPECT_EQ(calls, 20);
  EXPECT_EQ(peak, 8);
}

// A finder driven by a table: name -> (found, ip, mac, reason); "RAISE" as reason throws.
TNameFinder TableFinder(std::map<std::string, std::tuple<bool, std::string, std::string, std::string>>& table,
                        std::mutex& lock) {
  return [&table, &lock](const std::string& name, std::string& ip, std::string& mac, std::string& reason) {
    std::lock_guard held(lock);
    const auto& [found, foundIp, foundMac, why] = table.at(name);
    if (why == "RAISE") throw std::runtime_error("resolver broke");
    ip = foundIp;
    mac = foundMac;
    reason = why;
    return found;
  };
}

// A found name is logged with its address and MAC. A thrown exception becomes a rejection carrying
// its message, and any other reason is logged as a rejection except the plain not-found one. The
// round line counts names and finds.
TEST_F(ReachSweepTest, NamesOnOneAddressAreBothRejected) {
  std::mutex lock;
  std::map<std::string, std::tuple<bool, std::string, std::string, std::string>> table = {
      {"NAS", {true, "10.0.0.5", "AA:00:00:00:00:05", ""}},
      {"PRINTER", {true, "10.0.0.6", "AA:00:00:00:00:06", ""}},
      {"GONE", {false, "", "", "找不到"}},
      {"BROKEN", {false, "", "", "RAISE"}},
      {"SILENT", {false, "", "", "没有网卡回应 10.0.0.9"}},
  };
  Sweep.SetFinder(TableFinder(table, lock));
  const TJsonValue items = Machines({});
  TJsonValue names = Names({"NAS", "PRINTER", "GONE", "BROKEN", "SILENT"});
  Sweep.UpdateList("r", &items, &names);
  Sweep.FindNamesOnce();
  EXPECT_EQ(WriteJson(Sweep.NamedSnapshot()), R"([{"c":"NAS","ip":"10.0.0.5","mac":"AA:00:00:00:00:05"},)"
                                              R"({"c":"PRINTER","ip":"10.0.0.6","mac":"AA:00:00:00:00:06"}])");
  ASSERT_EQ(Log.Count("NAME_FOUND"), 2u);
  EXPECT_EQ(Log.Lines("NAME_FOUND")[0].Detail, "ip=10.0.0.5 mac=AA:00:00:00:00:05");
  const std::vector<TLoggedEvent> rejected = Log.Lines("NAME_REJECTED");
  ASSERT_EQ(rejected.size(), 2u);  // "找不到" is not logged
  EXPECT_EQ(rejected[0].Computer, "BROKEN");
  EXPECT_EQ(rejected[0].Detail, "resolver broke");
  EXPECT_EQ(rejected[1].Detail, "没有网卡回应 10.0.0.9");
  EXPECT_EQ(Log.Lines("NAME_ROUND").back().Detail, "names=5 found=2");

  // A new name on the printer's address: both go, each naming the other.
  table["SCANNER"] = {true, "10.0.0.6", "AA:00:00:00:00:07", ""};
  names.Push(TJsonValue::String("SCANNER"));
  Sweep.UpdateList("r", &items, &names);
  Sweep.FindNamesOnce();
  EXPECT_EQ(WriteJson(Sweep.NamedSnapshot()), R"([{"c":"NAS","ip":"10.0.0.5","mac":"AA:00:00:00:00:05"}])");
  const std::vector<TLoggedEvent> conflicts = Log.Lines("NAME_REJECTED");
  // Rejections are logged in name-list order. The second round adds PRINTER's conflict first,
  // BROKEN and SILENT again in between, and SCANNER's conflict last.
  ASSERT_EQ(conflicts.size(), 6u);
  EXPECT_EQ(conflicts[2].Computer, "PRINTER");
  EXPECT_EQ(conflicts[2].Detail, "与 SCANNER 解析到同一个地址 10.0.0.6");
  EXPECT_EQ(conflicts[5].Computer, "SCANNER");
  EXPECT_EQ(conflicts[5].Detail, "与 PRINTER 解析到同一个地址 10.0.0.6");
  EXPECT_EQ(Log.Lines("NAME_ROUND").back().Detail, "names=6 found=1");

  // A name dropped from the list loses its resolved entry at once.
  const TJsonValue fewer = Names({"printer"});
  Sweep.UpdateList("r", &items, &fewer);
  EXPECT_EQ(Sweep.NamedCount(), 0u);
}

// Start alone does no work while the intervals are long; the list update wakes both the sweep and
// the name round. Exactly one probe shows the sweep ran once. After Shutdown, a second Start and
// another update cause no probe within 50 ms.
TEST_F(ReachSweepTest, ThreadsSweepAndResolveAtOnceOnAnUpdateAndStopPromptly) {
  std::mutex lock;
  std::map<std::string, std::tuple<bool, std::string, std::string, std::string>> table = {
      {"NAS", {true, "10.0.0.5", "AA:00:00:00:00:05", ""}}};
  Sweep.SetFinder(TableFinder(table, lock));
  Lan.Answer("10.0.0.1", true, "AA:AA:AA:AA:AA:01");
  Sweep.Start();  // intervals stay at 60 s and 10 min: only the update can trigger work
  const TJsonValue items = Machines({{"PC-A", "10.0.0.1"}});
  const TJsonValue names = Names({"NAS"});
  Sweep.UpdateList("r", &items, &names);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s, so a slow machine still passes while a working one exits within
  // milliseconds.
  while ((Lan.Calls("10.0.0.1") == 0 || Sweep.NamedCount() == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Lan.Calls("10.0.0.1"), 1);
  EXPECT_EQ(Sweep.NamedCount(), 1u);
  Sweep.Shutdown();
  Sweep.Start();  // not restartable
  Sweep.UpdateList("r2", &items, &names);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Lan.Calls("10.0.0.1"), 1);
}

}  // namespace
