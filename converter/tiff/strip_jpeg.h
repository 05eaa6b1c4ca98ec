// What the SVS and QPTIFF flavours share: the decoding of the SDK's thumbnail, label and macro
// JPEG images into RGB strips, and the magnification their descriptions show.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "converter/source/jpeg_util.h"

namespace pyravert::flavour_detail {

// The magnification as the integer the descriptions show, truncated toward zero; values no
// int can hold are clamped instead of converted (that conversion is undefined).
inline int truncatedMagnification(float magnification) {
  if (std::isnan(magnification)) return 0;
  if (magnification >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (magnification <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(magnification);
}

// The SVS-style level text: "Aperio Format Scanned By MIRVO \n" and the level's geometry,
// quality number (a fixed part of the text, not an encoder setting), magnification and
// microns per pixel, cut to fit the buffer.
inline void formatSvsLevelText(char* buffer, size_t size, int32_t width, int32_t height,
                               int32_t tileSize, int quality, float magnification,
                               float micronsPerPixel) {
  std::snprintf(buffer, size,
                "Aperio Format Scanned By MIRVO \n%dx%d [0,0 %dx%d] (%dx%d), JPEG/RGB "
                "Q=%d|AppMag = %d|MPP = %f",
                width, height, width, height, tileSize, tileSize, quality,
                truncatedMagnification(magnification), static_cast<double>(micronsPerPixel));
}

// One decoded strip image: width x height RGB pixels, rows top to bottom.
struct StripPixels {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // exactly width * height * 3 bytes
};

// Decodes jpeg into *out at the JPEG's own size. false when there is nothing to decode (null,
// length 0 or less), the stream is not a JPEG TurboJPEG can decode, or the image is too large
// for one strip (its byte count must fit the writer's int32 length); *out is then empty.
// A stream that decodes with only a warning (e.g. truncated scan data) is kept: TurboJPEG has
// filled every row, and the image is still the best picture of the slide there is.
inline bool decodeStripJpeg(const uint8_t* jpeg, int32_t length, StripPixels* out) noexcept {
  *out = StripPixels{};
  if (jpeg == nullptr || length <= 0) return false;
  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg, static_cast<unsigned long>(length), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return false;
  }
  const int64_t bytes = static_cast<int64_t>(width) * height * 3;
  if (width <= 0 || height <= 0 || bytes > std::numeric_limits<int32_t>::max()) return false;
  std::vector<uint8_t> rgb;
  try {
    // White where a damaged stream leaves rows undecoded.
    rgb.assign(static_cast<size_t>(bytes), 0xFF);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (tjDecompress2(handle.get(), jpeg, static_cast<unsigned long>(length), rgb.data(), width, 0,
                    height, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return false;
  }
  out->width = width;
  out->height = height;
  out->rgb = std::move(rgb);
  return true;
}

// What a strip image holds when its JPEG cannot be decoded: one white pixel. It keeps the
// image's directory (so later directory indices stay right) without guessing at a size.
inline StripPixels whiteStripPixel() {
  StripPixels white;
  white.width = 1;
  white.height = 1;
  white.rgb.assign(3, 0xFF);
  return white;
}

}  // namespace pyravert::flavour_detail
