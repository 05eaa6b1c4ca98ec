#include "converter/tiff/tiff_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "converter/tiff/encoders.h"
#include "platform/background_sync.h"

namespace pyravert {
namespace {

constexpr uint64_t kHeaderBytes = 16;
// A large stdio buffer turns the many small tile writes into few large system calls. Not
// larger: with 1 MiB writes the kernel spent a quarter of a pass-through conversion's CPU
// time preparing the new page-cache folios (init_pages_in_batches, 28 % of the samples),
// with 256 KiB writes 3 %.
constexpr size_t kStreamBufferBytes = size_t{1} << 18;
// After this many bytes the system is asked to start writing the file's dirty pages out, so
// that the disk works while the conversion goes on instead of all at once in the job's final
// fsync (which took 0.84 s of a 60,000 x 48,000 slide's 1.4 s in mode 1 when left to it).
constexpr uint64_t kWritebackBytes = uint64_t{32} << 20;
constexpr uint64_t kClassicLimit = 4294967295u;
// The stream seeks with fseeko: BigTIFF offsets need a 64-bit off_t, which glibc on 64-bit
// Linux has and mingw-w64 gives with _FILE_OFFSET_BITS=64 (its fseeko is then fseeko64), as
// the Windows toolchain file sets.
static_assert(sizeof(off_t) >= 8, "BigTIFF offsets need a 64-bit off_t");

// Field types.
constexpr uint16_t kByte = 1;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kLong8 = 16;

// One image. Fields without a default in the flavours' contract start at 0.
struct TiffDirectory {
  int32_t newSubfileType = -1;  // -1: not written
  int32_t imageWidth = 0;
  int32_t imageLength = 0;
  int32_t orientation = 0;  // 0: not written
  int32_t bitsPerSample = 0;
  int32_t samplesPerPixel = 0;
  int32_t compression = 0;
  int32_t jpegQuality = 75;     // never written to the file
  int32_t jpegSubsampling = 0;  // TJSAMP_444; never written to the file
  int32_t photometric = 0;
  int32_t planarConfiguration = 1;
  int32_t tileWidth = 0;
  int32_t tileLength = 0;
  int32_t rowsPerStrip = 0;  // non-zero: a strip image with one strip
  int64_t stripByteCounts = 0;
  int32_t imageDepth = 0;  // 0: not written
  int64_t stripOffsets = 0;
  std::string pageName;
  std::string imageDescription;
  std::string secondaryDescription;
  int32_t predictor = 0;  // 0: not written
  std::string artist;
  std::string software;
  std::string dateTime;
  std::vector<int64_t> tileOffsets;  // row-major, tileCount entries
  std::vector<int64_t> tileByteCounts;
  int64_t blankOffset = 0;
  int64_t blankSize = 0;
  int32_t tilesAcross = 0;
  int32_t tilesDown = 0;
  int32_t tileCount = 0;
  std::map<int32_t, int64_t> extraTags;

  // Negative tile sizes are nonsense, so they make an untiled image rather than a crash.
  bool tiled() const { return tileWidth > 0 && tileLength > 0; }

  EncodingParameters encoding() const {
    EncodingParameters p;
    p.compression = compression;
    p.samplesPerPixel = samplesPerPixel;
    p.predictor = predictor;
    p.jpegQuality = jpegQuality;
    p.jpegSubsampling = jpegSubsampling;
    p.tileWidth = tileWidth;
    p.tileLength = tileLength;
    p.imageWidth = imageWidth;
    p.imageLength = imageLength;
    p.hasExtraTags = !extraTags.empty();
    return p;
  }
};

struct TiffFileState {
  FILE* file = nullptr;
  // The output file (a duplicate of the caller's): writeback hints, and the background sync
  // syncs a duplicate of it.
  platform::File output;
  std::unique_ptr<char[]> streamBuffer;  // stdio's buffer; released only after fclose
  // Finished directories; the job's thread appends under TiffWriteLock, the writer thread
  // looks up under it. The records themselves never move, so a looked-up pointer stays
  // valid until the close.
  std::vector<std::unique_ptr<TiffDirectory>> directories;
  std::unique_ptr<TiffDirectory> current;  // job's thread only
  int32_t selected = -1;                   // job's thread only
  uint64_t nextOffset = kHeaderBytes;      // under TiffWriteLock
  uint64_t position = 0;                   // where the stream stands; under TiffWriteLock
  bool positionKnown = false;              // under TiffWriteLock
  uint64_t sinceWriteback = 0;             // bytes written since writeback began; same lock
  std::atomic<bool> failed{false};         // a write, seek or allocation failed since the open
  std::mutex failureLock;                  // guards failure
  TiffFailure failure;                     // the first failure since the open
  // Syncs the file's data while it grows (every kWritebackBytes); its failures fail the
  // file. Last, so that it ends before anything it reports to.
  std::unique_ptr<platform::BackgroundSync> durability;

