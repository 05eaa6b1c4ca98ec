// The DICOM job over the scriptable SDK: levels, printed counts, progress and files.
#include "converter/pipeline/dicom_job.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "converter/pipeline/batch_control.h"
#include "converter/pipeline/existing_outputs.h"
#include "converter/pipeline/tiff_job.h"
#include "converter/source/slide_kind.h"
#include "dicom_test_support.h"
#include "job_test_support.h"
#include "thread_probe.h"

namespace pyravert {
namespace {

std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using DicomJobTest = JobTest;

// Levels while both sides exceed the tile, then the last level, whose frames are a row, a
// column or one frame.
TEST_F(DicomJobTest, ConvertsEveryLevelDownToTheLastWithinTheTile) {
  struct Case {
    const char* name;
    int width, height, tileSize, subsampling, missingEvery;
    const char* printed;
    std::vector<std::string> files;
    int tileCount, tilesDone;
  } cases[] = {
      {"1000 x 600",
       1000,
       600,
       256,
       1,
       0,
       "6 6 0\n3 1 0\n1 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-12.dcm", "downsample-2-frames-0-4.dcm",
        "downsample-3-frames-0-1.dcm"},
       17,
       17},
      {"2000 x 600: the third level has a side within the tile, a row of frames",
       2000,
       600,
       256,
       1,
       0,
       "10 14 0\n5 3 0\n2 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-24.dcm", "downsample-2-frames-0-8.dcm",
        "downsample-3-frames-0-2.dcm"},
       34,
       34},
      {"not larger than the tile: the base level of one frame",
       200,
       150,
       256,
       1,
       0,
       "1 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-1.dcm"},
       1,
       1},
      {"wider than the tile but not taller: a row of frames",
       300,
       200,
       256,
       1,
       0,
       "2 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-2.dcm"},
       2,
       2},
      {"taller than the tile but not wider: a column of frames",
       256,
       1000,
       256,
       1,
       0,
       "1 3 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-4.dcm"},
       4,
       4},
      {"missing tiles become blank frames",
       1000,
       600,
       256,
       1,
       3,
       "4 4 4\n2 1 1\n1 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-12.dcm", "downsample-2-frames-0-4.dcm",
        "downsample-3-frames-0-1.dcm"},
       17,
       17},
      {"4:4:4 tiles are re-encoded",
       1000,
       600,
       256,
       0,
       0,
       "12 0 0\n4 0 0\n1 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-12.dcm", "downsample-2-frames-0-4.dcm",
        "downsample-3-frames-0-1.dcm"},
       17,
       17},
      {"tile size 240",
       1000,
       600,
       240,
       1,
       0,
       "7 8 0\n4 2 0\n2 0 0\n",
       {"1_map.dcm", "2.dcm", "downsample-1-frames-0-15.dcm", "downsample-2-frames-0-6.dcm",
        "downsample-3-frames-0-2.dcm"},
       23,
       23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config;
    config.width = c.width;
    config.height = c.height;
    config.tileSize = c.tileSize;
    config.subsampling = c.subsampling;
    config.missingEvery = c.missingEvery;
    FakeSdk::get().configure(config);
    progressState.tilesDone = 0;
    const fs::path out = folder_ / "set";
    ::testing::internal::CaptureStdout();
    const int result = convertSlideToDicom(slideFile().c_str(), out.c_str());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, kDicomJobOk);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(fileNames(out), c.files);
    // The level files are those a complete set is known by.
    std::vector<std::string> levelFiles;
    for (const std::string& name : c.files)
      if (name.rfind("downsample-", 0) == 0) levelFiles.push_back(name);
    EXPECT_EQ(levelFiles, dicomLevelFileNames(c.width, c.height, c.tileSize));
    EXPECT_EQ(progressState.tileCount.load(), c.tileCount);
    EXPECT_EQ(progressState.tilesDone.load(), c.tilesDone);
    const FakeStats stats = FakeSdk::get().stats();
    EXPECT_EQ(stats.closes, 1);
    EXPECT_EQ(stats.deletes, stats.fetches);
  }
}

// The tiled levels of a TIFF output as libtiff reads them: "W x H, T tiles" from the top.
std::vector<std::string> tiffLevels(const fs::path& path) {
  std::vector<std::string> levels;
  TIFFSetWarningHandler(nullptr);
  const std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.string().c_str(), "r"),
                                                   [](TIFF* t) { TIFFClose(t); });
  if (!tif) return levels;
  do {
    uint32_t width = 0, height = 0;
    if (!TIFFIsTiled(tif.get()) || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
      continue;  // the thumbnail, label and macro are strip images
    levels.push_back(std::to_string(width) + " x " + std::to_string(height) + ", " +
                     std::to_string(TIFFNumberOfTiles(tif.get())) + " tiles");
  } while (TIFFReadDirectory(tif.get()));
  return levels;
}

