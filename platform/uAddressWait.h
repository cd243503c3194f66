#pragma once
// Sleeping on a 32-bit word until another thread changes it and wakes its sleepers, with
// no lock to take again on waking: hundreds of threads woken at once each go their way at
// once, where a condition variable would make them queue for its mutex one by one.
// Safe from any thread.
#include <atomic>
#include <cstdint>

// Sleeps while `word` still holds `expected`, at most `timeoutMs`. May also return early
// for no reason: the caller checks its condition again after every return.
void WaitOnAddress(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs);
// Wakes every thread sleeping on `word`. Change the word first.
void WakeAllOnAddress(std::atomic<uint32_t>& word);
