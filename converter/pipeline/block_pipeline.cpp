#include "converter/pipeline/block_pipeline.h"

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.h"

#include "converter/pipeline/progress_state.h"
#include "converter/tiff/tiff_writer.h"

namespace pyravert {

std::vector<everyBlock> blockQueue;
std::mutex blockQueueLock;
PipelineFlag productionFinished;
std::atomic<bool> writerFinished{false};
PipelineFlag productionAbandoned;

namespace {

// The conditions of blockQueueLock; each is notified with the lock held.
std::condition_variable writerWake;  // a block was appended, a slot freed, or a flag changed
std::condition_variable slotFreed;   // a slot was released, or the writer took a block

// A run of consecutive tiles of one row of a level image, handed to one slot at once: the walk
// and a producer then meet once per run instead of once per tile, which is most of what a
// pass-through tile costs. The producer makes the run's tiles one after the other, so a slot
// still produces one tile at a time.
struct TileRun {
  TileRequest first;  // the run's first tile; the others follow it by tileSize along the row
  int32_t count = 0;  // 0: no run handed over
  LevelVariant variant = LevelVariant::kMainLevel;
  // The directory's encoder, looked up once per level rather than under TiffWriteLock for
  // every tile (the writer holds that lock while it writes); encodable false: none found.
  EncodingParameters encoding;
  bool encodable = false;
};

// Tiles of one run at most: a run of tiles that only pass through. Enough that handing a run
// over costs little beside its tiles' work, few enough that the last runs of a slide end
// together.
constexpr int32_t kTilesPerRun = 32;
// Tiles that are decoded (and encoded) cost a millisecond or more each, so their hand-over is
// cheap beside them at half the length, which halves the blocks a run holds until appended.
constexpr int32_t kTilesPerDecodedRun = 16;

// One producer's slot. Everything but claimed is guarded by blockQueueLock; claimed is
// written under it too, and atomic so that a look at a finished slide needs no lock.
struct ProducerSlot {
  std::atomic<int32_t> claimed{0};  // 0 free, 1 claimed until its tile's block is appended
  FetchCallable work;               // a single fetch handed over
  TileRun run;                      // or a run of tiles (count 0: none)
  bool running = false;             // the slot's producer thread still takes work
  std::condition_variable wake;     // work handed over, or a flag changed
};
// Guarded by blockQueueLock: the current slide's slots, sized when it starts (no thread of the
// previous slide runs then), and their count.
std::unique_ptr<ProducerSlot[]> slotTable;
int slotCount = 0;
// Guarded by blockQueueLock: blocks the writer has taken off the queue, whether it still takes
// them, and the slide's bound on blocks waiting for it (unwrittenBlockBound).
size_t blocksTaken = 0;
bool writerRunning = false;
size_t unwrittenBound = 0;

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

// Called with blockQueueLock held.
bool allSlotsFree() {
  for (int s = 0; s < slotCount; ++s)
    if (slotTable[s].claimed.load(std::memory_order_acquire) != 0) return false;
  return true;
}

int freeSlot() {
  for (int s = 0; s < slotCount; ++s)
    if (slotTable[s].claimed.load(std::memory_order_acquire) == 0) return s;
  return -1;
}

bool backlogFull() { return writerRunning && blockQueue.size() >= blocksTaken + unwrittenBound; }

// Waits for a free slot (and room in the writer's backlog) and claims it. lock holds
// blockQueueLock.
int claimSlot(std::unique_lock<std::mutex>& lock) {
  int slot = -1;
  slotFreed.wait(lock, [&] {
    slot = freeSlot();
    return slot >= 0 && !backlogFull();
  });
  slotTable[slot].claimed.store(1, std::memory_order_relaxed);
  return slot;
}

// Called with blockQueueLock held.
void releaseSlot(int slot) {
  slotTable[slot].claimed.store(0, std::memory_order_release);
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

everyBlock produceTile(const TileRun& run, const TileRequest& request);

// Makes a run's tiles one after the other into blocks, outside any lock. Returns how many.
int32_t produceRun(const TileRun& run, std::array<everyBlock, kTilesPerRun>& blocks) {
  TileRequest request = run.first;
  for (int32_t i = 0; i < run.count; ++i) {
    try {
      blocks[static_cast<size_t>(i)] = produceTile(run, request);
    } catch (...) {
      // As for a single fetch: the block still counts, without data.
      blocks[static_cast<size_t>(i)] = everyBlock{};
    }
    request.x += request.tileSize;
  }
  return run.count;
}

// Called with blockQueueLock held: a run's blocks in the order they were made, then its slot
// freed, as for a single block.
void appendRunAndRelease(std::array<everyBlock, kTilesPerRun>& blocks, int32_t count, int slot) {
  for (int32_t i = 0; i < count; ++i)
    blockQueue.push_back(std::move(blocks[static_cast<size_t>(i)]));
  releaseSlot(slot);
}

bool slotHasWork(const ProducerSlot& slot) { return slot.work != nullptr || slot.run.count > 0; }

void runProducer(int slot) {
  // Named so that a profile or a test tells the pipeline's threads apart; the result is not
  // examined, a name is only a help.
  platform::nameCurrentThread(kProducerThreadName);
  std::array<everyBlock, kTilesPerRun> blocks;  // a run's blocks until they are appended
  std::unique_lock<std::mutex> lock(blockQueueLock);
  ProducerSlot& own = slotTable[slot];  // the table stays while the slide's threads run
  for (;;) {
    own.wake.wait(lock, [&] {
      return slotHasWork(own) || productionFinished.load(std::memory_order_acquire);
    });
    if (!slotHasWork(own)) break;  // production finished and nothing left to fetch
    if (own.run.count > 0) {
      const TileRun run = own.run;
      own.run.count = 0;
      lock.unlock();
      const int32_t made = produceRun(run, blocks);
      lock.lock();
      appendRunAndRelease(blocks, made, slot);
      continue;
    }
    FetchCallable fetch = std::move(own.work);
    own.work = nullptr;
    lock.unlock();
    everyBlock block = fetchOrEmpty(fetch);
    fetch = nullptr;  // the request's captures are released outside the lock too
    lock.lock();
    appendAndRelease(std::move(block), slot);
  }
  own.running = false;
}

void runWriter(const WriteCallable& write, int32_t expectedBlocks) {
  platform::nameCurrentThread(kWriterThreadName);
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
  // Every block waiting is taken in one turn of the lock (the slide's backlog bound at most),
  // so that a writer that keeps up wakes once per run of blocks rather than once per block.
  // Taken blocks still count against the backlog until they are written (blocksTaken).
  const size_t takenAtOnce = std::max<size_t>(unwrittenBound, 1);  // set before this started
  lock.unlock();
  std::vector<everyBlock> taken(takenAtOnce);  // allocated outside the lock
  lock.lock();
  // Called with the lock held: k blocks written or being written.
  const auto handled = [&](size_t k) {
    // A walk can wait for room only while the backlog was full before k.
    const bool wasFull = backlogFull();
    blocksTaken = k;
    if (wasFull) slotFreed.notify_one();
  };
  for (;;) {
    writerWake.wait(lock, [&] { return blockWaiting() || ended(); });
    if (!blockWaiting()) break;
    const size_t start = n;
    const size_t end = std::min({expected, blockQueue.size(), n + takenAtOnce});
    const size_t count = end - start;
    for (size_t i = 0; i < count; ++i) taken[i] = std::move(blockQueue[start + i]);
    n = end;
    handled(start + 1);  // the first is being written; the others still wait
    // Stored outside the lock so that producers append meanwhile; this thread alone stores,
    // one block at a time, so blocks reach the file strictly in append order.
    lock.unlock();
    for (size_t i = 0; i < count; ++i) {
      try {
        write(std::move(taken[i]));
      } catch (...) {
        // Nothing may end the process from the writer thread: the block is lost, the
        // count goes on.
      }
      taken[i] = everyBlock{};  // whatever the write left of it goes now, outside the lock
    }
    lock.lock();
    handled(end);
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
  for (int s = 0; s < slotCount; ++s) slotTable[s].wake.notify_one();
}

int slideProducerCount(int32_t threads) {
  const int wanted = threads > 0 ? threads : platform::usableCores();
  return std::clamp(wanted, 1, kMaxProducers);
}

int unwrittenBlockBound(int producers) {
  constexpr int kLeast = 48;
  return std::max(kLeast, 4 * std::clamp(producers, 1, kMaxProducers));
}

int producerSlotCount() {
  std::lock_guard<std::mutex> lock(blockQueueLock);
  return slotCount;
}

bool allProducerSlotsFree() {
  std::lock_guard<std::mutex> lock(blockQueueLock);
  return allSlotsFree();
}

void startBlockWriter(WriteCallable write, int32_t expectedBlocks, int32_t producers) {
  slideThreads.joinAll();  // the previous slide's threads, told production finished, end now
  productionFinished.store(false, std::memory_order_relaxed);
  productionAbandoned.store(false, std::memory_order_relaxed);
  writerFinished.store(false, std::memory_order_relaxed);
  const int slots = slideProducerCount(producers);
  // Made before the lock: no thread of the previous slide runs now, and none of this one yet.
  auto table = std::make_unique<ProducerSlot[]>(static_cast<size_t>(slots));
  {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    blocksTaken = 0;
    slotTable = std::move(table);
    slotCount = slots;
    unwrittenBound = static_cast<size_t>(unwrittenBlockBound(slots));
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
  slideThreads.threads.reserve(static_cast<size_t>(slots) + 1);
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
      slotTable[s].running = true;
    }
    try {
      slideThreads.threads.emplace_back(runProducer, s);
    } catch (const std::system_error&) {
      // No thread to be had: the walk fetches this slot's tiles itself.
      std::lock_guard<std::mutex> lock(blockQueueLock);
      slotTable[s].running = false;
    }
  }
}

void awaitBlockWriter() { slideThreads.joinAll(); }

void startBlockProducer(FetchCallable fetch) {
  std::unique_lock<std::mutex> lock(blockQueueLock);
  const int slot = claimSlot(lock);
  if (slotTable[slot].running) {
    slotTable[slot].work = std::move(fetch);
    slotTable[slot].wake.notify_one();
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
  // Before the first slide there are no slots, and no producer fetches to bound.
  if (slotCount > 0) slot_ = claimSlot(lock);
}

ProducerSlotLease::~ProducerSlotLease() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(blockQueueLock);
  releaseSlot(slot_);
}

namespace {

// A producer encodes its raw tile itself, with the directory's encoder, so that encoding runs
// on every producer thread; the writer then stores the bytes as they are. A tile
// without an encoder, or one the encoder cannot take, stays raw and meets the same encoder
// in WriteTiffTile.
everyBlock encodedForItsDirectory(everyBlock block, const TileRun& run) {
  if (block.hasData == 0 || block.raw == 0 || !run.encodable) return block;
  const EncodedBytes encoded = EncodeTilePixels(run.encoding, block.data.get());
  if (encoded.empty() || encoded.size() > static_cast<size_t>(INT32_MAX)) return block;
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(encoded.size());
  std::memcpy(bytes.get(), encoded.data(), encoded.size());
  block.data = std::move(bytes);  // the raw pixels are released here, before the queue
  block.streamLength = static_cast<int32_t>(encoded.size());
  block.raw = 0;
  return block;
}

everyBlock produceTile(const TileRun& run, const TileRequest& request) {
  if (run.variant == LevelVariant::kMainLevel)
    return encodedForItsDirectory(fetchBlock(request), run);
  return encodedForItsDirectory(fetchBlockDecoded(request), run);
}

// Hands a run to a free slot (waiting for one as startBlockProducer does); without a producer
// thread for the slot the calling thread makes the run itself. false, with nothing handed
// over, when stopWalk says so once the slot is claimed.
bool startTileRun(const TileRun& run, const std::function<bool()>& stopWalk) {
  std::unique_lock<std::mutex> lock(blockQueueLock);
  const int slot = claimSlot(lock);
  if (stopWalk) {
    // Asked after the wait for a slot, which is when a failed output shows: a walk that runs
    // ahead of the producers would otherwise hand out a whole level before it looks.
    lock.unlock();
    const bool stop = stopWalk();
    lock.lock();
    if (stop) {
      releaseSlot(slot);
      return false;
    }
  }
  if (slotTable[slot].running) {
    slotTable[slot].run = run;
    slotTable[slot].wake.notify_one();
    return true;
  }
  lock.unlock();
  std::array<everyBlock, kTilesPerRun> blocks;
  const int32_t made = produceRun(run, blocks);
  lock.lock();
  appendRunAndRelease(blocks, made, slot);
  return true;
}

}  // namespace

bool produceLevelTiles(const TileRequest& requestTemplate, int32_t width, int32_t height,
                       LevelVariant variant, const std::function<bool()>& stopWalk) {
  const int32_t tileSize = requestTemplate.tileSize;
  if (height <= 0 || width <= 0 || tileSize <= 0) return true;
  const int64_t across = (int64_t{width} + tileSize - 1) / tileSize;
  EncodingParameters encoding;
  const bool encodable =
      FindTileEncoding(requestTemplate.file, requestTemplate.directoryIndex, &encoding);
  const bool passThrough = variant == LevelVariant::kMainLevel &&
                           (requestTemplate.mode == 1 || requestTemplate.mode == 2);
  const int32_t runTiles = passThrough ? kTilesPerRun : kTilesPerDecodedRun;
  // One thread walks: it hands each row over in runs of up to runTiles tiles, while the
  // producers fetch, decode and encode on their own threads.
  for (int64_t y = 0; y < height; y += tileSize) {
    for (int64_t column = 0; column < across; column += runTiles) {
      TileRun run;
      run.first = requestTemplate;
      run.first.x = static_cast<int32_t>(column * tileSize);
      run.first.y = static_cast<int32_t>(y);
      run.count = static_cast<int32_t>(std::min<int64_t>(runTiles, across - column));
      run.variant = variant;
      run.encoding = encoding;
      run.encodable = encodable;
      if (!startTileRun(run, stopWalk)) return false;
    }
  }
  return true;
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
