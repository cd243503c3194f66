// The listener side of the HTTP server: bindings, the pool of connection threads and the
// deadline watchdog. Serving a connection is in uHttpServerConnection.
//
// Every idle pool thread blocks in accept on a listener itself, so the system wakes exactly
// one of them per incoming connection and that thread serves it: no acceptor thread, no
// hand-off between threads. A thread in accept holds one of the MaxConnections slots, so
// open connections plus threads in accept never exceed the maximum and further clients
// wait in the listen queue. Idle threads spread over the listeners, the one with the
// fewest first, so a busy binding cannot starve the other of its acceptor.
#include "net/uHttpServer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "net/uHttpServerConnection.h"
#include "platform/uStreamSocket.h"
#include "platform/uThread.h"

namespace {

constexpr auto WatchInterval = std::chrono::milliseconds(50);
// An accept that fails for want of descriptors or memory is retried after this pause.
constexpr auto AcceptRetry = std::chrono::milliseconds(100);
constexpr size_t ServiceStackBytes = 256 * 1024;

struct TListener {
  explicit TListener(std::unique_ptr<TListenSocket> socket) : Socket(std::move(socket)) {}
  std::unique_ptr<TListenSocket> Socket;
  std::atomic<int> Accepting{0};  // pool threads blocked in its accept
};

struct TWorker {
  explicit TWorker(TArmedDeadlines& armed) : Slot(armed) {}
  TConnectionSlot Slot;
  TThread Thread;
};

THttpServerOptions Normalized(THttpServerOptions options) {
  options.MaxConnections = std::max(options.MaxConnections, 1);
  return options;
}

}  // namespace

struct THttpServer::TImpl {
  TImpl(THttpServerOptions options, THttpHooks& hooks) : Options(Normalized(std::move(options))), Hooks(hooks) {}

  void Start();
  void Stop();

  // Under PoolLock.
  TListener* ListenerToAcceptOn();
  bool StartWorker();
  void SpareAcceptor(const TListener& listener);

  // Pool threads.
  TListener& QuietestListener();
  TListener* TakeSlot();
  void RunWorker(TWorker& worker);
  void RunWatchdog();

  const THttpServerOptions Options;
  THttpHooks& Hooks;
  std::deque<TListener> Listeners;  // fixed once started
  std::atomic<bool> Stopping{false};
  bool Started = false, Running = false;  // owner thread

  mutable std::mutex PoolLock;
  std::condition_variable SlotFree, WatchWake;
  TArmedDeadlines ArmedDeadlines{[this] {
    std::lock_guard lock(PoolLock);
    WatchWake.notify_one();
  }};
  std::vector<std::unique_ptr<TWorker>> Workers;  // grows only before Stopping
  // A slot moves between the two counters without the lock; it is taken anew (from
  // MaxConnections - Open - Accepting) only under it. Each move raises one counter before
  // lowering the other, so that the sum is never seen too low.
  std::atomic<int> Open{0};       // accepted and not yet closed
  std::atomic<int> Accepting{0};  // threads blocked in accept, each holding a slot
  int Waiting = 0;                // idle threads waiting for a free slot (under PoolLock)
  bool WatchExit = false;

  TThread WatchThread;
  THttpPeerWatcher PeerWatcher;
};

void THttpServer::TImpl::Start() {
  if (Started) throw EHttpServerError("the HTTP server can be started only once");
  Started = true;
  try {
    for (const auto& [address, port] : Options.Bindings)
      Listeners.emplace_back(std::make_unique<TListenSocket>(address, port, Options.MaxConnections));
    WatchThread = TThread([this] { RunWatchdog(); }, ServiceStackBytes);
    PeerWatcher.Start(ServiceStackBytes);
    std::lock_guard lock(PoolLock);
    for (size_t i = 0; i < Listeners.size(); ++i)
      if (!StartWorker()) throw EHttpServerError("no thread for the HTTP listener");
  } catch (const EOSError& e) {
    Running = true;
    Stop();
    throw EHttpServerError(e.what());
  } catch (...) {
    Running = true;
    Stop();
    throw;
  }
  Running = true;
}

void THttpServer::TImpl::Stop() {
  if (!Running) return;
  Running = false;
  {
    std::lock_guard lock(PoolLock);
    Stopping = true;
    for (auto& listener : Listeners) listener.Socket->Unblock();
    for (auto& worker : Workers) worker->Slot.Shutdown();
    SlotFree.notify_all();
    WatchExit = true;
    WatchWake.notify_one();
  }
  for (auto& worker : Workers) worker->Thread.Join();
  WatchThread.Join();
  PeerWatcher.Stop();
}

