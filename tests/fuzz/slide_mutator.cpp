/*
 * Turns input bytes into another slide that still agrees with itself. mutateSlide() tosses a coin
 * between libFuzzer's byte mutation and the structured path: parse() copies the file into a Slide,
 * mutate() changes one aspect of it, and build() computes offsets, level table and lengths afresh.
 * Changes that alter the number of tile entries go through retile(), because build() trusts
 * entries to match the geometry. Whatever the structured path cannot parse, change or fit falls
 * back to byte mutation of the untouched input. One generator seeded by the caller drives the
 * choices here.
 */
#include "tests/fuzz/slide_mutator.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A channel record is a 1024-byte name and three 32-bit colours, 1036 in total; an image record is
// two 32-bit sizes, then a 64-bit offset and length. A tile entry uses 12 of its 16 bytes: a
// 64-bit offset and a 32-bit length. parse() and build() both step by these sizes.
constexpr std::size_t kHeaderSize = 64, kChannelRecord = 1036, kImageRecord = 24, kLevelRecord = 16,
                      kTileEntry = 16;
constexpr char kMagic[8] = {'M', 'V', 'X', 'S', 'L', 'I', 'D', 'E'};
// Rebuilt slides stay small: a mutation that needs more entries falls back to bytes.
constexpr std::uint64_t kMaxEntries = 4096;

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) {
  return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}
// Shifts give little-endian bytes on any host; the four bytes at the position must already exist,
// as nothing here grows the vector.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Subtracts rather than adds, since offset + length could wrap. With size 100, offset 90 and
// length 2^64 - 50 the sum would wrap to 40 and pass, while 100 - 90 = 10 refuses it.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

struct LevelSize {
  std::uint32_t width, height, columns, rows;
};
// Halves the size until either side fits in one tile; t must not be 0. For 1000 x 600 and tile 256
// this gives 4 x 3, 2 x 2 (500 x 300) and 1 x 1 (250 x 150) tiles, 17 in all. A thin slide can
// stop with many columns left: 1000 x 10 with tile 16 is one level of 63 x 1.
std::vector<LevelSize> levelsOf(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
  std::vector<LevelSize> levels;
  for (;;) {
    levels.push_back({w, h, (w + t - 1) / t, (h + t - 1) / t});
    if (w <= t || h <= t) return levels;
    w /= 2;
    h /= 2;
  }
}

struct Image {
  std::uint32_t width = 0, height = 0;
  Bytes jpeg;  // empty: the slide has no such image
};
struct Channel {
  std::array<std::uint8_t, 1024> name{};
  std::uint32_t red = 0, green = 0, blue = 0;
};

// A slide as streams and choices; build() lays it out.
struct Slide {
  std::uint32_t kind = 0, width = 0, height = 0, tileSize = 0, scanScale = 40;
  std::uint32_t mppBits = 0x3e800000u;  // 0.25f
  std::vector<Channel> channels;
  std::array<Image, 3> images;  // thumbnail, macro, label
  std::vector<Bytes> streams;   // distinct tile streams
  // Runs by level, then row, column and plane. Several entries may name the same stream, and the
  // count must equal entryCount() when build() runs.
  std::vector<int> entries;     // per tile entry: a stream, or -1 for a missing tile

  // Kind 1 has one tile entry per channel at each position, so changing the channel count changes
  // the number of entries too.
  std::uint32_t planes() const {
    return kind == 1 ? static_cast<std::uint32_t>(channels.size()) : 1;
  }
  std::uint64_t entryCount() const {
    std::uint64_t n = 0;
    for (const LevelSize& l : levelsOf(width, height, tileSize))
      n += static_cast<std::uint64_t>(l.columns) * l.rows;
    return n * planes();
  }
};

