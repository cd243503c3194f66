// The listener side of the HTTP server: bindings, the acceptor thread, the pool of
// connection threads and the deadline watchdog. Serving a connection is in
// uHttpServerConnection.
#include "net/uHttpServer.h"

// Asio's completion handlers end with a memory fence, which GCC's ThreadSanitizer build
// reports as unsupported; the handoffs that matter here go through mutexes.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/uHttpServerConnection.h"
#include "platform/uThread.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto WatchInterval = std::chrono::milliseconds(50);
// An accept that fails (for example, out of descriptors) is retried after this pause.
constexpr auto AcceptRetry = std::chrono::milliseconds(100);
constexpr size_t ServiceStackBytes = 256 * 1024;

struct TJob {
  tcp::socket Socket;
  THttpClock::time_point AcceptedAt;
};

struct TListener {
  explicit TListener(asio::io_context& context) : Acceptor(context), Retry(context) {}
  tcp::acceptor Acceptor;
  asio::steady_timer Retry;
  uint16_t Port = 0;
  bool Paused = false;  // acceptor thread only
};

// A pool thread. Job and Exit are guarded by the pool lock.
struct TWorker {
  TConnectionSlot Slot;
  std::condition_variable Wake;
  std::optional<TJob> Job;
  bool Exit = false;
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
  void OpenListener(const std::string& address, uint16_t port);

  // Acceptor thread.
  void Arm(TListener& listener);
  void OnAccepted(TListener& listener, const boost::system::error_code& ec, tcp::socket socket);
  void Resume();
  void CloseListeners();

  // Pool, under PoolLock.
  bool Dispatch(tcp::socket socket);
  void Hand(TWorker& worker, TJob job);
  void StartWorker(TJob job);
  void RunWorker(TWorker& worker);
  void FinishConnection();
  void RunWatchdog();

  const THttpServerOptions Options;
  THttpHooks& Hooks;
  // Home of the connection sockets. Never run: connections use blocking I/O.
  asio::io_context SocketContext;
  asio::io_context AcceptContext;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> AcceptWork;
  std::vector<std::unique_ptr<TListener>> Listeners;
  std::atomic<bool> Stopping{false};
  bool Started = false, Running = false;  // owner thread

  mutable std::mutex PoolLock;
  std::condition_variable WatchWake, AllIdle;
  std::vector<std::unique_ptr<TWorker>> Workers;
  std::vector<TWorker*> IdleWorkers;
  std::deque<TJob> Waiting;  // accepted while every thread was busy (a rare race of two listeners)
  int Open = 0;              // accepted and not yet closed
  int Busy = 0;              // workers holding a job
  bool WatchExit = false;

  TThread WatchThread;
  TThread AcceptThread;
};

void THttpServer::TImpl::OpenListener(const std::string& address, uint16_t port) {
  const auto fail = [&](const boost::system::error_code& ec) {
    throw EHttpServerError("bind " + address + ":" + std::to_string(port) + ": " + ec.message());
  };
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) fail(ec);
  auto listener = std::make_unique<TListener>(AcceptContext);
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = listener->Acceptor;
  if (!acceptor.open(endpoint.protocol(), ec)) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(Options.MaxConnections, ec);
  if (ec) fail(ec);
  listener->Port = acceptor.local_endpoint().port();
  Listeners.push_back(std::move(listener));
}

