// The exported calls of libQuillmere.so: files, their frames (read back with pydicom), calls
// outside the contract, and the size rewrite's handling of files it cannot or need not redo.
#include "writer_api_test.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "platform/files.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

namespace platform = pyravert::platform;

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
         std::filesystem::create_directory_symlink(outside, out);
       },
       ENOTDIR},
      {"dangling link",
       [](const std::string& out, const std::string& outside) {
         std::filesystem::create_directory_symlink(outside + "/none", out);
       },
       ENOTDIR},
      {"file", [](const std::string& out, const std::string&) { writeFile(out, "log"); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string out = scratch / "set", outside = scratch / "outside";
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    writeFile(outside + "/canary", "keep");
    c.make(out, outside);
    platform::FileInfo before;
    ASSERT_TRUE(platform::pathInfo(out, &before, /*followLinks=*/false));
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
    const Frames f = makeFrames(1, 0);
    errno = 0;
    EXPECT_EQ(writeLevel(f, 1), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2), -1);
    EXPECT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    platform::FileInfo after;
    ASSERT_TRUE(platform::pathInfo(out, &after, /*followLinks=*/false));
    EXPECT_TRUE(after.id == before.id);
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.size, before.size);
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

TEST(WriterFailures, RemovedFolderFailsTheLevelFileAndIsNotMadeAgain) {
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_TRUE(std::filesystem::remove(out));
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
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  std::filesystem::rename(out, moved);
  std::filesystem::create_directory_symlink(elsewhere, out);
  ASSERT_EQ(writeLevel(makeFrames(2, 0), 1), 0);
  EXPECT_EQ(listFolder(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(listFolder(moved), std::vector<std::string>{"downsample-1-frames-0-2"});
}

}  // namespace
}  // namespace quillmere_test
