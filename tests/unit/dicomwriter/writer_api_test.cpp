// The exported calls of libQuillmere.so: files, their frames (read back with pydicom), calls
// outside the contract, and the size rewrite's handling of files it cannot or need not redo.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

constexpr int kTile = 64;

// Distinct real JPEG frames and the two vectors the API takes.
struct Frames {
  std::vector<std::vector<unsigned char>> jpegs;
  std::vector<unsigned char*> pointers;
  std::vector<int> sizes;
};

Frames makeFrames(int count, int firstSeed) {
  Frames f;
  for (int i = 0; i < count; ++i) f.jpegs.push_back(makeJpeg(kTile, kTile, firstSeed + i));
  for (auto& jpeg : f.jpegs) {
    f.pointers.push_back(jpeg.data());
    f.sizes.push_back(static_cast<int>(jpeg.size()));
  }
  return f;
}

int writeLevel(const Frames& f, int level) { return DcmWriteLineData(f.pointers, f.sizes, level); }

// pydicom's account of a file's fragments against the frames that went in.
std::string framesAsPydicomSeesThem(const std::string& file, const Frames& f,
                                    const ScratchDir& scratch) {
  std::string command =
      python() + " " + shellQuote(readerScript("read_frames.py")) + " " + shellQuote(file);
  for (size_t i = 0; i < f.jpegs.size(); ++i) {
    const std::string path = scratch / ("frame-" + std::to_string(i) + ".jpg");
    writeFile(path, std::string(f.jpegs[i].begin(), f.jpegs[i].end()));
    command += " " + shellQuote(path);
  }
  return runCommand(command + " 2>&1").output;
}

std::string expectedPydicomView(size_t frames) {
  std::string text = "transfer-syntax 1.2.840.10008.1.2.4.50\nframes " + std::to_string(frames) +
                     "\nfragments " + std::to_string(frames) + "\noffset-table 0\n";
  for (size_t i = 0; i < frames; ++i) text += "fragment " + std::to_string(i) + " same\n";
  return text;
}

class WriterApi : public testing::Test {
 protected:
  std::string out() const { return scratch_ / "set"; }
  ScratchDir scratch_;
};

TEST_F(WriterApi, TwoCallsOfThreeAndTwoFramesKeepTheCallersFramesInOrder) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 20.0f), 0);
  const Frames first = makeFrames(3, 0), second = makeFrames(2, 3);
  ASSERT_EQ(writeLevel(first, 1), 0);
  ASSERT_EQ(writeLevel(second, 1), 0);
  EXPECT_EQ(listFolder(out()),
            (std::vector<std::string>{"downsample-1-frames-0-3", "downsample-1-frames-3-5"}));
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  EXPECT_EQ(listFolder(out()), (std::vector<std::string>{"downsample-1-frames-0-3.dcm",
                                                         "downsample-1-frames-3-5.dcm"}));
  ScratchDir frames;
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-0-3.dcm", first, frames),
            expectedPydicomView(3));
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-3-5.dcm", second, frames),
            expectedPydicomView(2));
}

TEST_F(WriterApi, FrameOfOddLengthIsPaddedByOneByte) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  Frames f = makeFrames(2, 40);
  for (auto& jpeg : f.jpegs) {
    if (jpeg.size() % 2 == 0) jpeg.push_back(0);  // a byte after EOI; decoders ignore it
  }
  for (size_t i = 0; i < f.jpegs.size(); ++i) {
    f.pointers[i] = f.jpegs[i].data();
    f.sizes[i] = static_cast<int>(f.jpegs[i].size());
  }
  ASSERT_EQ(writeLevel(f, 1), 0);
  ScratchDir frames;
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-0-2", f, frames),
            expectedPydicomView(2));
}

TEST_F(WriterApi, FramesOfTotalSizeZeroGiveAnEmptyCompressionRatio) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(DcmWriteLineData({nullptr, nullptr}, {0, 0}, 1), 0);
  const DcmDump d(out() + "/downsample-1-frames-0-2");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.one("(0028,2112)").vr, "DS");
  EXPECT_EQ(d.one("(0028,2112)").value, "");
  EXPECT_EQ(d.one("(0028,0008)").value, "2");
}

// A call outside the contract returns -1 and changes nothing: no file appears, and the next
// valid call of level 1 still starts at frame 0.
struct OutsideContractCase {
  const char* name;
  bool startSet;
  int levelCount;
  std::function<int(const Frames&)> call;
};

class OutsideContract : public testing::TestWithParam<OutsideContractCase> {};

