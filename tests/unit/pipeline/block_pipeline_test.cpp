#include "converter/pipeline/block_pipeline.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "converter/pipeline/progress_state.h"
#include "thread_probe.h"

namespace pyravert {
namespace {

using namespace std::chrono_literals;

// The slots (and producers) the cases start their slides with.
constexpr int kSlots = 12;

// Counts how many fetches run at once; each waits until the test opens the gate.
struct Gate {
  std::mutex mutex;  // guards open
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> highest{0};
  std::atomic<int> started{0};

  everyBlock fetch(int x) {
    started.fetch_add(1);
    const int now = running.fetch_add(1) + 1;
    int seen = highest.load();
    while (now > seen && !highest.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
    running.fetch_sub(1);
    everyBlock block;
    block.x = x;
    return block;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }
};

void waitForWriter() {
  productionFinished.store(true);
  while (!writerFinished.load()) std::this_thread::sleep_for(1ms);
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

bool allSlotsFree() { return allProducerSlotsFree(); }

TEST(BlockPipeline, AtMostTwelveProducersFetchAtOnceAndBlocksAreWrittenInAppendOrder) {
  constexpr int kBlocks = 40;
  Gate gate;
  std::mutex writtenMutex;  // guards written
  std::vector<int> written;
  startBlockWriter(
      [&](everyBlock block) {
        std::lock_guard<std::mutex> lock(writtenMutex);
        written.push_back(block.x);
      },
      kBlocks, kSlots);

  // The claimer blocks while all slots are busy, so start the producers from a thread of
  // their own and look at the count while they wait at the gate.
  std::thread claimer([&] {
    for (int i = 0; i < kBlocks; ++i) startBlockProducer([&gate, i] { return gate.fetch(i); });
  });
  while (gate.started.load() < kSlots) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // a thirteenth producer would have started by now
  EXPECT_EQ(gate.started.load(), kSlots);
  gate.release();
  claimer.join();

  // Snapshot the append order before the writer finishes with the queue.
  productionFinished.store(true);
  while (!writerFinished.load()) std::this_thread::sleep_for(1ms);
  std::vector<int> appended;
  {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    for (const everyBlock& block : blockQueue) appended.push_back(block.x);
    blockQueue.clear();
  }
  EXPECT_LE(gate.highest.load(), kSlots);
  std::lock_guard<std::mutex> lock(writtenMutex);
  EXPECT_EQ(written, appended);
  EXPECT_EQ(written.size(), static_cast<size_t>(kBlocks));
  EXPECT_TRUE(allSlotsFree());
}

// Run alone (ctest runs every case in a process of its own) this comes before any slide: with no
// slots yet, a lease must not wait for one.
TEST(BlockPipeline, ALeaseBeforeTheFirstSlideDoesNotWait) {
  std::mutex mutex;  // guards done
  std::condition_variable changed;
  bool done = false;
  std::thread probe([&] {
    { const ProducerSlotLease lease; }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  const bool returned = changed.wait_for(lock, 5s, [&] { return done; });
  lock.unlock();
  EXPECT_TRUE(returned) << "the lease waits for a slot that no slide has made";
  if (!returned) {
    // Let it go: a slide's slot freed after its block wakes the waiting lease.
    startBlockWriter([](everyBlock) {}, 1, 1);
    startBlockProducer([] { return everyBlock{}; });
    probe.join();
    productionFinished.store(true);
    awaitBlockWriter();
    std::lock_guard<std::mutex> queue(blockQueueLock);
    blockQueue.clear();
    return;
  }
  probe.join();
}

// Keeps the calling thread on the first `count` CPUs of its mask (threads it starts inherit
// it, and usableCores reads it) until it goes, then gives the mask back.
class FirstCpusOnly {
 public:
  explicit FirstCpusOnly(int count) {
    CPU_ZERO(&saved_);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &fewer);
      ++kept;
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
  }
  ~FirstCpusOnly() { EXPECT_EQ(sched_setaffinity(0, sizeof saved_, &saved_), 0); }
  FirstCpusOnly(const FirstCpusOnly&) = delete;
  FirstCpusOnly& operator=(const FirstCpusOnly&) = delete;

 private:
  cpu_set_t saved_;
};

int cpusOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// A slide runs one producer per core its process may use, or `threads` when given: never a
// fixed number, so that no core stays idle and two cores are not given a dozen threads.
TEST(BlockPipeline, ASlideRunsAProducerPerUsableCoreOrItsThreads) {
  const int cpus = cpusOfThisThread();
  const struct Case {
    const char* name;
    int cpus;         // the mask's first CPUs the slide may use
    int32_t threads;  // the options' threads, 0 for the default
    int producers;
  } cases[] = {
      {"one core", 1, 0, 1},
      {"two cores", std::min(cpus, 2), 0, std::min(cpus, 2)},
      {"every core", cpus, 0, std::min(cpus, kMaxProducers)},
      {"threads beyond the cores", 1, 5, 5},
      {"threads below the cores", cpus, 1, 1},
      {"threads beyond the bound", 1, 1000, kMaxProducers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FirstCpusOnly mask(c.cpus);
    EXPECT_EQ(slideProducerCount(c.threads), c.producers);
    startBlockWriter([](everyBlock) {}, 0, c.threads);
    EXPECT_EQ(producerSlotCount(), c.producers);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (threadsNamed(kProducerThreadName).size() < static_cast<size_t>(c.producers) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // one more producer would have named itself by now
    EXPECT_EQ(threadsNamed(kProducerThreadName).size(), static_cast<size_t>(c.producers));
    productionFinished.store(true);
    awaitBlockWriter();
    expectNoPipelineThreads("after the slide");
  }
}

TEST(BlockPipeline, WriterWithNoExpectedBlocksEndsWhenProductionFinishes) {
  startBlockWriter([](everyBlock) { ADD_FAILURE() << "no block expected"; }, 0, kSlots);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerFinished.load());  // it waits for the job's word
  waitForWriter();
  EXPECT_TRUE(writerFinished.load());
}

TEST(BlockPipeline, AbandonedSlideEndsTheWriterOnceStartedBlocksAreHandled) {
  std::atomic<int> written{0};
  startBlockWriter([&](everyBlock) { written.fetch_add(1); }, 10, kSlots);
  for (int i = 0; i < 3; ++i)
    startBlockProducer([] {
      std::this_thread::sleep_for(5ms);
      return everyBlock{};
    });
  productionAbandoned.store(true);
  waitForWriter();  // would wait for ever for the seven blocks that never come
  EXPECT_EQ(written.load(), 3);
  EXPECT_TRUE(allSlotsFree());
}

// A fetch for each of several tiles, each held until the test lets it go.
struct Gates {
  std::mutex mutex;  // guards open and started
  std::condition_variable changed;
  std::vector<bool> open;
  int started = 0;

  explicit Gates(int count) : open(static_cast<size_t>(count), false) {}
  FetchCallable fetch(int i) {
    return [this, i] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return open[static_cast<size_t>(i)]; });
      everyBlock block;
      block.x = i;
      return block;
    };
  }
  void release(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    open[static_cast<size_t>(i)] = true;
    changed.notify_all();
  }
  void releaseAll() {
    for (size_t i = 0; i < open.size(); ++i) release(static_cast<int>(i));
  }
  void waitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started >= count; });
  }
  int startedNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
};

