// A stand-in for fdatasync in tests of the writers' syncs while a file grows: it counts its
// calls and fails with failWith when that is not 0.
#pragma once

#include <atomic>

#include "platform/files.h"

namespace pyravert::test {

struct FakeSync {
  static std::atomic<int> calls;
  static std::atomic<int> failWith;
  // Counts the call; -1 with errno failWith, or 0.
  static int sync(int fd);
  // The same as a platform::BackgroundSync takes it.
  static int syncFile(platform::File& file);
  // Sets failWith and clears the count, for the next case.
  static void reset(int error);
};

}  // namespace pyravert::test
