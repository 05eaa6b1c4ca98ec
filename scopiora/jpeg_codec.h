// JPEG coding through TurboJPEG for the stand-in SDK (thumbnails) and the slide maker (tiles).
// No function here throws on a codec failure; each reports it through its result. Allocation
// failures propagate as std::bad_alloc to the caller, which catches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scopiora/c_resource.h"

namespace scopiora {

struct JpegHeader {
  int width = 0;
  int height = 0;
  int subsampling = -1;  // TJSAMP_*
  int colorspace = -1;   // TJCS_*
};

// Reads the size and sampling of a JPEG stream without decoding it.
bool readJpegHeader(const unsigned char* data, std::size_t length, JpegHeader& header);

// Decodes a JPEG stream of width x height into packed pixels: 3 bytes per pixel (R, G, B) when
// components is 3, 1 byte (grey) when it is 1. pixels is resized to width * height *
// components. A stream whose header states another size is refused before anything is
// allocated: the buffer is sized from the caller's numbers, never from the stream's.
bool decodeJpeg(const unsigned char* data, std::size_t length, int components, int width,
                int height, std::vector<unsigned char>& pixels);

// A compressor kept for many encodes on one thread (the maker encodes thousands of tiles
// per thread; a new handle per tile would only cost time).
class JpegEncoder {
 public:
  JpegEncoder();
  bool valid() const noexcept { return handle_ != nullptr; }

  // Encodes pixels (components 3: RGB, 1: grey) as a baseline JPEG stream into out. Rows are
  // pitch bytes apart (0: packed). subsampling is a TJSAMP_* value; grey images always use
  // TJSAMP_GRAY.
  bool encode(const unsigned char* pixels, int width, int height, int components, int subsampling,
              int quality, std::vector<unsigned char>& out, int pitch = 0);

 private:
  TjHandle handle_;
};

}  // namespace scopiora
