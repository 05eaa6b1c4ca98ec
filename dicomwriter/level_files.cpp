#include "level_files.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "call_error.h"
#include "message_sink.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "set_files.h"
#include "set_uids.h"
#include "wsi_dataset.h"

namespace quillmere {
namespace {

// Encapsulated pixel data: an empty basic offset table, then one fragment per frame.
struct EncapsulatedFrames {
  std::unique_ptr<DcmPixelData> pixelData;
  int64_t totalBytes = 0;
};

EncapsulatedFrames encapsulate(const unsigned char* const* frames, const int* sizes, size_t count) {
  EncapsulatedFrames out;
  auto sequence = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
  auto offsetTable = std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB));
  if (sequence->insert(offsetTable.get()).good()) offsetTable.release();
  for (size_t i = 0; i < count; ++i) {
    auto item = std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB));
    if (sizes[i] > 0) {
      // Deliberately not examined: a fragment that could not take its bytes stays empty, like
      // any other failure inside this library that is not reported to the caller.
      (void)item->putUint8Array(frames[i], static_cast<unsigned long>(sizes[i]));
    }
    out.totalBytes += sizes[i];
    if (sequence->insert(item.get()).good()) item.release();
  }
  out.pixelData = std::make_unique<DcmPixelData>(DCM_PixelData);
  out.pixelData->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence.release());
  return out;
}

