// What the SVS and QPTIFF flavours share: the decoding of the SDK's thumbnail, label and macro
// JPEG images into RGB strips (the DICOM job judges them the same way), and the magnification
// their descriptions show.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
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

// What the SDK's JPEG of a thumbnail, label or macro gives an output.
enum class AssociatedImage {
  kDecoded,      // an image to write
  kNotGiven,     // no bytes: the slide has no such image
  kUndecodable,  // bytes that TurboJPEG cannot decode as an image
  kDegenerate,   // it decodes, but a side is below the minimum
  kTooLarge,     // it decodes, but has more pixels than one strip can hold
};

// The smallest side a label or macro may have in an output: one JPEG block. A photo of a label
// or of the glass smaller than one 8 x 8 block on a side shows nothing (the 1 x 1 image an SDK
// may give in place of one it lacks); readers would list it as an image all the same.
inline constexpr int32_t kMinAssociatedSide = 8;

// Decodes jpeg into *out at the JPEG's own size; *out holds pixels only for kDecoded. An image
// narrower than minWidth or lower than minHeight is degenerate; one whose byte count passes
// the writer's int32 lengths is too large. A stream that decodes with only a warning (e.g.
// truncated scan data) is kept: TurboJPEG has filled every row, and the image is still the
// best picture of the slide there is; *clean (when given) then is false.
inline AssociatedImage decodeAssociatedJpeg(const uint8_t* jpeg, int32_t length, int32_t minWidth,
                                            int32_t minHeight, StripPixels* out,
                                            bool* clean = nullptr) noexcept {
  *out = StripPixels{};
  if (clean != nullptr) *clean = false;
  if (jpeg == nullptr || length <= 0) return AssociatedImage::kNotGiven;
  TjHandle handle(tjInitDecompress());
  if (!handle) return AssociatedImage::kUndecodable;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg, static_cast<unsigned long>(length), &width, &height,
                          &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return AssociatedImage::kUndecodable;
  }
  const int64_t bytes = static_cast<int64_t>(width) * height * 3;
  if (bytes > std::numeric_limits<int32_t>::max()) return AssociatedImage::kTooLarge;
  std::vector<uint8_t> rgb;
  try {
    // White where a damaged stream leaves rows undecoded.
    rgb.assign(static_cast<size_t>(bytes), 0xFF);
  } catch (const std::bad_alloc&) {
    return AssociatedImage::kTooLarge;
  }
  const bool failed = tjDecompress2(handle.get(), jpeg, static_cast<unsigned long>(length),
                                    rgb.data(), width, 0, height, TJPF_RGB, 0) != 0;
  if (failed && tjGetErrorCode(handle.get()) != TJERR_WARNING) return AssociatedImage::kUndecodable;
  if (width < minWidth || height < minHeight) return AssociatedImage::kDegenerate;
  if (clean != nullptr) *clean = !failed;
  out->width = width;
  out->height = height;
  out->rgb = std::move(rgb);
  return AssociatedImage::kDecoded;
}

// Decodes jpeg into *out whatever its size; false unless it gives an image (above).
inline bool decodeStripJpeg(const uint8_t* jpeg, int32_t length, StripPixels* out) noexcept {
  return decodeAssociatedJpeg(jpeg, length, 1, 1, out) == AssociatedImage::kDecoded;
}

// How a report says that the image `what` ("label", "macro", "thumbnail") the SDK gave could
// not go into the output as it is; "" for an image that was written or that the slide lacks.
inline std::string associatedImageGap(std::string_view what, AssociatedImage outcome) {
  const std::string image = "the " + std::string(what) + " image the slide SDK gave ";
  switch (outcome) {
    case AssociatedImage::kUndecodable:
      return image + "does not decode";
    case AssociatedImage::kDegenerate:
      return image + "is smaller than " + std::to_string(kMinAssociatedSide) + " x " +
             std::to_string(kMinAssociatedSide) + " pixels";
    case AssociatedImage::kTooLarge:
      return image + "is too large for the output";
    case AssociatedImage::kDecoded:
    case AssociatedImage::kNotGiven:
      break;
  }
  return "";
}

}  // namespace pyravert::flavour_detail