// Accepts a file only when its directory has the exact length its header implies, so the fixed
// steps below stay within the input. Single images or tiles that point outside the file are taken
// as absent instead of failing the parse.
std::optional<Slide> parse(const std::uint8_t* d, std::size_t n) {
  if (n < kHeaderSize || std::memcmp(d, kMagic, 8) != 0) return std::nullopt;
  Slide s;
  s.kind = get32(d + 12);
  s.width = get32(d + 16);
  s.height = get32(d + 20);
  s.tileSize = get32(d + 24);
  s.scanScale = get32(d + 28);
  s.mppBits = get32(d + 32);
  const std::uint32_t channelCount = get32(d + 40);
  const std::uint64_t dirOffset = get64(d + 48), dirLength = get64(d + 56);
  // Must come before levelsOf(), which divides by tileSize, and before channels is sized from the
  // input. The limit of 2^22 on each side also keeps w + t - 1 within 32 bits.
  if (s.kind > 1 || s.width < 1 || s.height < 1 || s.width > (1u << 22) || s.height > (1u << 22) ||
      s.tileSize < 16 || s.tileSize > 4096 || channelCount > 64 ||
      (s.kind == 0 && channelCount != 0) || (s.kind == 1 && channelCount == 0))
    return std::nullopt;
  s.channels.resize(channelCount);
  const auto levels = levelsOf(s.width, s.height, s.tileSize);
  const std::uint64_t entries = s.entryCount();
  // Tested before the entry loop, because 2^22 x 2^22 pixels with tile 16 would already mean 2^36
  // entries on the first level.
  if (entries > kMaxEntries) return std::nullopt;
  // A slide of kind 0 with a single tile needs 3 * 24 + 16 + 16 = 104 bytes.
  const std::uint64_t expected = channelCount * kChannelRecord + 3 * kImageRecord +
                                 levels.size() * kLevelRecord + entries * kTileEntry;
  if (dirLength != expected || !inside(dirOffset, dirLength, n)) return std::nullopt;
  const std::uint8_t* p = d + dirOffset;
  for (Channel& c : s.channels) {
    std::memcpy(c.name.data(), p, c.name.size());
    c.red = get32(p + 1024);
    c.green = get32(p + 1028);
    c.blue = get32(p + 1032);
    p += kChannelRecord;
  }
  for (Image& image : s.images) {
    const std::uint64_t offset = get64(p + 8), length = get64(p + 16);
    // Otherwise the image keeps its defaults, and its stated size is dropped together with the
    // stream.
    if (length > 0 && inside(offset, length, n)) {
      image.width = get32(p);
      image.height = get32(p + 4);
      image.jpeg.assign(d + offset, d + offset + length);
    }
    p += kImageRecord;
  }
  // The level table is skipped unread; build() derives it again from the size and the tile size.
  p += levels.size() * kLevelRecord;
  std::map<std::pair<std::uint64_t, std::uint32_t>, int> seen;
  for (std::uint64_t i = 0; i < entries; ++i, p += kTileEntry) {
    const std::uint64_t offset = get64(p);
    const std::uint32_t length = get32(p + 8);
    if (length == 0 || !inside(offset, length, n)) {
      s.entries.push_back(-1);
      continue;
    }
    // Entries with the same offset and length share one stream, so a file that reuses a tile does
    // not grow when rebuilt. streams.size() is the index the new stream gets when it is added just
    // below.
    const auto [it, added] = seen.try_emplace({offset, length}, static_cast<int>(s.streams.size()));
    if (added) s.streams.emplace_back(d + offset, d + offset + length);
    s.entries.push_back(it->second);
  }
  return s;
}

