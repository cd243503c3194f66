#pragma once
// The server's watch over the peers of long-held requests: one thread for all of them
// calls back as soon as a watched connection's peer has gone, so that a waiting request
// needs no timer to notice a vanished client.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/uMutex.h"
#include "platform/uStreamSocket.h"
#include "platform/uThread.h"

class THttpPeerWatcher {
 public:
  THttpPeerWatcher() = default;
  ~THttpPeerWatcher();  // Stop
  THttpPeerWatcher(const THttpPeerWatcher&) = delete;
  THttpPeerWatcher& operator=(const THttpPeerWatcher&) = delete;

  // Owner thread. Start raises EOSError when the system refuses the watch or the thread.
  void Start(size_t stackBytes);
  void Stop();

  // Any thread. Watches `socket` until the returned handle is destroyed, which must happen
  // before the socket is closed. `onGone` runs at most once, on the watcher's thread, and
  // never after the handle's destruction has returned. Returns null when the socket
  // cannot be watched.
  std::shared_ptr<void> Watch(TSocketHandle socket, std::function<void()> onGone);

 private:
  void Run();
  void Forget(TSocketHandle socket, uint64_t token);

  std::unique_ptr<TPeerGoneWatch> FWatch;
  TMutex FLock;  // callbacks run under it
  std::map<uint64_t, std::function<void()>> FCallbacks GUARDED_BY(FLock);
  uint64_t FNextToken GUARDED_BY(FLock) = 0;
  std::atomic<bool> FStopping{false};
  TThread FThread;
};
