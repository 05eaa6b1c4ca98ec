// The exported calls where a test is POSIX only by nature: a small tmpfs filled on purpose,
// and a writer process killed by the file size limit at an exact byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"
#include "writer_api_test.h"

namespace quillmere_test {
namespace {

// A write that fails on a full disk returns -1 with errno saying why, and no name of the set
// holds an incomplete file: neither the level file, its .dcm, nor the label; no temporary file
// stays either.
TEST(WriterFailures, FullDiskLeavesNoFileUnderASetName) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
  Frames big;  // frames of a few tens of KB
  for (int i = 0; i < 24; ++i) big.jpegs.push_back(makeJpeg(512, 512, i));
  long long total = 0;
  for (auto& jpeg : big.jpegs) {
    big.pointers.push_back(jpeg.data());
    big.sizes.push_back(static_cast<int>(jpeg.size()));
    total += static_cast<long long>(jpeg.size());
  }
  const auto pages = [](long long bytes) { return (bytes / 4096 + 1) * 4096; };
  ASSERT_GT(big.sizes[0], 3 * 4096);  // the label below must not fit into the last pages

  struct Case {
    const char* name;
    long long diskBytes;
    // Runs the calls on the set's folder; returns what the folder must hold afterwards.
    std::function<std::vector<std::string>(const std::string& out)> run;
  } cases[] = {
      {"while the level file is written", pages(total / 2),
       [&](const std::string& out) {
         EXPECT_EQ(InitDcmWriter(out.c_str(), 1, 512, 512, 1.0f), 0);
         errno = 0;
         EXPECT_EQ(writeLevel(big, 1), -1);
         EXPECT_EQ(errno, ENOSPC);
         EXPECT_EQ(listFolder(out), std::vector<std::string>{});
         // Nothing was recorded: the next file of the level still starts at frame 0.
         const Frames small = makeFrames(2, 0);
         EXPECT_EQ(writeLevel(small, 1), 0);
         return std::vector<std::string>{"downsample-1-frames-0-2"};
       }},
      {"while the final file is saved", pages(total * 3 / 2),
       [&](const std::string& out) {
         EXPECT_EQ(InitDcmWriter(out.c_str(), 1, 512, 512, 1.0f), 0);
         EXPECT_EQ(writeLevel(big, 1), 0);
         testing::internal::CaptureStdout();
         EXPECT_EQ(DcmRewriteSizeData(0.1, 0.1, 1200, 1200), 0);
         const std::string path = out + "/downsample-1-frames-0-24";
         EXPECT_EQ(
             testing::internal::GetCapturedStdout(),
             "Level file " + path + " cannot be saved as " + path + ".dcm; it is left as it is.\n");
         return std::vector<std::string>{"downsample-1-frames-0-24"};
       }},
      {"while the label is written", pages(total / 2),
       [&](const std::string& out) {
         EXPECT_EQ(InitDcmWriter(out.c_str(), 1, 512, 512, 1.0f), 0);
         writeFile(out + "/filler", std::string(static_cast<size_t>(pages(total / 2) - 8192), 'x'));
         errno = 0;
         EXPECT_EQ(DcmWriteMapLabel(big.pointers[0], big.sizes[0], 512, 512, -2), -1);
         EXPECT_EQ(errno, ENOSPC);
         return std::vector<std::string>{"filler"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    SmallTmpfs disk(scratch / "disk", c.diskBytes);
    ASSERT_TRUE(disk.mounted()) << disk.why();
    const std::string out = scratch / "disk/set";
    const std::vector<std::string> expected = c.run(out);
    EXPECT_EQ(listFolder(out), expected);
  }
}

// Frames first..first+count-1 of 512 x 512, tens of KB each, the same in every process.
Frames bigFrames(int first, int count) {
  Frames f;
  for (int i = first; i < first + count; ++i) f.jpegs.push_back(makeJpeg(512, 512, i));
  for (auto& jpeg : f.jpegs) {
    f.pointers.push_back(jpeg.data());
    f.sizes.push_back(static_cast<int>(jpeg.size()));
  }
  return f;
}

// Level 1 in two files, A of 20 frames and B of 4: a level of several files keeps its
// concatenation attributes, so each final file is larger than its level file.
const std::string kFileA = "downsample-1-frames-0-20", kFileB = "downsample-1-frames-20-24";

// The child of KilledWriteLeavesNoPartialFileUnderASetName, run as a process of its own: writes
// the two files into QUILLMERE_CHILD_FOLDER and, unless QUILLMERE_CHILD_NO_REWRITE is set,
// rewrites them into their final files.
TEST(WriterKilled, DISABLED_Child) {
  const char* out = std::getenv("QUILLMERE_CHILD_FOLDER");
  if (out == nullptr) GTEST_SKIP() << "run by KilledWriteLeavesNoPartialFileUnderASetName only";
  ASSERT_EQ(InitDcmWriter(out, 1, 512, 512, 1.0f), 0);
  ASSERT_EQ(writeLevel(bigFrames(0, 20), 1), 0);
  ASSERT_EQ(writeLevel(bigFrames(20, 4), 1), 0);
  if (std::getenv("QUILLMERE_CHILD_NO_REWRITE") != nullptr) return;
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 1200, 1200), 0);
}

// A process killed in the middle of a file (by SIGXFSZ, which the file size limit sends at an
// exact byte, so the kill lands in the file the case names) leaves that file only under its
// temporary name: every name of the set holds a complete file.
TEST(WriterKilled, KilledWriteLeavesNoPartialFileUnderASetName) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto runChild = [&](const std::string& out, long long fileSizeLimit, bool rewrite = true) {
    std::string command = "QUILLMERE_CHILD_FOLDER=" + shellQuote(out) + " ";
    if (!rewrite) command += "QUILLMERE_CHILD_NO_REWRITE=1 ";
    if (fileSizeLimit > 0)
      command += "prlimit --core=0 --fsize=" + std::to_string(fileSizeLimit) + " -- ";
    command += shellQuote(self) +
               " --gtest_also_run_disabled_tests --gtest_filter=WriterKilled.DISABLED_Child "
               ">/dev/null 2>&1; echo $?";
    return runCommand(command).output;
  };

