#include "tools/pyravert/cli_progress.h"

#include <algorithm>

namespace pyravert::cli {

TimeLeft::TimeLeft(std::vector<int64_t> work) : work_(std::move(work)), leftOut_(work_.size()) {
  // An empty file is still a slide to open: it weighs a byte.
  for (int64_t& bytes : work_) bytes = std::max<int64_t>(bytes, 1);
}

void TimeLeft::leaveOut(size_t position) {
  if (position < leftOut_.size()) leftOut_[position] = true;
}

std::optional<double> TimeLeft::estimate(double elapsed, int32_t index, int32_t percent) const {
  const double share = std::clamp(percent, 0, 100) / 100.0;
  double done = 0;
  double left = 0;
  for (size_t i = 0; i < work_.size(); ++i) {
    if (leftOut_[i]) continue;
    const auto bytes = static_cast<double>(work_[i]);
    if (index < 0 || i > static_cast<size_t>(index)) {
      left += bytes;
    } else if (i < static_cast<size_t>(index)) {
      done += bytes;
    } else {
      done += bytes * share;
      left += bytes * (1 - share);
    }
  }
  // Less than a thousandth of the work gives no rate worth showing.
  if (elapsed <= 0 || done <= 0 || done * 1000 < done + left) return std::nullopt;
  return elapsed * left / done;
}

}  // namespace pyravert::cli