  // Marks the file failed and keeps the first step and errno, which is what a report names:
  // later failures are mostly consequences of the first.
  void fail(const char* step, int errorNumber) {
    failed = true;
    std::lock_guard<std::mutex> guard(failureLock);
    if (failure.step == nullptr) failure = {step, errorNumber};
  }
};

// Guards, for every open file: the seek-and-write of tile, blank-tile and strip bytes with
// their table entries and the nextOffset advance, the stream position, GrowTileGrid's table
// swap, the append of a finished directory and the writer thread's lookup of a directory.
// Changes of OpenTiffFiles take it too, so that a lookup never sees a half-changed list.
// Never held during encoding; no operation takes it twice.
std::mutex TiffWriteLock;
// The data sync run while a file grows; tests replace it before they open a file.
std::atomic<platform::BackgroundSync::SyncFunction> dataSyncFunction{
    platform::BackgroundSync::dataSync};
int dataSync(platform::File& file) { return dataSyncFunction.load()(file); }

// Only OpenTiffStream and CloseTiffFile (the job's thread) change the list.
std::vector<std::unique_ptr<TiffFileState>> OpenTiffFiles;

TiffFileState* findFile(FILE* file) {
  if (file == nullptr) return nullptr;
  for (const auto& state : OpenTiffFiles) {
    if (state->file == file) return state.get();
  }
  return nullptr;
}

TiffDirectory* findDirectory(TiffFileState* state, int32_t index) {
  if (state == nullptr || index < 0 || static_cast<size_t>(index) >= state->directories.size()) {
    return nullptr;
  }
  return state->directories[static_cast<size_t>(index)].get();
}

// TiffWriteLock held. Writes at nextOffset; seeks only when the stream is not already there,
// which after the first write happens only after a failure.
void appendLocked(TiffFileState& state, const uint8_t* bytes, size_t size) {
  if (size == 0) return;
  if (!state.positionKnown || state.position != state.nextOffset) {
    if (fseeko(state.file, static_cast<off_t>(state.nextOffset), SEEK_SET) != 0) {
      // A seek first writes out what the stream holds, so a failure other than a bad offset
      // is that write's.
      const int error = errno;
      const bool badOffset = error == EINVAL || error == ESPIPE || error == EOVERFLOW;
      state.fail(badOffset ? "seeking" : "writing", error);
      state.positionKnown = false;
      return;
    }
    state.position = state.nextOffset;
    state.positionKnown = true;
  }
  if (std::fwrite(bytes, 1, size, state.file) != size) {
    state.fail("writing", errno);
    state.positionKnown = false;
    return;
  }
  state.position += size;
  state.sinceWriteback += size;
  if (state.sinceWriteback >= kWritebackBytes) {
    state.sinceWriteback = 0;
    // Starts writeback of everything written so far and returns without waiting for it. Only
    // a hint: the sync that makes the file durable reports any failure.
    state.output.startWriteBack(0, static_cast<int64_t>(state.position));
    // The written data also go through the disk's own cache on another thread meanwhile:
    // on the virtual disk measured, the final fsync of a 326 MB file otherwise waited 0.3 to
    // 0.45 s for that flush with nothing written back any more.
    if (state.durability) state.durability->request();
  }
}

// Tile index of pixel (x, y), or -1 when it lies outside the grid (the caller grows it
// first; storing anyway would write beyond the tables).
int64_t tileIndex(const TiffDirectory& d, int32_t x, int32_t y) {
  if (!d.tiled() || x < 0 || y < 0) return -1;
  const int64_t column = x / d.tileWidth;
  const int64_t row = y / d.tileLength;
  if (column >= d.tilesAcross || row >= d.tilesDown) return -1;
  return row * d.tilesAcross + column;
}

// TiffWriteLock held. Returns the offset the tile went to, or -1 when outside the grid.
int64_t storeTileLocked(TiffFileState& state, TiffDirectory& d, int32_t x, int32_t y,
                        const uint8_t* bytes, size_t size) {
  const int64_t index = tileIndex(d, x, y);
  if (index < 0) return -1;
  const uint64_t offset = state.nextOffset;
  appendLocked(state, bytes, size);
  d.tileOffsets[static_cast<size_t>(index)] = static_cast<int64_t>(offset);
  d.tileByteCounts[static_cast<size_t>(index)] = static_cast<int64_t>(size);
  state.nextOffset += size;
  return static_cast<int64_t>(offset);
}

TiffDirectory& currentDirectory(TiffFileState& state) {
  if (!state.current) state.current = std::make_unique<TiffDirectory>();
  return *state.current;
}

// Sizes the tables of a tiled directory, writes its blank tile and appends it to the
// finished directories. Returns the finished record, or nullptr when memory ran out.
TiffDirectory* finishCurrent(TiffFileState& state) {
  std::unique_ptr<TiffDirectory> d = std::move(state.current);
  if (d->tiled()) {
    const int64_t across = (std::max(d->imageWidth, 0) + int64_t{d->tileWidth} - 1) / d->tileWidth;
    const int64_t down = (std::max(d->imageLength, 0) + int64_t{d->tileLength} - 1) / d->tileLength;
    if (across * down > INT32_MAX) return nullptr;
    d->tilesAcross = static_cast<int32_t>(across);
    d->tilesDown = static_cast<int32_t>(down);
    d->tileCount = static_cast<int32_t>(across * down);

    // White for RGB, black for grey: what a tile that never arrives shows.
    const int64_t blankBytes =
        int64_t{d->tileWidth} * d->tileLength * std::max(d->samplesPerPixel, 0);
    const std::vector<uint8_t> blank(static_cast<size_t>(blankBytes),
                                     d->samplesPerPixel == 3 ? 0xFF : 0x00);
    const EncodedBytes encoded = EncodeTilePixels(d->encoding(), blank.data());
    {
      std::lock_guard<std::mutex> guard(TiffWriteLock);
      d->blankOffset = static_cast<int64_t>(state.nextOffset);
      d->blankSize = static_cast<int64_t>(encoded.size());
      appendLocked(state, encoded.data(), encoded.size());
      state.nextOffset += encoded.size();
    }
    d->tileOffsets.assign(static_cast<size_t>(d->tileCount), d->blankOffset);
    d->tileByteCounts.assign(static_cast<size_t>(d->tileCount), d->blankSize);
  }
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  state.directories.push_back(std::move(d));
  return state.directories.back().get();
}

bool isTextTag(int32_t tag) {
  switch (tag) {
    case tifftag::kImageDescription:
    case tifftag::kPageName:
    case tifftag::kSoftware:
    case tifftag::kDateTime:
    case tifftag::kArtist:
    case tifftag::kSecondaryDescription:
      return true;
    default:
      return false;
  }
}

// Tags whose entries the writer makes itself; an extra tag of the same number would give
// the directory a duplicate entry, so such extra tags are not written.
bool isWriterOwnedTag(int32_t tag) {
  switch (tag) {
    case tifftag::kNewSubfileType:
    case tifftag::kImageWidth:
    case tifftag::kImageLength:
    case tifftag::kBitsPerSample:
    case tifftag::kCompression:
    case tifftag::kPhotometric:
    case tifftag::kStripOffsets:
    case tifftag::kOrientation:
    case tifftag::kSamplesPerPixel:
    case tifftag::kRowsPerStrip:
    case tifftag::kStripByteCounts:
    case tifftag::kPlanarConfiguration:
    case tifftag::kPredictor:
    case tifftag::kTileWidth:
    case tifftag::kTileLength:
    case tifftag::kTileOffsets:
    case tifftag::kTileByteCounts:
    case tifftag::kImageDepth:
    case tifftag::kYCbCrSubSampling:
      return true;
    default:
      return isTextTag(tag);
  }
}

// ---- Directory blocks ------------------------------------------------------------------

void putLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int typeSize(uint16_t type) {
  switch (type) {
    case kShort:
      return 2;
    case kLong:
      return 4;
    case kRational:
    case kLong8:
      return 8;
    default:
      return 1;
  }
}

// Place of an out-of-line value in the block's value area; texts keep this order.
enum Rank : int {
  kRankBitsPerSample,
  kRankTileOffsets,
  kRankTileByteCounts,
  kRankPageName,
  kRankImageDescription,
  kRankSecondaryDescription,
  kRankArtist,
  kRankSoftware,
  kRankDateTime,
  kRankOther,
};

struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint64_t count = 0;
  std::vector<uint8_t> value;  // little-endian, count x the type's size
  int rank = kRankOther;
};

Entry numbers(int32_t tag, uint16_t type, const std::vector<uint64_t>& values,
              int rank = kRankOther) {
  Entry e{static_cast<uint16_t>(tag), type, values.size(), {}, rank};
  e.value.reserve(values.size() * static_cast<size_t>(typeSize(type)));
  for (const uint64_t v : values) putLittleEndian(e.value, v, typeSize(type));
  return e;
}

Entry number(int32_t tag, uint16_t type, uint64_t value) { return numbers(tag, type, {value}); }

Entry table(int32_t tag, uint16_t type, const std::vector<int64_t>& values, int rank) {
  Entry e{static_cast<uint16_t>(tag), type, values.size(), {}, rank};
  e.value.reserve(values.size() * static_cast<size_t>(typeSize(type)));
  for (const int64_t v : values) {
    putLittleEndian(e.value, static_cast<uint64_t>(v), typeSize(type));
  }
  return e;
}

// The stored value packs the numerator in its low and the denominator in its high half.
Entry rational(int32_t tag, uint64_t packed) {
  Entry e{static_cast<uint16_t>(tag), kRational, 1, {}, kRankOther};
  putLittleEndian(e.value, packed & 0xFFFFFFFFu, 4);
  putLittleEndian(e.value, packed >> 32, 4);
  return e;
}

Entry text(int32_t tag, const std::string& s, int rank) {
  Entry e{static_cast<uint16_t>(tag), kAscii, s.size() + 1, {}, rank};
  e.value.assign(s.begin(), s.end());
  e.value.push_back(0);
  return e;
}

uint16_t shortOrLong(int32_t value) {
  return static_cast<uint32_t>(value) > 65535 ? kLong : kShort;
}

std::vector<Entry> collectEntries(const TiffDirectory& d, bool big) {
  const uint16_t smallType = big ? kLong : kShort;  // SHORT in classic, LONG in BigTIFF
  const uint16_t offsetType = big ? kLong8 : kLong;
  const auto u32 = [](int64_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); };
  const size_t samples = static_cast<size_t>(std::max(d.samplesPerPixel, 0));
  std::vector<Entry> entries;

