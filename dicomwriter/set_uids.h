// The UIDs of a set, each derived from the set's seed and what it names: the same seed and the
// same calls give the same UIDs, byte for byte, whatever the time or the threads.
#pragma once

#include <string>

namespace quillmere {

// A seed longer than this is refused (DcmSetUidSeed).
inline constexpr size_t kMaxUidSeedBytes = size_t{64} << 10;

// The UID of `purpose` ("study", "series", "instance/level/1/downsample-1-frames-0-4", ...) in
// the set of `seed`: XXH3_128bits of the seed, a NUL and the purpose, made an RFC 9562
// version 8 UUID (version nibble 8, variant bits 10) and written as "2.25." and the UUID's
// 128-bit value in decimal (at most 44 characters). XXH3 is no cryptographic hash: the UIDs
// are unique for distinct inputs with the odds of a random UUID, not secret.
std::string derivedUid(const std::string& seed, const std::string& purpose);

// A fresh seed of 128 random bits, for a set the host gave none: the system's random source,
// or std::random_device should that have none to give.
std::string randomUidSeed();

}  // namespace quillmere
