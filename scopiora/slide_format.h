// The MVX / MVXF slide file format (docs/mvx-format.md): layout arithmetic, the reader used by
// the stand-in SDK and by `mvxslide info`, and the writer used by the slide maker.
//
// Thread safety: a SlideFile is immutable after open(); readBytes() reads at an offset, with no
// shared file position, and may run from any number of threads at once. A SlideWriter belongs
// to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/published_file.h"
#include "scopiora/c_resource.h"

namespace scopiora {

inline constexpr char kMagic[8] = {'M', 'V', 'X', 'S', 'L', 'I', 'D', 'E'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kChannelRecordSize = 1036;    // name[1024], red, green, blue
inline constexpr std::size_t kChannelNameCapacity = 1024;  // including the terminating zero
inline constexpr std::size_t kImageRecordSize = 24;
inline constexpr std::size_t kLevelRecordSize = 16;
inline constexpr std::size_t kTileEntrySize = 16;

// Limits a reader enforces; anything beyond them is a damaged or hostile file.
inline constexpr std::uint32_t kMaxDimension = 1u << 22;
inline constexpr std::uint32_t kMinTileSize = 16;
inline constexpr std::uint32_t kMaxTileSize = 4096;
inline constexpr std::int32_t kMaxScanScale = 1000;
inline constexpr std::uint32_t kMaxChannels = 64;
inline constexpr std::uint32_t kMaxImageDimension = 65535;
inline constexpr std::uint64_t kMaxImageLength = 256u << 20;
inline constexpr std::uint64_t kMaxTileEntries = 64u << 20;  // a 1 GiB tile index
// A whole baseline JPEG codes every 8 x 8 block of its first component with at least two bits
// (a DC code and an end-of-block code), so it holds at most 256 pixels per byte; an image
// stated larger than that cannot be whole.
inline constexpr std::uint64_t kMaxPixelsPerJpegByte = 256;

enum class SlideKind : std::uint32_t { brightfield = 0, fluorescence = 1 };

// Associated images, in the order of their records.
enum class ImageSlot : int { thumbnail = 0, macro = 1, label = 2 };
inline constexpr int kImageSlots = 3;
const char* imageSlotName(ImageSlot slot);

struct Channel {
  std::string name;  // at most 1023 bytes
  int red = 0;
  int green = 0;
  int blue = 0;
};

// What a slide is, before any pixel: enough to derive its whole layout.
struct SlideDescription {
  SlideKind kind = SlideKind::brightfield;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tileSize = 256;
  std::int32_t scanScale = 40;
  float micronsPerPixel = 0.25f;
  std::vector<Channel> channels;  // fluorescence only
};

struct Level {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint64_t firstEntry = 0;  // index of the level's first tile entry
};

struct TileEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // 0: the slide lacks this tile
};

struct ImageRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: the slide has no such image
};

// The pyramid: the base first, each next level halving width and height (integer division),
// down to and including the first level whose width or height is at most the tile size.
std::vector<Level> pyramidLevels(std::uint32_t width, std::uint32_t height, std::uint32_t tileSize);

// Tile planes per tile position: 1 colour plane, or one grey plane per channel.
std::uint32_t planeCount(const SlideDescription& description);

// Returns an empty string when the description can be written and read back, else why not.
std::string checkDescription(const SlideDescription& description);

// Bytes of the directory (channel table, image records, level table, tile index).
std::uint64_t directoryLength(const SlideDescription& description,
                              const std::vector<Level>& levels);

// A slide file opened for reading; everything but tiles is loaded and checked by open().
class SlideFile {
 public:
  // Opens and validates path. On failure returns null and sets error to a sentence.
  static std::unique_ptr<SlideFile> open(const std::string& path, std::string& error);

  const SlideDescription& description() const noexcept { return description_; }
  const std::vector<Level>& levels() const noexcept { return levels_; }
  std::uint32_t planes() const noexcept { return planes_; }
  std::uint64_t fileSize() const noexcept { return fileSize_; }
  const TileEntry& entry(std::uint64_t index) const { return entries_[index]; }
  std::uint64_t entryCount() const noexcept { return entries_.size(); }

  // Index of the entry of the tile whose top-left pixel is (x, y) in level, plane 0-based;
  // none when the position is not a tile origin inside the level.
  std::optional<std::uint64_t> tileEntry(std::size_t level, long long x, long long y,
                                         std::uint32_t plane) const;

  // The level read at levelScale (scanScale / 2^n, within 1 % relative), if any.
  std::optional<std::size_t> levelForScale(float levelScale) const;

  // Copies length bytes at offset into out; false on a short read or an I/O error.
  bool readBytes(std::uint64_t offset, std::size_t length, unsigned char* out) const;

  const ImageRecord& imageRecord(ImageSlot slot) const { return images_[static_cast<int>(slot)]; }
  const std::vector<unsigned char>& imageData(ImageSlot slot) const {
    return imageData_[static_cast<int>(slot)];
  }

 private:
  SlideFile() = default;
  bool load(const std::string& path, std::string& error);

  pyravert::platform::File file_;
  std::uint64_t fileSize_ = 0;
  SlideDescription description_;
  std::vector<Level> levels_;
  std::uint32_t planes_ = 1;
  std::vector<TileEntry> entries_;
  std::array<ImageRecord, kImageSlots> images_{};
  std::array<std::vector<unsigned char>, kImageSlots> imageData_{};
};

// Writes a slide: the header is reserved first, tiles and images are appended in any order
// (each tile at its entry index), and finish() writes the directory and the real header.
// The file is written as PATH.partial beside it and appears under its final name, replacing
// what was there, only when finish() succeeds; otherwise the partial file is removed.
class SlideWriter {
 public:
  SlideWriter() = default;
  SlideWriter(const SlideWriter&) = delete;
  SlideWriter& operator=(const SlideWriter&) = delete;
  ~SlideWriter();

  bool open(const std::string& path, const SlideDescription& description, std::string& error);
  const std::vector<Level>& levels() const noexcept { return levels_; }
  std::uint32_t planes() const noexcept { return planes_; }
  std::uint64_t entryIndex(std::size_t level, std::uint32_t column, std::uint32_t row,
                           std::uint32_t plane) const;

  // Appends one tile's JPEG stream for entry index; length 0 leaves the tile missing.
  bool writeTile(std::uint64_t index, const unsigned char* data, std::size_t length,
                 std::string& error);
  bool writeImage(ImageSlot slot, std::uint32_t width, std::uint32_t height,
                  const unsigned char* data, std::size_t length, std::string& error);
  bool finish(std::string& error);

 private:
  bool append(const unsigned char* data, std::size_t length, std::string& error);

  std::string path_;
  std::string temporaryPath_;  // for messages
  pyravert::platform::Folder folder_;
  pyravert::platform::PublishedFile output_;  // in folder_
  CFile stream_;  // buffered writes, over a duplicate of output_'s file
  std::uint64_t position_ = 0;
  SlideDescription description_;
  std::vector<Level> levels_;
  std::uint32_t planes_ = 1;
  std::vector<TileEntry> entries_;
  std::array<ImageRecord, kImageSlots> images_{};
};

}  // namespace scopiora
