#include "converter/source/slide_kind.h"

#include "converter/source/scopiora_binding.h"
#include "converter/source/tile_fetch.h"

namespace pyravert {

SlideEvidence slideEvidence(SlideHandle slide, const SlideHeader& header) {
  SlideEvidence evidence;
  const ScopioraApi& sdk = scopiora();
  SlideHandle copy = slide;  // the SDK receives a copy of the handle
  int channels = 0;
  if (sdk.GetScanChannelCountFunc != nullptr && sdk.GetScanChannelCountFunc(&copy, &channels) &&
      channels > 0)
    evidence.channels = channels;
  if (!usableSlideHeader(header)) return evidence;

  // Nine places of the base level, tile-aligned: corners, edge middles and the centre, so a
  // slide that lacks some tiles still shows what it holds.
  TileRequest request;
  request.slide = slide;
  request.levelScale = static_cast<float>(header.scanScale);
  request.channelIndex = 0;
  ChannelInfo first;
  first.channelId = 1;
  request.channels = &first;
  const int32_t t = header.tileSize;
  const int32_t lastX = (header.width - 1) / t * t;
  const int32_t lastY = (header.height - 1) / t * t;
  for (const int32_t y : {int32_t{0}, lastY / 2 / t * t, lastY}) {
    for (const int32_t x : {int32_t{0}, lastX / 2 / t * t, lastX}) {
      request.x = x;
      request.y = y;
      request.mode = 1;
      if (!evidence.colourTiles && SdkTileStream(request).length() > 0) evidence.colourTiles = true;
      request.mode = 4;
      if (evidence.channels > 0 && !evidence.greyTiles && SdkTileStream(request).length() > 0)
        evidence.greyTiles = true;
    }
  }
  return evidence;
}

std::string slideKindMismatch(const SlideEvidence& evidence, bool fluorescenceJob,
                              const std::string& slidePath) {
  if (!fluorescenceJob && evidence.channels > 0 && evidence.greyTiles && !evidence.colourTiles)
    return slidePath + " is a fluorescence slide (" + std::to_string(evidence.channels) +
           (evidence.channels == 1 ? " channel" : " channels") +
           ", no colour tiles): it converts only as fluorescence, under an .mvxf name";
  if (fluorescenceJob && evidence.colourTiles && !evidence.greyTiles)
    return slidePath +
           " is a brightfield slide (colour tiles, no channel tiles): it converts only as "
           "brightfield, under an .mvx name";
  return {};
}

}  // namespace pyravert
