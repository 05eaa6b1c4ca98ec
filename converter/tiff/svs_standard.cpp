#include "converter/tiff/svs_standard.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "converter/tiff/strip_jpeg.h"
#include "converter/tiff/tiff_writer.h"

namespace pyravert {
namespace {

// Texts are formatted into buffers of this size: longer results are cut, never overflowed.
constexpr size_t kTextBufferSize = 256;

constexpr const char* kMakerText = "MIRVO";
constexpr const char* kThumbnailDescription = "|thumbnail = thumbnail|";
constexpr const char* kLabelMarker = "label";

}  // namespace

int SvsStandard::WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize,
                            float magnification, float micronsPerPixel, int32_t /*directoryIndex*/,
                            const ChannelInfo* /*channel*/) {
  char description[kTextBufferSize];
  // The quality 30 is part of the text readers expect; it says nothing about the encoder.
  flavour_detail::formatSvsLevelText(description, sizeof description, width, height, tileSize, 30,
                                     magnification, micronsPerPixel);

  SetTiffField(file, 254, 0);  // NewSubfileType
  SetTiffField(file, 256, width);
  SetTiffField(file, 257, height);
  SetTiffField(file, 274, 1);    // Orientation: top left
  SetTiffField(file, 258, 8);    // BitsPerSample
  SetTiffField(file, 277, 3);    // SamplesPerPixel
  SetTiffField(file, 259, 7);    // Compression: JPEG
  SetTiffField(file, 262, 6);    // Photometric: YCbCr, as the tiles are coded
  SetTiffField(file, 284, 1);    // PlanarConfiguration: contiguous
  SetTiffField(file, 32997, 1);  // ImageDepth
  SetTiffField(file, 322, tileSize);
  SetTiffField(file, 323, tileSize);
  SetTiffText(file, 315, kMakerText);
  SetTiffText(file, 270, description);
  return WriteTiffDirectory(file);
}

void SvsStandard::WriteStripImage(FILE* file, StripPixels image, const char* description,
                                  int32_t kind) {
  if (description == nullptr) description = "";
  const bool isLabel = std::strstr(description, kLabelMarker) != nullptr;

  SetTiffField(file, 254, kind == -1 ? 0 : kind);
  SetTiffField(file, 256, image.width);
  SetTiffField(file, 257, image.height);
  SetTiffField(file, 274, 1);
  SetTiffField(file, 258, 8);
  SetTiffField(file, 277, 3);
  if (isLabel) {
    // Lossless for the label, whose text must stay legible.
    SetTiffField(file, 259, 5);  // LZW
    SetTiffField(file, 262, 2);  // RGB
    SetTiffField(file, 317, 2);  // horizontal differencing
  } else {
    SetTiffField(file, 259, 7);  // JPEG
    SetTiffField(file, 262, 6);  // YCbCr
  }
  SetTiffField(file, 284, 1);
  SetTiffField(file, 32997, 1);
  SetTiffField(file, 278, image.height);  // the whole image is one strip
  SetTiffText(file, 270, description);
  // The strip's result is not examined: without a directory to write into there is nothing
  // this flavour could report, and the job ignores the slots' results.
  WriteTiffStrip(file, image.rgb.data(), static_cast<int32_t>(image.rgb.size()));
  // Only clears the strip selection (the strip write finished the directory); -1 is expected.
  WriteTiffDirectory(file);
}

void SvsStandard::WriteThumbnailImage(FILE* file, int32_t /*width*/, int32_t /*height*/,
                                      StripPixels image) {
  WriteStripImage(file, std::move(image), kThumbnailDescription, 0);
}

// The macro and label descriptions carry the slot's size, the image fields the JPEG's own.
void SvsStandard::WriteMacroImage(FILE* file, int32_t width, int32_t height, StripPixels image) {
  char description[kTextBufferSize];
  std::snprintf(description, sizeof description, "MIRVO \nmacro %dx%d", width, height);
  WriteStripImage(file, std::move(image), description, 9);
}

void SvsStandard::WriteLabelImage(FILE* file, int32_t width, int32_t height, StripPixels image) {
  char description[kTextBufferSize];
  std::snprintf(description, sizeof description, "MIRVO \nlabel %dx%d", width, height);
  WriteStripImage(file, std::move(image), description, 1);
}

}  // namespace pyravert
