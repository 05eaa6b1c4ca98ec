// Plain values that describe a slide as the slide SDK reports it. No SDK calls here:
// the TIFF flavours and the jobs share these records.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace pyravert {

// Opaque per-slide value of the slide SDK; copies stay valid while the slide is open.
using SlideHandle = void*;

// The base level's header values, in the order GetHeaderInfoFunc delivers them.
struct SlideHeader {
  int height = 0;
  int width = 0;
  int scanScale = 0;     // magnification of the base level; level n is read at scanScale / 2^n
  double reservedA = 0;  // delivered by the SDK, read by nobody
  double reservedB = 0;
  float micronsPerPixel = 0;
  int tileSize = 0;  // edge of the square tiles
};

// One fluorescence channel. The jobs keep room for kMaxChannels of them.
struct ChannelInfo {
  int channelId = 0;  // 1-based, set by the caller
  int red = 0;
  int green = 0;
  int blue = 0;
  std::string name;
};

inline constexpr int kMaxChannels = 8;

// Tiles along a side of `pixels`: the integer (pixels + tileSize - 1) / tileSize.
inline int32_t tilesAlong(int32_t pixels, int32_t tileSize) {
  return (pixels + tileSize - 1) / tileSize;
}

// Whether a header describes a slide the jobs can walk: positive sizes whose tile arithmetic
// stays within 32 bits, and a tile no larger than TIFF and DICOM frames can describe.
inline bool usableSlideHeader(const SlideHeader& header) {
  constexpr int kLargestTile = 65535;
  return header.width > 0 && header.height > 0 && header.tileSize > 0 &&
         header.tileSize <= kLargestTile && header.width <= INT32_MAX - header.tileSize &&
         header.height <= INT32_MAX - header.tileSize;
}

}  // namespace pyravert
