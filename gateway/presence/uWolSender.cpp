/*
 * Turns cloud wake commands into Wake-on-LAN packets. Handle passes each object to HandleCommand,
 * which reads the id with CommandId, parses the MAC, records the id under FLock with
 * RememberLocked, and computes broadcast targets from the local network. SendAsync then sends on a
 * detached thread. Sent ids and their expiry times live in FSent, which is saved to and reloaded
 * from a JSON state file. The sender and its threads share one TShared block holding the log, the
 * count of running threads and the stop flag. The destructor sets that flag, and the threads check
 * it between rounds.
 */
#include "gateway/presence/uWolSender.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/uClock.h"
#include "core/uMutex.h"
#include "core/uText.h"
#include "platform/uFiles.h"
#include "platform/uUdp.h"

namespace fs = std::filesystem;

namespace {

// Longer computer names are cut to this many characters before they appear in log lines.
constexpr size_t kComputerChars = 64;
constexpr uint32_t kDestroyWaitMs = 3000;
// Written before the JSON of the state file; LoadState parses with AllowByteOrderMark, so the file
// reads back.
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Gives 0 to 15 for a hex digit and -1 otherwise, so ParseWolMac uses the same call both to
// validate and to convert.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DottedText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

// The id as its text (a JSON number or a numeric string), parsed; 0 when unusable.
int64_t CommandId(const TJsonValue& command) {
  const TJsonValue* id = command.Find("id");
  if (!id) return 0;
  const std::optional<std::string> text = id->IsNumber() ? id->NumberText() : id->AsString();
  const std::optional<int64_t> value = text ? ParseInt64(*text) : std::nullopt;
  // Zero, negative or unparsable ids all give 0, which HandleCommand treats as no command.
  return value && *value > 0 ? *value : 0;
}

}  // namespace

// Each send thread holds its own shared_ptr copy, so the log, counter and stop flag stay valid
// even if the sender is destroyed while a thread still runs.
struct TWolSender::TShared {
  TWolLog Log;
  std::atomic<int> Active{0};
  std::atomic<bool> Stopping{false};
  TMutex StopLock;  // for StopSignal only: Stopping is atomic
  TCondVar StopSignal;

  // Swallowing log exceptions keeps a faulty log from ending a send thread or escaping the
  // destructor.
  void Write(const std::string& event, const std::string& computer, const std::string& detail) const {
    if (!Log) return;
    try {
      Log(event, computer, detail);
    } catch (...) {
    }
  }
  // Sleeps `ms` unless the sender stops first.
  void Pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    TMutexLock lock(StopLock);
    // The loop re-checks Stopping after each wake, so spurious wakeups only shorten the wait and
    // are then resumed. The destructor sets Stopping under StopLock before signalling, so a waiter
    // cannot miss the stop.
    while (!Stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      StopSignal.WaitFor(StopLock, uint32_t(left.count()));
    }
  }
};

struct TWolSender::TSendJob {
  std::string Computer;
  std::string MacText;
  std::string Packet;
  std::vector<std::string> Targets;
};

std::optional<std::string> ParseWolMac(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == ':') continue;
    if (HexDigit(c) < 0) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 12) return std::nullopt;
  std::string bytes;
  // Each digit pair is high times 16 plus low, e.g. "1A" gives byte 26.
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes += static_cast<char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1]));
  return bytes;
}

std::string BuildMagicPacket(const std::string& macBytes) {
  // With six MAC bytes this gives 6 + 16 × 6 = 102 bytes.
  std::string packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) packet += macBytes;
  return packet;
}