// The level files of a DICOM set as dcmdump reads them, in the order of their levels.
std::vector<std::string> dicomLevels(const fs::path& folder) {
  std::vector<std::pair<int, std::string>> files;
  for (const std::string& name : fileNames(folder))
    if (name.rfind("downsample-", 0) == 0) files.emplace_back(std::stoi(name.substr(11)), name);
  std::sort(files.begin(), files.end());
  std::vector<std::string> levels;
  for (const auto& [level, name] : files) {
    const quillmere_test::DcmDump dump((folder / name).string());
    EXPECT_TRUE(dump.ok()) << name;
    levels.push_back(dump.one("(0048,0006)").value + " x " + dump.one("(0048,0007)").value + ", " +
                     dump.one("(0028,0008)").value + " tiles");
  }
  return levels;
}

// One pyramid for every output: the set has exactly the levels the TIFF output of the same
// slide has, the last one (a side within the tile) included.
TEST_F(DicomJobTest, SetHasTheLevelsOfTheTiffOutput) {
  const std::pair<int, int> sizes[] = {{1000, 600}, {2000, 600}, {600, 2000},
                                       {257, 257},  {256, 256},  {200, 100}};
  for (const int tileSize : {256, 512}) {
    for (const auto& [width, height] : sizes) {
      const std::string name =
          std::to_string(width) + "x" + std::to_string(height) + "_tile" + std::to_string(tileSize);
      SCOPED_TRACE(name);
      FakeSlideConfig config;
      config.width = width;
      config.height = height;
      config.tileSize = tileSize;
      FakeSdk::get().configure(config);
      const fs::path tiff = folder_ / (name + ".svs");
      const fs::path set = folder_ / name;
      ::testing::internal::CaptureStdout();
      const int tiffResult = convertSlideToTiff("slide", tiff.string().c_str(), 1);
      const int dicomResult = convertSlideToDicom(slideFile().c_str(), set.c_str());
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(tiffResult, kTiffJobOk);
      ASSERT_EQ(dicomResult, kDicomJobOk);
      const std::vector<std::string> levels = tiffLevels(tiff);
      ASSERT_FALSE(levels.empty());
      EXPECT_EQ(dicomLevels(set), levels);
    }
  }
}

TEST_F(DicomJobTest, FailuresReturnTheirOwnCodes) {
  struct Case {
    const char* name;
    void (*change)(FakeSlideConfig&);
    int result;
    bool folderMade;
  } cases[] = {
      {"slide cannot be opened", [](FakeSlideConfig& c) { c.openResult = false; },
       kDicomJobCannotOpen, false},
      {"no header", [](FakeSlideConfig& c) { c.headerResult = false; }, kDicomJobNoHeader, false},
      {"height zero", [](FakeSlideConfig& c) { c.height = 0; }, kDicomJobBadHeader, false},
      {"tile size negative", [](FakeSlideConfig& c) { c.tileSize = -256; }, kDicomJobBadHeader,
       false},
      {"slide cannot be closed", [](FakeSlideConfig& c) { c.closeResult = false; },
       kDicomJobCannotClose, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config;
    c.change(config);
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / c.name;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str()), c.result);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::exists(out), c.folderMade);
    EXPECT_EQ(progressState.tileCount.load(), c.folderMade ? 17 : 0);
  }
}

TEST_F(DicomJobTest, CorruptTileHeaderBecomesAWhiteFrame) {
  FakeSlideConfig config;
  config.hugeHeaderTile = 3;  // an edge tile of level 1: it is decoded
  FakeSdk::get().configure(config);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convertSlideToDicom(slideFile().c_str(), (folder_ / "set").c_str()), kDicomJobOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "6 6 0\n3 1 0\n1 0 0\n");
}

TEST_F(DicomJobTest, SetThatCannotBeWrittenIsReported) {
  FakeSdk::get().configure(FakeSlideConfig{});
  const fs::path out = folder_ / "absent" / "set";  // the writer creates one level only
  JobReport report;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report),
            kDicomJobOutputFailed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(report.reason.find(std::strerror(ENOENT)), std::string::npos) << report.reason;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(FakeSdk::get().stats().closes, 1);
}

