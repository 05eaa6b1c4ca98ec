/*
 * Samples base-level tiles through the SDK and returns a refusal text only when one kind of tile
 * turns up and the other does not. The header is checked first, because the sampling divides by
 * its tile size. A slide that yields no tiles passes.
 */
#include "converter/source/slide_kind.h"

#include "converter/source/scopiora_binding.h"
#include "converter/source/tile_fetch.h"

namespace pyravert {
namespace {

// Whether the SDK delivers a tile (colour, or grey of channel 1) at one of the places.
bool deliversAnywhere(SlideHandle slide, const SlideHeader& header, bool grey) {
  TileRequest request;
  request.slide = slide;
  request.mode = grey ? 4 : 1;
  request.levelScale = static_cast<float>(header.scanScale);
  ChannelInfo first;
  first.channelId = 1;
  request.channels = &first;
  const int32_t t = header.tileSize;
  // Left edge of the last column: width 1000 with tiles of 256 gives 768, and the middle place
  // below rounds 384 down to 256.
  const int32_t lastX = (header.width - 1) / t * t;
  const int32_t lastY = (header.height - 1) / t * t;
  for (const int32_t y : {int32_t{0}, lastY / 2 / t * t, lastY}) {
    for (const int32_t x : {int32_t{0}, lastX / 2 / t * t, lastX}) {
      request.x = x;
      request.y = y;
      // The temporary returns its buffer to the SDK before the next place is read.
      if (SdkTileStream(request).length() > 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string slideKindMismatch(SlideHandle slide, const SlideHeader& header, bool fluorescenceJob) {
  if (!usableSlideHeader(header)) return {};
  SlideHandle copy = slide;  // the SDK receives a copy of the handle
  int channels = 0;
  const auto count = scopiora().GetScanChannelCountFunc;
  // A failed count is taken as no channels.
  if (count == nullptr || !count(&copy, &channels) || channels < 0) channels = 0;

  if (!fluorescenceJob) {
    if (channels == 0 || deliversAnywhere(slide, header, false) ||
        !deliversAnywhere(slide, header, true))
      return {};
    return "a fluorescence slide (" + std::to_string(channels) +
           (channels == 1 ? " channel" : " channels") +
           ", no colour tiles) under a brightfield name: it converts only as fluorescence, as "
           ".mvxf";
  }
  // With no channels the grey look is skipped, so one colour tile is enough to refuse.
  if ((channels > 0 && deliversAnywhere(slide, header, true)) ||
      !deliversAnywhere(slide, header, false))
    return {};
  return "a brightfield slide (colour tiles, no channel tiles) under a fluorescence name: it "
         "converts only as brightfield, as .mvx";
}

}  // namespace pyravert