std::optional<uint32_t> ParseWolIPv4(const std::string& text) {
  const std::string trimmed = Trim(text);
  uint32_t address = 0;
  size_t parts = 0;
  size_t start = 0;
  // Using `<=` lets a trailing dot yield an empty last part, which is then refused; e.g. "1.2.3."
  // fails.
  while (start <= trimmed.size()) {
    const size_t dot = trimmed.find('.', start);
    const std::string part = trimmed.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int value = std::stoi(part);
    // The fifth part is refused before it is shifted in; std::stoi cannot overflow because a part
    // has at most three digits.
    if (value > 255 || ++parts > 4) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

std::vector<std::string> WolTargets(const std::string& localIp, const std::string& localMask,
                                    const std::string& machineIp) {
  std::vector<std::string> targets;
  const auto add = [&targets](const std::string& target) {
    if (!target.empty() && std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  };
  add("255.255.255.255");
  const std::optional<uint32_t> ip = ParseWolIPv4(localIp);
  const std::optional<uint32_t> mask = ParseWolIPv4(localMask);
  if (ip && mask && *mask != 0 && *mask != 0xFFFFFFFEu && *mask != 0xFFFFFFFFu) add(DottedText((*ip & *mask) | ~*mask));
  const std::optional<uint32_t> machine = ParseWolIPv4(machineIp);
  if (machine && (*machine >> 24) != 127 && *machine != 0) add(DottedText(*machine | 0xFFu));
  return targets;
}

bool SendWolPacketUdp(const std::string& target, const std::string& packet) {
  return SendUdpDatagram(target, kWolPort, packet);
}

TWolSendFunc RedirectedWolSend(std::string address, uint16_t port) {
  // The target is ignored, so every packet goes to the one fixed address.
  return [address = std::move(address), port](const std::string&, const std::string& packet) {
    return SendUdpDatagram(address, port, packet);
  };
}

TWolSender::TWolSender(fs::path stateFile, TWolLog log, TFileSystem& files)
    : FFile(std::move(stateFile)), FFiles(files), FShared(std::make_shared<TShared>()) {
  FShared->Log = std::move(log);
  // Runs before any Handle can occur, so ids remembered from earlier runs already block duplicate
  // commands.
  LoadState();
}

TWolSender::~TWolSender() {
  {
    TMutexLock lock(FShared->StopLock);
    // Setting the flag also makes any later Handle return 0.
    FShared->Stopping = true;
  }
  FShared->StopSignal.SignalAll();
  WaitIdle(kDestroyWaitMs);
}

void TWolSender::SetLocalNetwork(const std::string& ip, const std::string& mask) {
  TMutexLock lock(FLock);
  FLocalIp = ip;
  FLocalMask = mask;
}

bool TWolSender::WasSent(int64_t id) const {
  TMutexLock lock(FLock);
  return FSent.contains(id);
}

bool TWolSender::WaitIdle(uint32_t timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (FShared->Active.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void TWolSender::Log(const std::string& event, const std::string& computer, const std::string& detail) const {
  FShared->Write(event, computer, detail);
}

// Any read or parse failure leaves FSent empty. Entries with a non-positive id or an expiry
// already past are dropped, and loading stops once kWolMaxRemembered entries are held.
void TWolSender::LoadState() {
  std::optional<TJsonValue> document;
  try {
    const TBoundedRead read = ReadBoundedFile(FFile, kWolMaxStateFileBytes, FFiles);
    if (!read.Note.empty()) Log("STATE_FILE_SET_ASIDE", "", read.Note);
    const std::optional<std::string>& text = read.Text;
    if (!text) return;
    document = TryParseJson(*text, {.AllowByteOrderMark = true});
  } catch (const std::exception&) {
    return;
  }
  if (!document || !document->IsObject()) return;
  const int64_t now = UnixNow();
  TMutexLock lock(FLock);
  for (const TJsonMember& member : document->Members()) {
    if (FSent.size() >= kWolMaxRemembered) break;
    const std::optional<int64_t> id = ParseInt64(member.Name);
    const std::optional<int64_t> expiry = member.Value.AsInt64();
    if (id && *id > 0 && expiry && *expiry > now) FSent[*id] = *expiry;
  }
}

// Only called under FLock, so writes of the state file never overlap. A failed write is only
// logged, and the id stays remembered in memory.
void TWolSender::SaveStateLocked() {
  TJsonValue document = TJsonValue::Object();
  for (const auto& [id, expiry] : FSent) document.Add(std::to_string(id), TJsonValue::Int(expiry));
  try {
    std::error_code ignored;
    fs::create_directories(FFile.parent_path(), ignored);
    PublishFileAtomic(FFile, kUtf8Bom + WriteJson(document), false, FFiles);
  } catch (const std::exception& e) {
    Log("WOL_STATE_FAILED", "", std::string(ExceptionClassName(e)) + ": " + e.what());
  }
}

bool TWolSender::RememberLocked(int64_t id, int64_t now) {
  if (FSent.contains(id)) return false;
  // Expired ids are purged before the size check, so they free room for new ones.
  std::erase_if(FSent, [now](const auto& entry) { return entry.second <= now; });
  // With a full table the command is dropped without a log line, and its id is not remembered.
  if (FSent.size() >= kWolMaxRemembered) return false;
  FSent[id] = now + kWolRememberSeconds;
  SaveStateLocked();
  return true;
}

int TWolSender::Handle(const TJsonValue& value) {
  if (!value.IsArray() || FShared->Stopping) return 0;
  // A single clock reading gives every command in this batch the same expiry base.
  const int64_t now = UnixNow();
  int started = 0;
  const std::vector<TJsonValue>& commands = value.Items();
  for (size_t i = 0; i < commands.size() && i < kWolMaxCommands; ++i)
    if (commands[i].IsObject()) HandleCommand(commands[i], now, started);
  return started;
}

void TWolSender::HandleCommand(const TJsonValue& command, int64_t now, int& started) {
  const int64_t id = CommandId(command);
  if (id <= 0) return;
  const std::string computer = CutChars(Trim(command.GetString("computer").value_or("")), kComputerChars);
  const std::string mac = command.GetString("mac").value_or("");
  const std::string ip = command.GetString("ip").value_or("");
  const std::optional<std::string> macBytes = ParseWolMac(mac);

  std::vector<std::string> targets;
  {
    TMutexLock lock(FLock);
    // The id is remembered before the MAC is judged. A bad MAC is therefore logged once, and the
    // same id later is ignored.
    if (!RememberLocked(id, now)) return;
    // The targets are computed under the lock, so FLocalIp and FLocalMask are read as one
    // consistent pair.
    if (macBytes) targets = WolTargets(FLocalIp, FLocalMask, ip);
  }
  if (!macBytes) {
    Log("WOL_FAILED", computer, "id=" + std::to_string(id) + " 网卡地址格式不对");
    return;
  }
  SendAsync({computer, mac, BuildMagicPacket(*macBytes), std::move(targets)});
  ++started;
}

void TWolSender::SendAsync(TSendJob job) {
  // Copies are taken so that a setter called later cannot change a thread already running; a
  // rounds value of zero or less counts as one.
  const TWolSendFunc send = FSend;
  const int rounds = FRounds > 0 ? FRounds : 1;
  const int gapMs = FGapMs;
  std::shared_ptr<TShared> shared = FShared;
  const std::string failure = "mac=" + job.MacText + " ";
  const std::string computer = job.Computer;
  // The count rises before the thread exists, so WaitIdle cannot report idle between the spawn and
  // the thread's start.
  shared->Active.fetch_add(1);
  try {
    std::thread([shared, job = std::move(job), send, rounds, gapMs] {
      int attempts = 0;
      int successes = 0;
      // Stopping is checked before each round, and Pause returns early on a stop, so a stopping
      // sender ends after the round in progress.
      for (int round = 1; round <= rounds && !shared->Stopping; ++round) {
        for (const std::string& target : job.Targets) {
          ++attempts;
          try {
            if (send && send(target, job.Packet)) ++successes;
          } catch (...) {
          }
        }
        if (round < rounds && gapMs > 0) shared->Pause(gapMs);
      }
      const std::string where = "mac=" + job.MacText + " targets=" + JoinComma(job.Targets);
      if (successes > 0)
        shared->Write("WOL_SENT", job.Computer,
                      where + " rounds=" + std::to_string(rounds) + " sent=" + std::to_string(successes) + "/" +
                          std::to_string(attempts));
      else
        shared->Write("WOL_FAILED", job.Computer, where + " 发送失败");
      // The count drops only after the result is logged, so a true WaitIdle means the log lines
      // are written.
      shared->Active.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // If thread creation throws, the count is undone and the failure is logged; the id stays
    // remembered, so the command is not retried.
    shared->Active.fetch_sub(1);
    Log("WOL_FAILED", computer, failure + ExceptionClassName(e) + ": " + e.what());
  }
}