  if (d.newSubfileType != -1) entries.push_back(number(254, kLong, u32(d.newSubfileType)));
  entries.push_back(number(256, shortOrLong(d.imageWidth), u32(d.imageWidth)));
  entries.push_back(number(257, shortOrLong(d.imageLength), u32(d.imageLength)));
  entries.push_back(numbers(258, smallType, std::vector<uint64_t>(samples, u32(d.bitsPerSample)),
                            kRankBitsPerSample));
  entries.push_back(number(259, kShort, u32(d.compression)));
  entries.push_back(number(262, kShort, u32(d.photometric)));
  if (!d.imageDescription.empty()) {
    entries.push_back(text(270, d.imageDescription, kRankImageDescription));
  }
  // A strip can lie beyond 4 GiB in a BigTIFF file, so its offset and length are LONG8 there.
  if (d.rowsPerStrip != 0) {
    entries.push_back(number(273, offsetType, static_cast<uint64_t>(d.stripOffsets)));
  }
  if (d.orientation != 0) entries.push_back(number(274, kShort, u32(d.orientation)));
  entries.push_back(number(277, kShort, u32(d.samplesPerPixel)));
  if (d.rowsPerStrip != 0) {
    entries.push_back(number(278, smallType, u32(d.rowsPerStrip)));
    entries.push_back(number(279, offsetType, static_cast<uint64_t>(d.stripByteCounts)));
  }
  entries.push_back(number(284, kShort, u32(d.planarConfiguration)));
  // Without the tag libtiff assumes 2x2 for YCbCr JPEG and corrects itself tile by tile with
  // a warning; a reader that trusts the tag would decode other subsamplings wrongly.
  if (d.compression == 7 && d.photometric == 6 && samples == 3) {  // JPEG, YCbCr
    const ChromaFactors f = EncodedChromaFactors(d.encoding(), d.tiled());
    entries.push_back(numbers(tifftag::kYCbCrSubSampling, kShort, {f.horizontal, f.vertical}));
  }
  if (!d.pageName.empty()) entries.push_back(text(285, d.pageName, kRankPageName));
  if (!d.software.empty()) entries.push_back(text(305, d.software, kRankSoftware));
  if (!d.dateTime.empty()) entries.push_back(text(306, d.dateTime, kRankDateTime));
  if (!d.artist.empty()) entries.push_back(text(315, d.artist, kRankArtist));
  if (d.predictor != 0) entries.push_back(number(317, smallType, u32(d.predictor)));
  if (d.tiled()) {
    entries.push_back(number(322, smallType, u32(d.tileWidth)));
    entries.push_back(number(323, smallType, u32(d.tileLength)));
    entries.push_back(table(324, offsetType, d.tileOffsets, kRankTileOffsets));
    entries.push_back(table(325, offsetType, d.tileByteCounts, kRankTileByteCounts));
  }
  if (!d.secondaryDescription.empty()) {
    entries.push_back(text(9270, d.secondaryDescription, kRankSecondaryDescription));
  }
  if (d.imageDepth != 0) entries.push_back(number(32997, smallType, u32(d.imageDepth)));

