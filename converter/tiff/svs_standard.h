// SvsStandard: the flavour of conversion modes 1 and 2. Tiled YCbCr JPEG levels described in
// the SVS text convention, then thumbnail, label and macro as single-strip images.
#pragma once

#include <cstdint>
#include <cstdio>

#include "converter/tiff/standard.h"

namespace pyravert {

class SvsStandard : public Standard {
 public:
  // Directory index and channel are not used: an SVS file has one RGB image per level.
  int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize, float magnification,
                 float micronsPerPixel, int32_t directoryIndex,
                 const ChannelInfo* channel) override;
  void WriteThumbnailImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;
  void WriteMacroImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;
  void WriteLabelImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;

  // Writes the pixels as one complete strip image with this description; kind is the
  // NewSubfileType (-1 is written as 0). A description containing "label" selects LZW with the
  // horizontal predictor.
  static void WriteStripImage(FILE* file, StripPixels image, const char* description, int32_t kind);
};

}  // namespace pyravert
