/*
 * Drives a simulated café against a LAN gateway for load tests. Each seat has its own thread,
 * which enrolls through getClient and register and then long-polls /waitNotice. Up to four
 * heartbeat threads share the seats round-robin and send getNotice heartbeats, catalog reads,
 * static-file fetches, update checks and game records. An optional cashier thread reads notices
 * from the cloud and relays them to the gateway, stamping each relay so the moment a seat receives
 * it gives a delivery latency. Counters shared by all threads live under FLock; Snapshot copies
 * them, and CafeSnapshotJson and CafeSummaryText render the copy; Stop raises FStopping, wakes
 * sleepers, cuts blocking exchanges short and joins every thread.
 */
#include "tests/support/uCafeSim.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>

#include "control/uControlProtocol.h"
#include "core/uClock.h"
#include "core/uText.h"
#include "net/uHttpsClient.h"
#include "tests/support/uLanClient.h"

using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

namespace {

// Used by every exchange except the long-poll, and by the cashier's relays.
constexpr auto kShortTimeout = 15s;
constexpr auto kWaitTimeout = 30s;  // longer than the gateway holds a long-poll (20 s)
constexpr auto kRetryGap = 1s;
constexpr const char* kSeatSignature = "X-Gateway-Response-Signature";
constexpr const char* kCashierSignature = "X-Cashier-Response-Signature";
constexpr const char* kCashierSessionHeader = "X-Dev-Cashier-Session";
// Caps how many queued receipt keys one heartbeat reports as shown; the rest wait for later
// heartbeats.
constexpr size_t kMaxShownPerPoll = 16;
// Seat addresses use this many host numbers per third octet before moving on to the next block.
constexpr int kSeatsPerBlock = 240;
constexpr const char* kSeatClient = "Tovrin";
// The starting version code a seat offers to /getUpdate; it rises only after a verified download.
constexpr int64_t kSeatClientCode = 30201;

// Heartbeat times are kept as milliseconds since this moment, in atomics.
const TSteady::time_point gSimStart = TSteady::now();

// Signed, so a `to` earlier than `from` gives a negative count.
int64_t MsSince(TSteady::time_point from, TSteady::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

// Builds the key under which CountError groups a failure, keeping a refused connection, a silent
// gateway and each HTTP status apart, for example "register 503".
std::string StatusKind(const std::string& call, const TLanAnswer& answer) {
  if (!answer.Connected) return call + " no connection";
  if (!answer.Answered) return call + " no answer";
  return call + " " + std::to_string(answer.Status);
}

// The keys of the items of the arrays `names` in `body`.
std::vector<std::string> ItemKeys(const TJsonValue& body, std::initializer_list<const char*> names) {
  std::vector<std::string> keys;
  for (const char* name : names) {
    const TJsonValue* items = body.GetArray(name);
    // A missing array is skipped, and so is an item without a string "key". Order is kept and
    // repeated keys are kept, so callers see duplicates.
    if (!items) continue;
    for (const TJsonValue& item : items->Items())
      if (std::optional<std::string> key = item.GetString("key")) keys.push_back(*key);
  }
  return keys;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// One exchange at a time whose blocking socket Stop can cut short from another thread.
class TExchangeSlot {
 public:
  // The connection lives on this stack frame. Its address is published under the lock so Interrupt
  // from another thread can break the blocking call. Once the slot is stopped, every later call
  // returns a default answer without connecting.
  TLanAnswer Exchange(const TCafeOptions& options, const std::string& source, const TLanRequest& request,
                      std::chrono::milliseconds timeout) {
    TLanConnection connection(options.GatewayPort, options.GatewayIP, source);
    connection.SetTimeout(timeout);
    {
      std::lock_guard lock(FLock);
      if (FStopped) return {};
      FCurrent = &connection;
    }
    TLanAnswer answer = connection.Exchange(request);
    // The pointer is cleared under the lock before the connection goes out of scope, so Interrupt
    // never reaches a destroyed object.
    std::lock_guard lock(FLock);
    FCurrent = nullptr;
    return answer;
  }
  // Sets the flag and interrupts under the same lock as Exchange, so an exchange either sees the
  // flag before it starts or is registered in time to be cut.
  void Interrupt() {
    std::lock_guard lock(FLock);
    FStopped = true;
    if (FCurrent) FCurrent->Interrupt();
  }

 private:
  std::mutex FLock;
  TLanConnection* FCurrent = nullptr;
  bool FStopped = false;
};

}  // namespace

std::string SeatAddress(int seat) {
  const int index = seat - 1;
  return "127.0." + std::to_string(index / kSeatsPerBlock) + "." + std::to_string(11 + index % kSeatsPerBlock);
}

// Pads to three digits, for example seat 7 gives SEAT-007; longer numbers keep all their digits
// within the 16-byte buffer.
std::string SeatComputer(int seat) {
  char name[16];
  std::snprintf(name, sizeof name, "SEAT-%03d", seat);
  return name;
}

struct TCafeSim::TSeat {
  int Number = 0;
  std::string Computer;
  std::string IP;
  std::string Mac;
  // Written by the seat thread once enrollment succeeds. Heartbeat threads skip seats until it is
  // set.
  std::atomic<bool> Registered{false};
  // True only while a /waitNotice exchange is in flight; Snapshot counts these seats as waiting.
  std::atomic<bool> Waiting{false};
  // -1 means no signed heartbeat yet, and Snapshot does not count the seat as online.
  std::atomic<int64_t> LastHeartbeatMs{-1};  // since the simulator's start
  // Two slots so the seat thread's long-poll never blocks the heartbeat thread's calls, and Stop
  // can cut both.
  TExchangeSlot WaitSlot;
  TExchangeSlot HeartbeatSlot;
  // The long-poll's place in the gateway's stream; the seat's own thread only.
  std::string Epoch;
  // Echoed back in every /waitNotice and replaced by the values the answer carries, if present.
  int64_t Cursor = 0;
  // Receipts received and not yet reported shown, and those reported; under the
  // simulator's lock.
  std::vector<std::string> Unshown;
  // Once a key is here, neither a delivery nor a heartbeat answer queues it again.
  std::set<std::string> Shown;
  // A second delivery of a key to the same seat counts as a duplicate instead of a reach.
  std::set<std::string> Seen;            // notice keys delivered to this seat
  int64_t Games = 0;                     // games reported; the heartbeat thread only
  int64_t ClientCode = kSeatClientCode;  // the seat client's version code; the heartbeat thread only
};

// Runs on its own thread. It enters the cashier through the gateway's getCashier, opens the cloud
// cashier page to obtain a session header, then polls the cloud for notices after the last relayed
// id and posts each one to the gateway's /relayNotice.
class TCafeSim::TCashier {
 public:
  explicit TCashier(TCafeSim& cafe) : FCafe(cafe) {}

  void Run() {
    TSteady::time_point entryAt{};
    while (!FCafe.FStopping) {
      // Re-enters when there is no session or when the entry is older than CashierEntryMs. A 401
      // from the cloud clears the session and forces re-entry on the next round.
      if (FSession.empty() || TSteady::now() - entryAt > std::chrono::milliseconds(FCafe.FOptions.CashierEntryMs)) {
        if (OpenEntry()) entryAt = TSteady::now();
      }
      if (!FSession.empty()) RelayNewNotices();
      FCafe.Sleep(std::chrono::milliseconds(FCafe.FOptions.CashierPollMs));
    }
  }
  void Interrupt() { FSlot.Interrupt(); }

 private:
  // Any failure is counted and returns false, so Run retries on its next poll. The response
  // signature must match the nonce of this request's own stamp. Missing URL fields become empty
  // strings.
  bool OpenEntry() {
    const TCafeOptions& options = FCafe.FOptions;
    const TRequestStamp stamp;
    const TLanAnswer answer =
        FSlot.Exchange(options, "127.0.0.1", CashierGet(options.CashierKey, stamp), kShortTimeout);
    // After Stop, the exchange may have been cut short, so the answer is ignored and not counted
    // as an error.
    if (FCafe.FStopping) return false;
    if (answer.Status != 200 || !HasResponseSignature(answer, kCashierSignature, options.CashierKey, stamp.Nonce)) {
      FCafe.CountError(answer.Status == 200 ? "getCashier unsigned" : StatusKind("getCashier", answer));
      return false;
    }
    const std::optional<TJsonValue> body = TryParseJson(answer.Body);
    const std::string url = body ? body->GetString("cashier_url").value_or("") : "";
    const std::string origin = body ? body->GetString("server_url").value_or("") : "";
    try {
      const THttpsResult page = CloudGet(url, "");
      const std::string session = page.Headers.Value(kCashierSessionHeader);
      if (page.Status != 200 || session.empty()) {
        FCafe.CountError("cashier page " + std::to_string(page.Status));
        return false;
      }
      FSession = session;
      FOrigin = origin;
    } catch (const std::exception&) {
      FCafe.CountError("cashier page unreachable");
      return false;
    }
    // The counter is shared with Snapshot on other threads, hence the café's lock.
    std::lock_guard lock(FCafe.FLock);
    ++FCafe.FCashierEntries;
    return true;
  }

  // Stops at the first failed relay. FLastId then stays at the last success, so the next poll asks
  // for the failed notice again.
  void RelayNewNotices() {
    THttpsResult list;
    try {
      list = CloudGet(FOrigin + "/cashier/notices?after=" + std::to_string(FLastId), FSession);
    } catch (const std::exception&) {
      FCafe.CountError("cloud notices unreachable");
      return;
    }
    if (list.Status == 401) FSession.clear();
    if (list.Status != 200) return;
    const std::optional<TJsonValue> body = TryParseJson(list.Body);
    const TJsonValue* notices = body ? body->GetArray("notices") : nullptr;
    if (!notices) return;
    for (const TJsonValue& notice : notices->Items()) {
      if (FCafe.FStopping || !Relay(notice)) return;
    }
  }

  // The relay moment is noted before the exchange, because the gateway may push the notice to
  // seats before this call returns. The key "b" plus the id is compared with the keys seats later
  // receive, and a latency is counted only when they match.
  bool Relay(const TJsonValue& notice) {
    const TCafeOptions& options = FCafe.FOptions;
    const int64_t id = notice.GetInt64("id").value_or(0);
    TJsonValue members = TJsonValue::Object();
    members.Add("receipt", Text(notice.GetString("receipt").value_or("")));
    members.Add("signature", Text(notice.GetString("signature").value_or("")));
    const TRequestStamp stamp;
    const TLanRequest request = CashierPost("/relayNotice", options.CashierKey, std::move(members), stamp);
    FCafe.NoteRelay("b" + std::to_string(id), TSteady::now());
    const TLanAnswer answer = FSlot.Exchange(options, "127.0.0.1", request, kShortTimeout);
    if (FCafe.FStopping) return false;
    if (answer.Status != 200 || !HasResponseSignature(answer, kCashierSignature, options.CashierKey, stamp.Nonce)) {
      FCafe.CountError(answer.Status == 200 ? "relayNotice unsigned" : StatusKind("relayNotice", answer));
      return false;
    }
    // Taking the maximum keeps an out-of-order id from moving the cursor back.
    FLastId = std::max(FLastId, id);
    std::lock_guard lock(FCafe.FLock);
    ++FCafe.FNoticesRelayed;
    return true;
  }

  // Sends the session header only when there is one, and caps the answer at 1 MiB. Failures
  // surface as exceptions, which every caller catches and counts.
  THttpsResult CloudGet(const std::string& url, const std::string& session) const {
    THttpsRequest request;
    request.Method = THttpsMethod::Get;
    request.Url = url;
    if (!session.empty()) request.Headers.emplace_back(kCashierSessionHeader, session);
    request.UserAgent = "Tillmere-sim/1.0";
    request.ExtraCaFile = FCafe.FOptions.CloudCaFile;
    request.AnswerLimit = 1024 * 1024;
    return HttpsCall(request);
  }

  TCafeSim& FCafe;
  TExchangeSlot FSlot;
  std::string FSession;
  std::string FOrigin;
  int64_t FLastId = 0;
};

// Each seat gets its number, name, address and a MAC built from the number's two low bytes: seat
// 300 (0x12C) gives 02-00-00-00-01-2C. The cashier exists only when a cashier key is configured.
TCafeSim::TCafeSim(TCafeOptions options) : FOptions(std::move(options)) {
  for (int number = 1; number <= FOptions.Seats; ++number) {
    auto seat = std::make_unique<TSeat>();
    seat->Number = number;
    seat->Computer = SeatComputer(number);
    seat->IP = SeatAddress(number);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02-00-00-00-%02X-%02X", (number >> 8) & 0xFF, number & 0xFF);
    seat->Mac = mac;
    FSeats.push_back(std::move(seat));
  }
  if (!FOptions.CashierKey.empty()) FCashier = std::make_unique<TCashier>(*this);
}

TCafeSim::~TCafeSim() { Stop(); }

// Seat threads capture references to elements of FSeats, so FSeats must not change while threads
// run. Up to four heartbeat threads split the seats by stride: with four threads, thread 0 serves
// indexes 0, 4, 8 and so on. With no seats, no heartbeat thread starts.
void TCafeSim::Start() {
  for (auto& seat : FSeats) FThreads.emplace_back([this, &seat] { RunSeat(*seat); });
  const size_t heartbeatThreads = std::min<size_t>(4, FSeats.size());
  for (size_t first = 0; first < heartbeatThreads; ++first)
    FThreads.emplace_back([this, first, heartbeatThreads] { RunHeartbeats(first, heartbeatThreads); });
  if (FCashier) FThreads.emplace_back([this] { FCashier->Run(); });
  if (!FOptions.ControlSecret.empty()) FThreads.emplace_back([this] { RunControlCentre(); });
}

void TCafeSim::Stop() {
  // The exchange makes a second Stop, including the destructor's, return at once.
  if (FStopping.exchange(true)) return;
  {
    std::lock_guard lock(FSleepLock);  // a sleeper between its check and its wait sees the flag
  }
  // Blocking exchanges do not watch the flag, so each slot is interrupted before joining.
  // Otherwise a long-poll could hold its join for up to 30 s.
  FSleepWake.notify_all();
  for (auto& seat : FSeats) {
    seat->WaitSlot.Interrupt();
    seat->HeartbeatSlot.Interrupt();
  }
  if (FCashier) FCashier->Interrupt();
  for (std::thread& thread : FThreads) thread.join();
  FThreads.clear();
}

// Returns true if the full duration passed and false if Stop ended it early. The predicate makes a
// wake-up without a stop go back to waiting.
bool TCafeSim::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(FSleepLock);
  return !FSleepWake.wait_for(lock, duration, [this] { return FStopping.load(); });
}

// With 100 seats, seat 51 waits 50 × 1000 / 100 = 500 ms before its first call. Enrollment is
// retried every second until it succeeds or Stop comes.
void TCafeSim::RunSeat(TSeat& seat) {
  // The seats of a café are not switched on in the same millisecond: spread their first
  // calls over a second.
  Sleep(std::chrono::milliseconds((seat.Number - 1) * 1000 / static_cast<int>(FSeats.size())));
  while (!FStopping && !Enroll(seat)) Sleep(kRetryGap);
  while (!FStopping) Wait(seat);
}

// Both calls use the seat's WaitSlot, so Stop can cut them. Registered is set only after a signed
// getClient and a signed register.
bool TCafeSim::Enroll(TSeat& seat) {
  const TRequestStamp infoStamp;
  const TLanAnswer info =
      seat.WaitSlot.Exchange(FOptions, seat.IP, SeatGet(FOptions.GatewayKey, infoStamp), kShortTimeout);
  if (FStopping) return false;
  if (info.Status != 200 || !HasResponseSignature(info, kSeatSignature, FOptions.GatewayKey, infoStamp.Nonce)) {
    CountError(info.Status == 200 ? "getClient unsigned" : StatusKind("getClient", info));
    return false;
  }
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", Text(seat.Computer));
  members.Add("ip", Text(seat.IP));
  members.Add("mac", Text(seat.Mac));
  members.Add("version", Text("3.2.1"));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.WaitSlot.Exchange(
      FOptions, seat.IP, SeatPost("/register", FOptions.GatewayKey, std::move(members), stamp), kShortTimeout);
  if (FStopping) return false;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(answer.Status == 200 ? "register unsigned" : StatusKind("register", answer));
    return false;
  }
  seat.Registered = true;
  return true;
}

