/*
 * Starts pthreads with a chosen stack size, each running a std::function that the new thread takes
 * over and deletes when it returns. A TThread's destructor and its move assignment both join the
 * thread it holds before letting go of the handle. CurrentThreadId gives the kernel thread id.
 */
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/uThread.h"

static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer instrumentation needs more stack per frame, so the requested size is multiplied by
// four in such builds.
constexpr size_t StackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t StackFactor = 4;
#else
constexpr size_t StackFactor = 1;
#endif
#else
constexpr size_t StackFactor = 1;
#endif

size_t UsableStackSize(size_t requested) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t size = requested * StackFactor;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  // The size is at least PTHREAD_STACK_MIN and rounded up to whole pages: 10000 bytes with
  // 4096-byte pages becomes 12288.
  return (size + page - 1) / page * page;
}

void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

TThread::TThread(std::function<void()> body, size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0)
    throw EOSError(std::string("thread attributes: ") + std::strerror(rc));
  // If setting the stack size fails, no thread is created and rc carries that error to the throw
  // below.
  int rc = ::pthread_attr_setstacksize(&attr, UsableStackSize(stackBytes));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  if (rc == 0) rc = ::pthread_create(&handle, &attr, RunBody, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw EOSError(std::string("create thread: ") + std::strerror(rc));
  // Until this point, a failure lets owned delete the body, since no thread received it.
  owned.release();  // the new thread owns it now
  FHandle = static_cast<uint64_t>(handle);
  FJoinable = true;
}

TThread::~TThread() { Join(); }

// The moved-from object's FJoinable becomes false, so its destructor joins nothing.
TThread::TThread(TThread&& other) noexcept
    : FHandle(std::exchange(other.FHandle, 0)), FJoinable(std::exchange(other.FJoinable, false)) {}

TThread& TThread::operator=(TThread&& other) noexcept {
  if (this != &other) {
    Join();
    FHandle = std::exchange(other.FHandle, 0);
    FJoinable = std::exchange(other.FJoinable, false);
  }
  return *this;
}

void TThread::Join() {
  if (!FJoinable) return;
  ::pthread_join(static_cast<pthread_t>(FHandle), nullptr);
  FJoinable = false;
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::gettid()); }
