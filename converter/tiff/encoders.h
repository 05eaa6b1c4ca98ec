// Pixel encoders of the TIFF writer: the choice of encoder per directory, JPEG through
// libjpeg-turbo (TurboJPEG for YCbCr 4:4:4 and grey, the libjpeg interface for JPEG kept in
// the RGB colour space), the horizontal predictor and LZW. They keep no state between calls
// and may run on any thread at the same time; the writer calls them outside TiffWriteLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pyravert {

// The values of the directory that the pixels are encoded for.
struct EncodingParameters {
  int32_t compression = 1;  // 1 none, 5 LZW, 7 JPEG
  int32_t samplesPerPixel = 3;
  int32_t predictor = 0;  // 2: horizontal differencing before LZW (strips only)
  int32_t jpegQuality = 75;
  int32_t jpegSubsampling = 0;  // TJSAMP of YCbCr JPEG tiles (0: 4:4:4); strips stay 4:4:4
  int32_t tileWidth = 0;
  int32_t tileLength = 0;
  int32_t imageWidth = 0;
  int32_t imageLength = 0;
  bool hasExtraTags = false;
};

// The result of an encode: a byte range that stays valid as long as this object (and, for
// uncompressed data, the caller's pixels, which are passed through without a copy). Empty
// when the encoder failed. Move-only; releases whatever buffer the encoder allocated.
class EncodedBytes {
 public:
  EncodedBytes() = default;
  static EncodedBytes Borrowed(const uint8_t* bytes, size_t size);
  static EncodedBytes Owned(std::vector<uint8_t> bytes);
  // Takes a buffer that tjCompress2 allocated; it is released with tjFree.
  static EncodedBytes FromTurboJpeg(unsigned char* buffer, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct TjFreer {
    void operator()(unsigned char* p) const noexcept;
  };
  std::unique_ptr<unsigned char, TjFreer> turboJpeg_;
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Encodes one raw tile of tileWidth x tileLength x samplesPerPixel bytes.
EncodedBytes EncodeTilePixels(const EncodingParameters& params, const uint8_t* pixels) noexcept;

// Encodes the single strip of an image. With Predictor 2 the caller's pixels are
// differenced in place first. JPEG needs imageWidth x imageLength x samplesPerPixel bytes;
// a shorter buffer yields no bytes rather than being read past its end.
// The horizontal and vertical chroma subsampling factors (the YCbCrSubSampling tag's values)
// of the three-component JPEG data the encoders make for a tiled (tiled true) or strip image
// with these parameters; readers take the tag as the truth for every tile of the directory.
struct ChromaFactors {
  uint16_t horizontal = 1;
  uint16_t vertical = 1;
};
ChromaFactors EncodedChromaFactors(const EncodingParameters& params, bool tiled) noexcept;

EncodedBytes EncodeStripPixels(const EncodingParameters& params, uint8_t* pixels,
                               int64_t length) noexcept;

// JPEG in the RGB colour space (Adobe marker, no colour transform) through the libjpeg
// interface. The bytes belong to the caller; empty when libjpeg reported an error.
std::vector<uint8_t> EncodeRgbJpeg(const uint8_t* pixels, int32_t width, int32_t height,
                                   int32_t quality) noexcept;

// Horizontal differencing for 3-sample pixels, in place: in every row each pixel but the
// first becomes (pixel - left neighbour) modulo 256, per sample. Only rows that lie
// completely inside length bytes are changed.
void ApplyHorizontalPredictor(uint8_t* pixels, int64_t length, int32_t width,
                              int32_t height) noexcept;

}  // namespace pyravert