TEST(BlockPipeline, IdleWriterAndProducersSleepUntilABlockOrTheEndOfProduction) {
  std::atomic<int> written{0};
  startBlockWriter([&](everyBlock) { written.fetch_add(1); }, 2, kSlots);
  // A thread names itself once it runs; there are never more than one writer and a producer
  // per slot.
  while (threadsNamed(kWriterThreadName).size() + threadsNamed(kProducerThreadName).size() <
         1 + kSlots)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threadsNamed(kWriterThreadName).size(), 1u);
  EXPECT_EQ(threadsNamed(kProducerThreadName).size(), static_cast<size_t>(kSlots));
  expectAsleep(threadsNamed(kWriterThreadName), "the writer, with an empty queue");
  expectAsleep(threadsNamed(kProducerThreadName), "producers without a tile");

  startBlockProducer([] {
    everyBlock block;
    block.x = 7;
    return block;
  });
  // One block of two is written; the writer goes back to sleep for the second.
  while (written.load() < 1) std::this_thread::sleep_for(1ms);
  expectAsleep(threadsNamed(kWriterThreadName), "the writer, waiting for its second block");

  startBlockProducer([] { return everyBlock{}; });
  productionFinished.store(true);
  awaitBlockWriter();
  EXPECT_TRUE(writerFinished.load());
  EXPECT_EQ(written.load(), 2);
  expectNoPipelineThreads("after the slide");
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

