#include "set_uids.h"

#include <xxhash.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/system.h"

namespace quillmere {
namespace {
// GCC's and Clang's 128-bit integer (mingw's too); not ISO C++, hence the marker.
__extension__ typedef unsigned __int128 Uint128;
}  // namespace

std::string derivedUid(const std::string& seed, const std::string& purpose) {
  std::string input;
  input.reserve(seed.size() + 1 + purpose.size());
  input.append(seed).push_back('\0');
  input.append(purpose);
  const XXH128_hash_t hash = XXH3_128bits(input.data(), input.size());
  Uint128 value = (static_cast<Uint128>(hash.high64) << 64) | static_cast<Uint128>(hash.low64);
  // The UUID's octet 6 starts with the version (bits 79..76 of the value), octet 8 with the
  // variant (bits 63..62).
  value &= ~(static_cast<Uint128>(0xF) << 76);
  value |= static_cast<Uint128>(0x8) << 76;
  value &= ~(static_cast<Uint128>(0x3) << 62);
  value |= static_cast<Uint128>(0x2) << 62;
  // Never zero (bit 63 is set), so the decimal has no leading zero.
  char digits[40];
  size_t n = 0;
  while (value != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string uid = "2.25.";
  while (n > 0) uid.push_back(digits[--n]);
  return uid;
}

std::string randomUidSeed() {
  unsigned char bytes[16];
  if (!pyravert::platform::randomBytes(bytes, sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  // As text, so that a seed never holds the NUL that ends it in the derivation.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string seed;
  for (const unsigned char b : bytes) {
    seed.push_back(kHex[b >> 4]);
    seed.push_back(kHex[b & 0xF]);
  }
  return "random:" + seed;
}

}  // namespace quillmere
