// BackgroundSync: syncs run on their own thread, requests made meanwhile become one more sync,
// stop() waits for what was asked, and failures other than EINVAL are reported.
#include "converter/tiff/background_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pyravert {
namespace {

// A sync function that counts its calls, can be held inside a call until released, and
// fails with a chosen errno. A plain function, as BackgroundSync takes one.
struct FakeSync {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  int inside = 0;     // calls that have started and not yet been released
  bool hold = false;  // calls wait inside until hold is cleared
  int failWith = 0;   // 0: succeed
};
FakeSync fake;

int fakeSync(int) {
  std::unique_lock<std::mutex> g(fake.lock);
  ++fake.calls;
  ++fake.inside;
  fake.changed.notify_all();
  fake.changed.wait(g, [] { return !fake.hold; });
  --fake.inside;
  if (fake.failWith == 0) return 0;
  errno = fake.failWith;
  return -1;
}

void resetFake() {
  std::lock_guard<std::mutex> g(fake.lock);
  fake.calls = 0;
  fake.inside = 0;
  fake.hold = false;
  fake.failWith = 0;
}

TEST(BackgroundSync, RequestsDuringASyncBecomeOneMoreAndStopWaitsForIt) {
  resetFake();
  {
    std::lock_guard<std::mutex> g(fake.lock);
    fake.hold = true;
  }
  BackgroundSync sync(3, fakeSync, nullptr);
  sync.request();
  {
    std::unique_lock<std::mutex> g(fake.lock);
    fake.changed.wait(g, [] { return fake.inside == 1; });  // the first sync is under way
  }
  for (int i = 0; i < 5; ++i) sync.request();  // the caller does not wait for it
  {
    std::lock_guard<std::mutex> g(fake.lock);
    EXPECT_EQ(fake.calls, 1);
    fake.hold = false;
  }
  fake.changed.notify_all();
  sync.stop();  // the five requests were one more sync, done before stop returns
  std::lock_guard<std::mutex> g(fake.lock);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.inside, 0);
}

TEST(BackgroundSync, NothingIsSyncedWithoutARequestOrAfterStop) {
  resetFake();
  { BackgroundSync sync(3, fakeSync, nullptr); }  // destroyed without a request: no thread, no sync
  BackgroundSync sync(3, fakeSync, nullptr);
  sync.stop();
  sync.request();
  sync.stop();
  std::lock_guard<std::mutex> g(fake.lock);
  EXPECT_EQ(fake.calls, 0);
}

TEST(BackgroundSync, FailuresAreReportedExceptADescriptorThatCannotBeSynced) {
  const struct {
    int error;
    std::vector<int> reported;
  } cases[] = {{EIO, {EIO}}, {ENOSPC, {ENOSPC}}, {EDQUOT, {EDQUOT}}, {EINVAL, {}}, {0, {}}};
  for (const auto& c : cases) {
    resetFake();
    {
      std::lock_guard<std::mutex> g(fake.lock);
      fake.failWith = c.error;
    }
    std::vector<int> reported;  // written on the sync's thread, read after stop() joined it
    BackgroundSync sync(3, fakeSync, [&reported](int error) { reported.push_back(error); });
    sync.request();
    sync.stop();
    EXPECT_EQ(reported, c.reported) << "errno " << c.error;
  }
}

}  // namespace
}  // namespace pyravert
