/*
 * Assembles an ICC profile in memory, once, and returns the same bytes from then on. The small
 * append helpers grow a block of tag data value by value, and each tag function returns one
 * finished block. buildProfile() then works in two passes, since the tag table in front must hold
 * offsets that depend on every block's size: it lays the blocks out first, then fills a zeroed
 * buffer with header, table and data.
 */
#include "srgb_profile.h"

#include <cmath>
#include <cstring>
#include <string>

namespace quillmere {
namespace {

// ICC numbers are big-endian.
void putU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  // Overwrites bytes in place and never grows the vector, so at + 4 must not exceed out.size().
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}
void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  putU32(out, out.size() - 4, v);
}
void appendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// The array reference accepts only four-character literals; their terminating zero is not written.
void appendSig(std::vector<uint8_t>& out, const char (&sig)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sig[i]));
}
// s15Fixed16Number
uint32_t fixed16(double v) {
  // Rounded to the nearest 1/65536: 1.0 gives 0x00010000, 0.9642 gives 63190 (0xF6D6). Going
  // through int32_t keeps a negative value's two's complement bits.
  return static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0)));
}

std::vector<uint8_t> xyzTag(double x, double y, double z) {
  std::vector<uint8_t> t;
  appendSig(t, "XYZ ");
  appendU32(t, 0);
  appendU32(t, fixed16(x));
  appendU32(t, fixed16(y));
  appendU32(t, fixed16(z));
  return t;
}

std::vector<uint8_t> descriptionTag(const std::string& text) {
  std::vector<uint8_t> t;
  appendSig(t, "desc");
  appendU32(t, 0);
  // The count includes the terminating zero: 5 for "sRGB".
  appendU32(t, static_cast<uint32_t>(text.size() + 1));
  t.insert(t.end(), text.begin(), text.end());
  t.push_back(0);
  appendU32(t, 0);             // Unicode language
  appendU32(t, 0);             // Unicode count
  appendU16(t, 0);             // ScriptCode code
  t.push_back(0);              // ScriptCode count
  t.resize(t.size() + 67, 0);  // ScriptCode description
  return t;
}

std::vector<uint8_t> textTag(const std::string& text) {
  std::vector<uint8_t> t;
  appendSig(t, "text");
  appendU32(t, 0);
  t.insert(t.end(), text.begin(), text.end());
  t.push_back(0);
  return t;
}

std::vector<uint8_t> srgbCurveTag() {
  constexpr int kEntries = 1024;
  std::vector<uint8_t> t;
  appendSig(t, "curv");
  appendU32(t, 0);
  appendU32(t, kEntries);
  for (int i = 0; i < kEntries; ++i) {
    // Dividing by kEntries - 1 makes the last entry exactly 1, stored as 65535; entry 1 is on the
    // linear part and stores 5.
    const double v = i / double(kEntries - 1);
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    appendU16(t, static_cast<uint16_t>(std::lround(linear * 65535.0)));
  }
  return t;
}

std::vector<uint8_t> buildProfile() {
  struct Tag {
    const char* signature;
    size_t data;  // index into `blocks`
  };
  // The tags below refer to these blocks by position, so a reordering here must be matched there.
  std::vector<std::vector<uint8_t>> blocks = {
      descriptionTag("sRGB"),
      textTag("No copyright, use freely"),
      xyzTag(0.9642, 1.0, 0.8249),
      xyzTag(0.4360747, 0.2225045, 0.0139322),
      xyzTag(0.3850649, 0.7168786, 0.0971045),
      xyzTag(0.1430804, 0.0606169, 0.7141733),
      srgbCurveTag(),
  };
  // The three tone curves share one block of data.
  const Tag tags[] = {{"desc", 0}, {"cprt", 1}, {"wtpt", 2}, {"rXYZ", 3}, {"gXYZ", 4},
                      {"bXYZ", 5}, {"rTRC", 6}, {"gTRC", 6}, {"bTRC", 6}};
  const size_t tagCount = std::size(tags);

  // First pass: where each block goes, every one on a 4-byte boundary.
  std::vector<size_t> offsets(blocks.size());
  // Header, tag count and 12 bytes per tag: 240 for nine tags.
  size_t end = 128 + 4 + 12 * tagCount;
  for (size_t i = 0; i < blocks.size(); ++i) {
    offsets[i] = end;
    // Rounds up to a multiple of 4: the 95-byte description takes 96, so the next block starts at
    // 336.
    end += (blocks[i].size() + 3) / 4 * 4;
  }

  std::vector<uint8_t> out(end, 0);
  putU32(out, 0, static_cast<uint32_t>(end));
  putU32(out, 8, 0x02100000);  // version 2.1
  std::memcpy(&out[12], "mntrRGB XYZ ", 12);
  const uint16_t date[6] = {2026, 1, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    out[24 + 2 * i] = static_cast<uint8_t>(date[i] >> 8);
    out[25 + 2 * i] = static_cast<uint8_t>(date[i]);
  }
  std::memcpy(&out[36], "acsp", 4);
  putU32(out, 64, 0);  // perceptual
  putU32(out, 68, fixed16(0.9642));
  putU32(out, 72, fixed16(1.0));
  putU32(out, 76, fixed16(0.8249));

  putU32(out, 128, static_cast<uint32_t>(tagCount));
  for (size_t i = 0; i < tagCount; ++i) {
    const size_t entry = 132 + 12 * i;
    std::memcpy(&out[entry], tags[i].signature, 4);
    putU32(out, entry + 4, static_cast<uint32_t>(offsets[tags[i].data]));
    // The size without padding; the gaps stay zero from the buffer's initialisation.
    putU32(out, entry + 8, static_cast<uint32_t>(blocks[tags[i].data].size()));
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    std::memcpy(&out[offsets[i]], blocks[i].data(), blocks[i].size());
  return out;
}

}  // namespace

const std::vector<uint8_t>& srgbIccProfile() {
  static const std::vector<uint8_t> profile = buildProfile();  // thread-safe initialisation
  return profile;
}

}  // namespace quillmere