// Lays out header space, tile streams, images and then the directory. Needs each entry to be
// negative or a valid index into streams, and as many entries as the geometry and planes call for;
// a mismatch would give a directory that parse() refuses.
Bytes build(const Slide& s) {
  const auto levels = levelsOf(s.width, s.height, s.tileSize);
  Bytes out(kHeaderSize, 0);
  std::vector<std::uint64_t> streamOffset;
  for (const Bytes& stream : s.streams) {
    // Noted before the append, while the end of out is still where this stream will start.
    streamOffset.push_back(out.size());
    out.insert(out.end(), stream.begin(), stream.end());
  }
  std::array<std::uint64_t, 3> imageOffset{};
  for (std::size_t i = 0; i < 3; ++i) {
    imageOffset[i] = out.size();
    out.insert(out.end(), s.images[i].jpeg.begin(), s.images[i].jpeg.end());
  }
  const std::uint64_t dirOffset = out.size();
  const std::uint64_t dirLength = s.channels.size() * kChannelRecord + 3 * kImageRecord +
                                  levels.size() * kLevelRecord + s.entries.size() * kTileEntry;
  // The zero fill matters: missing tiles are skipped below and stay length 0, which parse() reads
  // back as -1.
  out.resize(out.size() + dirLength, 0);
  std::size_t at = dirOffset;
  for (const Channel& c : s.channels) {
    std::memcpy(out.data() + at, c.name.data(), c.name.size());
    put32(out, at + 1024, c.red);
    put32(out, at + 1028, c.green);
    put32(out, at + 1032, c.blue);
    at += kChannelRecord;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const Image& image = s.images[i];
    put32(out, at, image.width);
    put32(out, at + 4, image.height);
    put64(out, at + 8, image.jpeg.empty() ? 0 : imageOffset[i]);
    put64(out, at + 16, image.jpeg.size());
    at += kImageRecord;
  }
  for (const LevelSize& l : levels) {
    put32(out, at, l.width);
    put32(out, at + 4, l.height);
    put32(out, at + 8, l.columns);
    put32(out, at + 12, l.rows);
    at += kLevelRecord;
  }
  for (const int e : s.entries) {
    if (e >= 0) {
      put64(out, at, streamOffset[static_cast<std::size_t>(e)]);
      put32(out, at + 8, static_cast<std::uint32_t>(s.streams[static_cast<std::size_t>(e)].size()));
    }
    at += kTileEntry;
  }
  // The header comes last because the directory's offset is known only after the streams are
  // placed. Bytes 44 to 47 are not set and keep the zero from the start.
  std::memcpy(out.data(), kMagic, 8);
  put32(out, 8, 1);
  put32(out, 12, s.kind);
  put32(out, 16, s.width);
  put32(out, 20, s.height);
  put32(out, 24, s.tileSize);
  put32(out, 28, s.scanScale);
  put32(out, 32, s.mppBits);
  put32(out, 36, static_cast<std::uint32_t>(levels.size()));
  put32(out, 40, static_cast<std::uint32_t>(s.channels.size()));
  put64(out, 48, dirOffset);
  put64(out, 56, dirLength);
  return out;
}

struct TjDestroy {
  void operator()(void* h) const noexcept { tjDestroy(h); }
};

// Sets the size a JPEG stream's frame header states; false when it has none.
bool claimSize(Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
  std::size_t at = 2;  // after SOI
  // Nine bytes cover the marker (2), segment length (2), precision (1), height (2) and width (2),
  // so the writes below stay inside the stream.
  while (at + 9 <= jpeg.size() && jpeg[at] == 0xFF) {
    const unsigned marker = jpeg[at + 1];
    // 0xC0 to 0xCF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width);
      return true;
    }
    // A segment's length counts its own two bytes but not the marker, hence the extra 2: a length
    // of 67 moves on by 69.
    at += 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
  }
  return false;
}

// A flat JPEG of width x height: grey (one component) or colour with the given subsampling.
Bytes flatJpeg(int width, int height, bool grey, int subsampling, std::uint8_t value) {
  static const std::unique_ptr<void, TjDestroy> encoder(tjInitCompress());
  const int components = grey ? 1 : 3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * components, value);
  for (std::size_t i = 1; i < pixels.size(); i += 3) pixels[i] = static_cast<std::uint8_t>(~value);
  // Null with length 0 makes TurboJPEG allocate the output, which is why tjFree releases it after
  // the copy.
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  Bytes out;
  if (encoder &&
      tjCompress2(encoder.get(), pixels.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB,
                  &jpeg, &length, grey ? TJSAMP_GRAY : subsampling, 75, 0) == 0)
    out.assign(jpeg, jpeg + length);
  tjFree(jpeg);
  return out;
}

using Random = std::minstd_rand;
// Gives 0 to n - 1; an n of 0 gives 0 instead of dividing by zero.
std::uint32_t pick(Random& r, std::uint32_t n) { return n == 0 ? 0 : r() % n; }

