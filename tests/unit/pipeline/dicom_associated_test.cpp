// The DICOM job's overview and label files: the slide's macro and label through the writer, as
// pydicom and Pillow read them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "converter/pipeline/dicom_job.h"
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
      {"no level, so no set to show", 200, 600, 300, "absent", "absent"},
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
    ASSERT_EQ(convertSlideToDicom("slide", out.c_str()), kDicomJobOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(describe(out / "1_map.dcm", "200 55 128"), c.overview);
    EXPECT_EQ(describe(out / "2.dcm", "90 165 128"), c.label);
  }
}

}  // namespace
}  // namespace pyravert
