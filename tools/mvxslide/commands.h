// The slide maker's commands. Each returns the process exit status and reports problems on
// standard error as "mvxslide: ..." lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scopiora/slide_format.h"

namespace mvxslide {

struct SynthOptions {
  std::string output;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tileSize = 256;
  std::int32_t scanScale = 40;
  float micronsPerPixel = 0.25f;
  int quality = 80;
  int subsampling = 0;                      // TJSAMP_*, set by the parser (default 4:2:2)
  std::vector<scopiora::Channel> channels;  // non-empty: a fluorescence slide
  double missing = 0;
  std::uint64_t seed = 1;
  int threads = 0;            // 0: every core
  bool macroAndLabel = true;  // false: the thumbnail is the only associated image
};

struct ImportOptions {
  std::string input;
  std::string output;
  std::uint32_t tileSize = 256;
  std::optional<std::int32_t> scanScale;  // given on the command line
  std::optional<float> micronsPerPixel;
  int quality = 80;
};

int runSynth(const SynthOptions& options);
int runImport(const ImportOptions& options, const char* argv0);
int runInfo(const std::string& path);

// Thumbnail, label and macro images shared by synth and import.
struct AssociatedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgb;
};
inline constexpr std::uint32_t kMacroWidth = 1000, kMacroHeight = 320, kLabelEdge = 320;
// Size of the slide area in the macro for a slide of width x height: fits 640 x 280.
void macroAreaSize(std::uint32_t width, std::uint32_t height, std::uint32_t& areaWidth,
                   std::uint32_t& areaHeight);
AssociatedImage makeLabel(std::uint64_t seed, const std::string& text);
// The macro: the glass slide with the label at its left and the slide area (an RGB image of
// areaWidth x areaHeight) in the middle of the rest.
AssociatedImage makeMacro(const AssociatedImage& label, const AssociatedImage& area);
// Encodes an associated image as a JPEG (4:4:4, quality 90) into its slot of the slide.
bool writeAssociated(scopiora::SlideWriter& writer, scopiora::ImageSlot slot,
                     const AssociatedImage& image, std::string& error);

}  // namespace mvxslide
