// The listener side of the HTTP server: bindings, the pool of connection threads and the
// deadline watchdog. Serving a connection is in uHttpServerConnection.
//
// Idle pool threads block in accept on a listener themselves, so the system wakes exactly
// one of them per incoming connection and that thread serves it: no acceptor thread, no
// hand-off between threads. A thread in accept holds one of the MaxConnections slots, so
// open connections plus threads in accept never exceed the maximum and further clients
// wait in the listen queue. Idle threads spread over the listeners, the one with the
// fewest first, so a busy binding cannot starve the other of its acceptor.
//
// At most IdleAcceptors threads wait in accept on one listener; a thread done with its
// connection that finds them there waits aside, is woken when a listener has nobody left
// in accept, and ends (the pool shrinks) when nobody needed it for IdleThreadRetireMs.
#include "net/uHttpServer.h"

#include <algorithm>
#include <deque>

#include "core/uMutex.h"
#include "net/uHttpServerConnection.h"
#include "platform/uStreamSocket.h"
#include "platform/uThread.h"

namespace {

constexpr auto WatchInterval = std::chrono::milliseconds(50);
// An accept that fails for want of descriptors or memory is retried after this pause.
constexpr auto AcceptRetry = std::chrono::milliseconds(100);
constexpr size_t ServiceStackBytes = 256 * 1024;
constexpr int IdleAcceptors = 8;

// The rate at which a listener accepts is taken over windows of this length.
constexpr int64_t StormWindowMs = 250;

struct TListener {
  explicit TListener(std::unique_ptr<TListenSocket> socket) : Socket(std::move(socket)) {}
  std::unique_ptr<TListenSocket> Socket;
  std::atomic<int> Accepting{0};  // pool threads blocked in its accept
  // Connections accepted since the current rate window began, and whether the listener
  // defers its hand-over for a storm. The thread that closes a window decides.
  std::atomic<int64_t> WindowStartMs{0};
  std::atomic<int> WindowAccepts{0};
  std::atomic<bool> Deferring{false};
};

struct TWorker {
  explicit TWorker(TArmedDeadlines& armed) : Slot(armed) {}
  TConnectionSlot Slot;
  TThread Thread;
};

THttpServerOptions Normalized(THttpServerOptions options) {
  options.MaxConnections = std::max(options.MaxConnections, 1);
  options.ReservedSlots = options.ReservedPeer ? std::clamp(options.ReservedSlots, 0, options.MaxConnections - 1) : 0;
  return options;
}

}  // namespace

struct THttpServer::TImpl {
  TImpl(THttpServerOptions options, THttpHooks& hooks) : Options(Normalized(std::move(options))), Hooks(hooks) {}

  void Start();
  void Stop();

  TListener* ListenerToAcceptOn() REQUIRES(PoolLock);
  void RetireLocked(TWorker& worker) RELEASE(PoolLock);
  bool StartWorker() REQUIRES(PoolLock);
  void SpareAcceptor(const TListener& listener) REQUIRES(PoolLock);

  // Pool threads.
  bool TakeUnreservedSlot(const TAcceptedSocket& accepted, bool& unreserved);
  TListener& QuietestListener();
  TListener* TakeSlot(TWorker& worker);
  void CountAccept(TListener& listener, THttpClock::time_point acceptedAt);
  void RunWorker(TWorker& worker);
  void RunWatchdog();

  const THttpServerOptions Options;
  THttpHooks& Hooks;
  std::deque<TListener> Listeners;  // fixed once started
  std::atomic<bool> Stopping{false};
  bool Started = false, Running = false;  // owner thread

  mutable TMutex PoolLock;
  TCondVar SlotFree, WatchWake;
  TArmedDeadlines ArmedDeadlines{[this] {
    TMutexLock lock(PoolLock);
    WatchWake.Signal();
  }};
  std::vector<std::unique_ptr<TWorker>> Workers GUARDED_BY(PoolLock);  // changes only before Stopping
  // The last thread that ended itself, until the next one joins it.
  std::unique_ptr<TWorker> Retired GUARDED_BY(PoolLock);
  // A slot moves between the two counters without the lock; it is taken anew (from
  // MaxConnections - Open - Accepting) only under it. Each move raises one counter before
  // lowering the other, so that the sum is never seen too low.
  std::atomic<int> Open{0};              // accepted and not yet closed
  std::atomic<int> Accepting{0};         // threads blocked in accept, each holding a slot
  std::atomic<int> Unreserved{0};        // open connections of peers without a claim on the reserve
  int Waiting GUARDED_BY(PoolLock) = 0;  // idle threads waiting for a free slot
  bool WatchExit GUARDED_BY(PoolLock) = false;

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
    TMutexLock lock(PoolLock);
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
  // Once Stopping is set, no thread joins or leaves the pool.
  std::vector<TWorker*> workers;
  {
    TMutexLock lock(PoolLock);
    Stopping = true;
    for (auto& listener : Listeners) listener.Socket->Unblock();
    for (auto& worker : Workers) worker->Slot.Shutdown();
    SlotFree.SignalAll();
    WatchExit = true;
    WatchWake.Signal();
    for (auto& worker : Workers) workers.push_back(worker.get());
    if (Retired) workers.push_back(Retired.get());
  }
  for (TWorker* worker : workers) worker->Thread.Join();
  WatchThread.Join();
  PeerWatcher.Stop();
}

// The listener with the fewest threads in accept, while a slot is free and that listener
// has fewer than IdleAcceptors.
TListener* THttpServer::TImpl::ListenerToAcceptOn() {
  if (Open + Accepting >= Options.MaxConnections) return nullptr;
  TListener& quietest = QuietestListener();
  return quietest.Accepting < IdleAcceptors ? &quietest : nullptr;
}