TEST_P(OutsideContract, ReturnsMinusOneAndChangesNothing) {
  const OutsideContractCase& c = GetParam();
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(c.startSet ? out.c_str() : nullptr, c.levelCount, kTile, kTile, 1.0f), 0);
  const Frames frames = makeFrames(2, 7);
  EXPECT_EQ(c.call(frames), -1);
  EXPECT_EQ(listFolder(out), std::vector<std::string>{});
  EXPECT_EQ(listFolder(scratch.path()),
            c.startSet ? std::vector<std::string>{"set"} : std::vector<std::string>{});
  if (c.startSet && c.levelCount >= 1) {
    ASSERT_EQ(writeLevel(frames, 1), 0);
    EXPECT_EQ(listFolder(out), std::vector<std::string>{"downsample-1-frames-0-2"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideContract,
    testing::Values(
        OutsideContractCase{"NoSetStarted", false, 2,
                            [](const Frames& f) { return writeLevel(f, 1); }},
        OutsideContractCase{"MapLabelWithoutSet", false, 2,
                            [](const Frames& f) {
                              return DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2);
                            }},
        OutsideContractCase{"EmptyFrames", true, 2,
                            [](const Frames&) { return DcmWriteLineData({}, {}, 1); }},
        OutsideContractCase{"LevelZero", true, 2, [](const Frames& f) { return writeLevel(f, 0); }},
        OutsideContractCase{"LevelAboveLevelCount", true, 2,
                            [](const Frames& f) { return writeLevel(f, 3); }},
        OutsideContractCase{"NegativeLevelCountAcceptsNoLevel", true, -3,
                            [](const Frames& f) { return writeLevel(f, 1); }},
        OutsideContractCase{
            "FrameSizesShorterThanFrames", true, 2,
            [](const Frames& f) { return DcmWriteLineData(f.pointers, {f.sizes[0]}, 1); }},
        OutsideContractCase{"NullFrameWithNonZeroSize", true, 2,
                            [](const Frames& f) {
                              return DcmWriteLineData({f.pointers[0], nullptr}, f.sizes, 1);
                            }},
        OutsideContractCase{"NegativeFrameSize", true, 2,
                            [](const Frames& f) {
                              return DcmWriteLineData(f.pointers, {f.sizes[0], -5}, 1);
                            }},
        OutsideContractCase{"MapLabelNullImageWithNonZeroSize", true, 2,
                            [](const Frames&) { return DcmWriteMapLabel(nullptr, 100, 8, 8, -1); }},
        OutsideContractCase{
            "MapLabelNegativeSize", true, 2,
            [](const Frames& f) { return DcmWriteMapLabel(f.pointers[0], -1, kTile, kTile, -2); }}),
    [](const testing::TestParamInfo<OutsideContractCase>& row) { return row.param.name; });

TEST_F(WriterApi, KindOtherThanOverviewOrLabelWritesNothing) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  const Frames f = makeFrames(1, 0);
  for (int kind : {0, 1, -3}) EXPECT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], 8, 8, kind), 0);
  EXPECT_EQ(listFolder(out()), std::vector<std::string>{});
}

TEST_F(WriterApi, OverviewBeforeAnyLevelFileListsEmptyLevels) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 1.0f), 0);
  const Frames f = makeFrames(1, 0);
  ASSERT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -1), 0);
  const DcmDump d(out() + "/1_map.dcm");
  ASSERT_TRUE(d.ok());
  const auto sizes = d.all("(0029,1010)/(0029,1020)");
  ASSERT_EQ(sizes.size(), 2u);
  for (const DumpedElement& e : sizes) EXPECT_EQ(e.value, "0\\0");
  EXPECT_EQ(d.all("(0029,1010)/(0029,1060)").size(), 2u);
  EXPECT_FALSE(d.has("(0029,1010)/(0029,1060)/(0008,1155)"));
  EXPECT_FALSE(d.has("(0048,0001)"));  // no physical size yet
  EXPECT_EQ(runCommand("dcmftest " + shellQuote(out() + "/1_map.dcm")).output,
            "yes: " + out() + "/1_map.dcm\n");
}

TEST_F(WriterApi, EveryInitStartsANewStudyAndSeries) {
  const Frames f = makeFrames(1, 0);
  std::vector<DcmDump> labels;
  for (const char* name : {"a", "b"}) {
    const std::string dir = scratch_ / name;
    ASSERT_EQ(InitDcmWriter(dir.c_str(), 1, kTile, kTile, 1.0f), 0);
    ASSERT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2), 0);
    labels.emplace_back(dir + "/2.dcm");
    ASSERT_TRUE(labels.back().ok());
  }
  EXPECT_NE(labels[0].one("(0020,000d)").value, labels[1].one("(0020,000d)").value);
  EXPECT_NE(labels[0].one("(0020,000e)").value, labels[1].one("(0020,000e)").value);
}

