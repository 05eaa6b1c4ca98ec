// Whether a slide is of the kind its name promises. A batch converts `.mvx` slides as
// brightfield and `.mvxf` slides as fluorescence; a slide of the other kind under that name
// would convert to a blank image, so the jobs refuse it first.
#pragma once

#include <string>

#include "converter/source/slide_types.h"

namespace pyravert {

// Places of the base level the check looks at (corners, edge middles, centre), at most once
// each for colour and once for grey tiles.
inline constexpr int kKindCheckPlaces = 9;

// Empty when the slide may be converted by a job for fluorescence (or brightfield) slides;
// else the reason in words. Judged only through the SDK's entry points: the
// channels it reports (GetScanChannelCountFunc) and which kind of tile it delivers at the
// places, colour (GetImageStreamFunc) or grey of channel 1 (greyScaleImageFragment); a place
// the slide lacks tells nothing. Refused are only slides shown to be of the other kind: for
// brightfield, channels and grey tiles but no colour tile; for fluorescence, colour tiles but
// no grey one. The look stops at the first tile that settles it, and a brightfield job looks
// at no tile of a slide that reports no channels.
std::string slideKindMismatch(SlideHandle slide, const SlideHeader& header, bool fluorescenceJob);

}  // namespace pyravert
