#include "converter/pipeline/block_pipeline.h"

#include <omp.h>

#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "converter/pipeline/progress_state.h"
#include "converter/tiff/tiff_writer.h"

namespace pyravert {

std::vector<everyBlock> blockQueue;
std::mutex blockQueueLock;
std::array<std::atomic<int32_t>, kProducerSlots> producerSlots{};
std::atomic<bool> productionFinished{false};
std::atomic<bool> writerFinished{false};
std::atomic<bool> productionAbandoned{false};

namespace {

void runProducer(const FetchCallable& fetch, int slot) {
  everyBlock block;
  try {
    block = fetch();  // the fetch runs outside any lock
  } catch (...) {
    // Nothing may end the process from a producer thread: the block still counts, without
    // data, so the writer reaches its expected number.
    block = everyBlock{};
  }
  std::lock_guard<std::mutex> lock(blockQueueLock);
  blockQueue.push_back(std::move(block));
  producerSlots[slot].store(0, std::memory_order_release);
}

bool allSlotsFree() {
  for (const auto& slot : producerSlots)
    if (slot.load(std::memory_order_acquire) != 0) return false;
  return true;
}

void runWriter(const WriteCallable& write, int32_t expectedBlocks) {
  // n: blocks handled so far, which is also the index of the next block in the queue.
  size_t n = 0;
  for (;;) {
    size_t queued = 0;
    {
      std::lock_guard<std::mutex> lock(blockQueueLock);
      queued = blockQueue.size();
    }
    if (productionFinished.load(std::memory_order_acquire)) {
      if (n == static_cast<size_t>(expectedBlocks)) break;
      if (productionAbandoned.load(std::memory_order_acquire) && n >= queued && allSlotsFree()) {
        // Every started producer has appended (a slot is freed with its append, under the
        // lock), so a second look at the queue under the lock is final.
        std::lock_guard<std::mutex> lock(blockQueueLock);
        if (n >= blockQueue.size()) break;
      }
    }
    if (n >= queued) {
      std::this_thread::yield();
      continue;
    }
    while (n < queued) {
      // The block is stored with the lock held, so blocks reach the file strictly in append
      // order; a producer that finishes meanwhile waits to append.
      std::lock_guard<std::mutex> lock(blockQueueLock);
      write(std::move(blockQueue[n]));
      ++n;
    }
  }
  writerFinished.store(true, std::memory_order_release);
}

}  // namespace

void startBlockWriter(WriteCallable write, int32_t expectedBlocks) {
  productionFinished.store(false, std::memory_order_relaxed);
  productionAbandoned.store(false, std::memory_order_relaxed);
  writerFinished.store(false, std::memory_order_relaxed);
  std::thread(runWriter, std::move(write), expectedBlocks).detach();
}

void startBlockProducer(FetchCallable fetch) {
  // The caller holds the OpenMP critical section, so this thread is the only claimer and a
  // plain load and store claim the slot.
  int slot = -1;
  while (slot < 0) {
    for (int s = 0; s < kProducerSlots; ++s) {
      if (producerSlots[s].load(std::memory_order_acquire) == 0) {
        producerSlots[s].store(1, std::memory_order_relaxed);
        slot = s;
        break;
      }
    }
    if (slot < 0) std::this_thread::yield();
  }
  try {
    std::thread(runProducer, fetch, slot).detach();
  } catch (const std::system_error&) {
    // No thread to be had: fetch here instead, so that the block is still delivered.
    runProducer(fetch, slot);
  }
}

namespace {

constexpr int kWalkThreads = 2;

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
  const int32_t rows = (height + tileSize - 1) / tileSize;
  // The walk only starts producers, one at a time inside the critical section; a team of
  // every core would spend its time spinning for that section and take the cores the
  // producers fetch, decode and encode on (mode 3, 40,000 x 30,000: 9.5 s with 15 threads,
  // 2.6 s with 2).
#pragma omp parallel for schedule(static) num_threads(kWalkThreads)
  for (int32_t row = 0; row < rows; ++row) {
    const int32_t y = row * tileSize;
    for (int32_t x = 0; x < width; x += tileSize) {
      TileRequest request = requestTemplate;
      request.x = x;
      request.y = y;
      FetchCallable fetch;
      if (variant == LevelVariant::kMainLevel)
        fetch = [request] { return encodedForItsDirectory(fetchBlock(request)); };
      else
        fetch = [request] { return encodedForItsDirectory(fetchBlockDecoded(request)); };
#pragma omp critical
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