// The writer empties the folder it is given: a folder the set must not own is refused before
// the slide is opened, nothing in or behind it changes, and the reason says why.
TEST_F(DicomJobTest, FolderTheSetMustNotOwnIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    // Builds the scene under `root`; returns the output folder and sets the slide path.
    fs::path (*scene)(const fs::path& root, fs::path& slide);
    const char* reasonPart;
  } cases[] = {
      {"link to a folder outside the destination",
       [](const fs::path& root, fs::path& slide) {
         fs::create_directories(root / "outside");
         fs::create_symlink(root / "outside", root / "dest" / "a");
         slide = root / "src" / "a.mvx";
         return root / "dest" / "a";
       },
       "is a symbolic link"},
      {"the source folder itself",
       [](const fs::path& root, fs::path& slide) {
         slide = root / "dest" / "x" / "x.mvx";
         return root / "dest" / "x";
       },
       "is or contains the source folder"},
      {"a folder holding the source folder",
       [](const fs::path& root, fs::path& slide) {
         fs::create_directories(root / "dest" / "x" / "deeper");
         slide = root / "dest" / "x" / "deeper" / "x.mvx";
         return root / "dest" / "x";
       },
       "is or contains the source folder"},
      {"the source folder through a link to it",
       [](const fs::path& root, fs::path& slide) {
         fs::create_directory_symlink(root / "src", root / "dest" / "via");
         slide = root / "dest" / "via" / "a.mvx";
         return root / "src";
       },
       "is or contains the source folder"},
      {"the batch log, a file",
       [](const fs::path& root, fs::path& slide) {
         slide = root / "src" / "MVXTIFF.txt.mvx";
         return root / "dest" / "MVXTIFF.txt";
       },
       "exists and is not a folder"},
      {"the destination itself",
       [](const fs::path& root, fs::path& slide) {
         slide = root / "src" / "a.mvx";
         return root / "dest" / ".";
       },
       "is or contains the folder it is made in"},
      {"the destination's parent",
       [](const fs::path& root, fs::path& slide) {
         slide = root.parent_path() / "elsewhere" / "a.mvx";  // not under the scene
         return root / "dest" / "..";
       },
       "is or contains the folder it is made in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = folder_ / "scene";
    fs::remove_all(root);
    fs::create_directories(root / "src");
    fs::create_directories(root / "dest");
    fs::path slide;
    const fs::path out = c.scene(root, slide);
    fs::create_directories(slide.parent_path());
    // A canary in every folder of the scene, and the slide itself.
    std::vector<fs::path> canaries = {slide, root / "dest" / "MVXTIFF.txt"};
    for (const fs::path& dir : {root / "src", root / "dest", root / "outside", slide.parent_path()})
      if (fs::is_directory(dir)) canaries.push_back(dir / "canary");
    for (const fs::path& file : canaries) std::ofstream(file) << "keep";
    const bool wasLink = fs::is_symlink(out);

    FakeSdk::get().configure(FakeSlideConfig{});
    JobReport report;
    ::testing::internal::CaptureStdout();
    const int result = convertSlideToDicom(slide.c_str(), out.c_str(), JobOptions{}, &report);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, kDicomJobOutputFailed);
    EXPECT_NE(report.reason.find(c.reasonPart), std::string::npos) << report.reason;
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_EQ(FakeSdk::get().stats().opens, 0);
    EXPECT_EQ(fs::is_symlink(out), wasLink);
    for (const fs::path& file : canaries) {
      std::ifstream in(file);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "keep") << file;
    }
  }
}

TEST_F(DicomJobTest, ReportNamesTheSetItsBytesAndTheMissingTiles) {
  FakeSlideConfig config;
  config.missingEvery = 3;
  FakeSdk::get().configure(config);
  const fs::path out = folder_ / "set";
  fs::create_directories(out);
  std::ofstream(out / "stale.dcm") << "from an earlier run";
  JobReport report;
  ::testing::internal::CaptureStdout();
  const int result = convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, kDicomJobOk) << report.reason;
  EXPECT_EQ(report.reason, "");
  // The overview and label come from the slide's macro and label, which the fake SDK has.
  EXPECT_EQ(report.outputs,
            (std::vector<std::string>{
                out / "1_map.dcm", out / "2.dcm", out / "downsample-1-frames-0-12.dcm",
                out / "downsample-2-frames-0-4.dcm", out / "downsample-3-frames-0-1.dcm"}));
  int64_t bytes = 0;
  for (const std::string& path : report.outputs) bytes += fs::file_size(path);
  EXPECT_EQ(report.bytesWritten, bytes);
  EXPECT_EQ(report.missingTiles, 4 + 1 + 0);  // "4 4 4", "2 1 1" and "1 0 0" as printed
}