// The byte layout at the end of a file written with no frame items (explicit VR little endian,
// which every transfer syntax of the set is): the pixel data element of undefined length, its
// empty offset table item, and the sequence delimiter. The frame items go between the last two.
constexpr unsigned char kPixelDataStart[] = {0xE0, 0x7F, 0x10, 0x00, 'O',  'B',  0x00,
                                             0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF,
                                             0x00, 0xE0, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kSequenceEnd[] = {0xFE, 0xFF, 0xDD, 0xE0, 0x00, 0x00, 0x00, 0x00};

// Writes the dataset (its frames not yet in it) and leaves the file ready for the frame items:
// their start offset in *itemsOffset. False when the write failed or the file does not end
// as written by a dataset whose last element is its frames.
bool writeDatasetBeforeFrames(DcmDataset& dataset, PendingFile& file, int64_t* itemsOffset) {
  if (!file.flushBuffer()) return false;
  int64_t end = 0;
  {
    FileOutputStream stream(file.file(), file.size());
    const OFCondition written = writeDatasetToStream(dataset, stream, EXS_JPEGProcess1);
    stream.flush();
    if (stream.error() != 0) {
      errno = stream.error();
      return file.check(false);
    }
    if (written.bad()) {
      errno = EIO;
      return file.check(false);
    }
    end = stream.offset();
  }
  constexpr auto kTail = static_cast<int64_t>(sizeof kPixelDataStart + sizeof kSequenceEnd);
  if (!file.check(end >= kTail)) return false;
  unsigned char tail[sizeof kPixelDataStart + sizeof kSequenceEnd];
  if (!file.truncateTo(end) || !file.readBack(end - kTail, tail, sizeof tail)) return false;
  if (std::memcmp(tail, kPixelDataStart, sizeof kPixelDataStart) != 0 ||
      std::memcmp(tail + sizeof kPixelDataStart, kSequenceEnd, sizeof kSequenceEnd) != 0) {
    errno = EPROTO;
    return file.check(false);
  }
  *itemsOffset = end - static_cast<int64_t>(sizeof kSequenceEnd);
  return file.truncateTo(*itemsOffset);
}

// Frame items for `count` frames, written from the caller's buffers in one gathered write:
// each is its tag, its even length, the bytes and a zero byte after an odd-length frame.
bool appendFrameItems(PendingFile& file, const unsigned char* const* frames, const int* sizes,
                      size_t count) {
  static constexpr unsigned char kZero = 0;
  std::vector<std::array<unsigned char, 8>> headers(count);
  std::vector<platform::File::Part> parts;
  parts.reserve(3 * count);
  for (size_t i = 0; i < count; ++i) {
    const auto length = static_cast<uint32_t>(sizes[i]);
    const uint32_t padded = length + (length & 1u);
    headers[i] = {0xFE,
                  0xFF,
                  0x00,
                  0xE0,
                  static_cast<unsigned char>(padded),
                  static_cast<unsigned char>(padded >> 8),
                  static_cast<unsigned char>(padded >> 16),
                  static_cast<unsigned char>(padded >> 24)};
    parts.push_back({headers[i].data(), headers[i].size()});
    if (length > 0) parts.push_back({frames[i], length});
    if ((length & 1u) != 0) parts.push_back({&kZero, 1});
  }
  return file.appendGathered(parts.data(), parts.size());
}

// The frames' empty encapsulated pixel data: only the (empty) offset table.
std::unique_ptr<DcmPixelData> framesHeader() {
  return std::move(encapsulate(nullptr, nullptr, 0).pixelData);
}

// A one-line message, wherever the host sends them (DcmSetMessageSink).
void printLine(const std::string& line) { emitMessage(line); }

struct LevelGeometry {
  double columnSpacing = 0.0;
  double rowSpacing = 0.0;
  const char* frameType = nullptr;
  std::string concatenationSourceUid;
};

// The file's bytes before its frame items are what a level file written by writeLevelFile
// holds there, and its size is as written: only then are its frames copied without parsing.
bool frameItemsWhereWritten(const platform::File& file, int64_t itemsOffset, int64_t size) {
  platform::FileInfo info;
  if (!file.info(&info) || info.size != size) return false;
  unsigned char head[sizeof kPixelDataStart];
  const int64_t at = itemsOffset - static_cast<int64_t>(sizeof head);
  return at >= 0 && file.readAt(at, head, sizeof head) &&
         std::memcmp(head, kPixelDataStart, sizeof head) == 0;
}

// Reads a level file's meta information and attributes: everything before its frames, which
// start at itemsOffset behind the pixel data element's header and empty offset table.
bool readAttributes(const platform::File& source, int64_t itemsOffset, DcmFileFormat& file) {
  constexpr int64_t kLargestHeader = int64_t{64} << 20;  // attributes are a few KB
  const int64_t length = itemsOffset - static_cast<int64_t>(sizeof kPixelDataStart);
  if (length <= 0 || length > kLargestHeader) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  if (!source.readAt(0, bytes.data(), bytes.size())) return false;
  DcmInputBufferStream stream;
  stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  stream.setEos();
  file.transferInit();
  const OFCondition read = file.read(stream, EXS_Unknown, EGL_noChange);
  file.transferEnd();
  return read.good() && file.getDataset() != nullptr;
}

// What the size rewrite gives a level file's attributes: its matrix size, spacing and physical
// size, and the concatenation attributes of a level in several files (none for a single file).
void completeLevelAttributes(DcmDataset& dataset, const DcmWriterState& state, size_t l,
                             const LevelGeometry& geometry, bool singleFile) {
  // Deliberately not examined: only the rows' result decides on the physical size below.
  (void)dataset.putAndInsertUint32(DCM_TotalPixelMatrixColumns,
                                   static_cast<Uint32>(state.levelColumns[l]));
  const OFCondition sizeSet =
      dataset.putAndInsertUint32(DCM_TotalPixelMatrixRows, static_cast<Uint32>(state.levelRows[l]));
  // Deliberately not examined: a missing item or spacing leaves the file otherwise complete.
  (void)dataset.findAndDeleteSequenceItem(DCM_SharedFunctionalGroupsSequence, -1);
  (void)addSharedFunctionalGroups(dataset, geometry.columnSpacing, geometry.rowSpacing,
                                  geometry.frameType);
  if (state.widthMm > 0 && state.heightMm > 0 && sizeSet.good()) {
    (void)dataset.putAndInsertFloat32(DCM_ImagedVolumeWidth, static_cast<Float32>(state.widthMm));
    (void)dataset.putAndInsertFloat32(DCM_ImagedVolumeHeight, static_cast<Float32>(state.heightMm));
  }
  if (singleFile) {
    // A level in one file is no concatenation.
    (void)dataset.findAndDeleteElement(DCM_ConcatenationFrameOffsetNumber);
    (void)dataset.findAndDeleteElement(DCM_InConcatenationNumber);
    (void)dataset.findAndDeleteElement(DCM_ConcatenationUID);
  } else {
    (void)dataset.putAndInsertString(DCM_SOPInstanceUIDOfConcatenationSource,
                                     geometry.concatenationSourceUid.c_str());
  }
  (void)dataset.putAndInsertString(DCM_ExtendedDepthOfField, "NO");
}

void rewriteLevelFile(DcmWriterState& state, size_t l, size_t i, const LevelGeometry& geometry) {
  const std::string& path = state.filePaths[l][i];
  const std::string& name = state.fileNames[l][i];
  const std::string cannotRead = "Level file " + path + " cannot be read; it is left as it is.";
  platform::File source =
      state.folder->openFile(name, platform::Access::kRead, platform::Creation::kExisting);
  if (!source ||
      !frameItemsWhereWritten(source, state.frameItemsOffsets[l][i], state.fileSizes[l][i])) {
    printLine(cannotRead);
    return;
  }
  // The attributes only, the bytes before the frames: the frames are copied as bytes.
  DcmFileFormat file;
  if (!readAttributes(source, state.frameItemsOffsets[l][i], file)) {
    // Saving it anyway would give a .dcm holding nothing but the attributes set below.
    printLine(cannotRead);
    return;
  }
  DcmDataset& dataset = *file.getDataset();
  completeLevelAttributes(dataset, state, l, geometry,
                          /*singleFile=*/state.instanceUids[l].size() < 2);

  const std::string finalName = name + ".dcm";
  PendingFile final(state.folder, finalName);
  std::unique_ptr<DcmPixelData> frames = framesHeader();
  int64_t itemsOffset = 0;
  const bool saved = final.check(dataset.insert(frames.get(), OFTrue).good()) &&
                     (frames.release(), writeDatasetBeforeFrames(dataset, final, &itemsOffset)) &&
                     final.appendFrom(source, state.frameItemsOffsets[l][i]) &&
                     final.publish(/*durable=*/true);
  if (!saved) {
    // The provisional file is the only complete copy of the frames: keep it. The partial
    // final file goes with `final`.
    printLine("Level file " + path + " cannot be saved as " + path + ".dcm; it is left as it is.");
    return;
  }
  state.fileIsFinal[l][i] = 1;
  // Closed first: a file that is open may not be removed everywhere. Neither is examined: it
  // was only read, and a leftover provisional file does not harm the final set.
  (void)source.close();
  (void)state.folder->removeFile(name);
}

void rewriteLevelFileNoThrow(DcmWriterState& state, size_t l, size_t i,
                             const LevelGeometry& geometry) noexcept {
  try {
    rewriteLevelFile(state, l, i, geometry);
  } catch (...) {
    // An exception must not leave an OpenMP region; the file stays provisional.
  }
}

// Level `level0` (0-based) of a base level of widthPx x heightPx pixels and widthMm x heightMm;
// the concatenation source is left to the caller.
LevelGeometry geometryOf(int32_t level0, double widthMm, double heightMm, int widthPx,
                         int heightPx) {
  const double f = std::pow(2.0, level0);
  LevelGeometry geometry;
  geometry.columnSpacing = widthMm / widthPx * f;
  geometry.rowSpacing = heightMm / heightPx * f;
  geometry.frameType = imageTypeFor(kKindLevel, level0 + 1);
  return geometry;
}

void setLevelSizes(DcmWriterState& state, int widthPx, int heightPx) {
  for (int32_t level = 0; level < state.levelCount; ++level) {
    const double f = std::pow(2.0, level);
    state.levelColumns[static_cast<size_t>(level)] = static_cast<int32_t>(widthPx / f);
    state.levelRows[static_cast<size_t>(level)] = static_cast<int32_t>(heightPx / f);
  }
}

// A DCMTK consumer that collects what is written in memory (a level file's attributes, a few
// KB).
class VectorConsumer : public DcmConsumer {
 public:
  explicit VectorConsumer(std::vector<unsigned char>& out) : out_(out) {}
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return static_cast<offile_off_t>(1) << 30; }
  offile_off_t write(const void* buf, offile_off_t buflen) override {
    if (buflen <= 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    out_.insert(out_.end(), bytes, bytes + buflen);
    return buflen;
  }
  void flush() override {}

 private:
  std::vector<unsigned char>& out_;
};

class VectorOutputStream : public DcmOutputStream {
 public:
  explicit VectorOutputStream(std::vector<unsigned char>& out)
      : DcmOutputStream(&consumer_), consumer_(out) {}

 private:
  VectorConsumer consumer_;
};

// The bytes of a file of `dataset` (whose pixel data holds only the empty offset table) up to
// where its first frame item goes; false when the dataset does not end with its frames.
bool headerBytesOf(DcmDataset& dataset, std::vector<unsigned char>& out) {
  out.clear();
  {
    VectorOutputStream stream(out);
    const OFCondition written = writeDatasetToStream(dataset, stream, EXS_JPEGProcess1);
    stream.flush();
    if (written.bad()) return false;
  }
  constexpr size_t kTail = sizeof kPixelDataStart + sizeof kSequenceEnd;
  if (out.size() < kTail ||
      std::memcmp(out.data() + out.size() - kTail, kPixelDataStart, sizeof kPixelDataStart) != 0 ||
      std::memcmp(out.data() + out.size() - sizeof kSequenceEnd, kSequenceEnd,
                  sizeof kSequenceEnd) != 0)
    return false;
  out.resize(out.size() - sizeof kSequenceEnd);
  return true;
}

// Held frames at most this many bytes: enough to know the ratio of most levels exactly.
constexpr size_t kHeldFrameBytes = size_t{8} << 20;

std::string compressionRatioOf(const DcmWriterState& state, int64_t frames, int64_t bytes) {
  const double uncompressed = static_cast<double>(int64_t{state.tileWidth} * 3 * state.tileHeight) *
                              static_cast<double>(frames);
  return formatCompressionRatio(uncompressed, bytes);
}

// Writes the streamed file's header and the frames held for it. The header states the
// compression ratio the frames so far give the whole level, and the announced sizes: when the
// final attributes take as many bytes, the size rewrite only overwrites it.
bool writeStreamHeader(DcmWriterState& state, StreamedLevel& stream) {
  const int64_t estimatedBytes =
      stream.framesWritten > 0 ? static_cast<int64_t>(static_cast<double>(stream.frameBytes) *
                                                      static_cast<double>(stream.frameCount) /
                                                      static_cast<double>(stream.framesWritten))
                               : 0;
  (void)stream.dataset.putAndInsertString(
      DCM_LossyImageCompressionRatio,
      compressionRatioOf(state, stream.frameCount, estimatedBytes).c_str());
  const size_t l = static_cast<size_t>(stream.level - 1);
  completeLevelAttributes(stream.dataset, state, l,
                          geometryOf(stream.level - 1, state.widthMm, state.heightMm,
                                     state.announcedWidthPx, state.announcedHeightPx),
                          /*singleFile=*/true);
  std::vector<unsigned char> header;
  if (!headerBytesOf(stream.dataset, header)) {
    errno = EPROTO;
    return stream.file.check(false);
  }
  if (!stream.file.append(header.data(), header.size())) return false;
  stream.headerBytes = static_cast<int64_t>(header.size());
  stream.headerWritten = true;
  std::vector<const unsigned char*> held;
  held.reserve(stream.heldSizes.size());
  size_t at = 0;
  for (const int size : stream.heldSizes) {
    held.push_back(stream.heldBytes.data() + at);
    at += static_cast<size_t>(size);
  }
  if (!appendFrameItems(stream.file, held.data(), stream.heldSizes.data(), held.size()))
    return false;
  std::vector<unsigned char>().swap(stream.heldBytes);
  std::vector<int>().swap(stream.heldSizes);
  return true;
}

// Gives a streamed level file its final attributes and its .dcm name: in place when they take
// the bytes the header was written with, else in a copy behind the new attributes.
void finishStreamedLevel(DcmWriterState& state, size_t l, const LevelGeometry& geometry) {
  StreamedLevel& stream = *state.streamedLevels[l];
  const std::string path = platform::joinPath(state.outputDir, stream.name + ".dcm");
  completeLevelAttributes(stream.dataset, state, l, geometry, /*singleFile=*/true);
  std::vector<unsigned char> header;
  bool saved = headerBytesOf(stream.dataset, header);
  if (saved && static_cast<int64_t>(header.size()) == stream.headerBytes) {
    saved = stream.file.writeAt(0, header.data(), header.size()) &&
            stream.file.publish(/*durable=*/true);
  } else if (saved) {
    PendingFile copy(state.folder, stream.name + ".dcm", "rewrite");
    saved = copy.append(header.data(), header.size()) &&
            copy.appendFrom(stream.file.file(), stream.headerBytes) &&
            copy.publish(/*durable=*/true);
  }
  if (!saved) {
    printLine("Level file " + path + " cannot be saved; it is left out of the set.");
    return;
  }
  state.fileIsFinal[l][0] = 1;
  state.streamedLevels[l].reset();
}

void finishStreamedLevelNoThrow(DcmWriterState& state, size_t l,
                                const LevelGeometry& geometry) noexcept {
  try {
    finishStreamedLevel(state, l, geometry);
  } catch (...) {
    // Out of memory: the file stays partial and is not part of the set.
  }
}

}  // namespace

