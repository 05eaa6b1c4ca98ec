// The QPTIFF flavours: BFQptifStandard (mode 3, brightfield) and FLQptifStandard (mode 4, one
// grey image per fluorescence channel and level). Every directory carries an XML description
// in the PerkinElmer-QPI convention, fixed acquisition values and extra tags, so the writer
// always makes these files BigTIFF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "converter/tiff/standard.h"

namespace pyravert {

// Fixed values of this build, the same in every file written.
inline constexpr std::string_view kQptiffComputerName = "PYRAVERTHOST001";
inline constexpr std::string_view kQptiffValidationCode =
    "7744703032B6C66F21CB05BC1C49661DE6C25354980E1BF4C3D251ABAAF0BD22";

// The operations both QPTIFF flavours share; none of them depends on the object.
class QptifStandard : public Standard {
 public:
  void WriteThumbnail(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                      int32_t length) override;
  void WriteMacro(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                  int32_t length) override;
  void WriteLabel(FILE* file, int32_t width, int32_t height, const uint8_t* jpeg,
                  int32_t length) override;

  // One tiled JPEG level directory: RGB without a channel, 8-bit grey with one.
  static void WriteQptiffLevel(FILE* file, int32_t width, int32_t height,
                               std::string_view imageType, int32_t directoryIndex,
                               float magnification, float micronsPerPixel, int32_t tileSize,
                               const ChannelInfo* channel);

  // One uncompressed RGB strip image from the SDK's JPEG. The directory takes the JPEG's own
  // size (the buffer is sized by it), whatever width and height say; a JPEG that cannot be
  // decoded becomes one white pixel, so that exactly one directory is finished either way.
  static void WriteQptiffStripImage(FILE* file, int32_t width, int32_t height,
                                    std::string_view imageType, const uint8_t* jpeg,
                                    int32_t length);

  // The fields every QPTIFF directory has; resolution is in pixels per centimetre.
  static void WriteQptiffCommonFields(FILE* file, int32_t width, int32_t height,
                                      std::string_view imageType, int32_t directoryIndex,
                                      float resolution, const ChannelInfo* channel);

  // The XML ImageDescription; lines end in CR LF. Directory 0 also gets the ScanProfile
  // block, whose Mode is fluorescence exactly when channelFragment is not empty.
  static std::string BuildQptiffDescription(std::string_view imageType, int32_t directoryIndex,
                                            std::string_view channelFragment);

  // The channel's part of the description. The name is escaped for XML wherever it appears.
  static std::string BuildChannelXml(std::string_view name, int red, int green, int blue);
};

class BFQptifStandard : public QptifStandard {
 public:
  // Directory 0 is the full-resolution image; the channel is not used.
  int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize, float magnification,
                 float micronsPerPixel, int32_t directoryIndex,
                 const ChannelInfo* channel) override;
};

class FLQptifStandard : public QptifStandard {
 public:
  explicit FLQptifStandard(float fullScale = -1.0f) : fullResolutionScale(fullScale) {}

  // Every channel at the first level's magnification is full resolution, the rest reduced.
  int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize, float magnification,
                 float micronsPerPixel, int32_t directoryIndex,
                 const ChannelInfo* channel) override;

  // The magnification of the first level written; negative until then. Only the job's thread
  // touches it.
  float fullResolutionScale;
};

}  // namespace pyravert
