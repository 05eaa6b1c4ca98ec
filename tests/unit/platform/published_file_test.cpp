// The published file: a temporary name until published, the old file kept until then, nothing
// left behind on failure, and the background sync that runs while a file grows.
#include "platform/published_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/background_sync.h"
#include "platform/system.h"
#include "tests/support/links.h"

namespace pyravert::platform {
namespace {

namespace fs = std::filesystem;

// Tests how a file is written under a temporary name and then published, and how a growing file is
// synced in the background. A PublishedFile is created in a folder, written through file() and
// given its final name by publish; one destroyed before that removes its temporary file. A
// BackgroundSync takes requests, runs the sync function on its own thread and finishes pending
// work in stop. Most sync tests use one global fake, guarded by its lock, which each resets first.
// The folder listing is sorted because directory order is not fixed.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file reads as an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Scratch {
  std::string path = makeScratchFolder("pyravert-publish-");
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(PublishedFile, TheNameHoldsTheOldFileUntilThePublish) {
  const Scratch scratch;
  std::ofstream(scratch.path + "/out.svs") << "old";
  const Folder folder = Folder::open(scratch.path);
  PublishedFile file;
  ASSERT_TRUE(file.create(folder, ".out.svs.partial-", true)) << std::strerror(errno);
  // With true as the last argument the name given is a prefix, and six characters are added: 17 +
  // 6 = 23 here.
  EXPECT_EQ(file.temporaryName().size(), std::string(".out.svs.partial-").size() + 6);
  ASSERT_TRUE(file.file().writeAt(0, "new", 3));
  EXPECT_EQ(readText(scratch.path + "/out.svs"), "old");
  EXPECT_TRUE(file.inPlace());
  ASSERT_TRUE(file.publish("out.svs", true));
  EXPECT_EQ(readText(scratch.path + "/out.svs"), "new");
  // The temporary name is gone as well, so the file was moved to its final name and not copied.
  EXPECT_EQ(names(scratch.path), std::vector<std::string>{"out.svs"});
}

TEST(PublishedFile, AnAbandonedOrRemovedFileLeavesNothing) {
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path);
  {
    // The inner block ends the file's life without a publish, so the check after it sees what the
    // destructor did.
    PublishedFile file;
    ASSERT_TRUE(file.create(folder, ".a.partial-", true));
  }
  EXPECT_TRUE(names(scratch.path).empty()) << "destroyed unpublished: removed";
  PublishedFile file;
  ASSERT_TRUE(file.create(folder, ".b.partial-", true));
  ASSERT_TRUE(folder.removeFile(file.temporaryName()));  // someone removed it meanwhile
  EXPECT_FALSE(file.inPlace());
  // With the temporary file gone there is nothing to publish, and the failure must not leave an
  // entry under the final name.
  EXPECT_FALSE(file.publish("b", true));
  EXPECT_TRUE(names(scratch.path).empty());
}

TEST(PublishedFile, AFixedTemporaryNameReplacesALeftover) {
  const Scratch scratch;
  std::ofstream(scratch.path + "/.set.dcm.partial") << "a dead run's";
  const Folder folder = Folder::open(scratch.path);
  PublishedFile file;
  // With false the name is used exactly as given, so a file left by an earlier run has the same
  // name and must be replaced.
  ASSERT_TRUE(file.create(folder, ".set.dcm.partial", false));
  EXPECT_EQ(file.temporaryName(), ".set.dcm.partial");
  FileInfo info;
  ASSERT_TRUE(file.file().info(&info));
  // A size of zero shows that none of the leftover's bytes were kept; "mine" is shorter than the
  // old text and would not have covered it.
  EXPECT_EQ(info.size, 0);
  ASSERT_TRUE(file.file().writeAt(0, "mine", 4));
  ASSERT_TRUE(file.publish("set.dcm", false));
  EXPECT_EQ(names(scratch.path), std::vector<std::string>{"set.dcm"});
  EXPECT_EQ(readText(scratch.path + "/set.dcm"), "mine");
}

TEST(PublishedFile, TheTemporaryFileIsNeverCreatedThroughALink) {
  const Scratch scratch;
  const Scratch outside;
  // The target does not exist, so a create that followed the link would make it, and the outside
  // folder would no longer be empty.
  if (!test::makeSymlink(outside.path + "/target", scratch.path + "/.x.partial"))
    GTEST_SKIP() << test::kNoSymlinksHere;
  const Folder folder = Folder::open(scratch.path);
  PublishedFile file;
  // The leftover link is removed as a link and the file made new in its place.
  ASSERT_TRUE(file.create(folder, ".x.partial", false));
  ASSERT_TRUE(file.file().writeAt(0, "x", 1));
  FileInfo info;
  // Without its third argument entryInfo does not follow links, so kFile means that the entry
  // itself is a regular file.
  ASSERT_TRUE(folder.entryInfo(".x.partial", &info));
  EXPECT_EQ(info.kind, Kind::kFile);
  EXPECT_TRUE(names(outside.path).empty()) << "nothing written through the link";
  // A random name never meets a link: it is made new.
  PublishedFile other;
  ASSERT_TRUE(other.create(folder, ".y.partial-", true));
  EXPECT_TRUE(names(outside.path).empty());
}

// A sync function that counts its calls, can be held inside a call until released, and fails
// with a chosen errno.
struct FakeSync {
  std::mutex lock;
  // Signalled when a sync enters the fake and again when the test clears hold; both sides wait on
  // it.
  std::condition_variable changed;
  int calls = 0;
  int inside = 0;
  bool hold = false;
  int failWith = 0;
};
// Global because the sync function receives only the File and has no other way to reach its state.
FakeSync fake;

// The entry is counted and announced before the wait, and waiting gives up the lock, so a test can
// inspect the counts while the sync is held. errno belongs to the calling thread, so the failure
// is seen by the thread that ran the sync.
int fakeSync(File&) {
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

// Call this only when no sync is running, since it clears hold and the inside count.
void resetFake() {
  std::lock_guard<std::mutex> g(fake.lock);
  fake.calls = 0;
  fake.inside = 0;
  fake.hold = false;
  fake.failWith = 0;
}

// The members depend on each other in this order: the folder needs the path and the file needs the
// folder. They are destroyed in reverse, so the directory is deleted last.
struct SyncedFile {
  Scratch scratch;
  Folder folder = Folder::open(scratch.path);
  File file = folder.openFile("f", Access::kReadWrite, Creation::kCreateNew);
};

TEST(BackgroundSync, RequestsDuringASyncBecomeOneMoreAndStopWaitsForIt) {
  resetFake();
  SyncedFile f;
  {
    std::lock_guard<std::mutex> g(fake.lock);
    // Set before the first request, so that the first sync cannot finish before the test has made
    // its other requests.
    fake.hold = true;
  }
  BackgroundSync sync(f.file, fakeSync, nullptr);
  sync.request();
  {
    std::unique_lock<std::mutex> g(fake.lock);
    // Without this wait the five requests could arrive before the first sync began and be merged
    // into it, giving one call and not two.
    fake.changed.wait(g, [] { return fake.inside == 1; });  // the first sync is under way
  }
  for (int i = 0; i < 5; ++i) sync.request();  // the caller does not wait for it
  {
    std::lock_guard<std::mutex> g(fake.lock);
    EXPECT_EQ(fake.calls, 1);
    fake.hold = false;
  }
  // The held sync sleeps until it is notified. Without this call stop would wait for it without
  // end.
  fake.changed.notify_all();
  sync.stop();  // the five requests were one more sync, done before stop returns
  std::lock_guard<std::mutex> g(fake.lock);
  // One held sync plus one for the five merged requests makes 2, not 6.
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.inside, 0);
}

TEST(BackgroundSync, NothingIsSyncedWithoutARequestOrAfterStop) {
  resetFake();
  SyncedFile f;
  { BackgroundSync sync(f.file, fakeSync, nullptr); }  // no request: no thread, no sync
  BackgroundSync sync(f.file, fakeSync, nullptr);
  sync.stop();
  // A request after stop is ignored, and the second stop must return although there is nothing to
  // wait for.
  sync.request();
  sync.stop();
  std::lock_guard<std::mutex> g(fake.lock);
  EXPECT_EQ(fake.calls, 0);
}

TEST(BackgroundSync, FailuresAreReportedExceptAFileThatCannotBeSynced) {
  // EINVAL is how a system says that this kind of file cannot be synced, so it is not reported.
  // The other errors are, and 0 stands for a sync that succeeds.
  const struct {
    int error;
    std::vector<int> reported;
  } cases[] = {{EIO, {EIO}}, {ENOSPC, {ENOSPC}}, {EFBIG, {EFBIG}}, {EINVAL, {}}, {0, {}}};
  for (const auto& c : cases) {
    resetFake();
    SyncedFile f;
    {
      std::lock_guard<std::mutex> g(fake.lock);
      fake.failWith = c.error;
    }
    std::vector<int> reported;  // written on the sync's thread, read after stop() joined it
    BackgroundSync sync(f.file, fakeSync, [&reported](int error) { reported.push_back(error); });
    sync.request();
    // stop has to come before the comparison, because it waits for the sync and its report to
    // finish.
    sync.stop();
    EXPECT_EQ(reported, c.reported) << "errno " << c.error;
  }
}

TEST(BackgroundSync, TheRealSyncRunsOnADuplicateOfTheFile) {
  SyncedFile f;
  std::vector<int> reported;
  BackgroundSync sync(f.file, BackgroundSync::dataSync,
                      [&reported](int error) { reported.push_back(error); });
  ASSERT_TRUE(f.file.writeAt(0, "data", 4));
  // The file is closed before the request is made, so a sync that used the caller's own handle
  // would fail and be reported.
  ASSERT_TRUE(f.file.close()) << "the sync keeps a handle of its own";
  sync.request();
  sync.stop();
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace pyravert::platform
