// Parallel tile production and the ordered block writer of the TIFF job.
//
// Each slide runs a fixed set of threads: one producer per slot and one block writer; the slots
// are sized when the slide starts (slideProducerCount: the cores the process may use, or
// `threads`). The job's thread walks a level image's tile grid and hands each row, in runs of
// consecutive tiles, to free slots, waiting while every slot is busy; a slot's producer makes
// its run's tiles one after the other, so at most one tile per slot is produced at once. A
// producer fetches each tile, encodes it with its directory's encoder when the tile is raw
// pixels (so encoding runs in parallel too), appends the run's blocks to blockQueue and frees
// its slot. The writer takes the waiting blocks in one turn of the lock and stores them one at
// a time, strictly in append order, through the TIFF writer; it stops after exactly the number
// of blocks announced when it was started. Every wait is on a condition variable of
// blockQueueLock: nothing polls.
//
// Lock order: blockQueueLock, then TiffWriteLock (taken inside the TIFF writer). Neither the
// writer nor a producer holds blockQueueLock while it stores, fetches or encodes; the walk
// takes TiffWriteLock only alone, once per level, to look up the directory's encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "converter/source/tile_fetch.h"

namespace pyravert {

// The most producers a slide runs, whatever the cores or `threads` say: each holds a run of
// blocks and widens the writer's backlog, so this keeps memory bounded on a machine of many
// cores.
inline constexpr int kMaxProducers = 64;

// The producers (and slots) a slide runs: `threads` when it is above 0, else one per core the
// process may use (its affinity mask: a taskset counts); 1 to kMaxProducers.
int slideProducerCount(int32_t threads);

// While this many appended blocks wait for a running writer, no slot is handed out: producers
// that outrun the file would otherwise queue up to the whole slide in memory. At most this
// many plus the blocks of busy slots wait at once. Four per producer, and at least 48, so that
// a pass-through run of 32 blocks still finds room while the writer stores the one before.
int unwrittenBlockBound(int producers);

// The names the pipeline gives its threads (at most 15 characters, as the kernel keeps).
inline constexpr char kWriterThreadName[] = "pyravert-writer";
inline constexpr char kProducerThreadName[] = "pyravert-tile";

using FetchCallable = std::function<everyBlock()>;
using WriteCallable = std::function<void(everyBlock)>;

// A flag the pipeline's threads wait on: a store takes blockQueueLock and wakes every waiting
// thread, so none of them misses it. Neither call may be made with blockQueueLock held.
class PipelineFlag {
 public:
  bool load(std::memory_order order = std::memory_order_seq_cst) const {
    return value_.load(order);
  }
  void store(bool value, std::memory_order order = std::memory_order_seq_cst);

 private:
  std::atomic<bool> value_{false};
};

extern std::vector<everyBlock> blockQueue;  // blocks of the current slide, in append order
// Guards blockQueue, the claim and release of a slot, a slot's handed-over fetch and the
// pipeline's thread states.
extern std::mutex blockQueueLock;
// The current slide's slots (0 before the first slide), and whether none is claimed (a slot
// is claimed until its tile's block is appended). Both take blockQueueLock.
int producerSlotCount();
bool allProducerSlotsFree();
extern PipelineFlag productionFinished;   // every producer of the slide has been started
extern std::atomic<bool> writerFinished;  // the writer thread has handled every block
// Set by the job, with productionFinished, when it stops a slide before starting all its
// producers: the writer then ends once every started producer's block is handled.
extern PipelineFlag productionAbandoned;

enum class LevelVariant {
  kMainLevel,  // fetchBlock: full SVS tiles pass through as JPEG
  kLastLevel,  // fetchBlockDecoded: always raw pixels
};

// Starts the slide's block writer thread, which hands exactly expectedBlocks blocks to write
// and then sets writerFinished, and its producer threads. Clears the hand-over flags first.
// The threads of the previous slide must have been told production finished; they are
// joined here if awaitBlockWriter has not joined them. producers is `threads` as
// slideProducerCount takes it: the slide's slots and producer threads are sized here.
void startBlockWriter(WriteCallable write, int32_t expectedBlocks, int32_t producers = 0);

// Waits, without polling, until the writer and every producer of the slide have ended, and
// joins them. Call after productionFinished is set (and productionAbandoned, if so).
void awaitBlockWriter();

// Hands every tile of a W x H level image (copies of the template with each tile's x and y)
// to the producers, row by row, in runs of consecutive tiles of a row (one run per free
// slot; its producer makes the run's tiles one at a time). Returns true when every tile has
// been handed over (they may still be in flight); false when stopWalk, asked each time a
// slot has been claimed, said to stop (the rest of the level is not handed over).
bool produceLevelTiles(const TileRequest& requestTemplate, int32_t width, int32_t height,
                       LevelVariant variant, const std::function<bool()>& stopWalk = {});

// Claims a free producer slot, waiting while all are busy or the writer's backlog is full
// (unwrittenBlockBound), and hands it fetch; the slot's
// producer runs it and appends its block. Without a producer thread for the slot (none
// could be started, or production has finished) the calling thread runs it instead.
void startBlockProducer(FetchCallable fetch);

// Holds one producer slot for SDK reads that are not a tile of the walk (the job's probe of
// a level's tiles), so that the bound on tiles fetched at once holds for them too. Before the
// first slide has started there is no slot, and a lease holds none.
class ProducerSlotLease {
 public:
  ProducerSlotLease();  // waits for a free slot, as the walk does
  ~ProducerSlotLease();
  ProducerSlotLease(const ProducerSlotLease&) = delete;
  ProducerSlotLease& operator=(const ProducerSlotLease&) = delete;

 private:
  int slot_ = -1;
};

// The job's write callable: stores one block in its directory and counts it in tilesDone.
void writeBlock(everyBlock block);

}  // namespace pyravert
