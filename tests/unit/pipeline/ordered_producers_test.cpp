#include "converter/pipeline/ordered_producers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "thread_probe.h"

namespace pyravert {
namespace {

constexpr char kProducers[] = "test-producer";
constexpr char kTaker[] = "test-taker";

// One gate per item: make(i) waits until item i is let through, and counts who is inside.
struct Gates {
  explicit Gates(int count) : open(static_cast<size_t>(count), false) {}
  std::mutex lock;
  std::condition_variable changed;
  std::vector<bool> open;
  std::vector<int> entered;  // in the order make was called
  int inside = 0;
  int mostInside = 0;

  void letThrough(int i) {
    {
      std::lock_guard<std::mutex> hold(lock);
      open[static_cast<size_t>(i)] = true;
    }
    changed.notify_all();
  }
  void letAllThrough() {
    {
      std::lock_guard<std::mutex> hold(lock);
      std::fill(open.begin(), open.end(), true);
    }
    changed.notify_all();
  }
  int make(int64_t i) {
    std::unique_lock<std::mutex> hold(lock);
    entered.push_back(static_cast<int>(i));
    mostInside = std::max(mostInside, ++inside);
    changed.notify_all();
    changed.wait(hold, [&] { return open[static_cast<size_t>(i)]; });
    --inside;
    return static_cast<int>(i) * 10;
  }
  // Waits until `count` items have entered make.
  bool awaitEntered(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10),
                            [&] { return entered.size() >= count; });
  }
  size_t enteredCount() {
    std::lock_guard<std::mutex> hold(lock);
    return entered.size();
  }
  int mostInsideSoFar() {
    std::lock_guard<std::mutex> hold(lock);
    return mostInside;
  }
};

void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// No thread of that name is left; a joined thread may stay listed for a moment.
bool threadsGone(const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!threadsNamed(name).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Items made in any order reach the taker in number order, each once, and no more than the
// window exist at once, whatever the number of producers.
TEST(OrderedProducers, ItemsAreTakenInOrderAndTheWindowBoundsWhatExists) {
  struct Case {
    int producers;
    int window;
    int items;
  } cases[] = {{1, 1, 20}, {4, 4, 50}, {12, 48, 500}, {3, 7, 100}, {4, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.producers) + " producers, window " + std::to_string(c.window));
    std::atomic<int> existing{0};
    std::atomic<int> mostExisting{0};
    std::vector<int> taken;
    {
      OrderedProducers<int> producers(c.producers, c.window, kProducers);
      ASSERT_EQ(producers.producerCount(), c.producers);
      const auto make = [&](int64_t i) {
        const int now = existing.fetch_add(1) + 1;
        int seen = mostExisting.load();
        while (now > seen && !mostExisting.compare_exchange_weak(seen, now)) {
        }
        // Later items finish first now and then, so completion order is not number order.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return static_cast<int>(i);
      };
      const auto take = [&](std::vector<int>& items) {
        EXPECT_FALSE(items.empty());
        for (const int item : items) taken.push_back(item);
        existing.fetch_sub(static_cast<int>(items.size()));
        return true;
      };
      EXPECT_TRUE(producers.run(c.items, make, take));
      // A second run on the same threads starts from number 0 again.
      const size_t first = taken.size();
      EXPECT_TRUE(producers.run(c.items, make, take));
      EXPECT_EQ(taken.size(), first * 2);
    }
    std::vector<int> expected;
    for (int run = 0; run < 2; ++run)
      for (int i = 0; i < c.items; ++i) expected.push_back(i);
    EXPECT_EQ(taken, expected);
    EXPECT_LE(mostExisting.load(), c.window);
    EXPECT_TRUE(threadsGone(kProducers)) << "a producer outlived the object";
  }
}