OFCondition writeDatasetToStream(DcmDataset& dataset, DcmOutputStream& stream,
                                 E_TransferSyntax transferSyntax) {
  // The file format borrows the dataset for the write rather than copying it, so a level's
  // frames are not held twice; it hands the dataset back before it is destroyed.
  DcmFileFormat file(&dataset, /*deepCopy=*/OFFalse);
  struct GiveBack {
    DcmFileFormat& file;
    ~GiveBack() { file.getAndRemoveDataset(); }
  } giveBack{file};
  DcmWriteCache cache;
  OFCondition cond = stream.status();
  if (cond.bad()) return cond;
  file.transferInit();
  cond = file.write(stream, transferSyntax, EET_UndefinedLength, &cache, EGL_recalcGL, EPD_noChange,
                    0, 0, 0, EWM_fileformat);
  file.transferEnd();
  return cond;
}

namespace {

// writeLevelFile without the errno promise: a failed write leaves its errno in *error.
int writeLevelFileOnce(DcmWriterState& state, const std::vector<unsigned char*>& frames,
                       const std::vector<int>& frameSizes, int level, int* error) {
  if (frames.empty()) return -1;
  if (level < 1 || level > state.levelCount || frameSizes.size() < frames.size()) return -1;
  // A streamed level file is the level's only file.
  if (state.streamedLevels[static_cast<size_t>(level - 1)] ||
      (state.openStream && state.openStream->level == level))
    return -1;
  // A file's frame count is a 32-bit figure of the set (and of the overview's index).
  if (frames.size() > static_cast<size_t>(INT32_MAX)) return -1;
  int64_t totalBytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frameSizes[i] < 0 || (frames[i] == nullptr && frameSizes[i] != 0)) return -1;
    totalBytes += frameSizes[i];
  }

  const size_t l = static_cast<size_t>(level - 1);
  const size_t n = frames.size();
  const int64_t first = state.framesPerLevel[l];
  const int64_t end = first + static_cast<int64_t>(n);
  const int fileIndex = state.filesPerLevel[l] + 1;
  const std::string name = "downsample-" + std::to_string(level) + "-frames-" +
                           std::to_string(first) + "-" + std::to_string(end);

  PixelInfo info;
  info.rows = static_cast<Uint16>(state.tileHeight);
  info.columns = static_cast<Uint16>(state.tileWidth);
  // 64-bit: a 32-bit product would overflow for very large tiles.
  const double uncompressed =
      static_cast<double>(int64_t{state.tileWidth} * 3 * state.tileHeight) * static_cast<double>(n);
  info.compressionRatio = formatCompressionRatio(uncompressed, totalBytes);

  DcmDataset dataset;
  std::string sopInstanceUid;
  // Deliberately not examined: a partial dataset is written all the same.
  (void)buildLevelDataset(state, framesHeader().release(), info, n, level, fileIndex, first, name,
                          dataset, sopInstanceUid);

  // The frames go straight from the caller's buffers into the file: a level is never held
  // twice in memory, however many frames it has.
  PendingFile file(state.folder, name);
  int64_t itemsOffset = 0;
  bool ok = writeDatasetBeforeFrames(dataset, file, &itemsOffset);
  ok = ok && appendFrameItems(file, frames.data(), frameSizes.data(), n);
  ok = ok && file.append(kSequenceEnd, sizeof kSequenceEnd);
  const int64_t size = file.size();
  // Not synced: the size rewrite reads it back in this process and writes the durable file;
  // the rename still keeps a partial file from ever carrying this name.
  ok = ok && file.publish(/*durable=*/false);
  if (!ok) {
    *error = file.error();
    return -1;  // `file` removes what was written; nothing is recorded
  }

  state.filesPerLevel[l] = fileIndex;
  state.framesPerLevel[l] = end;
  state.fileFrameCounts[l].push_back(static_cast<int32_t>(n));
  state.filePaths[l].push_back(platform::joinPath(state.outputDir, name));
  state.fileNames[l].push_back(name);
  state.frameItemsOffsets[l].push_back(itemsOffset);
  state.fileSizes[l].push_back(size);
  state.fileIsFinal[l].push_back(0);
  state.instanceUids[l].push_back(sopInstanceUid);
  return 0;
}

}  // namespace