// The long-poll's timeout is longer than the gateway's hold, so an empty hold ends with an answer
// and not a timeout. The receive time is taken before parsing so latency excludes this thread's
// own work. A failure sleeps one second so a down gateway is not hammered.
void TCafeSim::Wait(TSeat& seat) {
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", Text(seat.Computer));
  members.Add("ip", Text(seat.IP));
  members.Add("cursor", TJsonValue::Int(seat.Cursor));
  members.Add("stream_epoch", Text(seat.Epoch));
  const TRequestStamp stamp;
  const TLanRequest request = SeatPost("/waitNotice", FOptions.GatewayKey, std::move(members), stamp);
  seat.Waiting = true;
  const TLanAnswer answer = seat.WaitSlot.Exchange(FOptions, seat.IP, request, kWaitTimeout);
  seat.Waiting = false;
  const TSteady::time_point at = TSteady::now();
  if (FStopping) return;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(answer.Status == 200 ? "waitNotice unsigned" : StatusKind("waitNotice", answer));
    Sleep(kRetryGap);
    return;
  }
  const std::optional<TJsonValue> body = TryParseJson(answer.Body);
  if (!body || !body->IsObject()) {
    CountError("waitNotice no JSON");
    Sleep(kRetryGap);
    return;
  }
  // Values absent from the answer keep the seat's previous cursor and epoch.
  seat.Cursor = body->GetInt64("cursor").value_or(seat.Cursor);
  seat.Epoch = body->GetString("stream_epoch").value_or(seat.Epoch);
  Delivered(seat, *body, at);
}

