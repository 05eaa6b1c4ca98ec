/*
 * Reads and writes a tiled slide container: a fixed header at offset 0, JPEG streams, and a
 * directory that locates them. Reader and writer share one layout arithmetic: checkDescription
 * bounds a description, pyramidLevels derives the levels from it, and directoryLength gives the
 * exact directory size, so stored counts and sizes serve only as cross-checks. SlideFile::load
 * works from header to directory to entries and tests each value before using it to size or place
 * anything. SlideWriter must be opened first, then takes tiles and images in arrival order, with
 * position_ as the offset of the next byte, and finish writes the directory and then the header.
 */
#include "scopiora/slide_format.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/paths.h"
#include "scopiora/jpeg_codec.h"

namespace scopiora {
namespace platform = pyravert::platform;
namespace {

// Little-endian fields, written and read byte by byte so that the host's order never matters.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  // The cast must come before the shift: a byte promotes to int, which is too narrow for shifts
  // that reach 56 bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Header field offsets.
constexpr std::size_t kOffVersion = 8, kOffKind = 12, kOffWidth = 16, kOffHeight = 20,
                      kOffTileSize = 24, kOffScanScale = 28, kOffMpp = 32, kOffLevelCount = 36,
                      kOffChannelCount = 40, kOffReserved = 44, kOffDirectoryOffset = 48,
                      kOffDirectoryLength = 56;

// Largest tile stream a reader accepts: twice the raw pixels of a tile and some slack.
std::uint64_t maxTileLength(std::uint32_t tileSize) {
  // The product is formed in 64 bits. A tile size of 256 gives 256 * 256 * 3 * 2 + 65536 = 458752
  // bytes; the largest, 4096, gives 100728832, which still fits the 32-bit length of a tile entry.
  return static_cast<std::uint64_t>(tileSize) * tileSize * 3 * 2 + 65536;
}

// Reads errno, so call it directly after the failing call, before anything else can change the
// value.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// True when [offset, offset + length) lies inside a file of fileSize bytes.
bool insideFile(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
  // Comparing length with the remaining space avoids offset + length, which could wrap: offset
  // 2^64 - 1 with length 2 would sum to 1 and seem to fit. The first test keeps the subtraction
  // from going below zero.
  return offset <= fileSize && length <= fileSize - offset;
}

}  // namespace

const char* imageSlotName(ImageSlot slot) {
  switch (slot) {
    case ImageSlot::thumbnail:
      return "thumbnail";
    case ImageSlot::macro:
      return "macro";
    case ImageSlot::label:
      return "label";
  }
  // Reached only by a value outside the enumerators, which a cast from int can produce.
  return "image";
}

// Rounds columns and rows up so that partial tiles at the right and bottom edges count. 1000 x 600
// with tile size 256 gives 1000 x 600 (4 x 3 tiles), 500 x 300 (2 x 2) and 250 x 150 (1 x 1), then
// stops. firstEntry stays 0 here; load and SlideWriter::open fill it in, since it depends on the
// plane count. Sizes should have passed checkDescription, which keeps the rounding sum within 32
// bits.
std::vector<Level> pyramidLevels(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t tileSize) {
  std::vector<Level> levels;
  if (width == 0 || height == 0 || tileSize == 0) return levels;
  std::uint32_t w = width, h = height;
  for (;;) {
    Level level;
    level.width = w;
    level.height = h;
    level.columns = (w + tileSize - 1) / tileSize;
    level.rows = (h + tileSize - 1) / tileSize;
    levels.push_back(level);
    // Stops as soon as either side fits in one tile. Both sides are therefore at least 2 when
    // halved, and no level can have a zero side.
    if (w <= tileSize || h <= tileSize) break;
    w /= 2;
    h /= 2;
  }
  return levels;
}

// A fluorescence slide without channels gets 0 planes, and so no tile entries at all.
std::uint32_t planeCount(const SlideDescription& d) {
  return d.kind == SlideKind::fluorescence ? static_cast<std::uint32_t>(d.channels.size()) : 1;
}

// Runs on both sides: the writer refuses what the reader would refuse. The order of the tests
// matters, because pyramidLevels is called only after the dimensions and the tile size are known
// to be in range.
std::string checkDescription(const SlideDescription& d) {
  if (d.kind != SlideKind::brightfield && d.kind != SlideKind::fluorescence)
    return "unknown slide kind";
  if (d.width < 1 || d.height < 1 || d.width > kMaxDimension || d.height > kMaxDimension)
    return "width and height must be 1 to " + std::to_string(kMaxDimension);
  if (d.tileSize < kMinTileSize || d.tileSize > kMaxTileSize)
    return "tile size must be " + std::to_string(kMinTileSize) + " to " +
           std::to_string(kMaxTileSize);
  if (d.scanScale < 1 || d.scanScale > kMaxScanScale)
    return "scan scale must be 1 to " + std::to_string(kMaxScanScale);
  // The finite test is needed for NaN, which would pass both comparisons; the reader takes this
  // value from raw header bits, so any pattern can turn up.
  if (!std::isfinite(d.micronsPerPixel) || d.micronsPerPixel <= 0 || d.micronsPerPixel > 1000)
    return "microns per pixel must be above 0 and at most 1000";
  if (d.kind == SlideKind::brightfield && !d.channels.empty())
    return "a brightfield slide has no channels";
  if (d.channels.size() > kMaxChannels)
    return "at most " + std::to_string(kMaxChannels) + " channels";
  std::uint64_t positions = 0;
  for (const Level& level : pyramidLevels(d.width, d.height, d.tileSize))
    positions += static_cast<std::uint64_t>(level.columns) * level.rows;
  // Counting at least one plane keeps the limit effective when the channel list is empty, as it is
  // when load checks the header before reading the channel table.
  if (positions * std::max<std::uint64_t>(1, d.channels.size()) > kMaxTileEntries)
    return "more than " + std::to_string(kMaxTileEntries) + " tiles";
  for (const Channel& c : d.channels) {
    // A name of at most 1023 bytes leaves room in the 1024-byte field for the zero that load
    // searches for.
    if (c.name.size() >= kChannelNameCapacity) return "channel name longer than 1023 bytes";
    // The reader ends a name at its first zero byte, so an embedded one would cut the name short
    // on the way back.
    if (c.name.find('\0') != std::string::npos) return "channel name holds a zero byte";
    for (int v : {c.red, c.green, c.blue})
      if (v < 0 || v > 255) return "channel colour components must be 0 to 255";
  }
  return {};
}

// For a brightfield slide of 1000 x 600 with tile size 256 there are 3 levels and 12 + 4 + 1 = 17
// tiles: 0 for channels, 3 * 24 for images, 3 * 16 for levels and 17 * 16 for tiles, 392 bytes in
// all.
std::uint64_t directoryLength(const SlideDescription& d, const std::vector<Level>& levels) {
  std::uint64_t tiles = 0;
  for (const Level& level : levels) tiles += static_cast<std::uint64_t>(level.columns) * level.rows;
  return d.channels.size() * kChannelRecordSize + kImageSlots * kImageRecordSize +
         levels.size() * kLevelRecordSize + tiles * planeCount(d) * kTileEntrySize;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::unique_ptr<SlideFile> SlideFile::open(const std::string& path, std::string& error) {
  // The constructor is private, so std::make_unique cannot be used. The object is handed out only
  // after load succeeds; on failure the pointer destroys the half-filled one.
  std::unique_ptr<SlideFile> file(new SlideFile());
  if (!file->load(path, error)) return nullptr;
  return file;
}

bool SlideFile::readBytes(std::uint64_t offset, std::size_t length, unsigned char* out) const {
  // false also when the file became shorter since it was opened
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         file_.readAt(static_cast<std::int64_t>(offset), out, length);
}

// Fills the members step by step and stops at the first fault with error set. Sizes from the file
// are bounded before they reach an allocation, so keep each check ahead of the resize or read that
// relies on it.
bool SlideFile::load(const std::string& path, std::string& error) {
  file_ = platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting);
  if (!file_) {
    error = systemError("cannot open", path);
    return false;
  }
  platform::FileInfo info;
  if (!file_.info(&info)) {
    error = systemError("cannot examine", path);
    return false;
  }
  if (info.kind != platform::Kind::kFile) {
    error = path + " is not a regular file";
    return false;
  }
  fileSize_ = static_cast<std::uint64_t>(info.size);
  // Guarantees that the fixed-size header read below has all its bytes.
  if (fileSize_ < kHeaderSize) {
    error = "file too short for a slide header";
    return false;
  }
  unsigned char header[kHeaderSize];
  if (!readBytes(0, kHeaderSize, header)) {
    error = systemError("cannot read", path);
    return false;
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    error = "not a slide file (wrong magic)";
    return false;
  }
  if (get32(header + kOffVersion) != kVersion) {
    error = "unsupported format version " + std::to_string(get32(header + kOffVersion));
    return false;
  }
  const std::uint32_t kind = get32(header + kOffKind);
  // Tested as a raw number, so that the cast below yields only a declared SlideKind.
  if (kind > 1) {
    error = "unknown slide kind " + std::to_string(kind);
    return false;
  }
  description_.kind = static_cast<SlideKind>(kind);
  description_.width = get32(header + kOffWidth);
  description_.height = get32(header + kOffHeight);
  description_.tileSize = get32(header + kOffTileSize);
  description_.scanScale = static_cast<std::int32_t>(get32(header + kOffScanScale));
  description_.micronsPerPixel = std::bit_cast<float>(get32(header + kOffMpp));
  const std::uint32_t levelCount = get32(header + kOffLevelCount);
  const std::uint32_t channelCount = get32(header + kOffChannelCount);
  const std::uint64_t directoryOffset = get64(header + kOffDirectoryOffset);
  const std::uint64_t directorySize = get64(header + kOffDirectoryLength);

  // Must precede the resize of the channel list, which takes this count as its size.
  if (description_.kind == SlideKind::brightfield ? channelCount != 0
                                                  : channelCount > kMaxChannels) {
    error = "bad channel count " + std::to_string(channelCount);
    return false;
  }
  // Checked before the channel table is read: the description without channels.
  if (std::string why = checkDescription(description_); !why.empty()) {
    error = "bad header: " + why;
    return false;
  }
  levels_ = pyramidLevels(description_.width, description_.height, description_.tileSize);
  // The levels follow from the slide size alone; the stored count has to agree, or the level table
  // would be read at the wrong length.
  if (levelCount != levels_.size()) {
    error = "header states " + std::to_string(levelCount) + " levels where the size gives " +
            std::to_string(levels_.size());
    return false;
  }
  // Sized before the names and colours are known, because planeCount and directoryLength depend on
  // the number of channels.
  description_.channels.resize(channelCount);
  planes_ = planeCount(description_);
  const std::uint64_t expectedDirectory = directoryLength(description_, levels_);
  // The exact match is what lets p walk through all four tables below without a bounds check at
  // each record.
  if (directorySize != expectedDirectory) {
    error = "directory length " + std::to_string(directorySize) + " where the header gives " +
            std::to_string(expectedDirectory);
    return false;
  }
  if (directoryOffset < kHeaderSize || !insideFile(directoryOffset, directorySize, fileSize_)) {
    error = "directory lies outside the file";
    return false;
  }
  // Allocated only after the range was found inside the file, so a false length cannot demand more
  // memory than the file has bytes.
  std::vector<unsigned char> directory(static_cast<std::size_t>(directorySize));
  if (!readBytes(directoryOffset, directory.size(), directory.data())) {
    error = systemError("cannot read the directory of", path);
    return false;
  }
  const unsigned char* p = directory.data();

  for (std::uint32_t c = 0; c < channelCount; ++c, p += kChannelRecordSize) {
    // The search is limited to the name field, so a name without a terminator cannot run on into
    // the colours or the next record.
    const void* end = std::memchr(p, 0, kChannelNameCapacity);
    if (end == nullptr) {
      error = "channel " + std::to_string(c + 1) + " has an unterminated name";
      return false;
    }
    Channel& channel = description_.channels[c];
    channel.name.assign(reinterpret_cast<const char*>(p),
                        static_cast<std::size_t>(static_cast<const unsigned char*>(end) - p));
    channel.red = static_cast<std::int32_t>(get32(p + 1024));
    channel.green = static_cast<std::int32_t>(get32(p + 1028));
    channel.blue = static_cast<std::int32_t>(get32(p + 1032));
  }
  // The second pass covers what was unknown at the first: the colour components, and the tile
  // limit multiplied by the real number of channels.
  if (std::string why = checkDescription(description_); !why.empty()) {
    error = "bad channel table: " + why;
    return false;
  }

  for (int i = 0; i < kImageSlots; ++i, p += kImageRecordSize) {
    ImageRecord& image = images_[i];
    image.width = get32(p);
    image.height = get32(p + 4);
    image.offset = get64(p + 8);
    image.length = get64(p + 16);
    // A zero length marks an absent image. Its other fields are cleared, so callers never see a
    // size or offset that was not checked.
    if (image.length == 0) {
      image = ImageRecord{};
      continue;
    }
    const char* name = imageSlotName(static_cast<ImageSlot>(i));
    if (image.width < 1 || image.height < 1 || image.width > kMaxImageDimension ||
        image.height > kMaxImageDimension || image.length > kMaxImageLength ||
        image.offset < kHeaderSize || !insideFile(image.offset, image.length, fileSize_)) {
      error = std::string("bad ") + name + " record";
      return false;
    }
    // Images are held in memory from here on, each at most kMaxImageLength bytes, while tiles are
    // only located and their bytes left unread.
    imageData_[i].resize(static_cast<std::size_t>(image.length));
    if (!readBytes(image.offset, imageData_[i].size(), imageData_[i].data())) {
      error = systemError(std::string("cannot read the ") + name + " of", path);
      return false;
    }
    JpegHeader jpeg;
    if (!readJpegHeader(imageData_[i].data(), imageData_[i].size(), jpeg) ||
        jpeg.width != static_cast<int>(image.width) ||
        jpeg.height != static_cast<int>(image.height)) {
      error = std::string("the ") + name + " is not a JPEG image of its stated size";
      return false;
    }
    // Whoever decodes the image sizes a buffer from its stated size, so that size must be one
    // the stream's bytes can carry: see kMaxPixelsPerJpegByte.
    if (std::uint64_t{image.width} * image.height > kMaxPixelsPerJpegByte * image.length) {
      error = std::string("the ") + name + " is too short for a whole JPEG image of its size";
      return false;
    }
  }

  std::uint64_t firstEntry = 0;
  for (std::size_t i = 0; i < levels_.size(); ++i, p += kLevelRecordSize) {
    Level& level = levels_[i];
    // The derived level is kept and the stored record is only compared with it.
    if (get32(p) != level.width || get32(p + 4) != level.height || get32(p + 8) != level.columns ||
        get32(p + 12) != level.rows) {
      error = "level " + std::to_string(i) + " record does not match the slide size";
      return false;
    }
    // Not stored in the file: a running total over the levels before this one. With 3 planes and a
    // base of 4 x 3 tiles, level 1 starts at entry 36.
    level.firstEntry = firstEntry;
    firstEntry += static_cast<std::uint64_t>(level.columns) * level.rows * planes_;
  }

  // checkDescription has already bounded this count by kMaxTileEntries.
  entries_.resize(static_cast<std::size_t>(firstEntry));
  const std::uint64_t tileLimit = maxTileLength(description_.tileSize);
  for (std::uint64_t i = 0; i < firstEntry; ++i, p += kTileEntrySize) {
    TileEntry& entry = entries_[i];
    entry.offset = get64(p);
    entry.length = get32(p + 8);
    // A missing tile is valid. Its offset is ignored and set to 0, so the range check below does
    // not apply to it.
    if (entry.length == 0) {
      entry.offset = 0;
      continue;
    }
    if (entry.length > tileLimit || entry.offset < kHeaderSize ||
        !insideFile(entry.offset, entry.length, fileSize_)) {
      error = "tile entry " + std::to_string(i) + " lies outside the file or is too long";
      return false;
    }
  }
  return true;
}

// Entries run row by row, with the planes of one position side by side. In a base level of 4
// columns with tile size 256 and 3 planes, x = 512, y = 256, plane 1 gives position 1 * 4 + 2 = 6
// and entry 6 * 3 + 1 = 19.
std::optional<std::uint64_t> SlideFile::tileEntry(std::size_t levelIndex, long long x, long long y,
                                                  std::uint32_t plane) const {
  if (levelIndex >= levels_.size() || plane >= planes_) return std::nullopt;
  const Level& level = levels_[levelIndex];
  const long long t = description_.tileSize;
  // Negative values are ruled out first, so the casts to unsigned below keep their value. A
  // position that is not a multiple of the tile size is refused, not rounded down.
  if (x < 0 || y < 0 || x >= level.width || y >= level.height || x % t != 0 || y % t != 0)
    return std::nullopt;
  const std::uint64_t position =
      static_cast<std::uint64_t>(y / t) * level.columns + static_cast<std::uint64_t>(x / t);
  return level.firstEntry + position * planes_ + plane;
}

// Each level halves the expected scale. With scanScale 40 the candidates are 40, 20, 10 and so on;
// 9.95 is within 0.1 of 10 and gives level 2, while 15 matches none.
std::optional<std::size_t> SlideFile::levelForScale(float levelScale) const {
  if (!std::isfinite(levelScale) || levelScale <= 0) return std::nullopt;
  double expected = description_.scanScale;
  for (std::size_t n = 0; n < levels_.size(); ++n, expected *= 0.5) {
    if (std::fabs(static_cast<double>(levelScale) - expected) <= 0.01 * expected) return n;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writing

// An unfinished slide is not left behind: the stream closes, then the partial file is removed.
SlideWriter::~SlideWriter() = default;

// Can be called again on the same writer: the tables are rebuilt, and an earlier slide that was
// not finished is dropped. The description is checked first, so a bad one leaves the current state
// untouched.
bool SlideWriter::open(const std::string& path, const SlideDescription& description,
                       std::string& error) {
  if (std::string why = checkDescription(description); !why.empty()) {
    error = why;
    return false;
  }
  description_ = description;
  levels_ = pyramidLevels(description.width, description.height, description.tileSize);
  planes_ = planeCount(description);
  std::uint64_t firstEntry = 0;
  for (Level& level : levels_) {
    level.firstEntry = firstEntry;
    firstEntry += static_cast<std::uint64_t>(level.columns) * level.rows * planes_;
  }
  entries_.assign(static_cast<std::size_t>(firstEntry), TileEntry{});
  images_ = {};
  // The old stream is closed before its file is abandoned, the same order as in destruction.
  stream_.reset();
  output_.abandon();  // before its folder changes
  path_ = path;
  temporaryPath_ = path + ".partial";
  folder_ = platform::Folder::open(platform::folderOf(path));
  if (!folder_ || !output_.create(folder_, platform::fileNameOf(path) + ".partial", false)) {
    error = systemError("cannot create", temporaryPath_);
    return false;
  }
  stream_.reset(output_.file().openStream());
  if (!stream_) {
    error = systemError("cannot create", temporaryPath_);
    output_.abandon();
    return false;
  }
  // Tiles arrive as many small writes; a large buffer keeps them to few system calls. A
  // refused buffer only costs speed, so the result is not examined.
  std::setvbuf(stream_.get(), nullptr, _IOFBF, 1 << 20);
  // Holds the place of the header, so the first stream lands at offset 64. Until finish overwrites
  // these zeros the file has no magic, and load would refuse it.
  const unsigned char zeros[kHeaderSize] = {};
  position_ = 0;
  return append(zeros, sizeof zeros, error);
}

// Same arithmetic as SlideFile::tileEntry, but from column and row and without range checks: level
// must be below levels().size(), and column and row inside that level, or the result names another
// tile's entry.
std::uint64_t SlideWriter::entryIndex(std::size_t level, std::uint32_t column, std::uint32_t row,
                                      std::uint32_t plane) const {
  const Level& l = levels_[level];
  return l.firstEntry + (static_cast<std::uint64_t>(row) * l.columns + column) * planes_ + plane;
}

bool SlideWriter::append(const unsigned char* data, std::size_t length, std::string& error) {
  // A zero length skips the call, so data is not touched then. position_ advances only after a
  // complete write, which keeps it equal to the offset where the next stream begins.
  if (length > 0 && std::fwrite(data, 1, length, stream_.get()) != length) {
    error = systemError("cannot write", temporaryPath_);
    return false;
  }
  position_ += length;
  return true;
}

// Tiles may come in any order because each entry records where its stream landed. Writing an index
// twice leaves the later stream in the entry; the earlier bytes stay in the file with nothing
// pointing to them.
bool SlideWriter::writeTile(std::uint64_t index, const unsigned char* data, std::size_t length,
                            std::string& error) {
  if (!stream_ || index >= entries_.size()) {
    error = "tile entry out of range";
    return false;
  }
  if (length == 0) {
    entries_[index] = TileEntry{};
    return true;
  }
  // The reader applies the same limit, so a stream accepted here is not refused on opening. It
  // also keeps the cast to 32 bits below from losing anything.
  if (length > maxTileLength(description_.tileSize)) {
    error = "tile stream too long";
    return false;
  }
  // Recorded before the append, which moves position_ past the stream.
  entries_[index] = TileEntry{position_, static_cast<std::uint32_t>(length)};
  return append(data, length, error);
}

// Width and height are stored as given; load compares them with the JPEG header, so they must be
// the stream's own size. An empty image is not an error and leaves its record as it was.
bool SlideWriter::writeImage(ImageSlot slot, std::uint32_t width, std::uint32_t height,
                             const unsigned char* data, std::size_t length, std::string& error) {
  if (!stream_) return false;
  if (length == 0) return true;
  if (width < 1 || height < 1 || width > kMaxImageDimension || height > kMaxImageDimension ||
      length > kMaxImageLength) {
    error = std::string("unsupported ") + imageSlotName(slot) + " size";
    return false;
  }
  images_[static_cast<int>(slot)] = ImageRecord{width, height, position_, length};
  return append(data, length, error);
}

// Writes the directory at the current end, then goes back for the header that points to it, then
// closes and publishes. Once the stream is released, further writeTile, writeImage and finish
// calls fail until the next open.
bool SlideWriter::finish(std::string& error) {
  if (!stream_) {
    error = "slide not open";
    return false;
  }
  // Starts out all zero, which supplies the terminators of the names and the last 4 bytes of each
  // 16-byte tile entry, which are not written below. The tables must follow in the order load
  // reads them: channels, images, levels, tiles.
  std::vector<unsigned char> directory(
      static_cast<std::size_t>(directoryLength(description_, levels_)), 0);
  unsigned char* p = directory.data();
  for (const Channel& c : description_.channels) {
    std::memcpy(p, c.name.data(), c.name.size());  // the rest stays zero
    put32(p + 1024, static_cast<std::uint32_t>(c.red));
    put32(p + 1028, static_cast<std::uint32_t>(c.green));
    put32(p + 1032, static_cast<std::uint32_t>(c.blue));
    p += kChannelRecordSize;
  }
  for (const ImageRecord& image : images_) {
    put32(p, image.width);
    put32(p + 4, image.height);
    put64(p + 8, image.offset);
    put64(p + 16, image.length);
    p += kImageRecordSize;
  }
  for (const Level& level : levels_) {
    put32(p, level.width);
    put32(p + 4, level.height);
    put32(p + 8, level.columns);
    put32(p + 12, level.rows);
    p += kLevelRecordSize;
  }
  for (const TileEntry& entry : entries_) {
    put64(p, entry.offset);
    put32(p + 8, entry.length);
    p += kTileEntrySize;
  }
  // Taken before the append, which moves position_ to the end of the directory.
  const std::uint64_t directoryOffset = position_;
  if (!append(directory.data(), directory.size(), error)) return false;

  unsigned char header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put32(header + kOffVersion, kVersion);
  put32(header + kOffKind, static_cast<std::uint32_t>(description_.kind));
  put32(header + kOffWidth, description_.width);
  put32(header + kOffHeight, description_.height);
  put32(header + kOffTileSize, description_.tileSize);
  put32(header + kOffScanScale, static_cast<std::uint32_t>(description_.scanScale));
  put32(header + kOffMpp, std::bit_cast<std::uint32_t>(description_.micronsPerPixel));
  put32(header + kOffLevelCount, static_cast<std::uint32_t>(levels_.size()));
  put32(header + kOffChannelCount, static_cast<std::uint32_t>(description_.channels.size()));
  put32(header + kOffReserved, 0);
  put64(header + kOffDirectoryOffset, directoryOffset);
  put64(header + kOffDirectoryLength, directory.size());
  // The seek goes back to the reserved 64 bytes, so the header replaces the zeros and nothing
  // after them moves.
  if (std::fseek(stream_.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(header, 1, kHeaderSize, stream_.get()) != kHeaderSize) {
    error = systemError("cannot write the header of", temporaryPath_);
    return false;
  }
  // The stream's close writes out its buffer; the file's own close, in the publish, reports
  // what the system deferred.
  if (std::fclose(stream_.release()) != 0) {
    error = systemError("cannot finish", temporaryPath_);
    output_.abandon();
    return false;
  }
  // Not synced: the maker's slides are inputs that can be made again.
  if (!output_.publish(platform::fileNameOf(path_), false)) {
    // The publish can fail while closing or at another step; the message names the temporary path
    // for the former and the final path for the latter.
    const bool closing = std::strcmp(output_.failedStep(), "closing") == 0;
    error = closing ? systemError("cannot finish", temporaryPath_)
                    : systemError("cannot rename the finished slide to", path_);
    return false;
  }
  return true;
}

}  // namespace scopiora
