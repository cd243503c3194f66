#pragma once
// A thread whose stack size the caller chooses. Servers that keep hundreds of threads alive
// give each a small stack; std::thread always takes the system default (8 MiB here), which
// costs address space and makes thread creation slower.
//
// A TThread object is owned by one thread at a time (the one that starts and joins it);
// different objects may be used concurrently.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/uErrors.h"

class TThread {
 public:
  TThread() = default;
  // Starts `body` on a new thread with a stack of at least `stackBytes` (rounded up to what
  // the system accepts; builds with a sanitizer get four times as much, because
  // instrumented code needs deeper stacks). An exception escaping `body` ends the process,
  // as with std::thread. Raises EOSError when the system refuses to create the thread.
  TThread(std::function<void()> body, size_t stackBytes);
  ~TThread();  // joins the thread when it is still joinable
  TThread(TThread&& other) noexcept;
  TThread& operator=(TThread&& other) noexcept;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Waits for the thread to end. No effect on a thread already joined or never started.
  // Never call it from the thread itself.
  void Join();
  bool Joinable() const { return FJoinable; }

 private:
  uint64_t FHandle = 0;
  bool FJoinable = false;
};

// The system's id of the calling thread (a small decimal number on Linux), unique among
// the threads alive at the same moment. Any thread.
uint64_t CurrentThreadId();