// Runs under FLock. Keys starting with "nf" are queued as unshown receipts for the next heartbeat
// unless already shown or queued. Every key counts as a delivery. A key this seat has already seen
// counts only as a duplicate and adds neither a seat reach nor a latency. Latency is recorded only
// for keys the cashier relayed.
void TCafeSim::Delivered(TSeat& seat, const TJsonValue& body, TSteady::time_point at) {
  std::lock_guard lock(FLock);
  for (const std::string& key : ItemKeys(body, {"notices", "direct", "netfee_receipts"})) {
    if (key.starts_with("nf") && !seat.Shown.contains(key) &&
        std::find(seat.Unshown.begin(), seat.Unshown.end(), key) == seat.Unshown.end())
      seat.Unshown.push_back(key);
    auto [entry, fresh] = FNotices.try_emplace(key);
    if (fresh) {
      entry->second.Key = key;
      // Keeps first-seen order, which Snapshot uses to list notices.
      FNoticeOrder.push_back(key);
    }
    ++FDeliveries;
    if (!seat.Seen.insert(key).second) {
      ++entry->second.Duplicates;
      ++FDuplicates;
      continue;
    }
    ++entry->second.Seats;
    if (const auto relayed = FRelayedAt.find(key); relayed != FRelayedAt.end()) {
      entry->second.Relayed = true;
      FLatenciesMs.push_back(std::chrono::duration<double, std::milli>(at - relayed->second).count());
    }
  }
}