int writeLevelFile(DcmWriterState& state, const std::vector<unsigned char*>& frames,
                   const std::vector<int>& frameSizes, int level) {
  int error = 0;
  const int result = writeLevelFileOnce(state, frames, frameSizes, level, &error);
  // Set after every local of the write is gone.
  if (result != 0 && error != 0) return failWithErrno(error);
  return result;
}

int rewriteLevelFiles(DcmWriterState& state, double widthMm, double heightMm, int widthPx,
                      int heightPx) {
  state.widthMm = widthMm;
  state.heightMm = heightMm;
  setLevelSizes(state, widthPx, heightPx);
  omp_set_num_threads(8);
  for (int32_t level = 0; level < state.levelCount; ++level) {
    const size_t l = static_cast<size_t>(level);
    LevelGeometry geometry = geometryOf(level, widthMm, heightMm, widthPx, heightPx);
    if (state.streamedLevels[l]) {
      finishStreamedLevelNoThrow(state, l, geometry);
      continue;
    }
    geometry.concatenationSourceUid =
        derivedUid(state.uidSeed, "concatenation-source/level/" + std::to_string(level + 1));

    // Threads only read the state, except each one's own entries of fileIsFinal. A single
    // file needs no team.
    const int files = static_cast<int>(state.filePaths[l].size());
#pragma omp parallel for schedule(static) if (files > 1)
    for (int i = 0; i < files; ++i) {
      if (!state.fileIsFinal[l][static_cast<size_t>(i)])
        rewriteLevelFileNoThrow(state, l, static_cast<size_t>(i), geometry);
    }
  }
  return 0;
}

