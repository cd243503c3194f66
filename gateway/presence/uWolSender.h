#pragma once
// Wake-on-LAN on cloud command. The net-fee worker hands each "pc_wake" array of its cloud
// sync answer to Handle; every valid command becomes a magic packet sent over UDP (port 9)
// to a few broadcast targets, several rounds, on a short-lived thread of its own. Command
// ids are remembered for 24 hours in the state file (state/wol-sent.json), so a command
// seen again, in a later answer or after a restart, is executed once only; a command with
// an unusable MAC is logged once as "WOL_FAILED" and likewise never retried.
//
// Handle, WasSent and SetLocalNetwork may be called from any thread. SendFunc, Rounds and
// GapMs are set up before the first Handle.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "core/uMutex.h"
#include "platform/uFileSystem.h"

// (event, computer, detail); whatever it raises is swallowed.
using TWolLog = std::function<void(const std::string& event, const std::string& computer, const std::string& detail)>;
// Sends one packet to one target address (dotted IPv4); true on success. May raise (counts
// as a failure).
using TWolSendFunc = std::function<bool(const std::string& target, const std::string& packet)>;

inline constexpr uint16_t kWolPort = 9;
inline constexpr size_t kWolMaxCommands = 50;      // elements looked at per Handle
inline constexpr size_t kWolMaxRemembered = 4096;  // ids held at once
inline constexpr int64_t kWolRememberSeconds = 86400;
// 4096 ids of 43 bytes at most (19 digits quoted, a colon, a 20-character number, a comma)
// and the byte-order mark: under 180 KiB. A larger state file was not written here.
inline constexpr uint64_t kWolMaxStateFileBytes = 1024 * 1024;

// The six MAC bytes of `text`: hex digits are collected, blanks, "-" and ":" skipped,
// anything else refused; exactly 12 digits are required.
std::optional<std::string> ParseWolMac(const std::string& text);
// 102 bytes: six 0xFF, then the six MAC bytes sixteen times.
std::string BuildMagicPacket(const std::string& macBytes);
// Dotted IPv4 as wake targets read it: trimmed, four parts of 1–3 digits, each 0–255
// (leading zeros allowed), most significant part first.
std::optional<uint32_t> ParseWolIPv4(const std::string& text);
// "255.255.255.255"; the directed broadcast of the gateway's network when its address and
// mask are valid and the mask is neither 0, 255.255.255.254 nor 255.255.255.255; the .255
// address of the machine's last known network when `machineIp` is a valid address outside
// 127.x and not 0.0.0.0. In this order, without duplicates.
std::vector<std::string> WolTargets(const std::string& localIp, const std::string& localMask,
                                    const std::string& machineIp);
// The real sender: one datagram to port 9 with broadcast allowed.
bool SendWolPacketUdp(const std::string& target, const std::string& packet);
// A sender that delivers every packet to `address`:`port` whatever its target, for builds
// that must never wake a real machine (the demo and test builds point it at loopback).
TWolSendFunc RedirectedWolSend(std::string address, uint16_t port = kWolPort);

class TWolSender {
 public:
  // Loads the remembered ids from `stateFile` (a missing or unreadable file is empty).
  // `files` writes the state file (a test passes one that fails); it must outlive the sender.
  TWolSender(std::filesystem::path stateFile, TWolLog log, TFileSystem& files = DefaultFileSystem());
  // Stops further rounds and waits up to 3 s for the send threads.
  ~TWolSender();
  TWolSender(const TWolSender&) = delete;
  TWolSender& operator=(const TWolSender&) = delete;

  // The gateway PC's own address and mask (dotted), from its best adapter.
  void SetLocalNetwork(const std::string& ip, const std::string& mask);

  // Processes an array of wake commands {"id","computer","mac","ip"} (the first 50
  // elements); returns the number of send threads started. Anything but an array, or a
  // call while stopping, does nothing.
  int Handle(const TJsonValue& value);
  bool WasSent(int64_t id) const;
  // Polls every 20 ms until no send thread runs or `timeoutMs` passed; true when idle.
  bool WaitIdle(uint32_t timeoutMs) const;

  void SetSendFunc(TWolSendFunc send) { FSend = std::move(send); }
  const TWolSendFunc& SendFunc() const { return FSend; }
  int Rounds() const { return FRounds; }
  void SetRounds(int rounds) { FRounds = rounds; }
  int GapMs() const { return FGapMs; }
  void SetGapMs(int gapMs) { FGapMs = gapMs; }

 private:
  // What the send threads share with the sender; it outlives the sender when a thread
  // is still running after the destructor's wait.
  struct TShared;
  struct TSendJob;

  void LoadState();
  // Writes FSent to the state file.
  void SaveStateLocked() REQUIRES(FLock);
  // Remembers `id` until now + 24 h unless known or the table is full; false when skipped.
  bool RememberLocked(int64_t id, int64_t now) REQUIRES(FLock);
  void HandleCommand(const TJsonValue& command, int64_t now, int& started);
  void SendAsync(TSendJob job);
  void Log(const std::string& event, const std::string& computer, const std::string& detail) const;

  mutable TMutex FLock;
  std::map<int64_t, int64_t> FSent GUARDED_BY(FLock);  // id -> expiry (Unix seconds)
  std::filesystem::path FFile;
  TFileSystem& FFiles;
  std::string FLocalIp GUARDED_BY(FLock);
  std::string FLocalMask GUARDED_BY(FLock);
  TWolSendFunc FSend = SendWolPacketUdp;
  int FRounds = 3;
  int FGapMs = 300;
  std::shared_ptr<TShared> FShared;
};
