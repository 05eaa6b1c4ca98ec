// The colour profile the files declare for their brightfield pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

// A display-class ICC profile (version 2.1) of sRGB: D50-adapted primaries, the sRGB tone
// curve as a 1024-entry table, white point D50. Built in code, so the library needs no
// profile file at run time; the same bytes on every call.
const std::vector<uint8_t>& srgbIccProfile();

}  // namespace quillmere