// New tiles for every entry of the slide's geometry: flat JPEGs at each position's true size
// (one stream per size), some missing, a few of the old streams put back in other places.
bool retile(Slide& s, Random& r) {
  // Comes before the streams are moved out, so a refusal does not lose them.
  if (s.entryCount() > kMaxEntries) return false;
  std::vector<Bytes> old = std::move(s.streams);
  s.streams.clear();
  s.entries.clear();
  const bool grey = s.kind == 1;
  const int samplings[] = {TJSAMP_444, TJSAMP_422, TJSAMP_420};
  const int sampling = samplings[pick(r, 3)];
  // Between one tile in 2 and one in 11 goes missing, settled once for the whole slide.
  const std::uint32_t missingOneIn = 2 + pick(r, 10);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> bySize;
  for (const LevelSize& l : levelsOf(s.width, s.height, s.tileSize)) {
    for (std::uint32_t row = 0; row < l.rows; ++row) {
      for (std::uint32_t column = 0; column < l.columns; ++column) {
        // Tiles at the right and bottom edges are cut to the level: at width 1000 with tile 256,
        // column 3 is 1000 - 768 = 232 wide.
        const std::uint32_t w = std::min(s.tileSize, l.width - column * s.tileSize);
        const std::uint32_t h = std::min(s.tileSize, l.height - row * s.tileSize);
        for (std::uint32_t plane = 0; plane < s.planes(); ++plane) {
          if (pick(r, missingOneIn) == 0) {
            s.entries.push_back(-1);
          } else if (!old.empty() && pick(r, 16) == 0) {
            // The old stream keeps its own size and colour type, which may not suit this position;
            // that mismatch is part of what is tried.
            s.streams.push_back(old[pick(r, static_cast<std::uint32_t>(old.size()))]);
            s.entries.push_back(static_cast<int>(s.streams.size() - 1));
          } else {
            // Shared by the levels and planes, so equal tile sizes reuse one JPEG and the file
            // stays small.
            auto [it, added] = bySize.try_emplace({w, h}, static_cast<int>(s.streams.size()));
            if (added)
              s.streams.push_back(flatJpeg(static_cast<int>(w), static_cast<int>(h), grey, sampling,
                                           static_cast<std::uint8_t>(r())));
            s.entries.push_back(it->second);
          }
        }
      }
    }
  }
  return true;
}

void randomChannels(Slide& s, Random& r, std::uint32_t count) {
  s.channels.assign(count, Channel{});
  for (std::uint32_t i = 0; i < count; ++i) {
    Channel& c = s.channels[i];
    // At most 1023 of the 1024 bytes are filled, so a zero still ends the longest name. The
    // characters mixed in below include the ones XML must escape.
    const std::uint32_t length = pick(r, 8) == 0 ? 1023 : 1 + pick(r, 12);
    for (std::uint32_t k = 0; k < length; ++k)
      c.name[k] =
          static_cast<std::uint8_t>(pick(r, 6) == 0 ? "&<>\"'%"[pick(r, 6)] : 'A' + pick(r, 26));
    c.red = pick(r, 256);
    c.green = pick(r, 256);
    c.blue = pick(r, 256);
  }
}