// The thread serves indexes first, first + step, and so on. Heartbeat due times start at the
// clock's epoch, so a seat gets its first heartbeat as soon as it is registered. Each pass sleeps
// until the earliest due time, at most 250 ms. A GameEveryMs of 0 turns game reports off.
void TCafeSim::RunHeartbeats(size_t first, size_t step) {
  std::vector<TSteady::time_point> due(FSeats.size(), TSteady::time_point{});
  // The first game of each seat comes one period after the start, spread over the seats.
  std::vector<TSteady::time_point> gameDue(FSeats.size());
  // With GameEveryMs 60000 and 10 seats, index 3 first reports at 60000 + 18000 = 78000 ms after
  // the thread starts. A seat that registers later than that reports its first game at once.
  for (size_t index = first; index < FSeats.size(); index += step)
    gameDue[index] = TSteady::now() + std::chrono::milliseconds(FOptions.GameEveryMs) +
                     std::chrono::milliseconds(FOptions.GameEveryMs * index / std::max<size_t>(FSeats.size(), 1));
  while (!FStopping) {
    TSteady::time_point next = TSteady::now() + 250ms;
    for (size_t index = first; index < FSeats.size() && !FStopping; index += step) {
      TSeat& seat = *FSeats[index];
      if (!seat.Registered) continue;
      if (TSteady::now() >= due[index]) {
        Heartbeat(seat);
        due[index] = TSteady::now() + std::chrono::milliseconds(FOptions.HeartbeatMs);
      }
      next = std::min(next, due[index]);
      if (FOptions.GameEveryMs == 0) continue;
      if (TSteady::now() >= gameDue[index]) {
        ReportGame(seat);
        gameDue[index] = TSteady::now() + std::chrono::milliseconds(FOptions.GameEveryMs);
      }
      next = std::min(next, gameDue[index]);
    }
    // A due time can pass while calls run, making the rest negative; the loop then goes round
    // without sleeping.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(next - TSteady::now());
    if (rest > 0ms) Sleep(rest);
  }
}

