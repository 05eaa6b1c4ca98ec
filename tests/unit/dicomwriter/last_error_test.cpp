// DcmLastError: the errno of the calling thread's last call that failed with one, kept by the
// library itself, so that a host need not share the library's errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dicom_test_support.h"
#include "platform/files.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

constexpr int kTile = 64;

struct Frame {
  std::vector<unsigned char> jpeg = makeJpeg(kTile, kTile, 0);
  std::vector<unsigned char*> pointers{jpeg.data()};
  std::vector<int> sizes{static_cast<int>(jpeg.size())};
};

// What the system says of a file made and looked at in a folder removed while open, asked of
// the platform layer: ENOENT on POSIX; Windows refuses the file otherwise (wine makes it, then
// fails its query with EBADF). 0 when the file is made and read as in any folder.
int removedFolderErrno(const pyravert::platform::Folder& parent) {
  using pyravert::platform::Access;
  using pyravert::platform::Creation;
  if (!parent.makeFolder("probe")) return 0;
  const pyravert::platform::Folder held = parent.openFolder("probe");
  if (!held.valid() || !parent.removeFolder("probe")) return 0;
  pyravert::platform::File file = held.openFile("x", Access::kReadWrite, Creation::kCreateNew);
  pyravert::platform::FileInfo info;
  if (!file.valid() || !file.info(&info)) return errno;
  return 0;
}

// Each call in turn, against what it returns and what DcmLastError gives after it: each failure
// with an errno gives another number than the one before, so that a call that does not record
// its own cannot pass; the calls that fail without one, and those that succeed, leave it.
TEST(LastError, IsTheLastErrnoOfAFailedCallOnTheThread) {
  ScratchDir scratch;
  const std::string file = scratch / "file", absent = scratch / "absent/set", set = scratch / "set";
  writeFile(file, "log");
  const pyravert::platform::Folder setParent = pyravert::platform::Folder::open(scratch.path());
  ASSERT_TRUE(setParent.valid()) << std::strerror(errno);
  const int gone = removedFolderErrno(setParent);
  ASSERT_NE(gone, 0) << "a file is made in a removed folder";
  ASSERT_NE(gone, ENOTDIR) << "the steps' numbers must alternate";
  Frame f;
  const auto inFile = [&] { return InitDcmWriter(file.c_str(), 2, kTile, kTile, 1.0f); };
  const auto removed = [&] {
    std::filesystem::remove_all(set);
    EXPECT_EQ(InitDcmWriter(set.c_str(), 2, kTile, kTile, 1.0f), 0);
    // The set's folder goes while the writer holds it open, through the platform layer: its
    // name goes at once, as on POSIX (std::filesystem's removal on Windows without POSIX
    // deletion, wine's, only marks the folder and leaves it usable until it is closed).
    EXPECT_TRUE(setParent.removeFolder("set")) << std::strerror(errno);
  };
  struct Step {
    const char* name;
    std::function<int()> call;
    int result;
    int lastError;  // after the call; errno too, for a call that failed with one
    bool setsErrno;
  } steps[] = {
      {"level file, the folder a file",
       [&] { return inFile(), DcmWriteLineData(f.pointers, f.sizes, 1); }, -1, ENOTDIR, true},
      {"level file, no folder to make",
       [&] {
         testing::internal::CaptureStdout();  // "Path is invalid."
         InitDcmWriter(absent.c_str(), 2, kTile, kTile, 1.0f);
         testing::internal::GetCapturedStdout();
         return DcmWriteLineData(f.pointers, f.sizes, 1);
       },
       -1, ENOENT, true},
      {"streamed level file, the folder a file", [&] { return inFile(), DcmBeginLevelFile(1, 1); },
       -1, ENOTDIR, true},
      {"label without a set", [&] { return DcmWriteMapLabel(f.pointers[0], f.sizes[0], 8, 8, -2); },
       -1, ENOTDIR, false},
      {"end without a level file", [&] { return DcmEndLevelFile(); }, -1, ENOTDIR, false},
      {"label, the folder removed",
       [&] { return removed(), DcmWriteMapLabel(f.pointers[0], f.sizes[0], 8, 8, -2); }, -1, gone,
       true},
      {"a level file written",
       [&] {
         std::filesystem::remove_all(set);
         InitDcmWriter(set.c_str(), 2, kTile, kTile, 1.0f);
         return DcmWriteLineData(f.pointers, f.sizes, 1);
       },
       0, gone, false},
      {"a level out of range", [&] { return DcmWriteLineData(f.pointers, f.sizes, 3); }, -1, gone,
       false},
      {"level file again, the folder a file",
       [&] { return inFile(), DcmWriteLineData(f.pointers, f.sizes, 1); }, -1, ENOTDIR, true},
      {"streamed level file, the folder removed",
       [&] { return removed(), DcmBeginLevelFile(1, 1); }, -1, gone, true},
      {"streamed level file again, the folder a file",
       [&] { return inFile(), DcmBeginLevelFile(1, 1); }, -1, ENOTDIR, true},
      {"level file, the folder removed",
       [&] { return removed(), DcmWriteLineData(f.pointers, f.sizes, 1); }, -1, gone, true},
  };
  // On threads of their own, which start with nothing recorded whatever this process's other
  // tests left on theirs.
  const int before = DcmLastError();
  std::thread([&] {
    EXPECT_EQ(DcmLastError(), 0);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      errno = 0;
      EXPECT_EQ(step.call(), step.result);
      if (step.setsErrno) {
        EXPECT_EQ(errno, step.lastError);
      }
      EXPECT_EQ(DcmLastError(), step.lastError);
    }
    // Another thread's failure is its own.
    std::thread([&] {
      EXPECT_EQ(DcmLastError(), 0);
      inFile();
      EXPECT_EQ(DcmWriteLineData(f.pointers, f.sizes, 1), -1);
      EXPECT_EQ(DcmLastError(), ENOTDIR);
    }).join();
    EXPECT_EQ(DcmLastError(), gone);
  }).join();
  EXPECT_EQ(DcmLastError(), before);
  EXPECT_EQ(InitDcmWriter(nullptr, 0, kTile, kTile, 1.0f), 0);
}

}  // namespace
}  // namespace quillmere_test