TEST(BlockPipeline, WalkSleepsForAFreeSlotAndTakesTheFirstOneReleased) {
  constexpr int kBlocks = kSlots + 1;
  Gates gates(kBlocks);
  std::mutex writtenMutex;  // guards written
  std::vector<int> written;
  startBlockWriter(
      [&](everyBlock block) {
        std::lock_guard<std::mutex> lock(writtenMutex);
        written.push_back(block.x);
      },
      kBlocks, kSlots);
  std::atomic<int> handedOver{0};
  std::thread walk([&] {
    pthread_setname_np(pthread_self(), "test-walk");
    for (int i = 0; i < kBlocks; ++i) {
      startBlockProducer(gates.fetch(i));
      handedOver.fetch_add(1);
    }
  });
  gates.waitStarted(kSlots);
  while (handedOver.load() < kSlots) std::this_thread::sleep_for(1ms);
  expectAsleep(threadsNamed("test-walk"), "the walk, with every slot busy");
  EXPECT_EQ(gates.startedNow(), kSlots);
  EXPECT_EQ(handedOver.load(), kSlots);

  gates.release(5);  // frees one slot: the thirteenth tile starts there, and only it
  gates.waitStarted(kBlocks);
  walk.join();
  {
    // The freed slot came with tile 5's append (the writer may not have stored it yet).
    std::lock_guard<std::mutex> lock(blockQueueLock);
    EXPECT_EQ(blockQueue.size(), 1u);
    if (!blockQueue.empty()) {
      EXPECT_EQ(blockQueue[0].x, 5);
    }
  }
  gates.releaseAll();
  productionFinished.store(true);
  awaitBlockWriter();
  EXPECT_EQ(written.size(), static_cast<size_t>(kBlocks));
  EXPECT_TRUE(allSlotsFree());
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

// The probe the pipeline tests rely on: a thread that polls is caught, one that waits is not.
TEST(ThreadProbe, APollerIsCaughtAndAWaiterIsNot) {
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    pthread_setname_np(pthread_self(), "test-poller");
    while (!stop.load()) std::this_thread::sleep_for(2ms);
  });
  while (threadsNamed("test-poller").empty()) std::this_thread::sleep_for(1ms);
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    expectAsleep(threadsNamed("test-poller"), "the poller");
  }
  bool caught = false;
  for (int i = 0; i < failures.size(); ++i)
    caught =
        caught ||
        std::string(failures.GetTestPartResult(i).message()).find("the poller woke up meanwhile") !=
            std::string::npos;
  EXPECT_TRUE(caught) << failures.size() << " failure(s), none about the poller's wake-ups";
  stop.store(true);
  poller.join();

  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "test-waiter");
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return go; });
  });
  while (threadsNamed("test-waiter").empty()) std::this_thread::sleep_for(1ms);
  expectAsleep(threadsNamed("test-waiter"), "the waiter");
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  changed.notify_all();
  waiter.join();
}

TEST(BlockPipeline, WalkSleepsWhileTheWriterIsBehind) {
  constexpr int kBlocks = 200;
  std::mutex gateMutex;  // guards writerMayGo
  std::condition_variable gateChanged;
  bool writerMayGo = false;
  std::atomic<int> written{0};
  startBlockWriter(
      [&](everyBlock) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return writerMayGo; });
        written.fetch_add(1);
      },
      kBlocks, kSlots);
  std::atomic<int> handedOver{0};
  std::thread walk([&] {
    pthread_setname_np(pthread_self(), "test-walk");
    for (int i = 0; i < kBlocks; ++i) {
      startBlockProducer([] { return everyBlock{}; });
      handedOver.fetch_add(1);
    }
  });
  // The writer holds its first block; the walk stops once the backlog is full.
  // Once the last producers have appended (each freeing its slot wakes the walk to look
  // again), nothing happens until the writer goes on.
  while ((handedOver.load() < unwrittenBlockBound(kSlots) || !allSlotsFree()) &&
         handedOver.load() < kBlocks)
    std::this_thread::sleep_for(1ms);
  EXPECT_LT(handedOver.load(), kBlocks) << "the walk went on past a full backlog";
  if (handedOver.load() < kBlocks)
    expectAsleep(threadsNamed("test-walk"), "the walk, with the writer's backlog full");
  {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    EXPECT_LE(blockQueue.size(), static_cast<size_t>(1 + unwrittenBlockBound(kSlots) + kSlots));
  }
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    writerMayGo = true;
    gateChanged.notify_all();
  }
  walk.join();
  productionFinished.store(true);
  awaitBlockWriter();
  EXPECT_EQ(written.load(), kBlocks);
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

