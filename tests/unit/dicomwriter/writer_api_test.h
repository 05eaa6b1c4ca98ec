// What the tests of the exported calls share: real JPEG frames as the calls take them, and
// pydicom's view of a file's frames.
#pragma once

#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {

inline constexpr int kTile = 64;

// Distinct real JPEG frames and the two vectors the API takes.
struct Frames {
  std::vector<std::vector<unsigned char>> jpegs;
  std::vector<unsigned char*> pointers;
  std::vector<int> sizes;
};

inline Frames makeFrames(int count, int firstSeed) {
  Frames f;
  for (int i = 0; i < count; ++i) f.jpegs.push_back(makeJpeg(kTile, kTile, firstSeed + i));
  for (auto& jpeg : f.jpegs) {
    f.pointers.push_back(jpeg.data());
    f.sizes.push_back(static_cast<int>(jpeg.size()));
  }
  return f;
}

inline int writeLevel(const Frames& f, int level) {
  return DcmWriteLineData(f.pointers, f.sizes, level);
}

// pydicom's account of a file's fragments against the frames that went in.
inline std::string framesAsPydicomSeesThem(const std::string& file, const Frames& f,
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

inline std::string expectedPydicomView(size_t frames) {
  std::string text = "transfer-syntax 1.2.840.10008.1.2.4.50\nframes " + std::to_string(frames) +
                     "\nfragments " + std::to_string(frames) + "\noffset-table 0\n";
  for (size_t i = 0; i < frames; ++i) text += "fragment " + std::to_string(i) + " same\n";
  return text;
}

}  // namespace quillmere_test
