// Thumbnail, macro and label pictures of a synthetic slide.
#pragma once

#include <cstdint>
#include <vector>

#include "scopiora/mvx_format.h"
#include "tools/mvxslide/tissue_content.h"

namespace mvxslide {

struct AssociatedPicture {
  scopiora::Associated kind = scopiora::Associated::kThumbnail;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> jpeg;
};

struct AssociatedSet {
  std::vector<AssociatedPicture> pictures;  // the ones that could be encoded
};

// The thumbnail is the slide halved until both sides are at most 200 pixels (a colour
// composite for fluorescence); the label is a 400 x 400 barcode card; the macro is the whole
// glass, 1200 x 400, with the label at its left and the tissue at its right.
AssociatedSet makeAssociatedImages(const TissueContent& content,
                                   const scopiora::SlideLayout& layout, std::uint64_t seed);

// The size a converter asks for: both sides halved together until both are at most 200.
void thumbnailSize(std::uint32_t width, std::uint32_t height, std::uint32_t* outWidth,
                   std::uint32_t* outHeight, int* halvings);

}  // namespace mvxslide