TEST(BlockPipeline, SlotLeaseCountsAgainstTheProducerBound) {
  Gates gates(kSlots);
  std::atomic<int> written{0};
  startBlockWriter([&](everyBlock) { written.fetch_add(1); }, kSlots, kSlots);
  for (int i = 0; i < kSlots - 1; ++i) startBlockProducer(gates.fetch(i));
  gates.waitStarted(kSlots - 1);

  std::atomic<bool> leaseHeld{false};
  std::atomic<bool> leaseDone{false};
  std::mutex leaseMutex;  // guards giveBack
  std::condition_variable leaseChanged;
  bool giveBack = false;
  std::thread probe([&] {
    const ProducerSlotLease lease;  // the twelfth slot is free
    leaseHeld.store(true);
    std::unique_lock<std::mutex> lock(leaseMutex);
    leaseChanged.wait(lock, [&] { return giveBack; });
    leaseDone.store(true);
  });
  while (!leaseHeld.load()) std::this_thread::sleep_for(1ms);

  // Every slot is taken now: the last tile waits for the lease to end.
  std::atomic<bool> lastHandedOver{false};
  std::thread walk([&] {
    pthread_setname_np(pthread_self(), "test-walk");
    startBlockProducer(gates.fetch(kSlots - 1));
    lastHandedOver.store(true);
  });
  while (threadsNamed("test-walk").empty()) std::this_thread::sleep_for(1ms);
  expectAsleep(threadsNamed("test-walk"), "the walk, while a lease holds the last slot");
  EXPECT_FALSE(lastHandedOver.load());
  EXPECT_EQ(gates.startedNow(), kSlots - 1);
  {
    std::lock_guard<std::mutex> lock(leaseMutex);
    giveBack = true;
    leaseChanged.notify_all();
  }
  probe.join();
  walk.join();
  EXPECT_TRUE(leaseDone.load());
  gates.releaseAll();
  productionFinished.store(true);
  awaitBlockWriter();
  EXPECT_EQ(written.load(), kSlots);
  EXPECT_TRUE(allSlotsFree());
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

TEST(BlockPipeline, AbandonedSlideWithTilesInFlightEndsEveryThread) {
  Gates gates(4);
  std::atomic<int> written{0};
  startBlockWriter([&](everyBlock) { written.fetch_add(1); }, 100, kSlots);
  for (int i = 0; i < 4; ++i) startBlockProducer(gates.fetch(i));
  gates.waitStarted(4);
  gates.release(0);
  productionAbandoned.store(true);
  productionFinished.store(true);
  // The writer may not end while three producers still fetch: their blocks come after.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerFinished.load());
  gates.release(1);
  gates.release(2);
  gates.release(3);
  awaitBlockWriter();  // would wait for ever for the blocks that never come
  EXPECT_EQ(written.load(), 4);
  EXPECT_TRUE(allSlotsFree());
  expectNoPipelineThreads("after the slide");
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

TEST(BlockPipeline, FetchThatThrowsStillCountsAndFreesItsSlot) {
  std::atomic<int> written{0};
  std::atomic<int> withData{0};
  startBlockWriter(
      [&](everyBlock block) {
        written.fetch_add(1);
        if (block.hasData != 0) withData.fetch_add(1);
      },
      2 * kSlots, kSlots);
  // Twice as many throwing fetches as slots: each slot is freed, or the walk would block.
  for (int i = 0; i < 2 * kSlots; ++i)
    startBlockProducer([]() -> everyBlock { throw std::runtime_error("no tile"); });
  productionFinished.store(true);
  awaitBlockWriter();
  EXPECT_EQ(written.load(), 2 * kSlots);
  EXPECT_EQ(withData.load(), 0);
  EXPECT_TRUE(allSlotsFree());
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.clear();
}

TEST(BlockPipeline, BlockWithoutDataIsCountedAndNothingIsWritten) {
  progressState.tilesDone = 0;
  everyBlock block;  // hasData 0, no file: writeBlock must not touch any file
  writeBlock(std::move(block));
  EXPECT_EQ(progressState.tilesDone.load(), 1);
  progressState.tilesDone = 0;
}

}  // namespace
}  // namespace pyravert
