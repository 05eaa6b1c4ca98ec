// The QPTIFF flavours: BFQptifStandard (mode 3, brightfield) and FLQptifStandard (mode 4, one
// grey image per fluorescence channel and level). Every directory carries an XML description
// in the PerkinElmer-QPI convention, fixed acquisition values and extra tags, so the writer
// always makes these files BigTIFF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "converter/tiff/standard.h"

namespace pyravert {

// Fixed values of this build, the same in every file written.
inline constexpr std::string_view kQptiffComputerName = "PYRAVERTHOST001";
inline constexpr std::string_view kQptiffValidationCode =
    "7744703032B6C66F21CB05BC1C49661DE6C25354980E1BF4C3D251ABAAF0BD22";

// What the XML and the DateTime tag say about the slide a file was made from. A flavour that
// is told nothing writes the defaults.
struct QptiffSlideIdentity {
  std::string identifier = "73486742-cf31-4a34-9879-ac050a98565f";  // a UUID
  std::string slideId = "G1_8";                                     // the slide's name
  std::string tiffDateTime = "2020:06:12 08:35:23";                 // "YYYY:MM:DD HH:MM:SS"
  std::string isoDateTime = "2020-06-12T05:53:43.9913881Z";         // the same in ISO 8601
  // The slide's scan scale, which <Objective> gives ("20x"); none (not positive) leaves the
  // element out rather than name an objective the slide was not scanned with.
  double objective = 40.0;
};

// The text of <Objective> for a scan scale: "20x" for an integral one, "12.5x" for a
// fractional one (6 significant digits at most, no trailing zeros); "" for a scale that is not
// a positive finite number.
std::string QptiffObjectiveText(double scale);

// The identity of the slide at slidePath converted at time `when` (UTC): its name without the
// extension as the slide id, and an identifier made from the name, the size in bytes and the
// modification time of the file, so that the same file gives the same identifier every time
// and two slide files practically never share one.
QptiffSlideIdentity DescribeQptiffSlide(const std::string& slidePath, int64_t when);

// The operations both QPTIFF flavours share.
class QptifStandard : public Standard {
 public:
  void SetSlideIdentity(QptiffSlideIdentity identity) { identity_ = std::move(identity); }

  void WriteThumbnailImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;
  void WriteMacroImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;
  void WriteLabelImage(FILE* file, int32_t width, int32_t height, StripPixels image) override;

  // One tiled JPEG level directory: RGB without a channel, 8-bit grey with one. The
  // resolution tags come from the level's microns per pixel (the base's, micronsPerPixel,
  // times baseMagnification / magnification) when it is positive, else from the
  // magnification (x 1,000 per cm).
  static void WriteQptiffLevel(FILE* file, int32_t width, int32_t height,
                               std::string_view imageType, int32_t directoryIndex,
                               float magnification, float micronsPerPixel, int32_t tileSize,
                               const ChannelInfo* channel, const QptiffSlideIdentity& identity = {},
                               float baseMagnification = 0.0f);

  // Pixels per centimetre of a level, as WriteQptiffLevel writes it.
  static double LevelPixelsPerCentimetre(float magnification, float micronsPerPixel,
                                         float baseMagnification);

  // One uncompressed RGB strip image of the pixels. The directory takes the pixels' own size,
  // whatever width and height (the slot's) say.
  static void WriteQptiffStripImage(FILE* file, int32_t width, int32_t height,
                                    std::string_view imageType, StripPixels image,
                                    const QptiffSlideIdentity& identity = {});

  // The fields every QPTIFF directory has; resolution is in pixels per centimetre.
  static void WriteQptiffCommonFields(FILE* file, int32_t width, int32_t height,
                                      std::string_view imageType, int32_t directoryIndex,
                                      double resolution, const ChannelInfo* channel,
                                      const QptiffSlideIdentity& identity = {});

  // The XML ImageDescription; lines end in CR LF. Directory 0 also gets the ScanProfile
  // block, whose Mode is fluorescence exactly when channelFragment is not empty.
  static std::string BuildQptiffDescription(std::string_view imageType, int32_t directoryIndex,
                                            std::string_view channelFragment,
                                            const QptiffSlideIdentity& identity = {});

  // The channel's part of the description. The name is escaped for XML wherever it appears.
  static std::string BuildChannelXml(std::string_view name, int red, int green, int blue,
                                     const QptiffSlideIdentity& identity = {});

 protected:
  QptiffSlideIdentity identity_;
};

class BFQptifStandard : public QptifStandard {
 public:
  // Directory 0 is the full-resolution image; the channel is not used.
  int WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize, float magnification,
                 float micronsPerPixel, int32_t directoryIndex,
                 const ChannelInfo* channel) override;

 private:
  float baseMagnification_ = -1.0f;  // directory 0's; negative until it is written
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
