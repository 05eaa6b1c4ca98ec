/*
 * Reads and writes a single-file slide container: a fixed header, tables for levels, channels and
 * tiles, and the JPEG streams they point to. Both sides derive the pyramid from the slide size
 * with pyramidGeometry and check the layout with validateLayout, so the reader can compare the
 * stored tables with its own calculation. MvxFile::open validates header and tables before it
 * returns an object, and later reads fetch streams by offset. MvxWriter appends streams in the
 * order given, remembers their offsets, and puts out the tables and then the header in finish.
 * Until finish succeeds the data lives under a temporary name, which the destructor removes.
 */
#include "scopiora/mvx_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scopiora {
namespace {

// Byte offsets inside the fixed header (docs/mvx-format.md).
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffFlags = 12;
constexpr std::size_t kOffWidth = 16;
constexpr std::size_t kOffHeight = 20;
constexpr std::size_t kOffTileSize = 24;
constexpr std::size_t kOffScanScale = 28;
constexpr std::size_t kOffMpp = 32;
constexpr std::size_t kOffLevelCount = 36;
constexpr std::size_t kOffChannelCount = 40;
// The 64-bit fields begin at 48. Bytes 44 to 47 are written as zero and not examined on reading.
constexpr std::size_t kOffLevelTable = 48;
constexpr std::size_t kOffChannelTable = 56;
constexpr std::size_t kOffTileIndex = 64;
constexpr std::size_t kOffTileCount = 72;
// The associated image records follow one another from here, in the order of the Associated
// values: offset, length, width, height.
constexpr std::size_t kOffAssociated = 80;

// 4 MiB, or 4194304 bytes, gathered before each write call.
constexpr std::size_t kWriteBufferSize = 4u << 20;

// Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Starts at the highest byte and shifts it up, the inverse of put32.
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Copying the bytes keeps the exact bit pattern and avoids the undefined behaviour of reading a
// float through an integer pointer.
std::uint32_t floatBits(float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
float bitsFloat(std::uint32_t bits) {
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// True when [offset, offset + count * size) lies inside a file of fileSize bytes.
bool rangeInside(std::uint64_t offset, std::uint64_t count, std::uint64_t size,
                 std::uint64_t fileSize) {
  // Must come first: the subtraction below would wrap around for an offset past the end.
  if (offset > fileSize) return false;
  // Dividing the remaining space avoids a product that could overflow. With 1000 bytes, offset 900
  // and size 24, 100 / 24 allows 4 records, so a count of 5 is refused.
  if (size != 0 && count > (fileSize - offset) / size) return false;
  return true;
}

// Repeats short reads until length bytes have arrived. pread takes its own offset and leaves the
// descriptor's position alone, so reads do not disturb one another. A length of 0 succeeds without
// a read.
bool preadAll(int fd, void* destination, std::size_t length, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(destination);
  while (length > 0) {
    const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal interrupted the call before any data came; the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file is shorter than its tables say
    out += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool validColour(std::uint32_t v) { return v <= 255; }

}  // namespace

const char* associatedName(Associated kind) {
  switch (kind) {
    case Associated::kThumbnail:
      return "thumbnail";
    case Associated::kMacro:
      return "macro";
    case Associated::kLabel:
      return "label";
  }
  return "?";
}

// Halves both sides per level, rounding down, and counts tiles rounding up. firstEntry is the
// number of index entries in the levels before. For 1000 x 600, tile size 256 and one plane: level
// 0 has 4 x 3 tiles from entry 0, level 1 (500 x 300) has 2 x 2 from 12, and level 2 (250 x 150)
// has 1 x 1 from 16. A zero side or tile size gives no levels.
std::vector<LevelGeometry> pyramidGeometry(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t tileSize, std::uint32_t planes) {
  std::vector<LevelGeometry> levels;
  if (width == 0 || height == 0 || tileSize == 0) return levels;
  std::uint64_t first = 0;
  for (;;) {
    LevelGeometry level;
    level.width = width;
    level.height = height;
    level.columns = (width + tileSize - 1) / tileSize;
    level.rows = (height + tileSize - 1) / tileSize;
    level.firstEntry = first;
    first += std::uint64_t{level.columns} * level.rows * planes;
    levels.push_back(level);
    // One side fitting into a tile is enough to stop, so a 2000 x 200 slide with 256-pixel tiles
    // has a single level of 8 x 1. It also keeps both sides above zero when halved.
    if (width <= tileSize || height <= tileSize) break;
    width /= 2;
    height /= 2;
  }
  return levels;
}

// Returns the first broken rule as a message, or an empty string for a valid layout. The writer
// calls it before creating a file and the reader before it computes the pyramid.
std::string validateLayout(const SlideLayout& layout) {
  if (layout.width < 1 || layout.width > kMaxDimension || layout.height < 1 ||
      layout.height > kMaxDimension)
    return "width and height must be between 1 and " + std::to_string(kMaxDimension);
  if (layout.tileSize < kMinTileSize || layout.tileSize > kMaxTileSize)
    return "tile size must be between " + std::to_string(kMinTileSize) + " and " +
           std::to_string(kMaxTileSize);
  if (layout.scanScale < 1 || layout.scanScale > kMaxScanScale)
    return "scan scale must be between 1 and " + std::to_string(kMaxScanScale);
  // The isfinite test is needed for NaN, for which both comparisons would be false.
  if (!std::isfinite(layout.micronsPerPixel) || layout.micronsPerPixel <= 0 ||
      layout.micronsPerPixel > 1000)
    return "microns per pixel must be above 0 and at most 1000";
  if (layout.fluorescence) {
    if (layout.channels.empty() || layout.channels.size() > kMaxChannels)
      return "a fluorescence slide needs 1 to " + std::to_string(kMaxChannels) + " channels";
    for (const ChannelRecord& c : layout.channels) {
      // The name has to leave room for a terminating zero in its fixed field, and an embedded zero
      // would make the reader cut it short.
      if (c.name.empty() || c.name.size() >= kChannelNameSize ||
          c.name.find('\0') != std::string::npos)
        return "channel names must have 1 to " + std::to_string(kChannelNameSize - 1) +
               " bytes";
      for (int v : {c.red, c.green, c.blue})
        if (v < 0 || v > 255) return "channel colours must be 0 to 255";
    }
  } else if (!layout.channels.empty()) {
    return "a brightfield slide has no channels";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reader

MvxFile::~MvxFile() {
  if (fd_ >= 0) ::close(fd_);  // read-only descriptor: nothing to lose on a close error
}

// Returns a fully checked slide, or null with the reason in error when that is given. Each early
// return destroys the half-built object, whose destructor closes the descriptor.
std::unique_ptr<MvxFile> MvxFile::open(const std::string& path, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  std::unique_ptr<MvxFile> file(new MvxFile());
  file->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd_ < 0) {
    message = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat status {};
  // Asks the open descriptor rather than the path, so the answer belongs to the file that is read.
  // The range checks below need the size of a regular file.
  if (::fstat(file->fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    message = path + ": not a regular file";
    return nullptr;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  file->fileSize_ = size;
  // Yields nullptr so that each check can set the message and leave in one statement.
  auto refuse = [&](const std::string& why) {
    message = path + ": not a readable slide (" + why + ")";
    return nullptr;
  };
  if (size < kHeaderSize) return refuse("shorter than the header");

  unsigned char h[kHeaderSize];
  if (!preadAll(file->fd_, h, kHeaderSize, 0)) return refuse("cannot read the header");
  if (std::memcmp(h, kMagic.data(), kMagic.size()) != 0) return refuse("wrong magic");
  if (get32(h + kOffVersion) != kVersion)
    return refuse("unsupported version " + std::to_string(get32(h + kOffVersion)));
  const std::uint32_t flags = get32(h + kOffFlags);
  // A flag bit unknown here could change the meaning of the rest, so the file is refused rather
  // than misread.
  if ((flags & ~kFlagFluorescence) != 0) return refuse("unknown flags");

  SlideLayout& layout = file->layout_;
  layout.width = get32(h + kOffWidth);
  layout.height = get32(h + kOffHeight);
  layout.tileSize = get32(h + kOffTileSize);
  // The writer stores the signed value's 32-bit pattern; converting back restores it, and
  // validateLayout then rejects anything below 1.
  layout.scanScale = static_cast<std::int32_t>(get32(h + kOffScanScale));
  layout.micronsPerPixel = bitsFloat(get32(h + kOffMpp));
  layout.fluorescence = (flags & kFlagFluorescence) != 0;
  const std::uint32_t levelCount = get32(h + kOffLevelCount);
  const std::uint32_t channelCount = get32(h + kOffChannelCount);
  const std::uint64_t levelTable = get64(h + kOffLevelTable);
  const std::uint64_t channelTable = get64(h + kOffChannelTable);
  const std::uint64_t tileIndex = get64(h + kOffTileIndex);
  const std::uint64_t tileCount = get64(h + kOffTileCount);

  // The header's values first, with the channel table still unread (checked below).
  if (layout.fluorescence ? (channelCount < 1 || channelCount > kMaxChannels)
                          : channelCount != 0)
    return refuse("bad channel count " + std::to_string(channelCount));
  {
    // validateLayout also demands named channels, which have not been read yet. The copy gets
    // placeholders in the right number so the other fields can be judged; the true names and
    // colours are checked when their table is read. The count was limited above, which bounds this
    // allocation.
    SlideLayout probe = layout;
    probe.channels.assign(channelCount, ChannelRecord{"c", 0, 0, 0});
    const std::string why = validateLayout(probe);
    if (!why.empty()) return refuse(why);
  }
  const std::uint32_t planes = layout.fluorescence ? channelCount : 1u;
  // The validated size is not zero, so there is at least one level and back() below is valid.
  file->levels_ = pyramidGeometry(layout.width, layout.height, layout.tileSize, planes);
  const auto& levels = file->levels_;
  // The counts are compared with the computed pyramid rather than believed. From here on they
  // equal the sizes that the loops and tile() rely on.
  if (levelCount != levels.size()) return refuse("level count does not match the size");
  const std::uint64_t expectedTiles =
      levels.back().firstEntry + std::uint64_t{levels.back().columns} * levels.back().rows * planes;
  if (tileCount != expectedTiles) return refuse("tile count does not match the levels");

  // The three tables must lie inside the file before memory is sized from their counts, so no
  // table buffer can exceed the file's own size.
  if (!rangeInside(levelTable, levelCount, kLevelRecordSize, size))
    return refuse("level table outside the file");
  if (!rangeInside(channelTable, channelCount, kChannelRecordSize, size))
    return refuse("channel table outside the file");
  if (!rangeInside(tileIndex, tileCount, kTileEntrySize, size))
    return refuse("tile index outside the file");

  std::vector<unsigned char> table(levelCount * kLevelRecordSize);
  if (!preadAll(file->fd_, table.data(), table.size(), levelTable))
    return refuse("cannot read the level table");
  // Each stored record must repeat the computed geometry exactly. The computed levels are the ones
  // kept; the table serves only as a cross-check.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const unsigned char* r = table.data() + i * kLevelRecordSize;
    if (get32(r) != levels[i].width || get32(r + 4) != levels[i].height ||
        get32(r + 8) != levels[i].columns || get32(r + 12) != levels[i].rows ||
        get64(r + 16) != levels[i].firstEntry)
      return refuse("level " + std::to_string(i) + " does not match the pyramid");
  }

  // A brightfield slide has no channels, so the table is empty and the read and the loop do
  // nothing.
  table.assign(std::size_t{channelCount} * kChannelRecordSize, 0);
  if (!preadAll(file->fd_, table.data(), table.size(), channelTable))
    return refuse("cannot read the channel table");
  for (std::uint32_t i = 0; i < channelCount; ++i) {
    const unsigned char* r = table.data() + i * kChannelRecordSize;
    const auto* name = reinterpret_cast<const char*>(r);
    // strnlen returns the full field size when no terminating zero is found and 0 for an empty
    // name; both are refused.
    const std::size_t nameLength = strnlen(name, kChannelNameSize);
    if (nameLength == 0 || nameLength == kChannelNameSize)
      return refuse("channel " + std::to_string(i + 1) + " has no terminated name");
    const std::uint32_t red = get32(r + kChannelNameSize);
    const std::uint32_t green = get32(r + kChannelNameSize + 4);
    const std::uint32_t blue = get32(r + kChannelNameSize + 8);
    if (!validColour(red) || !validColour(green) || !validColour(blue))
      return refuse("channel " + std::to_string(i + 1) + " has a bad colour");
    // The layout's own list is filled only now, since the placeholders went into a copy.
    layout.channels.push_back(ChannelRecord{std::string(name, nameLength), static_cast<int>(red),
                                            static_cast<int>(green), static_cast<int>(blue)});
  }

  table.assign(tileCount * kTileEntrySize, 0);
  if (!preadAll(file->fd_, table.data(), table.size(), tileIndex))
    return refuse("cannot read the tile index");
  file->entries_.resize(tileCount);
  // Checks each tile's place once at opening. The streams themselves are not opened here, so a
  // damaged JPEG shows up only when it is decoded.
  for (std::uint64_t i = 0; i < tileCount; ++i) {
    const unsigned char* r = table.data() + i * kTileEntrySize;
    TileEntry entry{get64(r), get32(r + 8)};
    if (entry.length > kMaxImageBytes) return refuse("tile " + std::to_string(i) + " too long");
    if (entry.length != 0 && !rangeInside(entry.offset, entry.length, 1, size))
      return refuse("tile " + std::to_string(i) + " outside the file");
    // Length 0 marks an absent tile, whose offset was not checked; it is reset so no stray value
    // remains.
    if (entry.length == 0) entry.offset = 0;
    file->entries_[i] = entry;
  }

  // An image of length 0 is absent, and its other fields are cleared unchecked. One that is
  // present must lie inside the file and state sides within the limit.
  for (int k = 0; k < kAssociatedCount; ++k) {
    const unsigned char* r = h + kOffAssociated + k * kAssociatedRecordSize;
    AssociatedImage image{get64(r), get32(r + 8), get32(r + 12), get32(r + 16)};
    const char* name = associatedName(static_cast<Associated>(k));
    if (image.length != 0) {
      if (image.length > kMaxImageBytes || !rangeInside(image.offset, image.length, 1, size))
        return refuse(std::string(name) + " image outside the file");
      if (image.width < 1 || image.width > kMaxAssociatedEdge || image.height < 1 ||
          image.height > kMaxAssociatedEdge)
        return refuse(std::string(name) + " image has a bad size");
    } else {
      image = AssociatedImage{};
    }
    file->associated_[k] = image;
  }
  return file;
}

// The planes of one position are adjacent, then come columns, then rows. With firstEntry 36, 2
// columns and 3 planes, row 1, column 0, plane 2 is entry 36 + 2 * 3 + 2 = 44. The position is not
// checked, so callers must stay within the level's columns and rows and the layout's planes.
TileEntry MvxFile::tile(std::size_t level, std::uint32_t column, std::uint32_t row,
                        std::uint32_t plane) const {
  const LevelGeometry& g = levels_[level];
  const std::uint64_t index =
      g.firstEntry + (std::uint64_t{row} * g.columns + column) * layout_.planes() + plane;
  return entries_[index];
}

bool MvxFile::readBytes(std::uint64_t offset, std::size_t length, void* destination) const {
  if (!rangeInside(offset, length, 1, fileSize_)) return false;
  return preadAll(fd_, destination, length, offset);
}

// An absent tile and a failed read both give an empty vector; the length from tile() tells them
// apart.
std::vector<unsigned char> MvxFile::readTile(std::size_t level, std::uint32_t column,
                                             std::uint32_t row, std::uint32_t plane) const {
  const TileEntry entry = tile(level, column, row, plane);
  std::vector<unsigned char> bytes(entry.length);
  if (entry.length != 0 && !readBytes(entry.offset, entry.length, bytes.data())) bytes.clear();
  return bytes;
}

// As with readTile, empty means either no such image or a failed read.
std::vector<unsigned char> MvxFile::readAssociated(Associated kind) const {
  const AssociatedImage& image = associated(kind);
  std::vector<unsigned char> bytes(image.length);
  if (image.length != 0 && !readBytes(image.offset, image.length, bytes.data())) bytes.clear();
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Writer

std::unique_ptr<MvxWriter> MvxWriter::create(const std::string& path, const SlideLayout& layout,
                                             std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  // Checked before anything is opened, so a refused layout leaves no file behind.
  const std::string why = validateLayout(layout);
  if (!why.empty()) {
    message = why;
    return nullptr;
  }
  std::unique_ptr<MvxWriter> writer(new MvxWriter());
  writer->path_ = path;
  // The temporary file sits beside the target, so the rename in finish stays within one directory.
  writer->temporaryPath_ = path + ".partial";
  writer->layout_ = layout;
  writer->levels_ = pyramidGeometry(layout.width, layout.height, layout.tileSize, layout.planes());
  const LevelGeometry& last = writer->levels_.back();
  // One empty entry per possible tile: positions that are never written end up as absent tiles in
  // the index.
  writer->entries_.assign(last.firstEntry + std::uint64_t{last.columns} * last.rows *
                              layout.planes(),
                          TileEntry{});
  // O_TRUNC discards what an interrupted earlier run may have left under the same temporary name.
  writer->fd_ = ::open(writer->temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644);
  if (writer->fd_ < 0) {
    message = writer->temporaryPath_ + ": " + std::strerror(errno);
    return nullptr;
  }
  writer->buffer_.reserve(kWriteBufferSize);
  // The header is written last; until then its place holds zeros, which no reader accepts.
  const unsigned char zeros[kHeaderSize] = {};
  // Also moves position_ past the header, so the first stream is recorded behind it.
  if (!writer->append(zeros, sizeof zeros)) {
    message = writer->error_;
    return nullptr;
  }
  return writer;
}

// A descriptor still open means finish did not get as far as closing it, so the incomplete file is
// removed. After finish has closed it, fd_ is -1 and nothing is touched.
MvxWriter::~MvxWriter() {
  if (fd_ >= 0) {
    ::close(fd_);  // abandoned file: its close result no longer matters
    ::unlink(temporaryPath_.c_str());
  }
}

// Keeps only the first message, since later failures tend to follow from it. Once one is set,
// append refuses further data, so even a rejected tile position keeps finish from succeeding.
bool MvxWriter::fail(const std::string& message) {
  if (error_.empty()) error_ = message;
  return false;
}

// write may accept fewer bytes than offered, so the loop goes on from done. The buffer is emptied
// only when all of it has been written.
bool MvxWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(temporaryPath_ + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool MvxWriter::append(const void* data, std::size_t length) {
  if (!error_.empty()) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Pending bytes go out first when the new ones would not fit: with 3 MiB waiting, a 2 MiB block
  // causes a write of the 3 and then waits itself.
  if (buffer_.size() + length > kWriteBufferSize && !flush()) return false;
  // The buffer is empty by now, because any pending bytes plus a block this large exceed the
  // limit, so assign overwrites nothing.
  if (length >= kWriteBufferSize) {
    buffer_.assign(bytes, bytes + length);
    if (!flush()) return false;
  } else {
    buffer_.insert(buffer_.end(), bytes, bytes + length);
  }
  // Counts buffered bytes as well as written ones, so it is the file offset at which the next
  // append will land.
  position_ += length;
  return true;
}

// Tiles may arrive in any order, because the index records where each one landed. A second stream
// for the same position replaces the entry, and the earlier bytes stay in the file unreferenced.
bool MvxWriter::writeTile(std::size_t level, std::uint32_t column, std::uint32_t row,
                          std::uint32_t plane, std::span<const unsigned char> jpeg) {
  if (finished_) return fail("slide already finished");
  if (level >= levels_.size() || column >= levels_[level].columns ||
      row >= levels_[level].rows || plane >= layout_.planes())
    return fail("tile position outside the pyramid");
  if (jpeg.size() > kMaxImageBytes) return fail("tile stream too long");
  const LevelGeometry& g = levels_[level];
  TileEntry& entry =
      entries_[g.firstEntry + (std::uint64_t{row} * g.columns + column) * layout_.planes() + plane];
  // An empty stream marks the tile as absent and takes no space in the file.
  if (jpeg.empty()) {
    entry = TileEntry{};
    return true;
  }
  // The offset has to be taken before append, which advances position_.
  entry = TileEntry{position_, static_cast<std::uint32_t>(jpeg.size())};
  return append(jpeg.data(), jpeg.size());
}

bool MvxWriter::writeAssociated(Associated kind, std::uint32_t width, std::uint32_t height,
                                std::span<const unsigned char> jpeg) {
  if (finished_) return fail("slide already finished");
  // Nothing to store counts as success and leaves the record as it was.
  if (jpeg.empty()) return true;
  if (jpeg.size() > kMaxImageBytes || width < 1 || width > kMaxAssociatedEdge || height < 1 ||
      height > kMaxAssociatedEdge)
    return fail(std::string(associatedName(kind)) + " image too large");
  associated_[static_cast<int>(kind)] =
      AssociatedImage{position_, static_cast<std::uint32_t>(jpeg.size()), width, height};
  return append(jpeg.data(), jpeg.size());
}

// Appends the level table, channel table and tile index behind the streams, then writes the header
// that points to them, and gives the file its final name last. A failure at any step leaves
// nothing under that name from this writer.
bool MvxWriter::finish() {
  if (finished_) return fail("slide already finished");
  // Set before any work, so a finish that failed halfway cannot be repeated and no tile can be
  // added behind the tables.
  finished_ = true;
  // Each table's offset is noted just before its first record is appended.
  const std::uint64_t levelTable = position_;
  for (const LevelGeometry& g : levels_) {
    unsigned char r[kLevelRecordSize] = {};
    put32(r, g.width);
    put32(r + 4, g.height);
    put32(r + 8, g.columns);
    put32(r + 12, g.rows);
    put64(r + 16, g.firstEntry);
    if (!append(r, sizeof r)) return false;
  }
  const std::uint64_t channelTable = position_;
  if (layout_.fluorescence) {
    for (const ChannelRecord& c : layout_.channels) {
      // The zero fill supplies the name's terminator, and validateLayout has made sure the name is
      // shorter than its field. For brightfield no record is written, so this table and the tile
      // index share one offset.
      std::vector<unsigned char> r(kChannelRecordSize, 0);
      std::memcpy(r.data(), c.name.data(), c.name.size());
      put32(r.data() + kChannelNameSize, static_cast<std::uint32_t>(c.red));
      put32(r.data() + kChannelNameSize + 4, static_cast<std::uint32_t>(c.green));
      put32(r.data() + kChannelNameSize + 8, static_cast<std::uint32_t>(c.blue));
      if (!append(r.data(), r.size())) return false;
    }
  }
  const std::uint64_t tileIndex = position_;
  for (const TileEntry& e : entries_) {
    unsigned char r[kTileEntrySize] = {};
    put64(r, e.offset);
    put32(r + 8, e.length);
    if (!append(r, sizeof r)) return false;
  }
  // Must precede the header: in a small slide the zeros reserved for it may still be in the buffer
  // and would otherwise overwrite it.
  if (!flush()) return false;

  unsigned char h[kHeaderSize] = {};
  std::memcpy(h, kMagic.data(), kMagic.size());
  put32(h + kOffVersion, kVersion);
  put32(h + kOffFlags, layout_.fluorescence ? kFlagFluorescence : 0u);
  put32(h + kOffWidth, layout_.width);
  put32(h + kOffHeight, layout_.height);
  put32(h + kOffTileSize, layout_.tileSize);
  put32(h + kOffScanScale, static_cast<std::uint32_t>(layout_.scanScale));
  put32(h + kOffMpp, floatBits(layout_.micronsPerPixel));
  put32(h + kOffLevelCount, static_cast<std::uint32_t>(levels_.size()));
  // The reader refuses a brightfield slide whose channel count is not 0.
  put32(h + kOffChannelCount, layout_.fluorescence
                                  ? static_cast<std::uint32_t>(layout_.channels.size())
                                  : 0u);
  put64(h + kOffLevelTable, levelTable);
  put64(h + kOffChannelTable, channelTable);
  put64(h + kOffTileIndex, tileIndex);
  put64(h + kOffTileCount, entries_.size());
  for (int k = 0; k < kAssociatedCount; ++k) {
    unsigned char* r = h + kOffAssociated + k * kAssociatedRecordSize;
    put64(r, associated_[k].offset);
    put32(r + 8, associated_[k].length);
    put32(r + 12, associated_[k].width);
    put32(r + 16, associated_[k].height);
  }
  // Writes at offset 0 over the reserved zeros. A short write counts as failure, and the
  // destructor then removes the file because fd_ is still open.
  if (::pwrite(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
    return fail(temporaryPath_ + ": cannot write the header");
  // Giving up fd_ first keeps the destructor from closing the descriptor a second time, even if
  // close fails. The destructor no longer deletes the file either, so the failure paths below do
  // it themselves.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    ::unlink(temporaryPath_.c_str());
    return fail(temporaryPath_ + ": " + std::strerror(errno));
  }
  // POSIX rename replaces an existing target in one step, so a reader opening the path finds
  // either the old slide or the finished one.
  if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    // The text is saved first because unlink may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporaryPath_.c_str());
    return fail(path_ + ": " + why);
  }
  return true;
}

}  // namespace scopiora
