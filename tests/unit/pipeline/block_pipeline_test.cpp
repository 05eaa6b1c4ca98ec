#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "converter/pipeline/block_pipeline.h"
#include "converter/pipeline/progress_state.h"

namespace pyravert {
namespace {

using namespace std::chrono_literals;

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

bool allSlotsFree() {
  for (const auto& slot : producerSlots)
    if (slot.load() != 0) return false;
  return true;
}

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
      kBlocks);

  // The claimer blocks while all slots are busy, so start the producers from a thread of
  // their own and look at the count while they wait at the gate.
  std::thread claimer([&] {
    for (int i = 0; i < kBlocks; ++i) startBlockProducer([&gate, i] { return gate.fetch(i); });
  });
  while (gate.started.load() < kProducerSlots) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // a thirteenth producer would have started by now
  EXPECT_EQ(gate.started.load(), kProducerSlots);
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
  EXPECT_LE(gate.highest.load(), kProducerSlots);
  std::lock_guard<std::mutex> lock(writtenMutex);
  EXPECT_EQ(written, appended);
  EXPECT_EQ(written.size(), static_cast<size_t>(kBlocks));
  EXPECT_TRUE(allSlotsFree());
}

TEST(BlockPipeline, WriterWithNoExpectedBlocksEndsWhenProductionFinishes) {
  startBlockWriter([](everyBlock) { ADD_FAILURE() << "no block expected"; }, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerFinished.load());  // it waits for the job's word
  waitForWriter();
  EXPECT_TRUE(writerFinished.load());
}

TEST(BlockPipeline, AbandonedSlideEndsTheWriterOnceStartedBlocksAreHandled) {
  std::atomic<int> written{0};
  startBlockWriter([&](everyBlock) { written.fetch_add(1); }, 10);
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

TEST(BlockPipeline, BlockWithoutDataIsCountedAndNothingIsWritten) {
  progressState.tilesDone = 0;
  everyBlock block;  // hasData 0, no file: writeBlock must not touch any file
  writeBlock(std::move(block));
  EXPECT_EQ(progressState.tilesDone.load(), 1);
  progressState.tilesDone = 0;
}

}  // namespace
}  // namespace pyravert
