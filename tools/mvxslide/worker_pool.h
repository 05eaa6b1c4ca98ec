// A fixed set of threads that runs index loops. The calling thread takes part as worker 0, so
// a pool of one thread runs everything inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mvxslide {

// The number of workers to use: requested, or every logical processor when it is 0 or less.
int workerCount(int requested);

class WorkerPool {
 public:
  using Job = std::function<void(std::size_t index, int worker)>;

  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }
  // Runs job(i, worker) for every i in [0, count), each exactly once, and returns when all
  // have finished. worker is in [0, size()). The job must not throw.
  void parallelFor(std::size_t count, const Job& job);

 private:
  void run(int worker);
  void drain(const Job& job, std::size_t count, int worker);

  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex lock_;  // guards job_, count_, generation_, active_, stopping_
  std::condition_variable wake_;
  std::condition_variable idle_;
  const Job* job_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace mvxslide
