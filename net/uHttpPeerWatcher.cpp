/*
 * Runs one thread that waits on a TPeerGoneWatch and calls the callback stored under each token it
 * reports. Watch files the callback under a fresh token before adding the socket. The handle's
 * destruction erases the token under FLock, and Run calls callbacks under that same lock after
 * erasing them, so each runs at most once and never after Forget has taken the lock.
 */
#include "net/uHttpPeerWatcher.h"

namespace {

// Ends a watch when the last copy of the handle goes.
class TWatchHandle {
 public:
  explicit TWatchHandle(std::function<void()> forget) : FForget(std::move(forget)) {}
  ~TWatchHandle() { FForget(); }
  TWatchHandle(const TWatchHandle&) = delete;
  TWatchHandle& operator=(const TWatchHandle&) = delete;

 private:
  std::function<void()> FForget;
};

}  // namespace

THttpPeerWatcher::~THttpPeerWatcher() { Stop(); }

void THttpPeerWatcher::Start(size_t stackBytes) {
  FWatch = std::make_unique<TPeerGoneWatch>();
  FThread = TThread([this] { Run(); }, stackBytes);
}

void THttpPeerWatcher::Stop() {
  if (!FThread.Joinable()) return;
  FStopping = true;
  // Interrupts the watch so that Wait in Run returns and the loop sees FStopping.
  FWatch->Interrupt();
  FThread.Join();
}

std::shared_ptr<void> THttpPeerWatcher::Watch(TSocketHandle socket, std::function<void()> onGone) {
  // Null before Start.
  if (!FWatch) return nullptr;
  uint64_t token;
  {
    TMutexLock lock(FLock);
    token = ++FNextToken;
    FCallbacks.emplace(token, std::move(onGone));
  }
  try {
    FWatch->Add(socket, token);
  } catch (const EOSError&) {
    TMutexLock lock(FLock);
    FCallbacks.erase(token);
    return nullptr;
  }
  // The handle captures this, so every handle must be destroyed before the watcher.
  return std::make_shared<TWatchHandle>([this, socket, token] { Forget(socket, token); });
}

void THttpPeerWatcher::Forget(TSocketHandle socket, uint64_t token) {
  {
    TMutexLock lock(FLock);
    FCallbacks.erase(token);  // from here on the callback cannot run
  }
  // Outside the lock: hundreds of waits may end at once.
  FWatch->Remove(socket);
}

void THttpPeerWatcher::Run() {
  while (!FStopping) {
    const std::vector<uint64_t> gone = FWatch->Wait();
    TMutexLock lock(FLock);
    for (uint64_t token : gone) {
      const auto found = FCallbacks.find(token);
      if (found == FCallbacks.end()) continue;  // its handle went meanwhile
      const std::function<void()> onGone = std::move(found->second);
      FCallbacks.erase(found);
      try {
        onGone();
      } catch (...) {
      }
    }
  }
}
