// The TIFF LZW encoder (compression 5): 9- to 12-bit codes packed most significant bit first,
// Clear = 256, EndOfInformation = 257. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

namespace pyravert {

inline constexpr int64_t kLzwBadArguments = -1;    // missing buffer, bad length, no dictionary
inline constexpr int64_t kLzwOutputTooSmall = -2;  // the stream did not fit the capacity

// Encodes length input bytes into output (capacity bytes). Returns the number of bytes of the
// code stream, kLzwBadArguments, or kLzwOutputTooSmall (then only the first capacity bytes
// of the stream were written). From 3 input bytes up, 2 x length bytes always suffice.
int64_t LzwEncode(const uint8_t* input, int64_t length, uint8_t* output, int64_t capacity) noexcept;

}  // namespace pyravert