  for (const auto& [tag, value] : d.extraTags) {
    if (tag < 1 || tag > 65535 || isWriterOwnedTag(tag)) continue;
    const uint64_t packed = static_cast<uint64_t>(value);
    switch (tag) {
      case tifftag::kXResolution:
      case tifftag::kYResolution:
      case tifftag::kXPosition:
      case tifftag::kYPosition:
        entries.push_back(rational(tag, packed));
        break;
      case tifftag::kSMinSampleValue:
      case tifftag::kSMaxSampleValue: {
        // The sample range is fixed; the stored value only marks the tag as present.
        static constexpr uint8_t kMin[] = {0, 0, 27};
        static constexpr uint8_t kMax[] = {254, 254, 254};
        const uint8_t* fixed = tag == tifftag::kSMinSampleValue ? kMin : kMax;
        std::vector<uint64_t> bytes;
        for (size_t i = 0; i < samples; ++i) bytes.push_back(fixed[std::min<size_t>(i, 2)]);
        entries.push_back(numbers(tag, kByte, bytes));
        break;
      }
      default:
        entries.push_back(number(tag, smallType, big ? u32(value) : (u32(value) & 0xFFFFu)));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  return entries;
}

struct BlockShape {
  size_t headBytes;   // entry count
  size_t entryBytes;  // one entry
  size_t fieldBytes;  // value field of an entry
  size_t tailBytes;   // next-directory offset
};

BlockShape shapeOf(bool big) { return big ? BlockShape{8, 20, 8, 8} : BlockShape{2, 12, 4, 4}; }

uint64_t blockLength(const std::vector<Entry>& entries, bool big) {
  const BlockShape shape = shapeOf(big);
  uint64_t length = shape.headBytes + entries.size() * shape.entryBytes + shape.tailBytes;
  for (const Entry& e : entries) {
    if (e.value.size() > shape.fieldBytes) length += e.value.size();
  }
  return length;
}

std::vector<uint8_t> serializeBlock(const std::vector<Entry>& entries, bool big,
                                    uint64_t blockOffset, uint64_t nextDirectory) {
  const BlockShape shape = shapeOf(big);
  const int offsetBytes = big ? 8 : 4;

  std::vector<const Entry*> outOfLine;
  for (const Entry& e : entries) {
    if (e.value.size() > shape.fieldBytes) outOfLine.push_back(&e);
  }
  std::stable_sort(outOfLine.begin(), outOfLine.end(),
                   [](const Entry* a, const Entry* b) { return a->rank < b->rank; });
  std::map<const Entry*, uint64_t> valueOffset;
  uint64_t at = blockOffset + shape.headBytes + entries.size() * shape.entryBytes + shape.tailBytes;
  for (const Entry* e : outOfLine) {
    valueOffset[e] = at;
    at += e->value.size();
  }

  std::vector<uint8_t> block;
  block.reserve(static_cast<size_t>(at - blockOffset));
  putLittleEndian(block, entries.size(), static_cast<int>(shape.headBytes));
  for (const Entry& e : entries) {
    putLittleEndian(block, e.tag, 2);
    putLittleEndian(block, e.type, 2);
    putLittleEndian(block, e.count, offsetBytes);
    if (e.value.size() > shape.fieldBytes) {
      putLittleEndian(block, valueOffset[&e], offsetBytes);
    } else {
      block.insert(block.end(), e.value.begin(), e.value.end());
      block.insert(block.end(), shape.fieldBytes - e.value.size(), 0);
    }
  }
  putLittleEndian(block, nextDirectory, offsetBytes);
  for (const Entry* e : outOfLine) block.insert(block.end(), e->value.begin(), e->value.end());
  return block;
}

// TiffWriteLock not needed: the close runs after every writer has finished.
bool writeAt(TiffFileState& state, uint64_t offset, const std::vector<uint8_t>& bytes) {
  state.nextOffset = offset;
  appendLocked(state, bytes.data(), bytes.size());
  state.nextOffset += bytes.size();
  return !state.failed;
}

std::unique_ptr<TiffFileState> unregister(TiffFileState* state) {
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  for (auto it = OpenTiffFiles.begin(); it != OpenTiffFiles.end(); ++it) {
    if (it->get() == state) {
      std::unique_ptr<TiffFileState> owned = std::move(*it);
      OpenTiffFiles.erase(it);
      return owned;
    }
  }
  return nullptr;
}

// Writes the directory blocks and the header. false when anything could not be written or
// there was no directory to write (the file would not be a readable TIFF).
bool writeDirectories(TiffFileState& state, const std::vector<int32_t>* order) {
  std::vector<const TiffDirectory*> chain;
  if (order != nullptr) {
    for (const int32_t index : *order) {
      if (const TiffDirectory* d = findDirectory(&state, index)) chain.push_back(d);
    }
  } else {
    for (const auto& d : state.directories) chain.push_back(d.get());
  }
  if (chain.empty() || state.directories.empty()) return false;

  const uint64_t dataEnd = state.nextOffset;
  std::vector<DirectorySizeFigures> figures;
  for (const auto& d : state.directories) {
    figures.push_back({d->tileCount, static_cast<uint32_t>(d->imageDescription.size()),
                       static_cast<uint32_t>(d->pageName.size()),
                       static_cast<uint32_t>(d->artist.size())});
  }
  const TiffDirectory& first = *state.directories.front();
  bool big = NeedsBigTiff(dataEnd, EstimateDirectoryBytes(figures), !first.extraTags.empty(),
                          first.imageWidth, first.imageLength);
  if (!big) {
    // The estimate is generous for this system's images; should it ever fall short, a
    // classic file would get offsets that do not fit 32 bits, so BigTIFF is taken instead.
    uint64_t end = dataEnd;
    for (const TiffDirectory* d : chain) end += blockLength(collectEntries(*d, false), false);
    big = end > kClassicLimit;
  }

  uint64_t at = dataEnd;
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::vector<Entry> entries = collectEntries(*chain[i], big);
    const uint64_t length = blockLength(entries, big);
    const uint64_t next = i + 1 < chain.size() ? at + length : 0;
    if (!writeAt(state, at, serializeBlock(entries, big, at, next))) return false;
    at += length;
  }

  std::vector<uint8_t> header;  // bytes 2 to 15
  if (big) {
    putLittleEndian(header, 43, 2);
    putLittleEndian(header, 8, 2);
    putLittleEndian(header, 0, 2);
    putLittleEndian(header, dataEnd, 8);
  } else {
    putLittleEndian(header, 42, 2);
    putLittleEndian(header, dataEnd, 4);
    putLittleEndian(header, 0, 8);
  }
  return writeAt(state, 2, header);
}

}  // namespace

