// The time a batch has left, estimated from the work left rather than from the slides left:
// a slide's work is its file's size in bytes (its tiles' coded data, which the SDK's header
// does not total), and the current slide's share of it is its percent of tiles done, as
// GetProgress gives it. The batch's rate so far (work done over time elapsed) then gives the
// time for the rest, so a batch of one large slide and many small ones is not taken for one
// of equal slides.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pyravert::cli {

class TimeLeft {
 public:
  // work: one entry per slide as GetProgress counts them (in batch order), its size in bytes.
  explicit TimeLeft(std::vector<int64_t> work);

  // The slide at position ended without being converted (skipped as complete already, or
  // failed): its work is neither done nor left, so that a skip costing nothing does not make
  // the batch look faster than it converts.
  void leaveOut(size_t position);

  // Seconds left once `elapsed` seconds have passed and slide `index` (0-based) is at
  // `percent`; none while nothing is done yet to take a rate from.
  std::optional<double> estimate(double elapsed, int32_t index, int32_t percent) const;

 private:
  std::vector<int64_t> work_;
  std::vector<bool> leftOut_;
};

}  // namespace pyravert::cli