// Reports up to 16 queued receipts as shown. They leave Unshown only after a signed answer, so a
// failed heartbeat reports them again next time. Keys are erased by value, so keys the seat thread
// queues meanwhile stay queued. Receipts listed in the answer are queued too, and a new one
// triggers WakeNetfee. The catalog read, static fetch and, for the first UpdateSeats seats, update
// check follow.
void TCafeSim::Heartbeat(TSeat& seat) {
  // A function-local static, computed once and shared by every seat and thread.
  static const std::string bootAt = FormatLocalDateTime(LocalNow(), false);
  std::vector<std::string> reporting;
  {
    std::lock_guard lock(FLock);
    const size_t count = std::min(kMaxShownPerPoll, seat.Unshown.size());
    reporting.assign(seat.Unshown.begin(), seat.Unshown.begin() + static_cast<std::ptrdiff_t>(count));
  }
  TJsonValue shown = TJsonValue::Array();
  for (const std::string& key : reporting) shown.Push(Text(key));
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", Text(seat.Computer));
  members.Add("mac", Text(seat.Mac));
  members.Add("gateway", Text("127.0.0.1"));
  members.Add("boot_at", Text(bootAt));
  members.Add("version", Text("3.2.1"));
  // Varies by seat: seat 20 gives 740 % 600 = 140.
  members.Add("idle", TJsonValue::Int((seat.Number * 37) % 600));
  members.Add("lockscr", TJsonValue::Int(0));
  members.Add("notice_shown", std::move(shown));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(
      FOptions, seat.IP, SeatPost("/getNotice", FOptions.GatewayKey, std::move(members), stamp), kShortTimeout);
  if (FStopping) return;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(answer.Status == 200 ? "getNotice unsigned" : StatusKind("getNotice", answer));
    return;
  }
  // Stored before the body is parsed; Snapshot counts the seat online while this is recent.
  seat.LastHeartbeatMs = MsSince(gSimStart, TSteady::now());
  const std::optional<TJsonValue> body = TryParseJson(answer.Body);
  bool newReceipt = false;
  {
    std::lock_guard lock(FLock);
    ++FHeartbeats;
    for (const std::string& key : reporting) {
      std::erase(seat.Unshown, key);
      if (seat.Shown.insert(key).second) ++FReceiptsShown;
    }
    if (body)
      for (const std::string& key : ItemKeys(*body, {"netfee_receipts"}))
        if (!seat.Shown.contains(key) &&
            std::find(seat.Unshown.begin(), seat.Unshown.end(), key) == seat.Unshown.end()) {
          seat.Unshown.push_back(key);
          newReceipt = true;
        }
  }
  if (newReceipt) WakeNetfee(seat);
  ReadCatalog(seat);
  FetchStaticFile(seat);
  if (seat.Number <= FOptions.UpdateSeats) CheckForUpdate(seat);
}

// Needs "scheduled" true and "funds_authorized" false, both present. A missing value fails either
// comparison and counts as invalid.
void TCafeSim::WakeNetfee(TSeat& seat) {
  TJsonValue members = TJsonValue::Object();
  members.Add("purpose", Text("netfee-wake"));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(
      FOptions, seat.IP, SeatPost("/netfee/wake", FOptions.GatewayKey, std::move(members), stamp), kShortTimeout);
  if (FStopping) return;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce))
    return CountError(answer.Status == 200 ? "netfee-wake unsigned" : StatusKind("netfee-wake", answer));
  const TJsonValue body = TryParseJson(answer.Body).value_or(TJsonValue());
  if (body.GetBoolean("scheduled") != true || body.GetBoolean("funds_authorized") != false)
    return CountError("netfee-wake invalid");
  std::lock_guard lock(FLock);
  ++FNetfeeWakes;
}