void announceSizes(DcmWriterState& state, double widthMm, double heightMm, int widthPx,
                   int heightPx) {
  state.widthMm = widthMm;
  state.heightMm = heightMm;
  state.announcedWidthPx = widthPx;
  state.announcedHeightPx = heightPx;
  setLevelSizes(state, widthPx, heightPx);
}

int beginLevelFile(DcmWriterState& state, int level, int frameCount) {
  if (state.openStream || level < 1 || level > state.levelCount || frameCount < 1) return -1;
  const size_t l = static_cast<size_t>(level - 1);
  if (state.filesPerLevel[l] != 0) return -1;  // a level has one streamed file or none
  const std::string name =
      "downsample-" + std::to_string(level) + "-frames-0-" + std::to_string(frameCount);
  auto stream = std::make_unique<StreamedLevel>(state.folder, name + ".dcm");
  if (!stream->file.good()) {
    const int error = stream->file.error();
    stream.reset();
    return failWithErrno(error);
  }
  stream->name = name;
  stream->level = level;
  stream->frameCount = frameCount;
  // The held frames' room in one allocation, the bound and one raw tile past it: grown by
  // doubling, it reached twice the bound and held both copies while it moved (24 MiB of a
  // 60,000 x 48,000 slide's peak), and every level did it again. Only the pages the frames
  // touch are resident. Without the room the vector grows as before.
  const size_t rawTileBytes = static_cast<size_t>(std::max(state.tileWidth, 0)) *
                              static_cast<size_t>(std::max(state.tileHeight, 0)) * 3;
  try {
    stream->heldBytes.reserve(kHeldFrameBytes + rawTileBytes);
  } catch (const std::exception&) {
  }
  PixelInfo info;
  info.rows = static_cast<Uint16>(state.tileHeight);
  info.columns = static_cast<Uint16>(state.tileWidth);
  // Deliberately not examined: a partial dataset is written all the same, as by writeLevelFile.
  (void)buildLevelDataset(state, framesHeader().release(), info, static_cast<size_t>(frameCount),
                          level, /*fileIndex=*/1, /*framesBefore=*/0, name, stream->dataset,
                          stream->sopInstanceUid);
  state.openStream = std::move(stream);
  return 0;
}

