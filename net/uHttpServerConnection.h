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
#include <mutex>
#include <string_view>

#include "net/uHttpPeerWatcher.h"
#include "net/uHttpServer.h"
#include "platform/uStreamSocket.h"

using THttpClock = std::chrono::steady_clock;

// The socket a pool thread is serving, plus its current deadline.
class TConnectionSlot {
 public:
  // Serving thread. Attach shuts the socket down at once when the server is stopping.
  void Attach(TSocketHandle socket, const std::atomic<bool>& stopping);
  TSocketHandle Socket() const { return FSocket; }  // between Attach and Close
  void ArmDeadline(THttpClock::time_point at);
  void ArmStall(uint32_t ms) { ArmDeadline(THttpClock::now() + std::chrono::milliseconds(ms)); }
  void ClearDeadline() { FDeadline.store(NoDeadline, std::memory_order_relaxed); }
  void Close();

  // Any thread.
  void ShutdownIfExpired(THttpClock::time_point now);
  void Shutdown();

 private:
  static constexpr THttpClock::rep NoDeadline = THttpClock::duration::max().count();
  void ShutdownLocked();

  std::mutex FLock;  // guards the presence of FSocket against cross-thread shutdown
  TSocketHandle FSocket = -1;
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
