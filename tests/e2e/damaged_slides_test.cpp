// Slides with a damaged or odd tile, and slides of the wrong kind for their name, through the
// jobs over the stand-in slide SDK. The outputs are read back in full by OpenSlide (TIFF) and
// by pydicom with libjpeg-turbo (DICOM), never by our own code. Slides come from mvxslide;
// plant_tile.py damages one tile through the documented file layout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "converter/pipeline/dicom_job.h"
#include "converter/pipeline/tiff_job.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// The shell's exit status of a command, with its output in the test log.
int run(const std::string& command) {
  const int status = std::system((command + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class DamagedSlidesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::read_symlink("/proc/self/exe").parent_path();
    folder_ = fs::temp_directory_path() /
              ("pyravert_damaged_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A 1300 x 900 slide of 256-pixel 4:2:2 tiles (three levels); fluorescence with channels.
  fs::path synth(const std::string& name, const std::string& extra = "") {
    const fs::path slide = folder_ / name;
    EXPECT_EQ(run(quoted(bin_ / "mvxslide") + " synth " + quoted(slide) +
                  " --width 1300 --height 900 --tile 256 " + extra + " >/dev/null"),
              0);
    return slide;
  }

  static int plant(const fs::path& slide, const std::string& how) {
    return run(std::string("/usr/bin/python3 ") + PYRAVERT_E2E_SOURCE + "/plant_tile.py " +
               quoted(slide) + " 0 1 1 " + how);
  }

  static int readFully(const fs::path& output) {
    return run(std::string("/usr/bin/python3 ") + PYRAVERT_E2E_SOURCE + "/read_fully.py " +
               quoted(output));
  }

  fs::path bin_;
  fs::path folder_;
};

// Every damage in every mode that passes whole tiles through: the output reads in full and the
// one damaged tile of the base level is the one tile counted as repaired. A tile the SDK
// refuses to read (break-header) is written white and counted as repaired, not as missing.
TEST_F(DamagedSlidesTest, DamagedTileIsRepairedAndTheOutputReadsFully) {
  struct Case {
    const char* damage;
    bool verify;          // a zeroed stretch inside the coded data leaves the markers sound
    int repairedInDicom;  // DICOM frames are 4:2:2: a sound 4:2:0 tile is re-encoded, not repaired
  } const damages[] = {
      {"zero-tail", false, 1},    {"randomise", false, 1},  {"grey", false, 1},
      {"sampling-420", false, 0}, {"zero-inside", true, 1}, {"break-header", false, 1},
  };
  const int modes[] = {1, 2, 5};
  for (const Case& d : damages) {
    const fs::path slide = synth(std::string(d.damage) + ".mvx");
    ASSERT_EQ(plant(slide, d.damage), 0);
    for (const int mode : modes) {
      SCOPED_TRACE(std::string(d.damage) + ", mode " + std::to_string(mode));
      JobOptions options;
      options.verifyTiles = d.verify;
      JobReport report;
      const fs::path output = folder_ / (std::string(d.damage) + "_" + std::to_string(mode) +
                                         (mode == 5 ? "" : ".svs"));
      if (mode == 5) {
        fs::create_directories(output);
        ASSERT_EQ(convertSlideToDicom(slide.c_str(), output.c_str(), options, &report),
                  kDicomJobOk);
      } else {
        ASSERT_EQ(convertSlideToTiff(slide.c_str(), output.c_str(), mode, options, &report),
                  kTiffJobOk);
      }
      EXPECT_EQ(report.repairedTiles, mode == 5 ? d.repairedInDicom : 1);
      EXPECT_EQ(report.missingTiles, 0);
      EXPECT_EQ(readFully(output), 0);
    }
  }
}

// Modes 3 and 4 re-encode every tile anyway; a tile that does not decode cleanly still counts.
TEST_F(DamagedSlidesTest, ReencodingModesCountTheDamagedTile) {
  const fs::path bright = synth("bright.mvx");
  const fs::path fluorescent = synth("fluorescent.mvxf", "--channels 'DAPI:0,0,255;FITC:0,255,0'");
  ASSERT_EQ(plant(bright, "zero-tail"), 0);
  ASSERT_EQ(plant(fluorescent, "zero-tail"), 0);  // channel 1 of the tile
  struct Case {
    const fs::path& slide;
    int mode;
  } const cases[] = {{bright, 3}, {fluorescent, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    JobReport report;
    const fs::path output = folder_ / ("out" + std::to_string(c.mode) + ".qptiff");
    ASSERT_EQ(convertSlideToTiff(c.slide.c_str(), output.c_str(), c.mode, JobOptions{}, &report),
              kTiffJobOk);
    EXPECT_EQ(report.repairedTiles, 1);
  }
}

// The level's sampling is taken from a sound tile: grey tiles at the first four places the
// probe looks (top-left, centre, the top-left's neighbours) leave the other whole tiles of the
// level passing through, and only the four are repaired.
TEST_F(DamagedSlidesTest, DamagedProbePlacesDoNotDecideTheLevelsSampling) {
  const fs::path slide = synth("probe.mvx");
  for (const char* place : {"0 0", "2 1", "1 0", "0 1"})  // column row, level 0: 6 x 4 tiles
    ASSERT_EQ(run(std::string("/usr/bin/python3 ") + PYRAVERT_E2E_SOURCE + "/plant_tile.py " +
                  quoted(slide) + " 0 " + place + " grey"),
              0);
  JobReport report;
  const fs::path output = folder_ / "probe.svs";
  ASSERT_EQ(convertSlideToTiff(slide.c_str(), output.c_str(), 1, JobOptions{}, &report),
            kTiffJobOk);
  EXPECT_EQ(report.repairedTiles, 4);
  EXPECT_EQ(readFully(output), 0);
}

TEST_F(DamagedSlidesTest, SoundSlideHasNothingRepaired) {
  const fs::path slide = synth("sound.mvx", "--missing 0.2");
  for (const int mode : {1, 3, 5}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    JobOptions options;
    options.verifyTiles = true;
    JobReport report;
    const fs::path output = folder_ / ("sound" + std::to_string(mode) + (mode == 5 ? "" : ".tif"));
    if (mode == 5) {
      fs::create_directories(output);
      ASSERT_EQ(convertSlideToDicom(slide.c_str(), output.c_str(), options, &report), kDicomJobOk);
    } else {
      ASSERT_EQ(convertSlideToTiff(slide.c_str(), output.c_str(), mode, options, &report),
                kTiffJobOk);
    }
    EXPECT_EQ(report.repairedTiles, 0);
  }
}

// An MVXF slide under an .mvx name (and an MVX one under .mvxf) is refused with a reason,
// rather than converted to a blank image.
TEST_F(DamagedSlidesTest, SlideOfTheWrongKindIsRefusedWithAReason) {
  const fs::path fluorescent = synth("f.mvxf", "--channels 'DAPI:0,0,255;FITC:0,255,0'");
  const fs::path bright = synth("b.mvx");
  const fs::path fluorescentAsMvx = folder_ / "f_renamed.mvx";
  const fs::path brightAsMvxf = folder_ / "b_renamed.mvxf";
  fs::copy_file(fluorescent, fluorescentAsMvx);
  fs::copy_file(bright, brightAsMvxf);
  struct Case {
    const char* name;
    const fs::path& slide;
    int mode;
    int result;
    const char* reasonHas;
  } const cases[] = {
      {"fluorescence as svs", fluorescentAsMvx, 1, kTiffJobWrongKind, "fluorescence slide (2"},
      {"fluorescence as qptiff", fluorescentAsMvx, 3, kTiffJobWrongKind, "fluorescence slide"},
      {"fluorescence as dicom", fluorescentAsMvx, 5, kDicomJobWrongKind, "fluorescence slide"},
      {"brightfield as fluorescence", brightAsMvxf, 4, kTiffJobWrongKind, "brightfield slide"},
      {"fluorescence as fluorescence", fluorescent, 4, kTiffJobOk, ""},
      {"brightfield as svs", bright, 1, kTiffJobOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobReport report;
    const fs::path output = folder_ / (std::string(c.name) + (c.mode == 5 ? "" : ".tif"));
    int result = 0;
    if (c.mode == 5) {
      fs::create_directories(output);
      result = convertSlideToDicom(c.slide.c_str(), output.c_str(), JobOptions{}, &report);
    } else {
      result = convertSlideToTiff(c.slide.c_str(), output.c_str(), c.mode, JobOptions{}, &report);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_NE(report.reason.find(c.reasonHas), std::string::npos) << report.reason;
    if (c.result != 0 && c.mode != 5) {
      EXPECT_FALSE(fs::exists(output));
    }
  }
}

}  // namespace
}  // namespace pyravert