// Ends the calling pool thread's membership: it leaves Workers, the lock is released, and
// the thread that retired before it is joined.
void THttpServer::TImpl::RetireLocked(TWorker& worker) {
  const auto self =
      std::find_if(Workers.begin(), Workers.end(), [&](const auto& each) { return each.get() == &worker; });
  std::unique_ptr<TWorker> previous = std::exchange(Retired, std::move(*self));
  Workers.erase(self);
  PoolLock.Unlock();
  previous.reset();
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
    SlotFree.Signal();
  else if (Workers.size() < size_t(Options.MaxConnections) + Listeners.size())
    StartWorker();
}

// Waits until a listener needs a thread in accept and takes a slot for it; null once the
// server stops, or when no listener needed the thread for IdleThreadRetireMs (it leaves
// the pool then).
TListener* THttpServer::TImpl::TakeSlot(TWorker& worker) {
  const auto retireAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(Options.IdleThreadRetireMs);
  PoolLock.Lock();
  TListener* listener = nullptr;
  ++Waiting;
  while (!Stopping && (listener = ListenerToAcceptOn()) == nullptr) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(retireAt - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    SlotFree.WaitFor(PoolLock, uint32_t(left.count()));
  }
  --Waiting;
  if (Stopping) {
    PoolLock.Unlock();
    return nullptr;
  }
  if (!listener) {
    RetireLocked(worker);
    return nullptr;
  }
  ++listener->Accepting;
  ++Accepting;
  PoolLock.Unlock();
  return listener;
}

// Sets `unreserved` when `accepted` has no claim on the reserved slots, and counts it then;
// false when it has none and only reserved slots are free.
bool THttpServer::TImpl::TakeUnreservedSlot(const TAcceptedSocket& accepted, bool& unreserved) {
  unreserved = Options.ReservedSlots > 0 && !Options.ReservedPeer(accepted.PeerIP);
  if (!unreserved || Unreserved.fetch_add(1) < Options.MaxConnections - Options.ReservedSlots) return true;
  --Unreserved;
  return false;
}

// Counts an accepted connection; whoever accepts the first connection after a window has
// passed closes it and turns deferred hand-over on or off by the window's rate.
void THttpServer::TImpl::CountAccept(TListener& listener, THttpClock::time_point acceptedAt) {
  const int limit = Options.DeferAcceptAbovePerSecond;
  if (limit <= 0) return;
  const int accepts = ++listener.WindowAccepts;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(acceptedAt.time_since_epoch()).count();
  int64_t startMs = listener.WindowStartMs.load();
  if (nowMs - startMs < StormWindowMs || !listener.WindowStartMs.compare_exchange_strong(startMs, nowMs)) return;
  listener.WindowAccepts = 0;
  const int64_t perSecond = int64_t(accepts) * 1000 / (nowMs - startMs);
  const bool storm = listener.Deferring ? 2 * perSecond > limit : perSecond > limit;
  if (storm != listener.Deferring.exchange(storm)) listener.Socket->DeferAccept(storm ? 1 : 0);
}

void THttpServer::TImpl::RunWorker(TWorker& worker) {
  TListener* listener = TakeSlot(worker);
  while (listener) {
    TAcceptFailure failure{};
    std::optional<TAcceptedSocket> accepted = listener->Socket->Accept(failure);
    const auto acceptedAt = THttpClock::now();
    bool unreserved = false;
    if (accepted && !TakeUnreservedSlot(*accepted, unreserved)) {
      SocketClose(accepted->Handle);  // the thread keeps its slot and accepts on
      continue;
    }
    if (!accepted) {
      --listener->Accepting;
      --Accepting;
      if (failure == TAcceptFailure::Unblocked) return;
      if (failure == TAcceptFailure::Exhausted) {
        TMutexLock lock(PoolLock);
        if (!Stopping) SlotFree.WaitFor(PoolLock, uint32_t(AcceptRetry.count()));
      }
      listener = TakeSlot(worker);
      continue;
    }
    CountAccept(*listener, acceptedAt);
    ++Open;
    --listener->Accepting;
    --Accepting;
    if (listener->Accepting == 0) {
      TMutexLock lock(PoolLock);
      SpareAcceptor(*listener);
    }
    worker.Slot.Attach(accepted->Handle, Stopping);
    THttpConnectionHandler(worker.Slot, Options, Hooks, PeerWatcher, Stopping).Run(*accepted, acceptedAt);
    if (unreserved) --Unreserved;
    if (Stopping) {
      --Open;
      return;
    }
    // The freed slot goes straight back to accepting, no lock on the way of a request,
    // unless enough threads wait there already.
    listener = &QuietestListener();
    if (listener->Accepting.fetch_add(1) < IdleAcceptors) {
      ++Accepting;
      --Open;
      continue;
    }
    --listener->Accepting;
    --Open;
    listener = TakeSlot(worker);
  }
}

void THttpServer::TImpl::RunWatchdog() {
  TMutexLock lock(PoolLock);
  while (!WatchExit) {
    if (ArmedDeadlines.MaySleep()) {
      WatchWake.Wait(PoolLock);
      ArmedDeadlines.Awake();
      continue;
    }
    WatchWake.WaitFor(PoolLock, uint32_t(WatchInterval.count()));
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

int THttpServer::PoolThreads() const {
  TMutexLock lock(FImpl->PoolLock);
  return int(FImpl->Workers.size());
}