// A shared counter under FLock rotates the four paths across all seats. A 200 with an X-VX-Cache
// header and a body is tallied under that header's value, a 404 or 502 under "cloud", and anything
// else as an error. The request carries no signature.
void TCafeSim::FetchStaticFile(TSeat& seat) {
  // The static files of the development cloud's store site, as a seat's pages load them.
  static const char* const kFiles[] = {"%2Fassets%2Fapp.js", "%2Fassets%2Fapp.css", "%2Fbrand-logo.png",
                                       "%2Fsite-logo.svg"};
  TLanRequest request;
  {
    std::lock_guard lock(FLock);
    request.Target = std::string("/cache?u=") + kFiles[FStaticFetches++ % std::size(kFiles)];
  }
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(FOptions, seat.IP, request, kShortTimeout);
  if (FStopping) return;
  std::string outcome;
  if (answer.Status == 200 && !answer.Header("X-VX-Cache").empty() && !answer.Body.empty())
    outcome = answer.Header("X-VX-Cache");
  else if (answer.Status == 404 || answer.Status == 502)
    outcome = "cloud";
  else
    return CountError(StatusKind("cache", answer));
  std::lock_guard lock(FLock);
  ++FWebCache[outcome];
}

// Downloads only when the offer says update true. Both size and SHA-256 must match the downloaded
// body; a missing value fails the check. ClientCode advances only after a match, so a damaged
// download leaves the seat offering the old code and it is tried again.
void TCafeSim::CheckForUpdate(TSeat& seat) {
  TJsonValue members = TJsonValue::Object();
  members.Add("component", Text(kSeatClient));
  members.Add("current_version_code", TJsonValue::Int(seat.ClientCode));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(
      FOptions, seat.IP, SeatPost("/getUpdate", FOptions.GatewayKey, std::move(members), stamp), kShortTimeout);
  if (FStopping) return;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(answer.Status == 200 ? "getUpdate unsigned" : StatusKind("getUpdate", answer));
    return;
  }
  const TJsonValue offer = TryParseJson(answer.Body).value_or(TJsonValue());
  if (offer.GetBoolean("update") != true) return;
  TLanRequest download;
  download.Target = offer.GetString("download_path").value_or("");
  const TLanAnswer package = seat.HeartbeatSlot.Exchange(FOptions, seat.IP, download, kShortTimeout);
  if (FStopping) return;
  if (package.Status != 200) return CountError(StatusKind("downloadUpdate", package));
  if (offer.GetInt64("size") != static_cast<int64_t>(package.Body.size()) ||
      offer.GetString("sha256") != Sha256Hex(package.Body))
    return CountError("downloadUpdate damaged");
  seat.ClientCode = offer.GetInt64("version_code").value_or(seat.ClientCode);
  std::lock_guard lock(FLock);
  ++FUpdatesDownloaded;
  FUpdateVersion = std::string(kSeatClient) + " " + offer.GetString("version").value_or("") + " (" +
                   std::to_string(seat.ClientCode) + ")";
}

void TCafeSim::ReadCatalog(TSeat& seat) {
  TJsonValue members = TJsonValue::Object();
  members.Add("kind", Text("catalog"));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(
      FOptions, seat.IP, EdgeReadPost(StampedJsonBody(std::move(members), stamp), FOptions.GatewayKey), kShortTimeout);
  if (FStopping) return;
  if (answer.Status != 200 || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(answer.Status == 200 ? "edge/read unsigned" : StatusKind("edge/read", answer));
    return;
  }
  const std::optional<TJsonValue> body = TryParseJson(answer.Body);
  // An unparseable body or a missing flag counts as cloud-required, not as an error.
  const bool confirmed = body && body->GetBoolean("confirmed") == true;
  std::lock_guard lock(FLock);
  ++(confirmed ? FCatalogConfirmed : FCatalogCloudRequired);
}

void TCafeSim::CountError(const std::string& kind) {
  std::lock_guard lock(FLock);
  ++FErrors[kind];
}

// try_emplace keeps the first moment, so a relay retried after a failure still measures from its
// first attempt.
void TCafeSim::NoteRelay(const std::string& key, TSteady::time_point at) {
  std::lock_guard lock(FLock);
  FRelayedAt.try_emplace(key, at);
}

// The control centre's status read: the signed snapshot, verified as the window shows it.
void TCafeSim::RunControlCentre() {
  while (!FStopping) {
    TStatusFetch fetch;
    fetch.Port = FOptions.GatewayPort;
    fetch.Key = FOptions.ControlSecret;
    try {
      const TJsonValue snapshot = FetchStatusSnapshot(fetch);
      const TJsonValue* machines = snapshot.GetObject("machines");
      std::lock_guard lock(FLock);
      ++FControlVerified;
      FControlStore = snapshot.GetString("store").value_or("");
      FControlMachines = machines != nullptr ? machines->GetInt64("total").value_or(0) : 0;
    } catch (const std::exception& e) {
      std::lock_guard lock(FLock);
      ++FControlRefused;
      FControlError = e.what();
    }
    Sleep(std::chrono::milliseconds(FOptions.ControlPollMs));
  }
}

