// RAII owners for TurboJPEG handles and buffers, and the few decode steps the slide source
// and the jobs share. Every handle lives for one decode or encode.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <memory>

namespace pyravert {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;

struct JpegSize {
  int width = 0;
  int height = 0;
};

// What a stream's header says: its size, TurboJPEG's subsampling (TJSAMP) and colour space.
struct JpegHeader {
  JpegSize size;
  int subsampling = -1;
  int colorspace = -1;
};

// Reads the stream's header with a fresh decompressor. false when it is not a JPEG stream.
bool readJpegHeader(const uint8_t* stream, int32_t length, JpegHeader* header);
bool readJpegSize(const uint8_t* stream, int32_t length, JpegSize* size);

// Whether a stream's stated size can be a tile of tileSize: the SDK delivers tiles of at most
// tileSize square; a header claiming far more is corrupt, and decoding it would allocate
// without bound.
inline bool plausibleTileSize(const JpegSize& size, int tileSize) {
  return size.width <= 2 * tileSize && size.height <= 2 * tileSize;
}

// Decodes the whole stream at its own size into dest, which must hold
// width x height x samples bytes. samples 3 gives RGB, 1 grey. false on a decode failure.
bool decodeJpeg(const uint8_t* stream, int32_t length, const JpegSize& size, int samples,
                uint8_t* dest);

}  // namespace pyravert
