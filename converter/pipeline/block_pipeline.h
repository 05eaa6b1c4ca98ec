// Parallel tile production and the ordered block writer of the TIFF job.
//
// OpenMP workers walk a level image's tile grid and start one short-lived producer thread per
// tile; at most kProducerSlots producers fetch at once. Each producer fetches its tile, encodes
// it with its directory's encoder when the tile is raw pixels (so encoding runs in parallel
// too), and appends its block to blockQueue. One block writer thread per slide takes the
// blocks strictly one at a time, in append order, and stores each through the TIFF writer; it
// stops after exactly the number of blocks announced when it was started.
//
// Lock order: blockQueueLock, then TiffWriteLock (taken inside the TIFF writer). A producer
// takes TiffWriteLock only alone, to look up its directory's encoder, never while it holds
// blockQueueLock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "converter/source/tile_fetch.h"

namespace pyravert {

inline constexpr int kProducerSlots = 12;

using FetchCallable = std::function<everyBlock()>;
using WriteCallable = std::function<void(everyBlock)>;

extern std::vector<everyBlock> blockQueue;  // blocks of the current slide, in append order
extern std::mutex blockQueueLock;           // guards blockQueue and the release of a slot
extern std::array<std::atomic<int32_t>, kProducerSlots> producerSlots;  // 0 free, 1 busy
extern std::atomic<bool> productionFinished;  // every producer of the slide has been started
extern std::atomic<bool> writerFinished;      // the writer thread has handled every block
// Set by the job, with productionFinished, when it stops a slide before starting all its
// producers: the writer then ends once every started producer's block is handled.
extern std::atomic<bool> productionAbandoned;

enum class LevelVariant {
  kMainLevel,  // fetchBlock: full SVS tiles pass through as JPEG
  kLastLevel,  // fetchBlockDecoded: always raw pixels
};

// Starts the detached block writer thread, which hands exactly expectedBlocks blocks to
// write and then sets writerFinished. Clears the hand-over flags first.
void startBlockWriter(WriteCallable write, int32_t expectedBlocks);

// Starts one producer per tile of a W x H level image (copies of the template with each
// tile's x and y). Returns when every tile has been given to a started producer; the tiles
// may still be in flight.
void produceLevelTiles(const TileRequest& requestTemplate, int32_t width, int32_t height,
                       LevelVariant variant);

// Claims a producer slot (waiting while all are busy) and starts a detached producer thread
// that runs fetch and appends its block. Called with the OpenMP critical section held.
void startBlockProducer(FetchCallable fetch);

// The job's write callable: stores one block in its directory and counts it in tilesDone.
void writeBlock(everyBlock block);

}  // namespace pyravert