// A set that fails after the writer took its folder (here: the batch is asked to stop while
// the base level is fetched) leaves no file, and no folder either when the job made the folder
// or emptied it of an earlier set; a folder that was there empty stays, and so does one that
// holds anything the job did not write.
void stopTheBatch(int fetchNumber) {
  if (fetchNumber == 8) requestBatchStop();
}
std::string strayPath;  // where stopAndLeaveAStrayFile puts its file
void stopAndLeaveAStrayFile(int fetchNumber) {
  if (fetchNumber != 8) return;
  std::ofstream(strayPath) << "not the set's";
  requestBatchStop();
}

TEST_F(DicomJobTest, FailedSetRemovesTheFolderItMadeOrEmptied) {
  struct Case {
    const char* name;
    void (*before)(const fs::path& out);
    void (*onFetch)(int);
    bool folderStays;
    std::vector<std::string> left;
  } cases[] = {
      {"folder made by the job", [](const fs::path&) {}, stopTheBatch, false, {}},
      {"folder of an earlier set, emptied",
       [](const fs::path& out) {
         fs::create_directories(out / "old");
         std::ofstream(out / "downsample-1-frames-0-12.dcm") << "an earlier set";
       },
       stopTheBatch,
       false,
       {}},
      {"folder that was there empty",
       [](const fs::path& out) { fs::create_directories(out); },
       stopTheBatch,
       true,
       {}},
      {"folder given a file of someone else's while the set was written",
       [](const fs::path&) {},
       stopAndLeaveAStrayFile,
       true,
       {"stray.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = folder_ / "set";
    fs::remove_all(out);
    c.before(out);
    strayPath = (out / "stray.txt").string();
    FakeSlideConfig config;
    config.onFetch = c.onFetch;
    FakeSdk::get().configure(config);
    ASSERT_TRUE(beginBatch());
    JobReport report;
    ::testing::internal::CaptureStdout();
    const int result = convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report);
    ::testing::internal::GetCapturedStdout();
    endBatch();
    EXPECT_EQ(result, kDicomJobOutputFailed) << report.reason;
    EXPECT_TRUE(report.interrupted);
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_EQ(fs::exists(out), c.folderStays);
    EXPECT_EQ(fileNames(out), c.left);
    EXPECT_TRUE(fs::exists(folder_ / "MVXTIFF.txt")) << "the folder it is made in stays";
    EXPECT_EQ(FakeSdk::get().stats().closes, 1);
  }
}

// Total bytes of the files in a folder.
int64_t folderBytes(const fs::path& folder) {
  int64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    bytes += static_cast<int64_t>(entry.file_size());
  return bytes;
}

// A full disk fails the slide, whether it strikes a level file or the overview written after
// the levels, and the set's files are removed: no partial file stays, under any name.
TEST_F(DicomJobTest, FullDiskFailsTheSlideAndRemovesTheSet) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
  FakeSlideConfig config;
  config.width = 3000;
  config.height = 2000;
  FakeSdk::get().configure(config);
  ::testing::internal::CaptureStdout();
  const int whole = convertSlideToDicom(slideFile().c_str(), (folder_ / "whole").c_str());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(whole, kDicomJobOk);
  const int64_t setBytes = folderBytes(folder_ / "whole");
  // A tmpfs holds whole pages: the level files, and half of the overview after them.
  const auto pages = [](int64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  int64_t levelBytes = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "whole")) {
    if (entry.path().filename().string().rfind("downsample-", 0) == 0)
      levelBytes += pages(static_cast<int64_t>(entry.file_size()));
  }
  const int64_t overviewBytes =
      pages(static_cast<int64_t>(fs::file_size(folder_ / "whole" / "1_map.dcm")));
  ASSERT_GT(overviewBytes, 2 * 4096) << "the overview must span pages for the second case";

  struct Case {
    const char* name;
    int64_t diskBytes;
    const char* reasonPart;
  } cases[] = {
      {"full while a level file is written", setBytes * 4 / 10, "could not be written in"},
      // The level files fit, but not the overview after them.
      {"full while the overview is written", levelBytes + overviewBytes / 2,
       "the overview file could not be written in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere_test::SmallTmpfs disk(folder_ / "disk", static_cast<long long>(c.diskBytes));
    ASSERT_TRUE(disk.mounted()) << disk.why();
    const fs::path out = folder_ / "disk" / "set";
    FakeSdk::get().configure(config);  // counts from zero
    JobReport report;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report),
              kDicomJobOutputFailed);
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(report.reason.find(c.reasonPart), std::string::npos) << report.reason;
    EXPECT_NE(report.reason.find("the set's files were removed"), std::string::npos);
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_EQ(report.bytesWritten, 0);
    EXPECT_EQ(fileNames(out), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out)) << "the folder the job made goes with the set";
    EXPECT_EQ(FakeSdk::get().stats().closes, 1);
    expectNoPipelineThreads("after the failed slide");
  }
}