// The listener with the fewest threads in accept, while a slot is free.
TListener* THttpServer::TImpl::ListenerToAcceptOn() {
  if (Open + Accepting >= Options.MaxConnections) return nullptr;
  return &QuietestListener();
}

TListener& THttpServer::TImpl::QuietestListener() {
  TListener* chosen = &Listeners.front();
  for (auto& listener : Listeners)
    if (listener.Accepting < chosen->Accepting) chosen = &listener;
  return *chosen;
}

bool THttpServer::TImpl::StartWorker() {
  if (Stopping) return false;
  Workers.push_back(std::make_unique<TWorker>(ArmedDeadlines));
  TWorker& worker = *Workers.back();
  try {
    worker.Thread = TThread([this, &worker] { RunWorker(worker); }, Options.ThreadStackBytes);
    return true;
  } catch (const EOSError&) {
    Workers.pop_back();  // the pool stays as it is; the next connection tries again
    return false;
  }
}

// A thread just left `listener`'s accept with a connection: when nobody else waits there,
// an idle thread (or a new one, while slots are free) takes its place.
void THttpServer::TImpl::SpareAcceptor(const TListener& listener) {
  if (listener.Accepting > 0 || Open + Accepting >= Options.MaxConnections) return;
  if (Waiting > 0)
    SlotFree.notify_one();
  else if (Workers.size() < size_t(Options.MaxConnections) + Listeners.size())
    StartWorker();
}

// Waits for a free slot and takes it for accepting; null once the server stops.
TListener* THttpServer::TImpl::TakeSlot() {
  std::unique_lock lock(PoolLock);
  TListener* listener = nullptr;
  ++Waiting;
  SlotFree.wait(lock, [&] { return Stopping || (listener = ListenerToAcceptOn()) != nullptr; });
  --Waiting;
  if (Stopping) return nullptr;
  ++listener->Accepting;
  ++Accepting;
  return listener;
}

void THttpServer::TImpl::RunWorker(TWorker& worker) {
  TListener* listener = TakeSlot();
  while (listener) {
    TAcceptFailure failure{};
    std::optional<TAcceptedSocket> accepted = listener->Socket->Accept(failure);
    const auto acceptedAt = THttpClock::now();
    if (!accepted) {
      --listener->Accepting;
      --Accepting;
      if (failure == TAcceptFailure::Unblocked) return;
      if (failure == TAcceptFailure::Exhausted) {
        std::unique_lock lock(PoolLock);
        SlotFree.wait_for(lock, AcceptRetry, [&] { return Stopping.load(); });
      }
      listener = TakeSlot();
      continue;
    }
    ++Open;
    --listener->Accepting;
    --Accepting;
    if (listener->Accepting == 0) {
      std::lock_guard lock(PoolLock);
      SpareAcceptor(*listener);
    }
    worker.Slot.Attach(accepted->Handle, Stopping);
    THttpConnectionHandler(worker.Slot, Options, Hooks, PeerWatcher, Stopping).Run(*accepted, acceptedAt);
    if (Stopping) {
      --Open;
      return;
    }
    // The freed slot goes straight back to accepting: no lock on the way of a request.
    listener = &QuietestListener();
    ++listener->Accepting;
    ++Accepting;
    --Open;
  }
}

void THttpServer::TImpl::RunWatchdog() {
  std::unique_lock lock(PoolLock);
  while (!WatchExit) {
    if (ArmedDeadlines.MaySleep()) {
      WatchWake.wait(lock);
      ArmedDeadlines.Awake();
      continue;
    }
    WatchWake.wait_for(lock, WatchInterval);
    const auto now = THttpClock::now();
    for (auto& worker : Workers) worker->Slot.ShutdownIfExpired(now);
  }
}

THttpServer::THttpServer(THttpServerOptions options, THttpHooks& hooks)
    : FImpl(std::make_unique<TImpl>(std::move(options), hooks)) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start() { FImpl->Start(); }

void THttpServer::Stop() { FImpl->Stop(); }

uint16_t THttpServer::BoundPort(size_t index) const { return FImpl->Listeners.at(index).Socket->Port(); }

int THttpServer::OpenConnections() const { return FImpl->Open; }
