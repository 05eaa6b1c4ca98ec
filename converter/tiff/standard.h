// Standard: the flavour writer through which the TIFF job lays out one slide. One object
// per slide; the job calls WriteLevel once per level image (each call finishes exactly one
// directory), then the strip images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "converter/source/slide_types.h"
#include "converter/tiff/strip_jpeg.h"

namespace pyravert {

class Standard {
 public:
  using StripPixels = flavour_detail::StripPixels;
  using AssociatedImage = flavour_detail::AssociatedImage;

  // Virtual so that the job can delete the flavour through this interface.
  virtual ~Standard() = default;

  // Slot 0: defines and finishes one tiled level directory; its tiles follow later.
  // channel is null for brightfield. The result is not used by the job.
  virtual int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize,
                         float magnification, float micronsPerPixel, int32_t directoryIndex,
                         const ChannelInfo* channel) = 0;
  // Slots 1 to 3: one complete strip image each, of these pixels (at least 1 x 1). width and
  // height are the slot's, the size the SDK reported, which a description may state; the
  // directory has the pixels' size.
  virtual void WriteThumbnailImage(FILE* file, int32_t width, int32_t height,
                                   StripPixels image) = 0;
  virtual void WriteMacroImage(FILE* file, int32_t width, int32_t height, StripPixels image) = 0;
  virtual void WriteLabelImage(FILE* file, int32_t width, int32_t height, StripPixels image) = 0;

  // The same from the SDK's JPEG image: written only when it decodes to an image of at least
  // kMinAssociatedSide on each side (the thumbnail: or the slot's side, when smaller, as a
  // small slide has a small thumbnail); otherwise nothing is written, so that no directory
  // stands for an image that is not there, and the result says why.
  AssociatedImage WriteThumbnail(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                                 int32_t length) {
    StripPixels image;
    const AssociatedImage outcome = flavour_detail::decodeAssociatedJpeg(
        jpeg, length, std::min(width, flavour_detail::kMinAssociatedSide),
        std::min(height, flavour_detail::kMinAssociatedSide), &image);
    if (outcome == AssociatedImage::kDecoded)
      WriteThumbnailImage(file, width, height, std::move(image));
    return outcome;
  }
  AssociatedImage WriteMacro(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                             int32_t length) {
    StripPixels image;
    const AssociatedImage outcome = decodeMinimum(jpeg, length, &image);
    if (outcome == AssociatedImage::kDecoded)
      WriteMacroImage(file, width, height, std::move(image));
    return outcome;
  }
  AssociatedImage WriteLabel(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                             int32_t length) {
    StripPixels image;
    const AssociatedImage outcome = decodeMinimum(jpeg, length, &image);
    if (outcome == AssociatedImage::kDecoded)
      WriteLabelImage(file, width, height, std::move(image));
    return outcome;
  }

 private:
  static AssociatedImage decodeMinimum(const uint8_t* jpeg, int32_t length, StripPixels* image) {
    return flavour_detail::decodeAssociatedJpeg(jpeg, length, flavour_detail::kMinAssociatedSide,
                                                flavour_detail::kMinAssociatedSide, image);
  }
};

}  // namespace pyravert