TEST_F(WriterApi, InitEmptiesAnExistingFolderAndKeepsIt) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);  // creates it
  writeFile(out() + "/old.dcm", "x");
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  EXPECT_TRUE(exists(out()));
  EXPECT_EQ(listFolder(out()), std::vector<std::string>{});
}

TEST_F(WriterApi, UnreadableLevelFileIsLeftAsItIsNotSavedAsAnAttributeShell) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 0), 1), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 1), 1), 0);
  const std::string broken = out() + "/downsample-1-frames-0-1";
  writeFile(broken, "not a DICOM file");
  testing::internal::CaptureStdout();
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Level file " + broken + " cannot be read; it is left as it is.\n");
  EXPECT_EQ(listFolder(out()),
            (std::vector<std::string>{"downsample-1-frames-0-1", "downsample-1-frames-1-2.dcm"}));
  EXPECT_EQ(readFile(broken), "not a DICOM file");
}

TEST_F(WriterApi, SecondRewriteLeavesFinalFilesAlone) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(writeLevel(makeFrames(2, 0), 1), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 2), 2), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  const std::vector<std::string> names = listFolder(out());
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(readFile(out() + "/" + name));
  testing::internal::CaptureStdout();
  ASSERT_EQ(DcmRewriteSizeData(0.2, 0.2, 800, 800), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(listFolder(out()), names);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(readFile(out() + "/" + names[i]) == before[i]) << names[i] << " changed";
}

TEST_F(WriterApi, RewriteLeavesEightAsTheDefaultTeamSize) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  int team = 0;
#pragma omp parallel
  {
#pragma omp single
    team = omp_get_num_threads();
  }
  EXPECT_EQ(team, 8);
}

// An output folder that is a symbolic link or not a folder is left as it is, with what it leads
// to, and no set starts: the level and label calls then refuse.
TEST_F(WriterApi, LinkOrFileInPlaceOfTheFolderIsLeftAloneAndStartsNoSet) {
  struct Case {
    const char* name;
    void (*make)(const std::string& out, const std::string& outside);
    int error;  // errno of the refused level file
  } cases[] = {
      {"link to a folder",
       [](const std::string& out, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), out.c_str()), 0);
       },
       ENOTDIR},
      {"dangling link",
       [](const std::string& out, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/none").c_str(), out.c_str()), 0);
       },
       ENOTDIR},
      {"file", [](const std::string& out, const std::string&) { writeFile(out, "log"); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string out = scratch / "set", outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/canary", "keep");
    c.make(out, outside);
    struct stat before {};
    ASSERT_EQ(lstat(out.c_str(), &before), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
    const Frames f = makeFrames(1, 0);
    errno = 0;
    EXPECT_EQ(writeLevel(f, 1), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2), -1);
    EXPECT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    struct stat after {};
    ASSERT_EQ(lstat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(listFolder(outside), std::vector<std::string>{"canary"});
    EXPECT_EQ(readFile(outside + "/canary"), "keep");
  }
}

TEST_F(WriterApi, FolderThatCannotBeMadeIsReportedAndStartsNoSet) {
  const std::string out = scratch_ / "absent/set";
  testing::internal::CaptureStdout();
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Path is invalid.\n");
  errno = 0;
  EXPECT_EQ(writeLevel(makeFrames(1, 0), 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(scratch_ / "absent"));
}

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

TEST(WriterFailures, RemovedFolderFailsTheLevelFileAndIsNotMadeAgain) {
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(rmdir(out.c_str()), 0);
  errno = 0;
  EXPECT_EQ(writeLevel(makeFrames(2, 0), 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(out));
}

// The folder is held open from InitDcmWriter on: a link put in its place later does not take
// the files elsewhere.
TEST(WriterFailures, LinkPutInPlaceOfTheFolderLaterIsNotFollowed) {
  ScratchDir scratch;
  const std::string out = scratch / "set", moved = scratch / "moved", elsewhere = scratch / "else";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), out.c_str()), 0);
  ASSERT_EQ(writeLevel(makeFrames(2, 0), 1), 0);
  EXPECT_EQ(listFolder(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(listFolder(moved), std::vector<std::string>{"downsample-1-frames-0-2"});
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
        << testing::PrintToString(left) << " limit " << limit << " level " << levelA
        << " final " << finalA;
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
