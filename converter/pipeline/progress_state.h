// The process-wide progress counters behind GetProgress. The batch entry, the two jobs and
// the block writer thread write them; any host thread reads them. Every field is a relaxed
// atomic: each value is read and written whole, and no order between fields is promised
// (a reader may see a new fileIndex with tileCount already reset to 0).
#pragma once

#include <atomic>
#include <cstdint>

namespace pyravert {

struct ProgressState {
  std::atomic<int32_t> fileCount{0};  // slides the current batch converts
  std::atomic<int32_t> fileIndex{0};  // slides finished so far
  std::atomic<int32_t> tileCount{0};  // tiles expected for the current slide; 0 until known
  std::atomic<int32_t> tilesDone{0};  // tiles of the current slide handled so far
  std::atomic<bool> finished{false};  // a TIFF job has closed its slide successfully
};

extern ProgressState progressState;

inline constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace pyravert
