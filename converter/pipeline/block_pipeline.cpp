#include "converter/pipeline/block_pipeline.h"

#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "converter/pipeline/progress_state.h"
#include "converter/tiff/tiff_writer.h"

namespace pyravert {

std::vector<everyBlock> blockQueue;
std::mutex blockQueueLock;
std::array<std::atomic<int32_t>, kProducerSlots> producerSlots{};
PipelineFlag productionFinished;
std::atomic<bool> writerFinished{false};
PipelineFlag productionAbandoned;

namespace {

// The conditions of blockQueueLock; each is notified with the lock held.
std::condition_variable writerWake;  // a block was appended, a slot freed, or a flag changed
std::condition_variable slotFreed;   // a slot was released, or the writer took a block
std::array<std::condition_variable, kProducerSlots> producerWake;  // fetch handed over, or a flag

// Guarded by blockQueueLock: the fetch handed to each slot, and whether the slot's producer
// thread still takes work.
std::array<FetchCallable, kProducerSlots> slotWork;
std::array<bool, kProducerSlots> producerRunning{};
// Guarded by blockQueueLock: blocks the writer has taken off the queue, and whether it still
// takes them (see kMaxUnwrittenBlocks).
size_t blocksTaken = 0;
bool writerRunning = false;
// Guarded by blockQueueLock: the slots the current slide hands out, the first ones.
int slotsInUse = kProducerSlots;

// The current slide's writer and producers. Only the thread that runs the slide starts and
// joins them (startBlockWriter, awaitBlockWriter), so this needs no lock of its own.
struct SlideThreads {
  std::vector<std::thread> threads;
  void joinAll() {
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
  ~SlideThreads() {
    // At exit: threads told that production finished end on their own; any other (a host
    // that exits in the middle of a slide) is left to the process's end rather than waited for.
    const bool ending = productionFinished.load() && writerFinished.load();
    for (std::thread& thread : threads) {
      if (ending)
        thread.join();
      else
        thread.detach();
    }
  }
};
SlideThreads slideThreads;  // defined after everything its threads use, so destroyed first

bool allSlotsFree() {
  for (const auto& slot : producerSlots)
    if (slot.load(std::memory_order_acquire) != 0) return false;
  return true;
}

int freeSlot() {
  for (int s = 0; s < slotsInUse; ++s)
    if (producerSlots[s].load(std::memory_order_acquire) == 0) return s;
  return -1;
}

bool backlogFull() {
  return writerRunning &&
         blockQueue.size() >= blocksTaken + static_cast<size_t>(kMaxUnwrittenBlocks);
}

// Waits for a free slot (and room in the writer's backlog) and claims it. lock holds
// blockQueueLock.
int claimSlot(std::unique_lock<std::mutex>& lock) {
  int slot = -1;
  slotFreed.wait(lock, [&] {
    slot = freeSlot();
    return slot >= 0 && !backlogFull();
  });
  producerSlots[slot].store(1, std::memory_order_relaxed);
  return slot;
}

// Called with blockQueueLock held.
void releaseSlot(int slot) {
  producerSlots[slot].store(0, std::memory_order_release);
  slotFreed.notify_one();
  writerWake.notify_one();  // an abandoned slide's writer waits for every slot to be free
}

everyBlock fetchOrEmpty(const FetchCallable& fetch) {
  try {
    return fetch();  // the fetch runs outside any lock
  } catch (...) {
    // Nothing may end the process from a producer thread: the block still counts, without
    // data, so the writer reaches its expected number.
    return everyBlock{};
  }
}

// Called with blockQueueLock held. The slot is freed with its block's append, so a writer
// that sees every slot free under the lock has seen every started producer's block.
void appendAndRelease(everyBlock block, int slot) {
  blockQueue.push_back(std::move(block));  // storage reserved for the slide's blocks
  releaseSlot(slot);
}

void runProducer(int slot) {
  // Named so that a profile or a test tells the pipeline's threads apart; the result is not
  // examined, a name is only a help.
  pthread_setname_np(pthread_self(), kProducerThreadName);
  std::unique_lock<std::mutex> lock(blockQueueLock);
  for (;;) {
    producerWake[slot].wait(lock, [&] {
      return slotWork[slot] != nullptr || productionFinished.load(std::memory_order_acquire);
    });
    if (slotWork[slot] == nullptr) break;  // production finished and nothing left to fetch
    FetchCallable fetch = std::move(slotWork[slot]);
    slotWork[slot] = nullptr;
    lock.unlock();
    everyBlock block = fetchOrEmpty(fetch);
    fetch = nullptr;  // the request's captures are released outside the lock too
    lock.lock();
    appendAndRelease(std::move(block), slot);
  }
  producerRunning[slot] = false;
}

void runWriter(const WriteCallable& write, int32_t expectedBlocks) {
  pthread_setname_np(pthread_self(), kWriterThreadName);  // result not examined, as above
  const size_t expected = expectedBlocks > 0 ? static_cast<size_t>(expectedBlocks) : 0;
  // n: blocks handled so far, which is also the index of the next block in the queue.
  size_t n = 0;
  std::unique_lock<std::mutex> lock(blockQueueLock);
  const auto blockWaiting = [&] { return n < expected && n < blockQueue.size(); };
  const auto ended = [&] {
    if (!productionFinished.load(std::memory_order_acquire)) return false;
    if (n == expected) return true;
    // Every started producer has appended once every slot is free (a slot is freed with its
    // append, under this lock), so an empty rest of the queue is final.
    return productionAbandoned.load(std::memory_order_acquire) && n >= blockQueue.size() &&
           allSlotsFree();
  };
  for (;;) {
    writerWake.wait(lock, [&] { return blockWaiting() || ended(); });
    if (!blockWaiting()) break;
    everyBlock block = std::move(blockQueue[n]);
    ++n;
    // A walk can wait for room only while the backlog was full before this block was taken.
    if (backlogFull()) slotFreed.notify_one();
    blocksTaken = n;
    // Stored outside the lock so that producers append meanwhile; this thread alone stores,
    // one block at a time, so blocks reach the file strictly in append order.
    lock.unlock();
    try {
      write(std::move(block));
    } catch (...) {
      // Nothing may end the process from the writer thread: the block is lost, the
      // count goes on.
    }
    lock.lock();
  }
  writerRunning = false;  // still under the lock
  slotFreed.notify_all();
  lock.unlock();
  writerFinished.store(true, std::memory_order_release);
}

}  // namespace

void PipelineFlag::store(bool value, std::memory_order order) {
  std::lock_guard<std::mutex> lock(blockQueueLock);
  value_.store(value, order);
  writerWake.notify_one();
  for (std::condition_variable& wake : producerWake) wake.notify_one();
}

void startBlockWriter(WriteCallable write, int32_t expectedBlocks, int32_t producers) {
  slideThreads.joinAll();  // the previous slide's threads, told production finished, end now
  productionFinished.store(false, std::memory_order_relaxed);
  productionAbandoned.store(false, std::memory_order_relaxed);
  writerFinished.store(false, std::memory_order_relaxed);
  const int slots = producers > 0 && producers < kProducerSlots ? producers : kProducerSlots;
  {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    blocksTaken = 0;
    slotsInUse = slots;
    writerRunning = true;  // before the thread starts, so that the walk never outruns it
    try {
      // A producer appends under the lock; with the storage reserved the append never
      // allocates there.
      if (expectedBlocks > 0) blockQueue.reserve(static_cast<size_t>(expectedBlocks));
    } catch (const std::bad_alloc&) {
      // The queue then grows as blocks arrive.
    } catch (const std::length_error&) {
    }
  }
  slideThreads.threads.reserve(kProducerSlots + 1);
  // The writer first: if it cannot start, no producer has started either.
  try {
    slideThreads.threads.emplace_back(runWriter, std::move(write), expectedBlocks);
  } catch (...) {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    writerRunning = false;
    throw;
  }
  for (int s = 0; s < slots; ++s) {
    {
      std::lock_guard<std::mutex> lock(blockQueueLock);
      producerRunning[s] = true;
    }
    try {
      slideThreads.threads.emplace_back(runProducer, s);
    } catch (const std::system_error&) {
      // No thread to be had: the walk fetches this slot's tiles itself.
      std::lock_guard<std::mutex> lock(blockQueueLock);
      producerRunning[s] = false;
    }
  }
}

void awaitBlockWriter() { slideThreads.joinAll(); }

void startBlockProducer(FetchCallable fetch) {
  std::unique_lock<std::mutex> lock(blockQueueLock);
  const int slot = claimSlot(lock);
  if (producerRunning[slot]) {
    slotWork[slot] = std::move(fetch);
    producerWake[slot].notify_one();
    return;
  }
  // No producer thread for the slot: fetch here instead, so that the block is still
  // delivered.
  lock.unlock();
  everyBlock block = fetchOrEmpty(fetch);
  lock.lock();
  appendAndRelease(std::move(block), slot);
}

ProducerSlotLease::ProducerSlotLease() {
  std::unique_lock<std::mutex> lock(blockQueueLock);
  slot_ = claimSlot(lock);
}

ProducerSlotLease::~ProducerSlotLease() {
  std::lock_guard<std::mutex> lock(blockQueueLock);
  releaseSlot(slot_);
}

namespace {

// A producer encodes its raw tile itself, with the directory's encoder, so that encoding runs
// on up to kProducerSlots threads; the writer then stores the bytes as they are. A tile the
// encoder cannot take stays raw and meets the same encoder again in WriteTiffTile.
everyBlock encodedForItsDirectory(everyBlock block) {
  if (block.hasData == 0 || block.raw == 0) return block;
  const EncodedBytes encoded =
      EncodeTileForDirectory(block.file, block.directoryIndex, block.data.get());
  if (encoded.empty() || encoded.size() > static_cast<size_t>(INT32_MAX)) return block;
  auto bytes = std::make_unique<uint8_t[]>(encoded.size());
  std::memcpy(bytes.get(), encoded.data(), encoded.size());
  block.data = std::move(bytes);  // the raw pixels are released here, before the queue
  block.streamLength = static_cast<int32_t>(encoded.size());
  block.raw = 0;
  return block;
}

}  // namespace

void produceLevelTiles(const TileRequest& requestTemplate, int32_t width, int32_t height,
                       LevelVariant variant) {
  const int32_t tileSize = requestTemplate.tileSize;
  if (height <= 0 || width <= 0 || tileSize <= 0) return;
  // One thread walks: handing a tile over costs a closure and a lock, while the producers
  // fetch, decode and encode on their own threads.
  for (int64_t y = 0; y < height; y += tileSize) {
    for (int64_t x = 0; x < width; x += tileSize) {
      TileRequest request = requestTemplate;
      request.x = static_cast<int32_t>(x);
      request.y = static_cast<int32_t>(y);
      FetchCallable fetch;
      if (variant == LevelVariant::kMainLevel)
        fetch = [request] { return encodedForItsDirectory(fetchBlock(request)); };
      else
        fetch = [request] { return encodedForItsDirectory(fetchBlockDecoded(request)); };
      startBlockProducer(std::move(fetch));
    }
  }
}

void writeBlock(everyBlock block) {
  if (block.hasData != 0) {
    TileGrid grid;
    if (FindTileGrid(block.file, block.directoryIndex, &grid) && grid.tileWidth > 0 &&
        grid.tileLength > 0) {
      if (block.x / grid.tileWidth >= grid.tilesAcross ||
          block.y / grid.tileLength >= grid.tilesDown)
        GrowTileGrid(block.file, block.directoryIndex, block.x, block.y);
      if (block.raw != 0)
        WriteTiffTile(block.file, block.directoryIndex, block.x, block.y, block.data.get());
      else
        StoreEncodedTile(block.file, block.directoryIndex, block.x, block.y, block.data.get(),
                         block.streamLength);
    }
    block.data.reset();  // released as soon as the tile is stored (or dropped)
  }
  progressState.tilesDone.fetch_add(1, kRelaxed);
}

}  // namespace pyravert
