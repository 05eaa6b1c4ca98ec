/*
 * Runs index loops by publishing a job under the lock, raising a generation number that wakes the
 * threads, and letting every worker claim indices from one atomic counter. The caller drains
 * beside them, then waits for the active count to reach zero. The job state is shared, so only one
 * parallelFor may run at a time.
 */
#include "tools/mvxslide/worker_pool.h"

namespace mvxslide {

int workerCount(int requested) {
  if (requested > 0) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

WorkerPool::WorkerPool(int threads) {
  for (int k = 1; k < threads; ++k) threads_.emplace_back([this, k] { run(k); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::drain(const Job& job, std::size_t count, int worker) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= count) return;
    job(i, worker);
  }
}

void WorkerPool::run(int worker) {
  std::uint64_t seen = 0;
  for (;;) {
    std::unique_lock guard(lock_);
    wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const Job* job = job_;
    const std::size_t count = count_;
    guard.unlock();
    drain(*job, count, worker);
    guard.lock();
    if (--active_ == 0) idle_.notify_all();
  }
}

void WorkerPool::parallelFor(std::size_t count, const Job& job) {
  {
    std::lock_guard guard(lock_);
    job_ = &job;
    count_ = count;
    next_.store(0);
    active_ = static_cast<int>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  drain(job, count, 0);
  std::unique_lock guard(lock_);
  // Waits for each thread, even one that got no index: a straggler would still use job and take
  // indices from the next loop's counter.
  idle_.wait(guard, [&] { return active_ == 0; });
  job_ = nullptr;
}

}  // namespace mvxslide
