// Whether a batch runs in this process and whether the host asked it to stop (PyravertCancel).
// One lock-free atomic holds both, so that a request can never land on the next batch: a stop
// is only ever recorded for a batch that is running, and the next batch starts from idle.
#pragma once

#include <atomic>

namespace pyravert {

enum BatchState : int { kBatchIdle = 0, kBatchRunning = 1, kBatchStopRequested = 2 };

// Lock-free (checked below), so a signal handler may change it.
extern std::atomic<int> batchState;
static_assert(std::atomic<int>::is_always_lock_free);

// Admits one batch: false when another runs.
inline bool beginBatch() {
  int idle = kBatchIdle;
  return batchState.compare_exchange_strong(idle, kBatchRunning);
}
inline void endBatch() { batchState.store(kBatchIdle); }

// Asks the running batch to stop; false when none runs.
inline bool requestBatchStop() {
  int running = kBatchRunning;
  return batchState.compare_exchange_strong(running, kBatchStopRequested) ||
         running == kBatchStopRequested;
}

// The jobs look before each run of tiles and stop there.
inline bool batchStopRequested() {
  return batchState.load(std::memory_order_relaxed) == kBatchStopRequested;
}

}  // namespace pyravert