// Per-seat atomics are read without the lock. A seat is online if its last signed heartbeat is
// within two heartbeat periods: with HeartbeatMs 5000, a heartbeat at 90000 ms is online at 99000
// ms (9000 ≤ 10000).
TCafeSnapshot TCafeSim::Snapshot() const {
  TCafeSnapshot snapshot;
  snapshot.Seats = static_cast<int>(FSeats.size());
  const int64_t now = MsSince(gSimStart, TSteady::now());
  for (const auto& seat : FSeats) {
    snapshot.Registered += seat->Registered ? 1 : 0;
    snapshot.Waiting += seat->Waiting ? 1 : 0;
    const int64_t last = seat->LastHeartbeatMs;
    if (last >= 0 && now - last <= 2 * static_cast<int64_t>(FOptions.HeartbeatMs)) ++snapshot.Online;
  }
  std::lock_guard lock(FLock);
  snapshot.Heartbeats = FHeartbeats;
  snapshot.NoticesRelayed = FNoticesRelayed;
  snapshot.Deliveries = FDeliveries;
  snapshot.Duplicates = FDuplicates;
  snapshot.ReceiptsShown = FReceiptsShown;
  snapshot.CashierEntries = FCashierEntries;
  snapshot.GamesAccepted = FGamesAccepted;
  snapshot.GamesQueued = FGamesQueued;
  snapshot.CatalogConfirmed = FCatalogConfirmed;
  snapshot.CatalogCloudRequired = FCatalogCloudRequired;
  snapshot.WebCache = FWebCache;
  snapshot.UpdatesDownloaded = FUpdatesDownloaded;
  snapshot.NetfeeWakes = FNetfeeWakes;
  snapshot.UpdateVersion = FUpdateVersion;
  snapshot.ControlVerified = FControlVerified;
  snapshot.ControlRefused = FControlRefused;
  snapshot.ControlMachines = FControlMachines;
  snapshot.ControlStore = FControlStore;
  snapshot.ControlError = FControlError;
  snapshot.P50Ms = Percentile(FLatenciesMs, 0.50);
  snapshot.P99Ms = Percentile(FLatenciesMs, 0.99);
  snapshot.Errors = FErrors;
  // at() cannot throw: Delivered adds each key to FNotices and FNoticeOrder together.
  for (const std::string& key : FNoticeOrder) snapshot.Notices.push_back(FNotices.at(key));
  return snapshot;
}

// Games rises before use, so match ids start at 1, odd counts are wins, and a failed report's id
// is not reused. A signed 200 counts as accepted and a signed 202 as queued.
void TCafeSim::ReportGame(TSeat& seat) {
  TJsonValue record = TJsonValue::Object();
  record.Add("game", Text("game_lol"));
  record.Add("match_id", Text(seat.Computer + "-" + std::to_string(++seat.Games)));
  record.Add("result", Text(seat.Games % 2 ? "win" : "loss"));
  TJsonValue members = TJsonValue::Object();
  members.Add("computer", Text(seat.Computer));
  members.Add("ip", Text(seat.IP));
  members.Add("mac", Text(seat.Mac));
  members.Add("record", std::move(record));
  const TRequestStamp stamp;
  const TLanAnswer answer = seat.HeartbeatSlot.Exchange(
      FOptions, seat.IP, SeatPost("/gameRecord", FOptions.GatewayKey, std::move(members), stamp), kShortTimeout);
  if (FStopping) return;
  const bool known = answer.Status == 200 || answer.Status == 202;
  if (!known || !HasResponseSignature(answer, kSeatSignature, FOptions.GatewayKey, stamp.Nonce)) {
    CountError(known ? "gameRecord unsigned" : StatusKind("gameRecord", answer));
    return;
  }
  std::lock_guard lock(FLock);
  ++(answer.Status == 200 ? FGamesAccepted : FGamesQueued);
}

TJsonValue CafeSnapshotJson(const TCafeSnapshot& snapshot) {
  TJsonValue notices = TJsonValue::Array();
  for (const TCafeNotice& notice : snapshot.Notices) {
    TJsonValue item = TJsonValue::Object();
    item.Add("key", Text(notice.Key));
    item.Add("seats", TJsonValue::Int(notice.Seats));
    item.Add("duplicates", TJsonValue::Int(notice.Duplicates));
    item.Add("relayed", TJsonValue::Boolean(notice.Relayed));
    notices.Push(std::move(item));
  }
  TJsonValue errors = TJsonValue::Object();
  for (const auto& [kind, count] : snapshot.Errors) errors.Add(kind, TJsonValue::Int(count));
  // Converts milliseconds to whole microseconds by truncation: 12.3456 ms becomes 12345.
  auto ms = [](double value) { return TJsonValue::Int(static_cast<int64_t>(value * 1000)); };
  TJsonValue json = TJsonValue::Object();
  json.Add("seats", TJsonValue::Int(snapshot.Seats));
  json.Add("registered", TJsonValue::Int(snapshot.Registered));
  json.Add("online", TJsonValue::Int(snapshot.Online));
  json.Add("waiting", TJsonValue::Int(snapshot.Waiting));
  json.Add("heartbeats", TJsonValue::Int(snapshot.Heartbeats));
  json.Add("notices_relayed", TJsonValue::Int(snapshot.NoticesRelayed));
  json.Add("deliveries", TJsonValue::Int(snapshot.Deliveries));
  json.Add("duplicates", TJsonValue::Int(snapshot.Duplicates));
  json.Add("receipts_shown", TJsonValue::Int(snapshot.ReceiptsShown));
  json.Add("cashier_entries", TJsonValue::Int(snapshot.CashierEntries));
  json.Add("games_accepted", TJsonValue::Int(snapshot.GamesAccepted));
  json.Add("games_queued", TJsonValue::Int(snapshot.GamesQueued));
  json.Add("catalog_confirmed", TJsonValue::Int(snapshot.CatalogConfirmed));
  json.Add("catalog_cloud_required", TJsonValue::Int(snapshot.CatalogCloudRequired));
  TJsonValue webCache = TJsonValue::Object();
  for (const auto& [source, count] : snapshot.WebCache) webCache.Add(source, TJsonValue::Int(count));
  json.Add("web_cache", std::move(webCache));
  json.Add("netfee_wakes", TJsonValue::Int(snapshot.NetfeeWakes));
  json.Add("updates_downloaded", TJsonValue::Int(snapshot.UpdatesDownloaded));
  json.Add("update_version", Text(snapshot.UpdateVersion));
  json.Add("control_verified", TJsonValue::Int(snapshot.ControlVerified));
  json.Add("control_refused", TJsonValue::Int(snapshot.ControlRefused));
  json.Add("control_machines", TJsonValue::Int(snapshot.ControlMachines));
  json.Add("p50_us", ms(snapshot.P50Ms));
  json.Add("p99_us", ms(snapshot.P99Ms));
  json.Add("errors", std::move(errors));
  json.Add("notices", std::move(notices));
  return json;
}

