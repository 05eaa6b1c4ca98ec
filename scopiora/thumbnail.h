// Thumbnails made from a slide's pyramid.
#pragma once

#include <vector>

#include "scopiora/slide_format.h"

namespace scopiora {

// Largest thumbnail edge the SDK makes; a larger request falls back to the default size.
inline constexpr int kMaxThumbnailEdge = 4096;

// The size callers ask for by default: the slide size halved (both at once) until both are at
// most 200, each at least 1.
void defaultThumbnailSize(const SlideDescription& description, int& width, int& height);

// Encodes a width x height thumbnail as JPEG into jpeg, made by area averaging from the
// smallest level at least that large, tile by tile. Brightfield: the colour tiles, missing
// tiles white. Fluorescence: every channel's grey tiles added in the channel's colour, missing
// tiles black. Tiles that do not decode at their true size count as missing; a listed tile
// that cannot be read makes the call fail.
bool renderThumbnail(const SlideFile& file, int width, int height,
                     std::vector<unsigned char>& jpeg);

}  // namespace scopiora
