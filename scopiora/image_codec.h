// JPEG coding through TurboJPEG and an area-averaging reducer, shared by the stand-in SDK and
// the slide maker. Every function creates and destroys its own TurboJPEG handle unless it is
// given one, so all of them may run on many threads at once.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace scopiora {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;

struct Pixels {
  int width = 0;
  int height = 0;
  int components = 3;  // 3: RGB, 1: grey
  std::vector<unsigned char> data;
};

// A compressor bound to one thread; reuses its output buffer between tiles.
class JpegEncoder {
 public:
  JpegEncoder();
  // Empty on failure. subsampling is a TJSAMP_* value; ignored for grey input.
  std::vector<unsigned char> encode(const unsigned char* pixels, int width, int height,
                                    int components, int subsampling, int quality);
  bool ok() const { return handle_ != nullptr; }

 private:
  TjHandle handle_;
};

// Decodes a JPEG stream into pixels of the requested component count (3 or 1); false on a
// stream TurboJPEG refuses. A stream larger than maxWidth x maxHeight is refused too.
bool decodeJpeg(std::span<const unsigned char> jpeg, int components, Pixels* out,
                int maxWidth = 65535, int maxHeight = 65535);

// Reads only the header: width and height; false on a stream TurboJPEG refuses.
bool jpegSize(std::span<const unsigned char> jpeg, int* width, int* height);

struct ChannelColour {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// Additive colour composite of grey planes of `pixels` pixels each: every plane lights its own
// colour, sums clip at 255. rgb receives pixels * 3 bytes.
void compositeChannels(const std::vector<const unsigned char*>& planes,
                       const std::vector<ChannelColour>& colours, std::size_t pixels,
                       unsigned char* rgb);

// Averages a source image of srcWidth x srcHeight into destWidth x destHeight (each at most the
// source's side) from pieces delivered in any order. Destination pixel (dx, dy) is the mean of
// the source pixels whose scaled position falls on it; pixels nobody covered get the fill.
class BoxReducer {
 public:
  BoxReducer(int srcWidth, int srcHeight, int destWidth, int destHeight, int components);
  // Adds a piece of width x height pixels (rows packed) whose top-left source pixel is (x, y);
  // parts outside the source are ignored.
  void add(int x, int y, int width, int height, const unsigned char* pixels);
  Pixels finish(unsigned char fill) const;
  int destWidth() const { return destWidth_; }
  int destHeight() const { return destHeight_; }

 private:
  int srcWidth_, srcHeight_, destWidth_, destHeight_, components_;
  std::vector<int> columnMap_;  // source column -> destination column
  std::vector<int> rowMap_;
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint32_t> counts_;
};

}  // namespace scopiora
