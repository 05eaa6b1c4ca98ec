// A fixed set of producer threads that make numbered items in parallel, and hand them to the
// calling thread strictly in number order: the DICOM job's frames, which go to a level file as
// they are made.
//
// The threads start with the object and end with it, so a slide of any size runs the same
// number of them. In each run, producers claim the next numbers (a few at once when the window
// has room for it: fewer turns of the lock) only while they lie within
// `window` of the first one not yet handed over, so at most `window` items exist at once, made
// or being made. The calling thread sleeps on a condition variable until the next item in order
// and the one half a window further on are made (or the last one, near the end), takes every
// made item that follows in order, and hands them over outside the lock: it wakes about twice
// per half window rather than once per item, which a loaded machine or two cores make costly.
// A producer sleeps while no number may be claimed. Nothing polls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace pyravert {

template <class Item>
class OrderedProducers {
 public:
  // Makes item `index`; runs on a producer thread. An exception gives a default item.
  using Make = std::function<Item(int64_t index)>;
  // Takes the next items in order (the first is the one after the last batch); false stops the
  // run. Runs on the thread that called run().
  using Take = std::function<bool(std::vector<Item>& items)>;

  // Starts `producers` threads named threadName (fewer when the system refuses one; with none
  // the calling thread makes every item itself).
  OrderedProducers(int producers, int window, const char* threadName)
      : window_(window > 0 ? window : 1),
        batch_(window_ / 2 > 0 ? window_ / 2 : 1),
        claim_(producers > 0 && window_ / (2 * int64_t{producers}) > 1
                   ? window_ / (2 * int64_t{producers})
                   : 1),
        ring_(static_cast<size_t>(window_)) {
    for (int i = 0; i < producers; ++i) {
      try {
        threads_.emplace_back([this] { produce(); });
      } catch (const std::system_error&) {
        break;  // the threads that did start are enough
      }
      platform::nameThread(threads_.back(), threadName);
    }
  }

  // Ends and joins every producer; a run in progress must have returned.
  ~OrderedProducers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    claimable_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  OrderedProducers(const OrderedProducers&) = delete;
  OrderedProducers& operator=(const OrderedProducers&) = delete;

  int producerCount() const { return static_cast<int>(threads_.size()); }

  // Makes items 0 .. count-1 and hands them to take in order. Returns true when every item was
  // taken, false when take stopped the run; an exception from take ends the run the same way and
  // is rethrown. In every case no producer is still making an item of this run when it returns
  // or throws (make and take may then be destroyed).
  bool run(int64_t count, const Make& make, const Take& take) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      make_ = &make;
      count_ = count;
      next_ = 0;
      taken_ = 0;
    }
    claimable_.notify_all();
    bool ok = true;
    std::exception_ptr failure;  // from take or from holding the items (out of memory)
    std::vector<Item> items;
    for (int64_t taken = 0; ok && taken < count;) {
      try {
        if (threads_.empty()) {
          items.push_back(makeItem(make, taken));
        } else {
          std::unique_lock<std::mutex> hold(lock_);
          const auto slot = [this](int64_t i) -> std::optional<Item>& {
            return ring_[static_cast<size_t>(i % window_)];
          };
          made_.wait(hold, [&] {
            return slot(taken).has_value() && slot(batchEnd(taken, count)).has_value();
          });
          for (int64_t i = taken; i < count && slot(i).has_value(); ++i) {
            items.push_back(std::move(*slot(i)));
            slot(i).reset();
          }
        }
        ok = take(items);
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      taken += static_cast<int64_t>(items.size());
      items.clear();
      {
        std::lock_guard<std::mutex> hold(lock_);
        taken_ = taken;
      }
      claimable_.notify_all();
    }
    // No more claims; wait for the items still being made, then drop what was not taken.
    std::unique_lock<std::mutex> hold(lock_);
    count_ = next_;
    idle_.wait(hold, [this] { return inFlight_ == 0; });
    make_ = nullptr;
    for (std::optional<Item>& entry : ring_) entry.reset();
    if (failure) std::rethrow_exception(failure);
    return ok;
  }

 private:
  // The item the taker waits for besides the next one: half a window on, or the last.
  int64_t batchEnd(int64_t taken, int64_t count) const {
    return taken + batch_ - 1 < count ? taken + batch_ - 1 : count - 1;
  }

  static Item makeItem(const Make& make, int64_t index) noexcept {
    try {
      return make(index);
    } catch (...) {
      return Item{};
    }
  }

  void produce() {
    std::vector<Item> items;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      claimable_.wait(hold, [this] {
        return stop_ || (make_ != nullptr && next_ < count_ && next_ < taken_ + window_);
      });
      if (stop_) return;
      const int64_t first = next_;
      const int64_t last = std::min({first + claim_, count_, taken_ + window_});
      next_ = last;
      inFlight_ += last - first;
      const Make& make = *make_;
      hold.unlock();
      for (int64_t index = first; index < last; ++index) items.push_back(makeItem(make, index));
      hold.lock();
      for (int64_t index = first; index < last; ++index)
        ring_[static_cast<size_t>(index % window_)] =
            std::move(items[static_cast<size_t>(index - first)]);
      items.clear();
      inFlight_ -= last - first;
      // The taker waits for these two items only.
      const int64_t end = batchEnd(taken_, count_);
      if ((first <= taken_ && taken_ < last) || (first <= end && end < last)) made_.notify_one();
      if (inFlight_ == 0) idle_.notify_all();
    }
  }

  const int64_t window_;
  const int64_t batch_;                    // what the taker waits to have made, half a window
  const int64_t claim_;                    // numbers a producer claims at once
  std::mutex lock_;                        // guards everything below, the threads excepted
  std::condition_variable claimable_;      // producers: a number may be claimed, or stop
  std::condition_variable made_;           // the taker: the next item in order is made
  std::condition_variable idle_;           // the end of a run: no item is being made
  std::vector<std::optional<Item>> ring_;  // item i at i % window while made and not taken
  const Make* make_ = nullptr;             // the current run's, while it lasts
  int64_t count_ = 0;
  int64_t next_ = 0;   // the next number to claim
  int64_t taken_ = 0;  // items handed over so far
  int64_t inFlight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pyravert