// While item 0 is being made, the producers claim the window's other numbers and no more, then
// sleep; the taker sleeps too, for item 0, without polling. Letting item 0 through frees one
// number: exactly one more item is claimed.
TEST(OrderedProducers, TakerAndProducersSleepWhileTheNextItemIsMade) {
  constexpr int kWindow = 6;
  constexpr int kItems = 40;
  Gates gates(kItems);
  OrderedProducers<int> producers(kWindow + 2, kWindow, kProducers);
  std::vector<int> taken;
  std::mutex takenLock;
  std::condition_variable takenChanged;
  std::thread taker([&] {
    nameThisThread(kTaker);
    producers.run(
        kItems, [&](int64_t i) { return gates.make(i); },
        [&](std::vector<int>& items) {
          std::lock_guard<std::mutex> hold(takenLock);
          taken.insert(taken.end(), items.begin(), items.end());
          takenChanged.notify_all();
          return true;
        });
  });
  // Items 1 .. 5 may finish; item 0 holds the window.
  for (int i = 1; i < kWindow; ++i) gates.letThrough(i);
  ASSERT_TRUE(gates.awaitEntered(kWindow));
  expectAsleep(threadsNamed(kTaker), "the taker, waiting for item 0");
  expectAsleep(threadsNamed(kProducers), "the producers, with the window full");
  EXPECT_EQ(gates.enteredCount(), static_cast<size_t>(kWindow)) << "a number beyond the window";
  {
    std::lock_guard<std::mutex> hold(takenLock);
    EXPECT_TRUE(taken.empty()) << "item 1 taken before item 0";
  }
  gates.letThrough(0);
  {
    // Items 0 .. 5 are taken at once, which frees six numbers; 6 .. 11 are claimed and wait.
    std::unique_lock<std::mutex> hold(takenLock);
    ASSERT_TRUE(takenChanged.wait_for(hold, std::chrono::seconds(10),
                                      [&] { return taken.size() >= kWindow; }));
    EXPECT_EQ(taken, (std::vector<int>{0, 10, 20, 30, 40, 50}));
  }
  ASSERT_TRUE(gates.awaitEntered(2 * kWindow));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gates.enteredCount(), static_cast<size_t>(2 * kWindow));
  EXPECT_LE(gates.mostInsideSoFar(), kWindow);
  gates.letAllThrough();
  taker.join();
  EXPECT_EQ(taken.size(), static_cast<size_t>(kItems));
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
}

// A taker that gives up (the file could not be written) ends the run: run returns only once no
// item of it is being made, and the object's end ends every producer, also those asleep.
TEST(OrderedProducers, AbandonedRunWaitsForItemsInFlightAndEveryThreadEnds) {
  constexpr int kItems = 1000;
  Gates gates(kItems);
  std::atomic<bool> returned{false};
  {
    OrderedProducers<int> producers(4, 8, kProducers);
    std::thread taker([&] {
      const bool all = producers.run(
          kItems, [&](int64_t i) { return gates.make(i); },
          [&](std::vector<int>& items) {  // the batch with item 2 fails
            return std::find(items.begin(), items.end(), 20) == items.end();
          });
      EXPECT_FALSE(all);
      returned = true;
    });
    gates.letThrough(0);
    gates.letThrough(1);
    gates.letThrough(2);
    ASSERT_TRUE(gates.awaitEntered(4));
    // Item 3 and others are held in make: the run must not return while they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "run returned with items still being made";
    gates.letAllThrough();
    taker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LT(gates.enteredCount(), static_cast<size_t>(kItems)) << "the run went on";
    {
      std::lock_guard<std::mutex> hold(gates.lock);
      EXPECT_EQ(gates.inside, 0);
    }
    EXPECT_EQ(threadsNamed(kProducers).size(), 4u);
    expectAsleep(threadsNamed(kProducers), "the producers between runs");
  }
  EXPECT_TRUE(threadsGone(kProducers)) << "a producer outlived the object";
}

// An exception from take (out of memory) ends the run like a false, and reaches the caller
// only once no item is being made: make and what it refers to may then go.
TEST(OrderedProducers, ThrowingTakeIsRethrownOnceNoItemIsBeingMade) {
  constexpr int kItems = 200;
  Gates gates(kItems);
  OrderedProducers<int> producers(4, 8, kProducers);
  std::atomic<bool> thrown{false};
  std::thread taker([&] {
    try {
      producers.run(
          kItems, [&](int64_t i) { return gates.make(i); },
          [](std::vector<int>&) -> bool { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  });
  for (int i = 0; i < 4; ++i) gates.letThrough(i);
  ASSERT_TRUE(gates.awaitEntered(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(thrown.load()) << "thrown with items still being made";
  gates.letAllThrough();
  taker.join();
  EXPECT_TRUE(thrown.load());
  std::lock_guard<std::mutex> hold(gates.lock);
  EXPECT_EQ(gates.inside, 0);
  EXPECT_LT(gates.entered.size(), static_cast<size_t>(kItems));
}

// Without producer threads the calling thread makes every item itself, in order.
TEST(OrderedProducers, WithoutProducersTheCallerMakesEveryItem) {
  OrderedProducers<int> producers(0, 4, kProducers);
  EXPECT_EQ(producers.producerCount(), 0);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> taken;
  EXPECT_TRUE(producers.run(
      9,
      [&](int64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return static_cast<int>(i);
      },
      [&](std::vector<int>& items) {
        taken.insert(taken.end(), items.begin(), items.end());
        return true;
      }));
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// An item whose making throws becomes a default item; the run goes on.
TEST(OrderedProducers, ThrowingMakeGivesADefaultItem) {
  OrderedProducers<int> producers(2, 4, kProducers);
  std::vector<int> taken;
  EXPECT_TRUE(producers.run(
      5,
      [](int64_t i) {
        if (i == 2) throw std::bad_alloc();
        return static_cast<int>(i) + 1;
      },
      [&](std::vector<int>& items) {
        taken.insert(taken.end(), items.begin(), items.end());
        return true;
      }));
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 0, 4, 5}));
}

}  // namespace
}  // namespace pyravert
