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

// Samples the threads for 200 ms: a thread that waits on a condition is asleep every time
// and uses no CPU; one that polls or yields in a loop is seen running and uses its core.
inline void expectAsleep(const std::vector<std::string>& tids, const char* what) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(tids.empty()) << what;
  std::vector<ThreadState> before;
  for (const std::string& tid : tids) before.push_back(stateOf(tid));
  int running = 0;
  for (int sample = 0; sample < 40; ++sample) {
    for (const std::string& tid : tids)
      if (stateOf(tid).state == 'R') ++running;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(running, 0) << what << " seen running while it has nothing to do";
  for (size_t i = 0; i < tids.size(); ++i)
    EXPECT_LE(stateOf(tids[i]).cpuTicks - before[i].cpuTicks, 1) << what << " used CPU";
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