int writeFrames(DcmWriterState& state, const unsigned char* const* frames, const int* frameSizes,
                int count) {
  StreamedLevel* stream = state.openStream.get();
  if (stream == nullptr || count < 0 || (count > 0 && (frames == nullptr || frameSizes == nullptr)))
    return -1;
  if (count > stream->frameCount - stream->framesWritten) return -1;
  for (int i = 0; i < count; ++i) {
    if (frameSizes[i] < 0 || (frames[i] == nullptr && frameSizes[i] != 0)) return -1;
  }
  bool ok = true;
  int i = 0;
  for (; ok && i < count && !stream->headerWritten; ++i) {
    const int size = frameSizes[i];
    stream->heldBytes.insert(stream->heldBytes.end(), frames[i], frames[i] + size);
    stream->heldSizes.push_back(size);
    stream->frameBytes += size;
    ++stream->framesWritten;
    if (stream->heldBytes.size() >= kHeldFrameBytes) ok = writeStreamHeader(state, *stream);
  }
  // Once the header is out, the rest go to the file as they are.
  if (ok && i < count) {
    ok = appendFrameItems(stream->file, frames + i, frameSizes + i, static_cast<size_t>(count - i));
    for (; i < count; ++i) {
      stream->frameBytes += frameSizes[i];
      ++stream->framesWritten;
    }
  }
  if (!ok) {
    const int error = stream->file.error();
    state.openStream.reset();  // removes what was written
    return failWithErrno(error);
  }
  return 0;
}