uint32_t EstimateDirectoryBytes(const std::vector<DirectorySizeFigures>& directories) {
  uint32_t estimate = 0;
  for (const DirectorySizeFigures& d : directories) {
    estimate += 16u * static_cast<uint32_t>(d.tileCount) + d.imageDescriptionLength +
                d.pageNameLength + d.artistLength + 3u;
  }
  return estimate + 396u * static_cast<uint32_t>(directories.size());
}

bool NeedsBigTiff(uint64_t dataEnd, uint32_t estimate, bool firstHasExtraTags, int32_t firstWidth,
                  int32_t firstLength) {
  return dataEnd + estimate >= kClassicLimit || firstHasExtraTags || firstWidth > 65535 ||
         firstLength > 65535;
}

namespace {

// Gives the open stream its buffer and header and registers it; closes it when that fails.
FILE* registerStream(FILE* stream, std::unique_ptr<TiffFileState> state) {
  state->file = stream;
  try {
    TiffFileState* failing = state.get();
    state->durability = std::make_unique<platform::BackgroundSync>(
        state->output, dataSync, [failing](int error) { failing->fail("syncing", error); });
  } catch (...) {
    // Without it the final sync does all of the syncing.
  }
  // Without the large buffer stdio keeps its default one; that is only slower.
  (void)std::setvbuf(state->file, state->streamBuffer.get(), _IOFBF, kStreamBufferBytes);
  static constexpr uint8_t kHeader[kHeaderBytes] = {'I', 'I'};
  state->nextOffset = 0;
  state->position = 0;
  state->positionKnown = true;
  appendLocked(*state, kHeader, kHeaderBytes);  // not shared yet, so no lock needed
  state->nextOffset = kHeaderBytes;
  try {
    std::lock_guard<std::mutex> guard(TiffWriteLock);
    OpenTiffFiles.push_back(std::move(state));
  } catch (...) {
    std::fclose(stream);  // result not examined: the file is abandoned
    errno = ENOMEM;
    return nullptr;
  }
  return stream;
}

}  // namespace

