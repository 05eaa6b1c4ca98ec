// Standard: the flavour writer through which the TIFF job lays out one slide. One object
// per slide; the job calls WriteLevel once per level image (each call finishes exactly one
// directory), then the strip images.
#pragma once

#include <cstdint>
#include <cstdio>

#include "converter/source/slide_types.h"

namespace pyravert {

class Standard {
 public:
  // Virtual so that the job can delete the flavour through this interface.
  virtual ~Standard() = default;

  // Slot 0: defines and finishes one tiled level directory; its tiles follow later.
  // channel is null for brightfield. The result is not used by the job.
  virtual int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize,
                         float magnification, float micronsPerPixel, int32_t directoryIndex,
                         const ChannelInfo* channel) = 0;
  // Slots 1 to 3: one complete strip image each, from the SDK's JPEG image.
  virtual void WriteThumbnail(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                              int32_t length) = 0;
  virtual void WriteMacro(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                          int32_t length) = 0;
  virtual void WriteLabel(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                          int32_t length) = 0;
};

}  // namespace pyravert
