// Whether a slide is of the kind its name promises. A batch converts `.mvx` slides as
// brightfield and `.mvxf` slides as fluorescence; a slide of the other kind under that name
// would convert to a blank image, so the jobs refuse it first.
#pragma once

#include <string>

#include "converter/source/slide_types.h"

namespace pyravert {

// What the SDK shows of an open slide, judged only through its entry points: the channels it
// reports (GetScanChannelCountFunc) and which kind of tile it delivers at a few places of the
// base level: colour tiles (GetImageStreamFunc) or grey ones of channel 1
// (greyScaleImageFragment). A place the slide lacks tells nothing.
struct SlideEvidence {
  int channels = 0;          // 0 also when the SDK does not say
  bool colourTiles = false;  // some place delivered a colour tile
  bool greyTiles = false;    // some place delivered a grey tile of channel 1
};
SlideEvidence slideEvidence(SlideHandle slide, const SlideHeader& header);

// Empty when the slide may be converted by a job for fluorescence (or brightfield) slides;
// else the reason in words, naming slidePath. Refused are only slides the evidence shows to be
// of the other kind: for brightfield, channels and grey tiles but no colour tile; for
// fluorescence, colour tiles but no grey tile. A slide that delivers nothing at the places
// looked at is left to convert as it is.
std::string slideKindMismatch(const SlideEvidence& evidence, bool fluorescenceJob,
                              const std::string& slidePath);

}  // namespace pyravert
