#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "converter/api/batch.h"
#include "converter/api/slide_list.h"
#include "converter/pipeline/progress_state.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

TEST(PercentDone, FollowsTheProgressFormula) {
  struct Case {
    const char* name;
    int done, count;
    bool finished;
    int expected;
  } cases[] = {
      {"quarter, not finished", 50, 200, false, 24},
      {"all done, not finished", 200, 200, false, 99},
      {"all done, finished", 200, 200, true, 100},
      {"first tile never negative", 1, 200, false, 0},
      {"nothing done", 0, 17, false, 0},
      {"dicom slide stops short", 32, 34, false, 93},
      {"dicom slide after a finished tiff slide", 32, 34, true, 94},
      {"largest tile count", 21474836, 21474836, true, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentDone(c.done, c.count, c.finished), c.expected) << c.name;
}

TEST(QueryProgress, AnswersNothingUntilSlideAndTilesAreCounted) {
  progressState.fileCount = 0;
  progressState.tileCount = 0;
  int32_t index = -7, count = -7, percent = -7;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 0);
  progressState.fileCount = 3;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 0);
  EXPECT_EQ(index, -7);  // nothing written
  progressState.fileIndex = 1;
  progressState.tileCount = 200;
  progressState.tilesDone = 50;
  progressState.finished = false;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(percent, 24);
  progressState.fileCount = 0;
  progressState.fileIndex = 0;
  progressState.tileCount = 0;
  progressState.tilesDone = 0;
}

TEST(OutputPathFor, ReplacesTheExtensionByMode) {
  struct Case {
    const char* name;
    const char* dest;
    const char* slide;
    int mode;
    const char* expected;
  } cases[] = {
      {"svs", "/out", "a.mvx", 1, "/out/a.svs"},
      {"tif", "/out", "a.mvx", 2, "/out/a.tif"},
      {"brightfield qptiff", "/out", "a.mvx", 3, "/out/a.qptiff"},
      {"fluorescence qptiff", "/out", "b.mvxf", 4, "/out/b.qptiff"},
      {"dicom folder of its own", "/out", "a.mvx", 5, "/out/a"},
      {"inner dots kept", "/out", "a.b.mvx", 1, "/out/a.b.svs"},
      {"trailing separator doubled", "/out/", "a.mvx", 1, "/out//a.svs"},
      {"name without a dot gets the extension", "/o.d", "mvx", 1, "/o.d/mvx.svs"},
      {"dotless dicom name is its folder", "/o.d", "mvxf", 5, "/o.d/mvxf"},
      {"dicom never the destination itself", "/out", ".mvx", 5, "/out/.mvx"},
      {"dicom never the destination as dot", "/out", "..mvx", 5, "/out/..mvx"},
      {"dicom never the parent", "/out", "...mvx", 5, "/out/...mvx"},
      {"a hidden name keeps its dot", "/out", ".a.mvx", 5, "/out/.a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outputPathFor(c.dest, c.slide, c.mode), c.expected) << c.name;
}

class SlideListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("slide_list_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  std::vector<std::string> sortedList(const char* extension) {
    auto names = listSlideFiles(folder_.string(), extension);
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path folder_;
};

TEST_F(SlideListTest, MatchesTheExtensionExactlyAndCaseSensitively) {
  for (const char* name : {"A.MVX", "a.Mvx", "a.mvx.bak", "a.b.mvx", "c.mvx", "a.mvxf", "mvx",
                           "notes.txt", "xmvx"})
    touch(name);
  fs::create_directory(folder_ / "folder.mvx");  // listed like a file
  EXPECT_EQ(sortedList("mvx"),
            (std::vector<std::string>{"a.b.mvx", "c.mvx", "folder.mvx", "mvx"}));
  EXPECT_EQ(sortedList("mvxf"), (std::vector<std::string>{"a.mvxf"}));
}

TEST_F(SlideListTest, MissingFolderGivesAnEmptyList) {
  EXPECT_TRUE(listSlideFiles((folder_ / "absent").string(), "mvx").empty());
}

}  // namespace
}  // namespace pyravert