// The largest slide the format allows, every tile missing: a million frames on level 1. The
// frames go to the level file as they are made, so a small disk fills long before the level's
// last tile is fetched: the slide fails there, cleanly, with nothing left behind and the slide
// closed (the full set, about 460 GB of white frames, fits no test's disk).
TEST_F(DicomJobTest, LargestSlideWithEveryTileMissingFailsWhereTheDiskFills) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
  FakeSlideConfig config;
  config.width = config.height = 4194304;
  config.tileSize = 4096;
  config.missingEvery = 1;
  FakeSdk::get().configure(config);
  quillmere_test::SmallTmpfs disk(folder_ / "disk", 8 << 20);
  ASSERT_TRUE(disk.mounted()) << disk.why();
  const fs::path out = folder_ / "disk" / "set";
  JobReport report;
  ::testing::internal::CaptureStdout();
  const int result = convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, kDicomJobOutputFailed);
  EXPECT_EQ(printed, "");  // no level was completed
  EXPECT_NE(report.reason.find("level 1 (1048576 frames)"), std::string::npos) << report.reason;
  EXPECT_NE(report.reason.find(std::strerror(ENOSPC)), std::string::npos) << report.reason;
  EXPECT_EQ(progressState.tileCount.load(), 1398101);  // 4^10 + 4^9 + ... + 4 + 1
  // An 8 MB disk holds a few dozen of these frames; the producers stop a window later.
  EXPECT_LT(progressState.tilesDone.load(), 1000);
  EXPECT_EQ(fileNames(out), std::vector<std::string>{});
  const FakeStats stats = FakeSdk::get().stats();
  EXPECT_EQ(stats.fetches, progressState.tilesDone.load() + 2 * kKindCheckPlaces);
  EXPECT_EQ(stats.closes, 1);
  // The producers stopped with the level file, and are gone with the slide.
  expectNoPipelineThreads("after the slide that filled the disk");
}

// Missing tiles all share one white frame in memory; in the files each is a frame of its own,
// as pydicom counts and PIL decodes them.
TEST_F(DicomJobTest, EveryMissingTileIsAWhiteFrameOfItsLevelFile) {
  FakeSlideConfig config;
  config.missingEvery = 1;
  FakeSdk::get().configure(config);
  const fs::path out = folder_ / "set";
  JobReport report;
  ::testing::internal::CaptureStdout();
  const int result = convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 0 12\n0 0 4\n0 0 1\n");
  ASSERT_EQ(result, kDicomJobOk) << report.reason;
  EXPECT_EQ(report.missingTiles, 17);
  for (const auto& [name, frames] :
       {std::pair{"downsample-1-frames-0-12.dcm", 12}, std::pair{"downsample-2-frames-0-4.dcm", 4},
        std::pair{"downsample-3-frames-0-1.dcm", 1}}) {
    SCOPED_TRACE(name);
    const std::string n = std::to_string(frames);
    EXPECT_EQ(quillmere_test::runCommand(
                  quillmere_test::python() + " " +
                  quillmere_test::shellQuote(quillmere_test::readerScript("white_frames.py")) +
                  " " + quillmere_test::shellQuote((out / name).string()) + " 2>&1")
                  .output,
              "frames " + n + "\nfragments " + n + "\nwhite " + n + "\n");
  }
}

// JobOptions.threads bounds the threads of the level loop, and so the tiles fetched at once.
TEST_F(DicomJobTest, ThreadOptionBoundsTheFetchesAtOnce) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    FakeSlideConfig config;
    config.width = 2000;
    config.height = 1500;
    config.fetchDelayMicros = 2000;
    FakeSdk::get().configure(config);
    JobOptions options;
    options.threads = threads;
    JobReport report;
    const fs::path out = folder_ / ("set" + std::to_string(threads));
    ASSERT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str(), options, &report), kDicomJobOk);
    EXPECT_LE(FakeSdk::get().stats().maxConcurrentFetches, threads);
  }
}

}  // namespace
}  // namespace pyravert
