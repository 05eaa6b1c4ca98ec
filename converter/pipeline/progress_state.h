// The process-wide progress counters behind GetProgress. The batch entry, the two jobs and
// the block writer thread write them; any host thread reads them. Every field is a relaxed
// atomic, read and written whole. The one pairing a reader must never see torn is a slide's
// index with another slide's tiles (the next slide shown at the last one's 99 %): a slide
// ends under `turn`, which resets the tiles as it advances the index, and readers take it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pyravert {

struct ProgressState {
  std::atomic<int32_t> fileCount{0};  // slides the current batch converts
  std::atomic<int32_t> fileIndex{0};  // slides finished so far
  std::atomic<int32_t> tileCount{0};  // tiles expected for the current slide; 0 until known
  std::atomic<int32_t> tilesDone{0};  // tiles of the current slide handled so far
  std::atomic<bool> finished{false};  // the current slide's job has closed it successfully
  std::mutex turn;                    // held by endSlide and by readers of several fields
};

extern ProgressState progressState;

inline constexpr auto kRelaxed = std::memory_order_relaxed;

// A batch starts: nothing of an earlier batch (its last slide at 100 %) shows until this one
// has counted its slides and its first slide's tiles.
inline void startBatch(ProgressState& state) {
  const std::lock_guard<std::mutex> lock(state.turn);
  state.fileCount.store(0, kRelaxed);
  state.fileIndex.store(0, kRelaxed);
  state.tileCount.store(0, kRelaxed);
  state.tilesDone.store(0, kRelaxed);
  state.finished.store(false, kRelaxed);
}

// A slide of the batch is done with: the next one starts with no tiles known. After the last
// slide the figures stay as it left them, so that a host sees the batch end at its 100 %.
inline void endSlide(ProgressState& state) {
  const std::lock_guard<std::mutex> lock(state.turn);
  if (state.fileIndex.load(kRelaxed) + 1 < state.fileCount.load(kRelaxed)) {
    state.tileCount.store(0, kRelaxed);
    state.tilesDone.store(0, kRelaxed);
  }
  state.fileIndex.fetch_add(1, kRelaxed);
}

}  // namespace pyravert
