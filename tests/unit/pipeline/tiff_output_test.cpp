// How the TIFF job's output reaches its final name: whole or not at all, with the reason in
// words when not, and what dead runs left behind cleaned up. Files that a case completes are
// read back with libtiff and tiffinfo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter/pipeline/tiff_job.h"
#include "job_test_support.h"

namespace pyravert {
namespace {

// The names in a folder, sorted; empty when the folder does not exist.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool isPartialOf(const std::string& name, const std::string& finalName) {
  const std::string prefix = "." + finalName + ".partial-";
  return name.compare(0, prefix.size(), prefix) == 0;
}

// Directories libtiff reads in the file, and whether tiffinfo reads it without complaint.
int libtiffDirectories(const fs::path& path) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  int count = 0;
  do ++count;
  while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return count;
}

bool tiffinfoReads(const fs::path& path) {
  const std::string command = "tiffinfo '" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A tmpfs mounted over a folder in a mount namespace of this thread's own, so that nothing
// outside the test sees it and it goes away with the test process whatever happens.
class PrivateTmpfs {
 public:
  // options: tmpfs mount options, e.g. "size=16k"; readOnly mounts it read-only.
  PrivateTmpfs(const fs::path& at, const char* options, bool readOnly) : at_(at) {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    const unsigned long flags = readOnly ? MS_RDONLY : 0;
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// The fetch hook runs on producer threads: it acts once, at the chosen fetch.
std::mutex hookLock;  // guards hookAction
std::function<void()> hookAction;
std::atomic<int> hookAtFetch{0};
std::atomic<bool> hookDone{false};

void runHookOnce(int fetchNumber) {
  if (fetchNumber < hookAtFetch.load() || hookDone.exchange(true)) return;
  std::lock_guard<std::mutex> lock(hookLock);
  if (hookAction) hookAction();
}

void setHook(int atFetch, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(hookLock);
  hookAction = std::move(action);
  hookAtFetch = atFetch;
  hookDone = false;
}

// Limits the size of any file this process writes; writes beyond fail with EFBIG (the signal
// that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool active_ = false;
};

FakeSlideConfig smallSlide() {
  FakeSlideConfig config;
  config.width = 1000;
  config.height = 600;
  return config;
}

using TiffOutputTest = JobTest;

TEST_F(TiffOutputTest, FaultsLeaveNothingUnderTheFinalNameAndSayWhy) {
  enum class Setup {
    kMissingFolder,
    kReadOnlyFolder,
    kNameIsAFolder,
    kNameIsALink,
    kFolderRemovedMidRun,
    kFolderReplacedMidRun,
    kDiskFull,
    kFileSizeLimit,
  };
  struct Case {
    const char* name;
    Setup setup;
    const char* reason;  // the words the reason must hold; "|" separates alternatives
  } cases[] = {
      {"missing folder", Setup::kMissingFolder, "No such file or directory"},
      {"read-only folder", Setup::kReadOnlyFolder, "creating OUT: "},
      {"final name is a folder", Setup::kNameIsAFolder, "not a regular file"},
      {"final name is a symbolic link", Setup::kNameIsALink, "not a regular file"},
      // Seen before a later level starts, or else by the rename.
      {"folder removed mid-run", Setup::kFolderRemovedMidRun,
       "writing OUT: its temporary file or folder was removed|"
       "renaming into OUT: No such file or directory"},
      {"folder replaced mid-run", Setup::kFolderReplacedMidRun,
       "writing OUT: its temporary file or folder was removed|"
       "renaming into OUT: No such file or directory"},
      {"disk full", Setup::kDiskFull, "writing OUT: No space left on device"},
      {"file size limit", Setup::kFileSizeLimit, "writing OUT: File too large"},
  };
  std::string skipped;  // rows this environment cannot set up, and why
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config = smallSlide();
    config.onFetch = runHookOnce;
    setHook(1, nullptr);
    const fs::path folder = folder_ / "out";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path out = folder / "a.svs";
    std::unique_ptr<PrivateTmpfs> tmpfs;
    std::unique_ptr<FileSizeLimit> sizeLimit;
    const fs::path linkTarget = folder_ / "target.svs";
    switch (c.setup) {
      case Setup::kMissingFolder:
        out = folder / "absent" / "a.svs";
        break;
      case Setup::kReadOnlyFolder:
        if (::geteuid() == 0) {
          // Permissions do not stop root; a read-only file system does.
          tmpfs = std::make_unique<PrivateTmpfs>(folder, "size=1m", true);
          if (!tmpfs->mounted()) {
            skipped += std::string(" ") + c.name + ": " + tmpfs->why() + ".";
            continue;
          }
        } else {
          fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        }
        break;
      case Setup::kNameIsAFolder:
        fs::create_directory(out);
        break;
      case Setup::kNameIsALink: {
        std::ofstream(linkTarget) << "someone else's file";
      }
        fs::create_symlink(linkTarget, out);
        break;
      case Setup::kFolderRemovedMidRun:
        setHook(10, [folder] { fs::remove_all(folder); });
        break;
      case Setup::kFolderReplacedMidRun:
        setHook(10, [folder] {
          fs::remove_all(folder);
          fs::create_directory(folder);
        });
        break;
      case Setup::kDiskFull:
        tmpfs = std::make_unique<PrivateTmpfs>(folder, "size=16k", false);
        if (!tmpfs->mounted()) {
          skipped += std::string(" ") + c.name + ": " + tmpfs->why() + ".";
          continue;
        }
        break;
      case Setup::kFileSizeLimit:
        // The earlier output of the same name must survive the failed run unchanged.
        { std::ofstream(out) << "earlier output"; }
        sizeLimit = std::make_unique<FileSizeLimit>(8192);
        ASSERT_TRUE(sizeLimit->active());
        break;
    }
    FakeSdk::get().configure(config);

    JobReport report;
    const int result = convertSlideToTiff("slide", out.c_str(), 1, JobOptions{}, &report);
    sizeLimit.reset();
    setHook(1, nullptr);

    EXPECT_EQ(result, kTiffJobOutputFailed);
    bool reasonFound = false;
    std::string alternatives = c.reason;
    for (size_t start = 0; start <= alternatives.size();) {
      const size_t bar = std::min(alternatives.find('|', start), alternatives.size());
      std::string reason = alternatives.substr(start, bar - start);
      if (const auto at = reason.find("OUT"); at != std::string::npos)
        reason.replace(at, 3, out.string());
      reasonFound = reasonFound || report.reason.find(reason) != std::string::npos;
      start = bar + 1;
    }
    EXPECT_TRUE(reasonFound) << report.reason;
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_EQ(report.bytesWritten, 0);
    EXPECT_EQ(FakeSdk::get().stats().closes, 1) << "the slide is released";
    EXPECT_FALSE(progressState.finished.load());

    // Nothing of this run under the final name or a temporary one.
    switch (c.setup) {
      case Setup::kNameIsAFolder:
        EXPECT_TRUE(fs::is_directory(out));
        EXPECT_EQ(entries(folder), std::vector<std::string>{"a.svs"});
        break;
      case Setup::kNameIsALink:
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(fs::file_size(linkTarget), 19u) << "the link's target is left alone";
        EXPECT_EQ(entries(folder), std::vector<std::string>{"a.svs"});
        break;
      case Setup::kFileSizeLimit:
        EXPECT_EQ(fs::file_size(out), 14u) << "the earlier output is kept as it was";
        EXPECT_EQ(entries(folder), std::vector<std::string>{"a.svs"});
        break;
      case Setup::kFolderRemovedMidRun:
        EXPECT_FALSE(fs::exists(folder));
        break;
      default:
        EXPECT_EQ(entries(folder), std::vector<std::string>{});
    }
    tmpfs.reset();
  }
  if (!skipped.empty()) GTEST_SKIP() << "every other row ran; not set up:" << skipped;
}

TEST_F(TiffOutputTest, FolderRemovedDuringTheFirstLevelStopsTheWalk) {
  const fs::path folder = folder_ / "out";
  fs::create_directories(folder);
  const fs::path out = folder / "a.svs";
  // Level 0 has 16 x 12 tiles; the levels below it 48, 12, 4 and 1 more.
  FakeSlideConfig config = smallSlide();
  config.width = 4000;
  config.height = 3000;
  config.onFetch = runHookOnce;
  // Past the fetches that probe the slide before the output is created.
  setHook(10, [folder] { fs::remove_all(folder); });
  FakeSdk::get().configure(config);
  JobReport report;
  // One producer, so that the removal is done before the next tile is fetched: with twelve,
  // a loaded machine could let the others fetch all of level 1 while the removal waited.
  JobOptions options;
  options.threads = 1;
  EXPECT_EQ(convertSlideToTiff("slide", out.c_str(), 1, options, &report),
            kTiffJobOutputFailed);
  setHook(1, nullptr);
  EXPECT_EQ(report.reason,
            "writing " + out.string() + ": its temporary file or folder was removed");
  const FakeStats stats = FakeSdk::get().stats();
  EXPECT_LT(stats.fetches, 192 + 48) << "level 1 was not started";
  EXPECT_EQ(stats.deletes, stats.fetches) << "every SDK stream is handed back";
  EXPECT_EQ(stats.closes, 1);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TiffOutputTest, ARunRemovesThePartialFilesOfDeadRunsAndKeepsLiveOnes) {
  const fs::path out = folder_ / "a.svs";
  const std::vector<std::string> names = {
      ".a.svs.partial-dead01",  // a run that died: removed
      ".a.svs.partial-live01",  // a run still writing (locked below): kept
      ".b.svs.partial-dead02",  // another output's: kept
      ".a.svs.partial-x",       // not a temporary name of ours: kept
  };
  for (const std::string& name : names) std::ofstream(folder_ / name) << "half a file";
  fs::create_directory(folder_ / ".a.svs.partial-dir001");  // a folder: kept
  const int live = ::open((folder_ / names[1]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  FakeSlideConfig config = smallSlide();
  config.missingEvery = 5;
  FakeSdk::get().configure(config);
  JobReport report;
  const int result = convertSlideToTiff("slide", out.c_str(), 1, JobOptions{}, &report);
  ::close(live);

  ASSERT_EQ(result, kTiffJobOk) << report.reason;
  EXPECT_EQ(report.reason, "");
  EXPECT_EQ(report.outputs, std::vector<std::string>{out.string()});
  EXPECT_EQ(report.bytesWritten, static_cast<int64_t>(fs::file_size(out)));
  // Level 0 has 4 x 3 tiles, of which row-major indices 4 and 9 have no data; the 2 x 2 and
  // 1 x 1 levels have no fifth tile.
  EXPECT_EQ(report.missingTiles, 2);
  EXPECT_EQ(entries(folder_),
            (std::vector<std::string>{".a.svs.partial-dir001", ".a.svs.partial-live01",
                                      ".a.svs.partial-x", ".b.svs.partial-dead02", "MVXTIFF.txt",
                                      "a.svs"}));
  EXPECT_EQ(libtiffDirectories(out), 6);
  EXPECT_TRUE(tiffinfoReads(out));
}

TEST_F(TiffOutputTest, ReportCountsMissingTilesOfEveryChannelAndReplacesAnEarlierOutput) {
  const fs::path out = folder_ / "f.qptiff";
  { std::ofstream(out) << "earlier output"; }
  FakeSlideConfig config = smallSlide();
  config.missingEvery = 4;  // level 0: indices 3, 7, 11; level 1: 3; last level: none
  FakeSdk::get().configure(config);
  JobReport report;
  ASSERT_EQ(convertSlideToTiff("slide", out.c_str(), 4, JobOptions{}, &report), kTiffJobOk)
      << report.reason;
  EXPECT_EQ(report.missingTiles, 3 * 4);
  EXPECT_EQ(report.outputs, std::vector<std::string>{out.string()});
  EXPECT_GT(report.bytesWritten, 1000);
  EXPECT_EQ(report.bytesWritten, static_cast<int64_t>(fs::file_size(out)));
  EXPECT_EQ(libtiffDirectories(out), 12);
  EXPECT_TRUE(tiffinfoReads(out));
  for (const std::string& name : entries(folder_)) EXPECT_FALSE(isPartialOf(name, "f.qptiff"));
}

TEST_F(TiffOutputTest, WhileTheJobRunsOnlyALockedTemporaryFileExists) {
  const fs::path out = folder_ / "a.svs";
  { std::ofstream(out) << "earlier output"; }
  // Written by the hook on a producer thread, read after the job has waited for every block.
  struct Seen {
    std::vector<std::string> names;
    uintmax_t finalSize = 0;
    int lockResult = 0;
  } seen;
  setHook(10, [&seen, watched = folder_] {  // past the probes before the output is made
    seen.names = entries(watched);
    seen.finalSize = fs::file_size(watched / "a.svs");
    for (const std::string& name : seen.names) {
      if (!isPartialOf(name, "a.svs")) continue;
      const int fd = ::open((watched / name).c_str(), O_RDONLY | O_CLOEXEC);
      seen.lockResult = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
      ::close(fd);
    }
  });
  FakeSlideConfig config = smallSlide();
  config.onFetch = runHookOnce;
  FakeSdk::get().configure(config);
  ASSERT_EQ(convertSlideToTiff("slide", out.c_str(), 1), kTiffJobOk);
  setHook(1, nullptr);

  ASSERT_EQ(seen.names.size(), 3u);  // the log, the earlier output, the temporary file
  EXPECT_TRUE(isPartialOf(seen.names[0], "a.svs")) << seen.names[0];
  EXPECT_EQ(seen.names[0].size(), std::string(".a.svs.partial-").size() + 6);
  EXPECT_EQ(seen.finalSize, 14u) << "the earlier output stays until the new one is complete";
  EXPECT_EQ(seen.lockResult, EWOULDBLOCK) << "the writer holds its lock";
  EXPECT_EQ(entries(folder_), (std::vector<std::string>{"MVXTIFF.txt", "a.svs"}));
  EXPECT_EQ(libtiffDirectories(out), 6);
}

}  // namespace
}  // namespace pyravert