int endLevelFile(DcmWriterState& state) {
  StreamedLevel* stream = state.openStream.get();
  if (stream == nullptr) return -1;
  if (stream->framesWritten != stream->frameCount) {
    state.openStream.reset();  // fewer frames than announced: no file
    return -1;
  }
  const bool ok = (stream->headerWritten || writeStreamHeader(state, *stream)) &&
                  stream->file.append(kSequenceEnd, sizeof kSequenceEnd) &&
                  stream->file.flushBuffer();
  if (!ok) {
    const int error = stream->file.error();
    state.openStream.reset();
    return failWithErrno(error);
  }
  // The exact ratio; the size rewrite writes it with the final attributes.
  (void)stream->dataset.putAndInsertString(
      DCM_LossyImageCompressionRatio,
      compressionRatioOf(state, stream->frameCount, stream->frameBytes).c_str());
  const size_t l = static_cast<size_t>(stream->level - 1);
  state.filesPerLevel[l] = 1;
  state.framesPerLevel[l] = stream->frameCount;
  state.fileFrameCounts[l].push_back(static_cast<int32_t>(stream->frameCount));
  state.filePaths[l].push_back(platform::joinPath(state.outputDir, stream->name));
  state.fileNames[l].push_back(stream->name);
  state.frameItemsOffsets[l].push_back(stream->headerBytes);
  state.fileSizes[l].push_back(stream->file.size());
  state.fileIsFinal[l].push_back(0);
  state.instanceUids[l].push_back(stream->sopInstanceUid);
  state.streamedLevels[l] = std::move(state.openStream);
  return 0;
}