// Each line is formatted into a 256-byte buffer, and snprintf cuts anything longer, such as a long
// store name.
std::string CafeSummaryText(const TCafeSnapshot& s) {
  char line[256];
  std::string text;
  std::snprintf(line, sizeof line, "  seats     %4d/%d registered  %4d online  %4d waiting  %6lld heartbeats\n",
                s.Registered, s.Seats, s.Online, s.Waiting, static_cast<long long>(s.Heartbeats));
  text += line;
  int complete = 0;
  // A notice counts as complete when it was relayed and as many distinct seats received it as the
  // café has.
  for (const TCafeNotice& notice : s.Notices) complete += notice.Relayed && notice.Seats == s.Seats ? 1 : 0;
  std::snprintf(line, sizeof line,
                "  notices   %4lld relayed  %4d reached every seat  %6lld delivered  %lld duplicates\n",
                static_cast<long long>(s.NoticesRelayed), complete, static_cast<long long>(s.Deliveries),
                static_cast<long long>(s.Duplicates));
  text += line;
  std::snprintf(line, sizeof line, "  delivery  p50 %.1f ms  p99 %.1f ms (relay to seat)\n", s.P50Ms, s.P99Ms);
  text += line;
  std::snprintf(line, sizeof line, "  receipts  %4lld shown     cashier %lld entries\n",
                static_cast<long long>(s.ReceiptsShown), static_cast<long long>(s.CashierEntries));
  text += line;
  std::snprintf(line, sizeof line, "  games     %4lld taken by the cloud  %4lld queued by the gateway\n",
                static_cast<long long>(s.GamesAccepted), static_cast<long long>(s.GamesQueued));
  text += line;
  std::snprintf(line, sizeof line, "  catalog   %4lld read from the gateway's projection  %lld sent to the cloud\n",
                static_cast<long long>(s.CatalogConfirmed), static_cast<long long>(s.CatalogCloudRequired));
  text += line;
  const auto served = [&](const char* source) {
    const auto found = s.WebCache.find(source);
    return static_cast<long long>(found == s.WebCache.end() ? 0 : found->second);
  };
  std::snprintf(line, sizeof line,
                "  webcache  %4lld HIT  %lld MISS  %lld REVALIDATED  %lld STALE  %lld sent to the cloud (/cache)\n",
                served("HIT"), served("MISS"), served("REVALIDATED"), served("STALE"), served("cloud"));
  text += line;
  std::snprintf(line, sizeof line,
                "  netfee    %4lld early exchanges scheduled (/netfee/wake after a new net-fee receipt)\n",
                static_cast<long long>(s.NetfeeWakes));
  text += line;
  if (s.UpdatesDownloaded == 0)
    text += "  update    none downloaded yet (the first seat asks /getUpdate with every heartbeat)\n";
  else
    text += "  update    " + s.UpdateVersion + " downloaded " + std::to_string(s.UpdatesDownloaded) +
            "x through /downloadUpdate, size and SHA-256 checked\n";
  // Neither counter rises without the control thread, which runs only when a control secret is
  // configured.
  if (s.ControlVerified + s.ControlRefused == 0) {
    text += "  control   no status read yet (needs BackendClientSecret in Orvane.ini)\n";
  } else {
    std::snprintf(line, sizeof line,
                  "  control   %4lld signed snapshots verified (store %s, %lld machines)  %lld refused",
                  static_cast<long long>(s.ControlVerified), s.ControlStore.c_str(),
                  static_cast<long long>(s.ControlMachines), static_cast<long long>(s.ControlRefused));
    text += line;
    text += s.ControlRefused > 0 ? ": " + s.ControlError + "\n" : "\n";
  }
  std::string errors;
  // Joins the error kinds in map order, as "kind xN" separated by commas.
  for (const auto& [kind, count] : s.Errors)
    errors += (errors.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
  text += "  errors    " + (errors.empty() ? std::string("none") : errors) + "\n";
  return text;
}
