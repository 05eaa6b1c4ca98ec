// A slide's header alone, for decisions made before a job runs.
#pragma once

#include <string>

#include "converter/source/slide_types.h"

namespace pyravert {

// Opens the slide through the SDK, reads its header and closes it again. False when the SDK
// cannot open it or gives no header.
bool readSlideHeader(const std::string& slidePath, SlideHeader* header);

}  // namespace pyravert
