/*
 * Counts each sync and fails it on request, through two atomics the whole test program shares, so
 * counts carry over until reset().
 */
#include "tests/support/fake_sync.h"

#include <cerrno>

namespace pyravert::test {

std::atomic<int> FakeSync::calls{0};
std::atomic<int> FakeSync::failWith{0};

int FakeSync::sync(int) {
  ++calls;
  const int error = failWith.load();
  if (error == 0) return 0;
  errno = error;
  return -1;
}

void FakeSync::reset(int error) {
  calls = 0;
  failWith = error;
}

int FakeSync::syncFile(platform::File&) { return sync(-1); }

}  // namespace pyravert::test
