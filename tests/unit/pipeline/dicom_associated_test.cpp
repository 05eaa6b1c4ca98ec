// The DICOM job's overview and label files: the slide's macro and label through the writer, as
// pydicom and Pillow read them back.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "converter/pipeline/dicom_job.h"
#include "converter/pipeline/existing_outputs.h"
#include "dicom_test_support.h"
#include "job_test_support.h"

namespace pyravert {
namespace {

using quillmere_test::python;
using quillmere_test::runCommand;
using quillmere_test::shellQuote;

// One line per file: image type value 3, rows x columns, the JPEG's luma sampling factors
// (h, v), and "colour ok" when the decoded frame's mean RGB is within 3 of the expected colour
// given after the file (JPEG moves a solid colour by a level or two), else that mean.
constexpr const char* kDescribe = R"(
import io, sys
import numpy as np, pydicom
from PIL import Image
from pydicom.encaps import generate_pixel_data_frame
ds = pydicom.dcmread(sys.argv[1])
frame = next(generate_pixel_data_frame(ds.PixelData, 1))
with Image.open(io.BytesIO(frame)) as im:
    _, h, v, _ = im.layer[0]
    mean = np.asarray(im.convert("RGB")).reshape(-1, 3).mean(axis=0).round().astype(int)
near = np.abs(mean - np.array([int(x) for x in sys.argv[2:5]])).max() <= 3
print(ds.ImageType[2], f"{ds.Rows}x{ds.Columns}", f"{h}x{v}",
      "colour ok" if near else "colour " + " ".join(map(str, mean)))
)";

std::string describe(const fs::path& file, const char* colour) {
  if (!fs::exists(file)) return "absent";
  std::string line = runCommand(python() + " -c " + shellQuote(kDescribe) + " " +
                                shellQuote(file.string()) + " " + colour + " 2>&1")
                         .output;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

using DicomAssociatedTest = JobTest;

// The fake SDK's macro is a solid (200, 55, 128) and its label (90, 165, 128), both 4:4:4 JPEG:
// the files get them re-encoded as the 4:2:2 they declare (luma sampled 2 x 1).
TEST_F(DicomAssociatedTest, MacroAndLabelBecomeOverviewAndLabelFiles) {
  struct Case {
    const char* name;
    int width, macroWidth, labelWidth;
    std::string overview, label;
  } cases[] = {
      {"both", 1000, 600, 300, "OVERVIEW 200x600 2x1 colour ok", "LABEL 200x300 2x1 colour ok"},
      {"slide without a label", 1000, 600, 0, "OVERVIEW 200x600 2x1 colour ok", "absent"},
      {"slide without a macro", 1000, 0, 300, "absent", "LABEL 200x300 2x1 colour ok"},
      {"a slide of one level", 200, 600, 600, "OVERVIEW 200x600 2x1 colour ok",
       "LABEL 200x600 2x1 colour ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config;
    config.width = c.width;
    config.height = 600;
    config.macroWidth = c.macroWidth;
    config.labelWidth = c.labelWidth;
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / "set";
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str()), kDicomJobOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(describe(out / "1_map.dcm", "200 55 128"), c.overview);
    EXPECT_EQ(describe(out / "2.dcm", "90 165 128"), c.label);
  }
}

// A JPEG of the image: solid (r, g, b) at the subsampling, cut by `cut` bytes (the end marker and
// some scan data gone) when asked.
std::vector<unsigned char> jpegOf(int width, int height, const unsigned char rgb[3], int sampling,
                                  size_t cut = 0) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) std::copy(rgb, rgb + 3, pixels.begin() + i);
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long length = 0;
  const bool made = tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &out, &length,
                                sampling, 90, 0) == 0;
  std::vector<unsigned char> bytes;
  if (made) bytes.assign(out, out + length - std::min<size_t>(cut, length));
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

// A macro or label that does not decode or is smaller than one JPEG block gets no file, and
// the report names the gap; a slide without a label has no label file and no gap. A 4:2:2
// label whose scan was cut short is re-encoded from what decodes of it, never passed through
// as it came.
TEST_F(DicomAssociatedTest, ImagesThatCannotBeShownAreLeftOutAsGaps) {
  const std::vector<unsigned char> garbage = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x10,
                                              0x0B, 0x0C, 0x0E, 0x0C, 0x0A, 0x10, 0x0E, 0x0D};
  const unsigned char colour[3] = {90, 165, 128};
  const std::vector<unsigned char> onePixel = jpegOf(1, 1, colour, TJSAMP_444);
  const std::vector<unsigned char> cut = jpegOf(300, 200, colour, TJSAMP_422, 40);
  struct Case {
    const char* name;
    bool label;                               // else the macro
    const std::vector<unsigned char>* bytes;  // null: the slide has none
    std::string overview, labelFile;
    std::vector<std::string> gaps;
  } cases[] = {
      {"label that does not decode",
       true,
       &garbage,
       "OVERVIEW 200x600 2x1 colour ok",
       "absent",
       {"the label image the slide SDK gave does not decode; left out"}},
      {"label of one pixel",
       true,
       &onePixel,
       "OVERVIEW 200x600 2x1 colour ok",
       "absent",
       {"the label image the slide SDK gave is smaller than 8 x 8 pixels; left out"}},
      {"macro that does not decode",
       false,
       &garbage,
       "absent",
       "LABEL 200x300 2x1 colour ok",
       {"the macro image the slide SDK gave does not decode; left out"}},
      {"macro of one pixel",
       false,
       &onePixel,
       "absent",
       "LABEL 200x300 2x1 colour ok",
       {"the macro image the slide SDK gave is smaller than 8 x 8 pixels; left out"}},
      {"no label", true, nullptr, "OVERVIEW 200x600 2x1 colour ok", "absent", {}},
      {"4:2:2 label cut short",
       true,
       &cut,
       "OVERVIEW 200x600 2x1 colour ok",
       "LABEL 200x300 2x1 colour ok",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config;
    const unsigned char* data = c.bytes ? c.bytes->data() : nullptr;
    const int length = c.bytes ? static_cast<int>(c.bytes->size()) : 0;
    if (c.label) {
      config.labelBytes = data;
      config.labelLength = length;
      if (data == nullptr) config.labelWidth = 0;
    } else {
      config.macroBytes = data;
      config.macroLength = length;
    }
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / "set";
    JobReport report;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(convertSlideToDicom(slideFile().c_str(), out.c_str(), JobOptions{}, &report),
              kDicomJobOk)
        << report.reason;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.gaps, c.gaps);
    EXPECT_EQ(describe(out / "1_map.dcm", "200 55 128"), c.overview);
    EXPECT_EQ(describe(out / "2.dcm", "90 165 128"), c.labelFile);
    const size_t files = dicomLevelFileNames(config.width, config.height, config.tileSize).size() +
                         (c.overview == "absent" ? 0 : 1) + (c.labelFile == "absent" ? 0 : 1);
    EXPECT_EQ(report.outputs.size(), files) << "the level files and the images written";
  }
}

}  // namespace
}  // namespace pyravert