FILE* OpenTiffStream(const platform::File& file) {
  std::unique_ptr<TiffFileState> state;
  try {
    state = std::make_unique<TiffFileState>();
    state->streamBuffer = std::make_unique<char[]>(kStreamBufferBytes);
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  state->output = file.duplicate();
  if (!state->output) return nullptr;  // errno says why
  FILE* stream = file.openStream();
  if (stream == nullptr) return nullptr;  // as above
  return registerStream(stream, std::move(state));
}

int SetTiffField(FILE* file, int32_t tag, int64_t value) {
  TiffFileState* state = findFile(file);
  if (state == nullptr) return -1;
  try {
    TiffDirectory& d = currentDirectory(*state);
    const auto v = static_cast<int32_t>(value);
    switch (tag) {
      case tifftag::kNewSubfileType:
        d.newSubfileType = v;
        break;
      case tifftag::kImageWidth:
        d.imageWidth = v;
        break;
      case tifftag::kImageLength:
        d.imageLength = v;
        break;
      case tifftag::kBitsPerSample:
        d.bitsPerSample = v;
        break;
      case tifftag::kCompression:
        d.compression = v;
        break;
      case tifftag::kPhotometric:
        d.photometric = v;
        break;
      case tifftag::kOrientation:
        d.orientation = v;
        break;
      case tifftag::kSamplesPerPixel:
        d.samplesPerPixel = v;
        break;
      case tifftag::kRowsPerStrip:
        d.rowsPerStrip = v;
        break;
      case tifftag::kPlanarConfiguration:
        d.planarConfiguration = v;
        break;
      case tifftag::kPredictor:
        d.predictor = v;
        break;
      case tifftag::kTileWidth:
        d.tileWidth = v;
        break;
      case tifftag::kTileLength:
        d.tileLength = v;
        break;
      case tifftag::kImageDepth:
        d.imageDepth = v;
        break;
      case tifftag::kJpegQuality:
        d.jpegQuality = v;
        break;
      case tifftag::kJpegSubsampling:
        d.jpegSubsampling = v;
        break;
      default:
        d.extraTags[tag] = value;
    }
    return 0;
  } catch (...) {
    state->fail("writing", ENOMEM);
    return -1;
  }
}

void SetTiffText(FILE* file, int32_t tag, std::string_view value) {
  TiffFileState* state = findFile(file);
  if (state == nullptr || !isTextTag(tag)) return;
  try {
    TiffDirectory& d = currentDirectory(*state);
    std::string* field = nullptr;
    switch (tag) {
      case tifftag::kImageDescription:
        field = &d.imageDescription;
        break;
      case tifftag::kPageName:
        field = &d.pageName;
        break;
      case tifftag::kSoftware:
        field = &d.software;
        break;
      case tifftag::kDateTime:
        field = &d.dateTime;
        break;
      case tifftag::kArtist:
        field = &d.artist;
        break;
      default:
        field = &d.secondaryDescription;
    }
    field->assign(value);
  } catch (...) {
    state->fail("writing", ENOMEM);
  }
}

int WriteTiffDirectory(FILE* file) {
  TiffFileState* state = findFile(file);
  if (state == nullptr) return -1;
  state->selected = -1;
  if (!state->current) return -1;
  try {
    if (finishCurrent(*state) == nullptr) {
      state->fail("writing", EOVERFLOW);  // more tiles than a table holds
      return -1;
    }
    return 0;
  } catch (...) {
    state->fail("writing", ENOMEM);
    return -1;
  }
}

int WriteTiffStrip(FILE* file, uint8_t* pixels, int32_t length) {
  TiffFileState* state = findFile(file);
  if (state == nullptr) return -1;
  try {
    TiffDirectory* target = findDirectory(state, state->selected);
    if (target == nullptr) {
      if (!state->current) return -1;
      state->selected = -1;
      target = finishCurrent(*state);
      if (target == nullptr) {
        state->fail("writing", EOVERFLOW);
        return -1;
      }
      state->selected = static_cast<int32_t>(state->directories.size()) - 1;
    }
    const EncodedBytes encoded = EncodeStripPixels(target->encoding(), pixels, length);
    std::lock_guard<std::mutex> guard(TiffWriteLock);
    target->stripOffsets = static_cast<int64_t>(state->nextOffset);
    target->stripByteCounts = static_cast<int64_t>(encoded.size());
    appendLocked(*state, encoded.data(), encoded.size());
    state->nextOffset += encoded.size();
    return 0;
  } catch (...) {
    state->fail("writing", ENOMEM);
    return -1;
  }
}

int64_t WriteTiffTile(FILE* file, int32_t directoryIndex, int32_t x, int32_t y,
                      const uint8_t* pixels) {
  if (pixels == nullptr) return -1;
  EncodingParameters params;
  {
    std::lock_guard<std::mutex> guard(TiffWriteLock);
    const TiffDirectory* d = findDirectory(findFile(file), directoryIndex);
    if (d == nullptr || tileIndex(*d, x, y) < 0) return -1;
    params = d->encoding();
  }
  const EncodedBytes encoded = EncodeTilePixels(params, pixels);
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  TiffFileState* state = findFile(file);
  TiffDirectory* d = findDirectory(state, directoryIndex);
  if (d == nullptr) return -1;
  return storeTileLocked(*state, *d, x, y, encoded.data(), encoded.size());
}

bool FindTileEncoding(FILE* file, int32_t directoryIndex, EncodingParameters* params) {
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  const TiffDirectory* d = findDirectory(findFile(file), directoryIndex);
  if (d == nullptr || !d->tiled()) return false;
  if (params != nullptr) *params = d->encoding();
  return true;
}

void StoreEncodedTile(FILE* file, int32_t directoryIndex, int32_t x, int32_t y,
                      const uint8_t* bytes, int32_t length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return;
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  TiffFileState* state = findFile(file);
  TiffDirectory* d = findDirectory(state, directoryIndex);
  if (d == nullptr) return;
  storeTileLocked(*state, *d, x, y, bytes, static_cast<size_t>(length));
}

void GrowTileGrid(FILE* file, int32_t directoryIndex, int32_t x, int32_t y) {
  if (x < 0 || y < 0) return;
  TiffFileState* state = nullptr;
  try {
    for (;;) {
      int32_t oldAcross = 0, oldDown = 0;
      int64_t newAcross = 0, newDown = 0, blankOffset = 0, blankSize = 0;
      {
        std::lock_guard<std::mutex> guard(TiffWriteLock);
        state = findFile(file);
        const TiffDirectory* d = findDirectory(state, directoryIndex);
        if (d == nullptr || !d->tiled()) return;
        oldAcross = d->tilesAcross;
        oldDown = d->tilesDown;
        newAcross = std::max<int64_t>(oldAcross, (int64_t{x} + d->tileWidth) / d->tileWidth);
        newDown = std::max<int64_t>(oldDown, (int64_t{y} + d->tileLength) / d->tileLength);
        blankOffset = d->blankOffset;
        blankSize = d->blankSize;
      }
      if (newAcross == oldAcross && newDown == oldDown) return;
      if (newAcross * newDown > INT32_MAX) return;
      // The new tables are built outside the lock; only the copy and swap happen inside.
      const auto count = static_cast<size_t>(newAcross * newDown);
      std::vector<int64_t> offsets(count, blankOffset);
      std::vector<int64_t> byteCounts(count, blankSize);

      std::lock_guard<std::mutex> guard(TiffWriteLock);
      TiffDirectory* d = findDirectory(findFile(file), directoryIndex);
      if (d == nullptr) return;
      if (d->tilesAcross != oldAcross || d->tilesDown != oldDown) continue;  // grown meanwhile
      for (int64_t r = 0; r < oldDown; ++r) {
        const auto from = static_cast<size_t>(r * oldAcross);
        const auto to = static_cast<size_t>(r * newAcross);
        std::copy_n(d->tileOffsets.begin() + from, oldAcross, offsets.begin() + to);
        std::copy_n(d->tileByteCounts.begin() + from, oldAcross, byteCounts.begin() + to);
      }
      d->tileOffsets.swap(offsets);
      d->tileByteCounts.swap(byteCounts);
      d->tilesAcross = static_cast<int32_t>(newAcross);
      d->tilesDown = static_cast<int32_t>(newDown);
      d->tileCount = static_cast<int32_t>(count);
      return;
    }
  } catch (...) {
    if (state != nullptr) state->fail("writing", ENOMEM);
  }
}

bool FindTileGrid(FILE* file, int32_t directoryIndex, TileGrid* grid) {
  std::lock_guard<std::mutex> guard(TiffWriteLock);
  const TiffDirectory* d = findDirectory(findFile(file), directoryIndex);
  if (d == nullptr) return false;
  if (grid != nullptr) *grid = {d->tileWidth, d->tileLength, d->tilesAcross, d->tilesDown};
  return true;
}

bool TiffFileFailure(FILE* file, TiffFailure* failure) {
  TiffFileState* state = findFile(file);  // the list changes only on the job's thread
  if (state == nullptr || !state->failed) return false;
  if (failure != nullptr) {
    std::lock_guard<std::mutex> guard(state->failureLock);
    *failure = state->failure;
  }
  return true;
}

int CloseTiffFile(FILE* file, const std::vector<int32_t>* order, TiffFailure* failure) {
  TiffFileState* registered = findFile(file);
  if (registered == nullptr) {
    if (failure != nullptr) *failure = {"closing", EBADF};
    return -1;
  }
  std::unique_ptr<TiffFileState> state = unregister(registered);
  bool complete = false;
  try {
    complete = writeDirectories(*state, order);
  } catch (...) {
    state->fail("writing", ENOMEM);
  }
  // Without a failed system call, the file had no image a reader could open.
  if (!complete) state->fail("writing", 0);
  // Its failures count, so it ends before the file is judged.
  if (state->durability) state->durability->stop();
  if (std::fflush(state->file) != 0 || std::ferror(state->file) != 0) state->fail("writing", errno);
  if (std::fclose(state->file) != 0) state->fail("closing", errno);
  if (!state->output.close()) state->fail("closing", errno);
  if (!state->failed) return 0;
  if (failure != nullptr) {
    std::lock_guard<std::mutex> guard(state->failureLock);
    *failure = state->failure;
  }
  return -1;
}

void SetTiffDataSyncForTesting(int (*sync)(platform::File& file)) {
  dataSyncFunction.store(sync != nullptr ? sync : platform::BackgroundSync::dataSync);
}

}  // namespace pyravert