void THttpServer::TImpl::Start() {
  if (Started) throw EHttpServerError("the HTTP server can be started only once");
  Started = true;
  try {
    for (const auto& [address, port] : Options.Bindings) OpenListener(address, port);
    AcceptWork.emplace(AcceptContext.get_executor());
    for (auto& listener : Listeners) Arm(*listener);
    WatchThread = TThread([this] { RunWatchdog(); }, ServiceStackBytes);
    AcceptThread = TThread([this] { AcceptContext.run(); }, ServiceStackBytes);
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
  Stopping = true;
  if (AcceptThread.Joinable()) {
    asio::post(AcceptContext, [this] { CloseListeners(); });
    AcceptThread.Join();
  } else {
    CloseListeners();
  }
  std::unique_lock lock(PoolLock);
  for (auto& worker : Workers) worker->Slot.Shutdown();
  Open -= static_cast<int>(Waiting.size());
  Waiting.clear();
  AllIdle.wait(lock, [&] { return Busy == 0; });
  for (auto& worker : Workers) {
    worker->Exit = true;
    worker->Wake.notify_one();
  }
  WatchExit = true;
  WatchWake.notify_one();
  lock.unlock();
  for (auto& worker : Workers) worker->Thread.Join();
  WatchThread.Join();
}

void THttpServer::TImpl::CloseListeners() {
  for (auto& listener : Listeners) {
    boost::system::error_code ec;
    listener->Acceptor.close(ec);
    listener->Retry.cancel();
  }
  AcceptWork.reset();
}

void THttpServer::TImpl::Arm(TListener& listener) {
  listener.Acceptor.async_accept(SocketContext, [this, &listener](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccepted(listener, ec, std::move(socket));
  });
}

void THttpServer::TImpl::OnAccepted(TListener& listener, const boost::system::error_code& ec, tcp::socket socket) {
  if (Stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    listener.Retry.expires_after(AcceptRetry);
    listener.Retry.async_wait([this, &listener](const boost::system::error_code& waitError) {
      if (!waitError && !Stopping) Arm(listener);
    });
    return;
  }
  if (Dispatch(std::move(socket)))
    Arm(listener);
  else
    listener.Paused = true;
}

void THttpServer::TImpl::Resume() {
  {
    std::lock_guard lock(PoolLock);
    if (Stopping || Open >= Options.MaxConnections) return;
  }
  for (auto& listener : Listeners) {
    if (!listener->Paused) continue;
    listener->Paused = false;
    Arm(*listener);
  }
}

// Returns whether another connection may be accepted.
bool THttpServer::TImpl::Dispatch(tcp::socket socket) {
  TJob job{std::move(socket), THttpClock::now()};
  std::lock_guard lock(PoolLock);
  ++Open;
  if (!IdleWorkers.empty()) {
    TWorker* worker = IdleWorkers.back();
    IdleWorkers.pop_back();
    Hand(*worker, std::move(job));
  } else if (Workers.size() < size_t(Options.MaxConnections)) {
    StartWorker(std::move(job));
  } else {
    Waiting.push_back(std::move(job));
  }
  return Open < Options.MaxConnections;
}

void THttpServer::TImpl::Hand(TWorker& worker, TJob job) {
  worker.Job.emplace(std::move(job));
  if (++Busy == 1) WatchWake.notify_one();
  worker.Wake.notify_one();
}

void THttpServer::TImpl::StartWorker(TJob job) {
  Workers.push_back(std::make_unique<TWorker>());
  TWorker& worker = *Workers.back();
  Hand(worker, std::move(job));
  try {
    worker.Thread = TThread([this, &worker] { RunWorker(worker); }, Options.ThreadStackBytes);
  } catch (const EOSError&) {
    // No thread for it: the connection is dropped, as if refused.
    --Busy;
    --Open;
    Workers.pop_back();
  }
}

void THttpServer::TImpl::RunWorker(TWorker& worker) {
  std::unique_lock lock(PoolLock);
  for (;;) {
    worker.Wake.wait(lock, [&] { return worker.Job.has_value() || worker.Exit; });
    if (!worker.Job) return;
    TJob job = std::move(*worker.Job);
    worker.Job.reset();
    lock.unlock();
    worker.Slot.Attach(std::move(job.Socket), Stopping);
    THttpConnectionHandler(worker.Slot, Options, Hooks, Stopping).Run(job.AcceptedAt);
    lock.lock();
    FinishConnection();
    if (!Waiting.empty()) {
      worker.Job.emplace(std::move(Waiting.front()));
      Waiting.pop_front();
      continue;
    }
    IdleWorkers.push_back(&worker);
    if (--Busy == 0) AllIdle.notify_all();
  }
}

void THttpServer::TImpl::FinishConnection() {
  if (Open-- >= Options.MaxConnections && !Stopping) asio::post(AcceptContext, [this] { Resume(); });
}

void THttpServer::TImpl::RunWatchdog() {
  std::unique_lock lock(PoolLock);
  while (!WatchExit) {
    if (Busy == 0) {
      WatchWake.wait(lock);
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

uint16_t THttpServer::BoundPort(size_t index) const { return FImpl->Listeners.at(index)->Port; }

int THttpServer::OpenConnections() const {
  std::lock_guard lock(FImpl->PoolLock);
  return FImpl->Open;
}