void abandonOpenLevelFile(DcmWriterState& state) noexcept { state.openStream.reset(); }

void abandonLevelFiles(DcmWriterState& state) {
  state.openStream.reset();
  for (size_t l = 0; l < state.streamedLevels.size(); ++l) {
    if (!state.streamedLevels[l]) continue;
    state.streamedLevels[l].reset();
    // The level has no file any more: its one record goes too.
    state.filesPerLevel[l] = 0;
    state.framesPerLevel[l] = 0;
    state.instanceUids[l].clear();
    state.fileFrameCounts[l].clear();
    state.filePaths[l].clear();
    state.fileNames[l].clear();
    state.frameItemsOffsets[l].clear();
    state.fileSizes[l].clear();
    state.fileIsFinal[l].clear();
  }
}

namespace {

int writeMapLabelFileOnce(const DcmWriterState& state, const void* jpegData, int jpegSize,
                          int width, int height, int kind, int* error) {
  if (jpegSize < 0 || (jpegData == nullptr && jpegSize != 0)) return -1;
  std::string name;
  if (kind == kKindOverview) {
    name = "1_map.dcm";
  } else if (kind == kKindLabel) {
    name = "2.dcm";
  } else {
    return 0;  // no file for any other kind
  }
  const auto* image = static_cast<const unsigned char*>(jpegData);
  EncapsulatedFrames pixels = encapsulate(&image, &jpegSize, 1);
  PixelInfo info;
  info.rows = static_cast<Uint16>(height);
  info.columns = static_cast<Uint16>(width);
  info.compressionRatio = formatCompressionRatio(static_cast<double>(int64_t{width} * 3 * height),
                                                 static_cast<int64_t>(jpegSize));

  DcmDataset dataset;
  if (kind == kKindOverview) {
    // Deliberately not examined: an incomplete index does not stop the overview.
    (void)addLevelIndex(state.fileFrameCounts, state.levelRows, state.levelColumns,
                        state.instanceUids, dataset);
  }
  std::string sopInstanceUid;  // not kept: nothing refers to overview or label
  (void)buildMapLabelDataset(state, height, width, pixels.pixelData.release(), info, dataset, kind,
                             sopInstanceUid);
  PendingFile file(state.folder, name);
  bool ok = file.good();
  if (ok) {
    FileOutputStream stream(file.file(), file.size());
    const OFCondition written = writeDatasetToStream(dataset, stream, EXS_JPEGProcess1);
    stream.flush();
    errno = stream.error() != 0 ? stream.error() : EIO;
    ok = file.check(stream.error() == 0 && written.good());
  }
  if (!(ok && file.publish(/*durable=*/true))) {
    *error = file.error();
    return -1;  // `file` removes what was written
  }
  return 0;
}

}  // namespace

int writeMapLabelFile(const DcmWriterState& state, const void* jpegData, int jpegSize, int width,
                      int height, int kind) {
  int error = 0;
  const int result = writeMapLabelFileOnce(state, jpegData, jpegSize, width, height, kind, &error);
  if (result != 0 && error != 0) return failWithErrno(error);
  return result;
}

}  // namespace quillmere
