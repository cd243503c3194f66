#pragma once
// One accepted connection of the HTTP server, served start to end on one pool thread with
// blocking socket I/O: admission, head, body, the request hook, the answer, the close.
//
// Blocking reads cannot time out by themselves, so deadlines are kept in the connection's
// slot and enforced by the server's watchdog thread, which shuts the socket down once a
// deadline has passed; the blocked read or write then fails and the connection ends.
// Shutting down from another thread is safe because the socket is only ever closed under
// the slot's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/uMutex.h"
#include "net/uHttpPeerWatcher.h"
#include "net/uHttpServer.h"
#include "platform/uStreamSocket.h"

using THttpClock = std::chrono::steady_clock;

// How many slots have a deadline armed, so that the watchdog can sleep while none has
// (hundreds of long-polls waiting cost it nothing). `wakeWatchdog` runs, on the arming
// thread, when the count leaves zero while the watchdog sleeps without a time limit; it
// must take the lock the watchdog sleeps under.
class TArmedDeadlines {
 public:
  explicit TArmedDeadlines(std::function<void()> wakeWatchdog) : FWakeWatchdog(std::move(wakeWatchdog)) {}
  void Up() {
    if (FCount.fetch_add(1) == 0 && FWatchdogAsleep.load()) FWakeWatchdog();
  }
  void Down() { FCount.fetch_sub(1); }
  bool Any() const { return FCount.load() > 0; }
  // The watchdog, under its lock: true when it may sleep until woken. Either it sees an
  // armed deadline here, or the thread arming one sees it asleep and wakes it.
  bool MaySleep() {
    FWatchdogAsleep.store(true);
    if (!Any()) return true;
    FWatchdogAsleep.store(false);
    return false;
  }
  void Awake() { FWatchdogAsleep.store(false); }

 private:
  std::atomic<int> FCount{0};
  std::atomic<bool> FWatchdogAsleep{false};
  std::function<void()> FWakeWatchdog;
};

// The socket a pool thread is serving, plus its current deadline.
class TConnectionSlot {
 public:
  explicit TConnectionSlot(TArmedDeadlines& armed) : FArmed(armed) {}

  // Serving thread. Attach shuts the socket down at once when the server is stopping.
  void Attach(TSocketHandle socket, const std::atomic<bool>& stopping);
  // Between Attach and Close. Unlocked: the serving thread is the only one that changes it.
  TSocketHandle Socket() const NO_THREAD_SAFETY_ANALYSIS { return FSocket; }
  void ArmDeadline(THttpClock::time_point at);
  void ArmStall(uint32_t ms) { ArmDeadline(THttpClock::now() + std::chrono::milliseconds(ms)); }
  void ClearDeadline();
  void Close();

  // Any thread.
  void ShutdownIfExpired(THttpClock::time_point now);
  void Shutdown();

 private:
  static constexpr THttpClock::rep NoDeadline = THttpClock::duration::max().count();
  void ShutdownLocked() REQUIRES(FLock);

  TArmedDeadlines& FArmed;
  TMutex FLock;  // guards the presence of FSocket against cross-thread shutdown
  TSocketHandle FSocket GUARDED_BY(FLock) = -1;
  std::atomic<THttpClock::rep> FDeadline{NoDeadline};
};

class THttpConnectionHandler {
 public:
  THttpConnectionHandler(TConnectionSlot& slot, const THttpServerOptions& options, THttpHooks& hooks,
                         THttpPeerWatcher& peerWatcher, const std::atomic<bool>& stopping);
  // Serves the attached socket and closes it; the hooks run on the calling thread.
  void Run(const TAcceptedSocket& accepted, THttpClock::time_point acceptedAt);

 private:
  void ServeRequest();
  bool PeerConnected();
  void Answer(THttpResponse& response, bool headOnly);
  void AnswerMalformed();
  // Sends `first`, then `second`; false once the peer is gone or stalled.
  bool Write(std::string_view first, std::string_view second);

  TConnectionSlot& FSlot;
  const THttpServerOptions& FOptions;
  THttpHooks& FHooks;
  THttpPeerWatcher& FPeerWatcher;
  const std::atomic<bool>& FStopping;
  THttpConnection FConnection;
};
