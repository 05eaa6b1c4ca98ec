// DcmLastError: the errno of the calling thread's last call that failed with one, kept by the
// library itself, so that a host need not share the library's errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

constexpr int kTile = 64;

struct Frame {
  std::vector<unsigned char> jpeg = makeJpeg(kTile, kTile, 0);
  std::vector<unsigned char*> pointers{jpeg.data()};
  std::vector<int> sizes{static_cast<int>(jpeg.size())};
};

// Each call in turn, against what it returns and what DcmLastError gives after it: each failure
// with an errno gives another number than the one before, so that a call that does not record
// its own cannot pass; the calls that fail without one, and those that succeed, leave it.
TEST(LastError, IsTheLastErrnoOfAFailedCallOnTheThread) {
  ScratchDir scratch;
  const std::string file = scratch / "file", absent = scratch / "absent/set", set = scratch / "set";
  writeFile(file, "log");
  Frame f;
  const auto inFile = [&] { return InitDcmWriter(file.c_str(), 2, kTile, kTile, 1.0f); };
  const auto removed = [&] {
    std::filesystem::remove_all(set);
    EXPECT_EQ(InitDcmWriter(set.c_str(), 2, kTile, kTile, 1.0f), 0);
    EXPECT_TRUE(std::filesystem::remove(set));  // the set's folder goes while it is open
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
       [&] { return removed(), DcmWriteMapLabel(f.pointers[0], f.sizes[0], 8, 8, -2); }, -1, ENOENT,
       true},
      {"a level file written",
       [&] {
         std::filesystem::remove_all(set);
         InitDcmWriter(set.c_str(), 2, kTile, kTile, 1.0f);
         return DcmWriteLineData(f.pointers, f.sizes, 1);
       },
       0, ENOENT, false},
      {"a level out of range", [&] { return DcmWriteLineData(f.pointers, f.sizes, 3); }, -1, ENOENT,
       false},
      {"level file again, the folder a file",
       [&] { return inFile(), DcmWriteLineData(f.pointers, f.sizes, 1); }, -1, ENOTDIR, true},
      {"streamed level file, the folder removed",
       [&] { return removed(), DcmBeginLevelFile(1, 1); }, -1, ENOENT, true},
      {"streamed level file again, the folder a file",
       [&] { return inFile(), DcmBeginLevelFile(1, 1); }, -1, ENOTDIR, true},
      {"level file, the folder removed",
       [&] { return removed(), DcmWriteLineData(f.pointers, f.sizes, 1); }, -1, ENOENT, true},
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
    EXPECT_EQ(DcmLastError(), ENOENT);
  }).join();
  EXPECT_EQ(DcmLastError(), before);
  EXPECT_EQ(InitDcmWriter(nullptr, 0, kTile, kTile, 1.0f), 0);
}

}  // namespace
}  // namespace quillmere_test
