// The slide maker's engine: synthetic slides and imports into MVX / MVXF files. Used by the
// mvxslide command and by tests, which observe every stream the maker writes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mvxslide {

struct ChannelSpec {
  std::string name;
  int red = 0;
  int green = 0;
  int blue = 0;
};

struct SynthOptions {
  std::string output;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tileSize = 256;
  int scanScale = 40;
  float micronsPerPixel = 0.25f;
  int quality = 80;
  int subsampling = 422;              // 444, 422 or 420
  std::vector<ChannelSpec> channels;  // non-empty: a fluorescence slide
  double missing = 0;                 // fraction of tiles stored as absent
  std::uint64_t seed = 1;
  int threads = 0;                    // 0: all logical processors
};

// Called for every tile stream in the order the maker writes them; an empty stream is a tile
// stored as absent. plane is the 0-based channel (0 for brightfield). Runs on the writing
// thread only.
using TileObserver = std::function<void(int level, int column, int row, int plane,
                                        std::span<const unsigned char> jpeg)>;

// Parses "NAME:R,G,B;NAME:R,G,B"; false with a message for malformed text.
bool parseChannels(const std::string& text, std::vector<ChannelSpec>* channels,
                   std::string* error);

// Makes a synthetic slide. false with a message in *error on failure (no file is left).
bool synthesizeSlide(const SynthOptions& options, std::string* error,
                     const TileObserver& observer = {});

struct ImportOptions {
  std::string input;
  std::string output;
  std::uint32_t tileSize = 256;
  int scanScale = 0;             // 0: from the source, else 40
  float micronsPerPixel = 0;     // 0: from the source, else 0.25
  int quality = 80;
  int threads = 0;
};

// Imports any image libvips reads (whole-slide formats through OpenSlide) as an MVX slide.
bool importSlide(const ImportOptions& options, std::string* error,
                 const TileObserver& observer = {});

// Prints what a slide file holds; false with a message for a file that cannot be read.
bool describeSlide(const std::string& path, std::string* text, std::string* error);

}  // namespace mvxslide
