// What /proc says of this process's threads: which exist under a name, whether one sleeps.
// The pipeline tests use it to see that idle threads wait instead of polling, and that a
// slide's threads are gone once it ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "converter/pipeline/block_pipeline.h"

namespace pyravert {

struct ThreadState {
  char state = '?';   // R running, S sleeping, ...
  long cpuTicks = 0;  // user and system time, in clock ticks
};

// Voluntary and involuntary context switches of the thread so far: a thread that waits on a
// condition makes none while it waits; one that sleeps in a polling loop makes one per turn.
inline long contextSwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

inline std::string threadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The tids of this process's threads named name.
inline std::vector<std::string> threadsNamed(const std::string& name) {
  std::vector<std::string> tids;
  std::error_code error;  // a thread that ends meanwhile takes its entry with it
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string tid = entry.path().filename().string();
    if (threadName(tid) == name) tids.push_back(tid);
  }
  return tids;
}

inline ThreadState stateOf(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ThreadState result;
  const size_t close = text.rfind(')');  // the name may hold spaces; the fields follow it
  if (close == std::string::npos || close + 2 > text.size()) return result;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return result;
  result.state = values[0][0];
  result.cpuTicks = std::stol(values[11]) + std::stol(values[12]);  // utime, stime
  return result;
}

// Samples the threads for 200 ms, once each is seen asleep: a thread that waits on a
// condition stays asleep, uses no CPU and makes no context switch; one that yields in a loop
// is seen running and uses its core, and one that sleeps in a polling loop switches each turn.
inline void expectAsleep(const std::vector<std::string>& tids, const char* what) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(tids.empty()) << what;
  // The thread may still be on its way to its wait, or about to take a wake-up sent just
  // before the caller looked (a producer freeing its slot wakes the walk once more): give it
  // a moment to get there and stay, asleep with no switch for 50 ms. A thread that polls
  // never settles and is caught below all the same.
  for (const std::string& tid : tids) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    long seen = -1;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const long now = contextSwitches(tid);
      if (stateOf(tid).state != 'S' || now != seen) {
        seen = now;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince >= 50ms) {
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<ThreadState> before;
  std::vector<long> switches;
  for (const std::string& tid : tids) {
    before.push_back(stateOf(tid));
    switches.push_back(contextSwitches(tid));
  }
  int running = 0;
  for (int sample = 0; sample < 40; ++sample) {
    for (const std::string& tid : tids)
      if (stateOf(tid).state == 'R') ++running;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(running, 0) << what << " seen running while it has nothing to do";
  for (size_t i = 0; i < tids.size(); ++i) {
    EXPECT_LE(stateOf(tids[i]).cpuTicks - before[i].cpuTicks, 1) << what << " used CPU";
    EXPECT_LE(contextSwitches(tids[i]) - switches[i], 1) << what << " woke up meanwhile";
  }
}

// The pipeline's threads are gone. A joined thread can stay listed for a moment after its
// join returns (the kernel removes the entry just after waking the joiner), so this allows a
// few seconds before it fails.
inline void expectNoPipelineThreads(const char* when) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  size_t left = 0;
  do {
    left = threadsNamed(kWriterThreadName).size() + threadsNamed(kProducerThreadName).size();
    if (left == 0) return;
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << left << " pipeline threads still run " << when;
}

}  // namespace pyravert