  ScratchDir scratch;
  const auto bytes = [](const std::string& path) {
    return static_cast<long long>(readFile(path).size());
  };
  // Generated identifiers differ in length by some bytes from process to process (the final
  // file is about 60 to 90 bytes longer than the level file, each varies by about 20): the
  // limit between the two sizes is taken from several children so it stays clear of both.
  long long levelA = 0;
  long long finalA = LLONG_MAX;
  long long finalB = 0;
  for (int run = 0; run < 4; ++run) {
    const std::string whole = scratch / ("whole-" + std::to_string(run));
    ASSERT_EQ(runChild(whole, 0), "0\n");
    ASSERT_EQ(listFolder(whole), (std::vector<std::string>{kFileA + ".dcm", kFileB + ".dcm"}));
    // The level files as the child writes them before the rewrite.
    const std::string levelFiles = scratch / ("level-" + std::to_string(run));
    ASSERT_EQ(runChild(levelFiles, 0, false), "0\n");
    levelA = std::max(levelA, bytes(levelFiles + "/" + kFileA));
    finalA = std::min(finalA, bytes(whole + "/" + kFileA + ".dcm"));
    finalB = std::max(finalB, bytes(whole + "/" + kFileB + ".dcm"));
  }
  ASSERT_GT(finalA - levelA, 16) << "level file " << levelA << ", final file " << finalA;
  const long long betweenA = (levelA + finalA) / 2;
  ASSERT_GT(levelA, finalB + 64);

  struct Case {
    const char* name;
    long long fileSizeLimit;
    const char* killedIn;  // the temporary file the kill lands in
  } cases[] = {
      {"killed while level file A is written", levelA / 2, ".downsample-1-frames-0-20.partial"},
      {"killed while final file A is saved", betweenA, ".downsample-1-frames-0-20.dcm.partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string status;
    long long limit = c.fileSizeLimit;
    for (int attempt = 0; attempt < 4; ++attempt) {
      out = scratch / ("case-" + std::to_string(&c - cases) + "-" + std::to_string(attempt));
      status = runChild(out, limit);
      // A child whose identifiers came out shorter than every sampled child's wrote its final
      // file A within the limit: the limit missed the file, not the writer its promise. Taken
      // again between this child's level and final sizes.
      const long long gotA = bytes(out + "/" + kFileA + ".dcm");
      if (status != "0\n" || gotA <= levelA || gotA > limit) break;
      limit = (levelA + gotA) / 2;
    }
    EXPECT_EQ(status, std::to_string(128 + SIGXFSZ) + "\n");
    const std::vector<std::string> left = listFolder(out);
    EXPECT_NE(std::find(left.begin(), left.end(), c.killedIn), left.end())
        << testing::PrintToString(left) << " limit " << limit << " level " << levelA << " final "
        << finalA;
    // Every other name is a complete level or final file, read back by pydicom.
    for (const std::string& name : left) {
      if (name[0] == '.') continue;
      const bool isA = name.rfind(kFileA, 0) == 0;
      EXPECT_TRUE(name == kFileA || name == kFileB || name == kFileB + ".dcm") << name;
      ScratchDir frames;
      EXPECT_EQ(framesAsPydicomSeesThem(out + "/" + name, isA ? bigFrames(0, 20) : bigFrames(20, 4),
                                        frames),
                expectedPydicomView(isA ? 20 : 4))
          << name;
    }
  }
}

}  // namespace
}  // namespace quillmere_test