// One change of structure; false when the slide is left as it was.
bool mutate(Slide& s, Random& r, std::uint64_t maxPixels) {
  switch (pick(r, 10)) {
    case 0: {  // another size, biased to small and to sizes near a multiple of the tile
      const std::uint32_t limit = 2048;
      // Half of the draws stay within 1 to 64 and the rest go up to 2048, for each side on its
      // own.
      std::uint32_t w = 1 + pick(r, pick(r, 2) ? 64 : limit);
      std::uint32_t h = 1 + pick(r, pick(r, 2) ? 64 : limit);
      // One to four tiles, plus -1, 0 or 1: with tile 256 that can be 255, 256 or 257, on both
      // sides of the step to another column.
      if (pick(r, 3) == 0) w = s.tileSize * (1 + pick(r, 4)) + pick(r, 3) - 1;
      if (pick(r, 3) == 0) h = s.tileSize * (1 + pick(r, 4)) + pick(r, 3) - 1;
      // Checked before the slide is touched, so a size over the limit changes nothing.
      if (w < 1 || h < 1 || static_cast<std::uint64_t>(w) * h > maxPixels) return false;
      s.width = w;
      s.height = h;
      return retile(s, r);
    }
    case 1: {
      const std::uint32_t sizes[] = {16, 17, 24, 32, 48, 64, 100, 128, 240, 256, 512};
      // The list includes 17 and 100, which are not multiples of the 8-pixel JPEG block.
      s.tileSize = sizes[pick(r, 11)];
      return retile(s, r);
    }
    case 2:  // the other kind
      if (s.kind == 0) {
        s.kind = 1;
        randomChannels(s, r, 1 + pick(r, 4));
      } else {
        s.kind = 0;
        s.channels.clear();
      }
      return retile(s, r);
    case 3:
      if (s.kind != 1) return false;
      // Usually up to 6 channels, one time in four up to 64, the most that parse() accepts.
      randomChannels(s, r, 1 + pick(r, pick(r, 4) == 0 ? 64 : 6));
      return retile(s, r);
    case 4: {  // tiles go missing or come back
      if (s.entries.empty() || s.streams.empty()) return false;
      const std::uint32_t n = 1 + pick(r, 8);
      for (std::uint32_t i = 0; i < n; ++i) {
        int& e = s.entries[pick(r, static_cast<std::uint32_t>(s.entries.size()))];
        // A tile that comes back takes a random stream, perhaps of another size. The same entry
        // can be drawn twice and end as it began.
        e = e < 0 ? static_cast<int>(pick(r, static_cast<std::uint32_t>(s.streams.size()))) : -1;
      }
      return true;
    }
    case 5: {  // one stream replaced by a flat JPEG of a nearby size, or stating any size
      if (s.streams.empty()) return false;
      if (pick(r, 2) == 0)
        return claimSize(s.streams[pick(r, static_cast<std::uint32_t>(s.streams.size()))],
                         1 + pick(r, 65500), 1 + pick(r, 65500));
      // Up to two pixels larger than a tile, so streams too big for their place occur as well as
      // short ones. Grey or colour is drawn without regard to the slide's kind.
      const std::uint32_t w = 1 + pick(r, s.tileSize + 2), h = 1 + pick(r, s.tileSize + 2);
      s.streams[pick(r, static_cast<std::uint32_t>(s.streams.size()))] =
          flatJpeg(static_cast<int>(w), static_cast<int>(h), pick(r, 2) == 0, TJSAMP_420,
                   static_cast<std::uint8_t>(r()));
      return true;
    }
    case 6:  // images dropped or exchanged
      if (pick(r, 2) == 0)
        s.images[pick(r, 3)] = Image{};
      else
        std::swap(s.images[pick(r, 3)], s.images[pick(r, 3)]);
      return true;
    case 7: {  // an image states another size, in its record and its frame header alike
      Image& image = s.images[pick(r, 3)];
      if (image.jpeg.empty()) return false;
      const std::uint32_t w = 1 + pick(r, pick(r, 2) ? 2000 : 65500);
      const std::uint32_t h = 1 + pick(r, pick(r, 2) ? 2000 : 65500);
      // The record changes only after the frame header was found and rewritten, so the two cannot
      // disagree through a failed claim.
      return claimSize(image.jpeg, w, h) && (image.width = w, image.height = h, true);
    }
    case 8: {
      const std::uint32_t scales[] = {1, 2, 5, 10, 20, 40, 63, 100, 1000};
      s.scanScale = scales[pick(r, 9)];
      return true;
    }
    default: {
      const float mpps[] = {0.0001f, 0.1f, 0.25f, 0.5f, 1.0f, 7.3f, 1000.0f};
      // The slide holds the float as its 32-bit pattern, so the bits are copied; a cast would turn
      // 0.25 into 0.
      std::memcpy(&s.mppBits, &mpps[pick(r, 7)], sizeof s.mppBits);
      return true;
    }
  }
}

}  // namespace

std::size_t mutateSlide(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed,
                        std::uint64_t maxPixels) {
  Random r(seed);
  // Half of the mutations are libFuzzer's own, on the bytes: they find what a slide file that
  // breaks the format's rules does.
  if (pick(r, 2) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  // parse() copies what it needs, so data keeps the original bytes for the fallbacks until the
  // final memcpy.
  auto slide = parse(data, size);
  if (!slide || !mutate(*slide, r, maxPixels) || slide->entryCount() > kMaxEntries)
    return LLVMFuzzerMutate(data, size, maxSize);
  const Bytes out = build(*slide);
  // Falls back instead of cutting the file short, since the directory lies at the end and would be
  // lost first.
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace fuzz
