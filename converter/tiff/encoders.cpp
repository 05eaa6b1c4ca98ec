#include "converter/tiff/encoders.h"

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <new>

#include "converter/source/jpeg_util.h"
#include "converter/tiff/lzw.h"

namespace pyravert {
namespace {

struct MallocFreer {
  void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using MallocBuffer = std::unique_ptr<unsigned char, MallocFreer>;

constexpr int32_t kCompressionNone = 1;
constexpr int32_t kCompressionLzw = 5;
constexpr int32_t kCompressionJpeg = 7;
constexpr int32_t kPredictorHorizontal = 2;

// Positive sizes only; 0 for anything that cannot describe a buffer.
int64_t pixelBytes(int32_t width, int32_t height, int32_t samples) {
  if (width <= 0 || height <= 0 || samples <= 0) return 0;
  return int64_t{width} * height * samples;
}

// The chroma subsamplings TurboJPEG encodes for three-component YCbCr; anything else is 4:4:4.
int colourSubsampling(int32_t requested) {
  switch (requested) {
    case TJSAMP_422:
    case TJSAMP_420:
    case TJSAMP_440:
    case TJSAMP_411:
      return requested;
    default:
      return TJSAMP_444;
  }
}

// One compressor per thread; one that failed is replaced before the next tile.
ThreadHandles& encoders() {
  static ThreadHandles& handles = *new ThreadHandles(tjInitCompress);
  return handles;
}

EncodedBytes compressTurboJpeg(const uint8_t* pixels, int32_t width, int32_t height, bool grey,
                               int32_t quality, int32_t subsampling = TJSAMP_444) {
  if (pixels == nullptr || width <= 0 || height <= 0) return {};
  tjhandle handle = encoders().get();
  if (handle == nullptr) return {};
  unsigned char* jpeg = nullptr;  // tjCompress2 allocates it; released with tjFree
  unsigned long size = 0;
  const int result =
      tjCompress2(handle, pixels, width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, &jpeg,
                  &size, grey ? TJSAMP_GRAY : colourSubsampling(subsampling), quality, 0);
  TjBuffer buffer(jpeg);
  if (result != 0) encoders().drop();
  if (result != 0 || size == 0) return {};
  return EncodedBytes::FromTurboJpeg(buffer.release(), size);
}

EncodedBytes compressLzw(const uint8_t* input, int64_t length) {
  if (input == nullptr || length < 0) return {};
  // Twice the input always holds the stream from 3 bytes up; the floor covers shorter input.
  std::vector<uint8_t> output(static_cast<size_t>(std::max<int64_t>(2 * length, 16)));
  const int64_t produced =
      LzwEncode(input, length, output.data(), static_cast<int64_t>(output.size()));
  if (produced <= 0) return {};
  output.resize(static_cast<size_t>(produced));
  return EncodedBytes::Owned(std::move(output));
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void returnControl(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// The library prints nothing of its own; failures are reported as an empty result.
void stayQuiet(j_common_ptr) {}

void writeRgbRows(jpeg_compress_struct* cinfo, const uint8_t* pixels, int32_t width,
                  int32_t height) {
  for (int32_t row = 0; row < height; ++row) {
    // libjpeg does not write through the row pointer; its interface is just not const.
    JSAMPROW rowPointer = const_cast<JSAMPROW>(pixels + int64_t{row} * width * 3);
    jpeg_write_scanlines(cinfo, &rowPointer, 1);
  }
}

// Plain on purpose: error_exit longjmps out of here, so nothing with a destructor may live
// in this frame.
bool compressRgbColourSpace(jpeg_compress_struct* cinfo, JpegErrors* errors, const uint8_t* pixels,
                            int32_t width, int32_t height, int32_t quality, unsigned char** output,
                            unsigned long* outputSize) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, output, outputSize);
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // R, G, B kept as they are, all sampled 1x1; libjpeg writes the Adobe marker with
  // transform 0 for this colour space, which tells readers not to convert from YCbCr.
  jpeg_set_colorspace(cinfo, JCS_RGB);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  writeRgbRows(cinfo, pixels, width, height);
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

void EncodedBytes::TjFreer::operator()(unsigned char* p) const noexcept { tjFree(p); }

EncodedBytes EncodedBytes::Borrowed(const uint8_t* bytes, size_t size) {
  EncodedBytes result;
  if (bytes == nullptr) return result;
  result.data_ = bytes;
  result.size_ = size;
  return result;
}

EncodedBytes EncodedBytes::Owned(std::vector<uint8_t> bytes) {
  EncodedBytes result;
  result.owned_ = std::move(bytes);
  result.data_ = result.owned_.data();
  result.size_ = result.owned_.size();
  return result;
}

EncodedBytes EncodedBytes::FromTurboJpeg(unsigned char* buffer, size_t size) {
  EncodedBytes result;
  result.turboJpeg_.reset(buffer);
  result.data_ = buffer;
  result.size_ = buffer == nullptr ? 0 : size;
  return result;
}

std::vector<uint8_t> EncodeRgbJpeg(const uint8_t* pixels, int32_t width, int32_t height,
                                   int32_t quality) noexcept {
  if (pixels == nullptr || width <= 0 || height <= 0) return {};
  // A destination of the worst-case size, so that libjpeg never has to grow it.
  const unsigned long capacity = tjBufSize(width, height, TJSAMP_444);
  if (capacity == static_cast<unsigned long>(-1)) return {};
  MallocBuffer destination(static_cast<unsigned char*>(std::malloc(capacity)));
  if (!destination) return {};

  jpeg_compress_struct cinfo{};  // zeroed, so that destroying it is safe whatever happened
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = returnControl;
  errors.manager.output_message = stayQuiet;
  unsigned char* output = destination.get();
  unsigned long outputSize = capacity;
  const bool done =
      compressRgbColourSpace(&cinfo, &errors, pixels, width, height, quality, &output, &outputSize);
  jpeg_destroy_compress(&cinfo);
  // Had libjpeg grown the destination after all, the new buffer is ours to release too.
  MallocBuffer grown(done && output != destination.get() ? output : nullptr);
  if (!done || output == nullptr) return {};
  try {
    return std::vector<uint8_t>(output, output + outputSize);
  } catch (...) {
    return {};
  }
}

void ApplyHorizontalPredictor(uint8_t* pixels, int64_t length, int32_t width,
                              int32_t height) noexcept {
  if (pixels == nullptr || width <= 1 || height <= 0 || length <= 0) return;
  const int64_t rowBytes = int64_t{width} * 3;
  const int64_t rows = std::min<int64_t>(height, length / rowBytes);
  for (int64_t r = 0; r < rows; ++r) {
    uint8_t* row = pixels + r * rowBytes;
    // Right to left, so that every difference uses the neighbour's original value.
    for (int64_t i = rowBytes - 1; i >= 3; --i) {
      row[i] = static_cast<uint8_t>(row[i] - row[i - 3]);
    }
  }
}

EncodedBytes EncodeTilePixels(const EncodingParameters& params, const uint8_t* pixels) noexcept {
  try {
    const int64_t size = pixelBytes(params.tileWidth, params.tileLength, params.samplesPerPixel);
    if (pixels == nullptr || size == 0) return {};
    switch (params.compression) {
      case kCompressionNone:
        return EncodedBytes::Borrowed(pixels, static_cast<size_t>(size));
      case kCompressionLzw:
        return compressLzw(pixels, size);
      case kCompressionJpeg:
        if (params.samplesPerPixel == 1) {
          return compressTurboJpeg(pixels, params.tileWidth, params.tileLength, true,
                                   params.jpegQuality);
        }
        if (params.samplesPerPixel != 3) return {};
        if (params.hasExtraTags) {
          return EncodedBytes::Owned(
              EncodeRgbJpeg(pixels, params.tileWidth, params.tileLength, params.jpegQuality));
        }
        return compressTurboJpeg(pixels, params.tileWidth, params.tileLength, false,
                                 params.jpegQuality, params.jpegSubsampling);
      default:
        return {};
    }
  } catch (...) {
    return {};
  }
}

ChromaFactors EncodedChromaFactors(const EncodingParameters& params, bool tiled) noexcept {
  // Strips and the RGB-colour-space tiles are sampled 1x1; only TurboJPEG's tiles subsample.
  if (!tiled || params.hasExtraTags) return {};
  switch (colourSubsampling(params.jpegSubsampling)) {
    case TJSAMP_422:
      return {2, 1};
    case TJSAMP_420:
      return {2, 2};
    case TJSAMP_440:
      return {1, 2};
    case TJSAMP_411:
      return {4, 1};
    default:
      return {};
  }
}

EncodedBytes EncodeStripPixels(const EncodingParameters& params, uint8_t* pixels,
                               int64_t length) noexcept {
  try {
    if (pixels == nullptr || length < 0) return {};
    switch (params.compression) {
      case kCompressionNone:
        return EncodedBytes::Borrowed(pixels, static_cast<size_t>(length));
      case kCompressionLzw:
        if (params.predictor == kPredictorHorizontal) {
          ApplyHorizontalPredictor(pixels, length, params.imageWidth, params.imageLength);
        }
        return compressLzw(pixels, length);
      case kCompressionJpeg: {
        if (params.samplesPerPixel != 1 && params.samplesPerPixel != 3) return {};
        const int64_t needed =
            pixelBytes(params.imageWidth, params.imageLength, params.samplesPerPixel);
        if (needed == 0 || length < needed) return {};
        return compressTurboJpeg(pixels, params.imageWidth, params.imageLength,
                                 params.samplesPerPixel == 1, params.jpegQuality);
      }
      default:
        return {};
    }
  } catch (...) {
    return {};
  }
}

}  // namespace pyravert
