// The MVX / MVXF slide file: layout constants, a validating reader and a streaming writer.
// docs/mvx-format.md describes the bytes; this header is the only code that knows them.
//
// Thread safety: a MvxFile is immutable after open(); readBytes() uses pread and may be called
// from any number of threads at once. A MvxWriter is used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scopiora {

inline constexpr std::array<char, 8> kMagic = {'M', 'V', 'X', 'S', 'L', 'I', 'D', 'E'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kFlagFluorescence = 1;

inline constexpr std::size_t kHeaderSize = 160;
inline constexpr std::size_t kLevelRecordSize = 32;
inline constexpr std::size_t kChannelNameSize = 1024;  // name plus its terminating zero
inline constexpr std::size_t kChannelRecordSize = kChannelNameSize + 12;
inline constexpr std::size_t kTileEntrySize = 16;
inline constexpr std::size_t kAssociatedRecordSize = 24;

// Limits a reader enforces, so that a damaged header cannot make it allocate or loop absurdly.
inline constexpr std::uint32_t kMaxDimension = 1u << 24;
inline constexpr std::uint32_t kMinTileSize = 16;
inline constexpr std::uint32_t kMaxTileSize = 4096;
inline constexpr std::uint32_t kMaxChannels = 64;
inline constexpr std::int32_t kMaxScanScale = 1000;
inline constexpr std::uint32_t kMaxImageBytes = 256u << 20;
inline constexpr std::uint32_t kMaxAssociatedEdge = 65535;

enum class Associated : int { kThumbnail = 0, kMacro = 1, kLabel = 2 };
inline constexpr int kAssociatedCount = 3;
const char* associatedName(Associated kind);

struct LevelGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint64_t firstEntry = 0;  // index of the level's first tile entry
};

// The pyramid of a base size: the base first, each next level halving both sides (integer
// division), down to and including the first level whose width or height is at most tileSize.
std::vector<LevelGeometry> pyramidGeometry(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t tileSize, std::uint32_t planes);

struct ChannelRecord {
  std::string name;  // at most kChannelNameSize - 1 bytes, no zero byte
  int red = 0;
  int green = 0;
  int blue = 0;
};

struct SlideLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tileSize = 256;
  std::int32_t scanScale = 40;
  float micronsPerPixel = 0.25f;
  bool fluorescence = false;
  std::vector<ChannelRecord> channels;  // fluorescence only: one grey plane per channel

  // Planes per tile: 1 (an RGB JPEG) for brightfield, one grey JPEG per channel otherwise.
  std::uint32_t planes() const {
    return fluorescence ? static_cast<std::uint32_t>(channels.size()) : 1u;
  }
};

struct TileEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // 0: the slide lacks this tile
};

struct AssociatedImage {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // 0: absent
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Checks a layout before it is written; an empty result means valid.
std::string validateLayout(const SlideLayout& layout);

class MvxFile {
 public:
  // Opens and fully validates a slide file: every table and every tile or image reference
  // must lie inside the file. nullptr and a message in *error when it cannot be read.
  static std::unique_ptr<MvxFile> open(const std::string& path, std::string* error);
  ~MvxFile();
  MvxFile(const MvxFile&) = delete;
  MvxFile& operator=(const MvxFile&) = delete;

  const SlideLayout& layout() const { return layout_; }
  const std::vector<LevelGeometry>& levels() const { return levels_; }
  std::uint64_t fileSize() const { return fileSize_; }
  // plane is 0-based (the channel index for MVXF, 0 for MVX); the caller checks the ranges.
  TileEntry tile(std::size_t level, std::uint32_t column, std::uint32_t row,
                 std::uint32_t plane) const;
  const AssociatedImage& associated(Associated kind) const {
    return associated_[static_cast<int>(kind)];
  }
  // Reads length bytes at offset into destination; false on an I/O error or short file.
  bool readBytes(std::uint64_t offset, std::size_t length, void* destination) const;
  // The whole stream of a tile or image; empty when absent or unreadable.
  std::vector<unsigned char> readTile(std::size_t level, std::uint32_t column, std::uint32_t row,
                                      std::uint32_t plane) const;
  std::vector<unsigned char> readAssociated(Associated kind) const;

 private:
  MvxFile() = default;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
  SlideLayout layout_;
  std::vector<LevelGeometry> levels_;
  std::vector<TileEntry> entries_;
  std::array<AssociatedImage, kAssociatedCount> associated_{};
};

// Streams a slide file: tiles are appended in any order as they come, the tables and the
// header are written by finish(). The file is made under a temporary name and renamed into
// place by finish(), so a failed run never leaves a half-written slide behind.
class MvxWriter {
 public:
  static std::unique_ptr<MvxWriter> create(const std::string& path, const SlideLayout& layout,
                                           std::string* error);
  ~MvxWriter();
  MvxWriter(const MvxWriter&) = delete;
  MvxWriter& operator=(const MvxWriter&) = delete;

  const std::vector<LevelGeometry>& levels() const { return levels_; }
  // An empty stream records the tile as absent.
  bool writeTile(std::size_t level, std::uint32_t column, std::uint32_t row, std::uint32_t plane,
                 std::span<const unsigned char> jpeg);
  bool writeAssociated(Associated kind, std::uint32_t width, std::uint32_t height,
                       std::span<const unsigned char> jpeg);
  bool finish();
  const std::string& error() const { return error_; }

 private:
  MvxWriter() = default;
  bool append(const void* data, std::size_t length);
  bool flush();
  bool fail(const std::string& message);

  int fd_ = -1;
  std::string path_;
  std::string temporaryPath_;
  SlideLayout layout_;
  std::vector<LevelGeometry> levels_;
  std::vector<TileEntry> entries_;
  std::array<AssociatedImage, kAssociatedCount> associated_{};
  std::vector<unsigned char> buffer_;
  std::uint64_t position_ = 0;  // file offset of the next appended byte
  bool finished_ = false;
  std::string error_;
};

}  // namespace scopiora
