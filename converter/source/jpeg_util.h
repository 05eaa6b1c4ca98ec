// RAII owners for TurboJPEG handles and buffers, and the few decode steps the slide source
// and the jobs share. The decode steps keep one decompressor per thread (a failed one is
// replaced); they may run on any number of threads at once.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <memory>

#include "platform/system.h"

namespace pyravert {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;

// One TurboJPEG handle per thread and kind (compressor, decompressor), reused from tile to
// tile: making one costs a good share of coding a small tile. Held in a platform::ThreadSlot
// and destroyed when its thread ends (a thread_local owner is not safe on every target).
// Header-only: the TIFF encoders use it too.
class ThreadHandles {
 public:
  explicit ThreadHandles(tjhandle (*make)())
      : make_(make), slot_(*new platform::ThreadSlot([](void* h) { tjDestroy(h); })) {}
  // The calling thread's handle, made on first use; nullptr when none can be made.
  tjhandle get() {
    if (void* held = slot_.get()) return held;
    TjHandle made(make_());
    if (!made || !slot_.set(made.get())) return nullptr;
    return made.release();
  }
  // Destroys the calling thread's handle after a failure, so that nothing a bad stream left
  // in it reaches the next one.
  void drop() {
    TjHandle dropped(slot_.get());
    slot_.set(nullptr);
  }

 private:
  tjhandle (*make_)();
  platform::ThreadSlot& slot_;
};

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

// Reads the stream's header. false when it is not a JPEG stream.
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

// How far a decode went. kPartial: the decoder met damage (an error or a warning, such as
// data ending early) and stopped there; the rows it had finished are in dest, the rest are as
// the caller filled them.
enum class DecodeOutcome { kClean, kPartial };

// Decodes like decodeJpeg, but stops at the first warning as at an error, so that a damaged
// stream never contributes the decoder's guesses past the damage.
DecodeOutcome decodeJpegAsFarAsItGoes(const uint8_t* stream, int32_t length, const JpegSize& size,
                                      int samples, uint8_t* dest);

// What a tile's stream must be to go into an output whose directory or frames declare it.
struct TileLayout {
  int width = 0;
  int height = 0;
  int components = 3;    // 3: YCbCr colour, 1: grey
  int subsampling = -1;  // TurboJPEG's TJSAMP for 3 components; -1 accepts any it knows
};

// The first fault a structural look at a stream finds, or kSound.
enum class StreamVerdict {
  kSound,
  kNoStartOfImage,    // the stream does not begin with SOI
  kBadSegmentLength,  // a marker segment runs past the stream or disagrees with its fields
  kUnexpectedMarker,  // a marker where none belongs (a second SOI or frame, a stray marker
                      // inside the coded data, a restart out of sequence)
  kNotBaseline,       // a frame other than baseline or extended Huffman (SOF0, SOF1)
  kNoFrame,           // a scan before any frame header
  kBadSegment,        // a segment a decoder refuses or warns about: a Huffman or
                      // quantisation table, a JFIF or Adobe marker of an unknown version or
                      // transform, a quantisation table the frame uses but no segment defines,
                      // a scan that is not sequential (spectrum other than 0 to 63)
  kWrongPrecision,    // samples of other than 8 bits
  kWrongComponents,   // other than layout.components
  kWrongSampling,     // sampling factors that are not layout.subsampling
  kWrongColourSpace,  // three components marked as RGB rather than YCbCr
  kWrongSize,         // a frame size other than layout.width x layout.height
  kNoScan,            // EOI before any scan
  kNoEndOfImage,      // the stream ends without EOI, or bytes follow it
};

// Walks the stream's markers without decoding: SOI first, one frame header (SOF0 or SOF1)
// matching the layout, tables as libjpeg accepts them, sequential scans whose coded data hold
// only stuffed bytes and restarts in sequence, every segment inside the stream, and EOI as its
// last two bytes. A sound stream can
// still hold damaged coded data (a zeroed stretch inside a scan); only a decode finds that.
StreamVerdict checkTileStream(const uint8_t* stream, int32_t length, const TileLayout& layout);

// The verdict's name, for messages and test output.
const char* verdictName(StreamVerdict verdict);

}  // namespace pyravert
