#include "level_files.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "wsi_dataset.h"

namespace quillmere {
namespace {

constexpr Uint32 kLoadLimitBytes = 4096;
constexpr const char* kConcatenationSourceRoot = "1.2.276.0.7230010.3";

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

// A one-line message on standard output; one call, so lines from parallel threads never mix.
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct LevelGeometry {
  double columnSpacing = 0.0;
  double rowSpacing = 0.0;
  const char* frameType = nullptr;
  std::string concatenationSourceUid;
};

void rewriteLevelFile(DcmWriterState& state, size_t l, size_t i, const LevelGeometry& geometry) {
  const std::string& path = state.filePaths[l][i];
  DcmFileFormat file;
  // Values longer than the limit (the frames) stay in the old file until the save copies them.
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kLoadLimitBytes, ERM_autoDetect)
          .bad()) {
    // Saving it anyway would give a .dcm holding nothing but the attributes set below.
    printLine("Level file " + path + " cannot be read; it is left as it is.");
    return;
  }
  DcmDataset& dataset = *file.getDataset();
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
  if (state.instanceUids[l].size() < 2) {
    // A level in one file is no concatenation.
    (void)dataset.findAndDeleteElement(DCM_ConcatenationFrameOffsetNumber);
    (void)dataset.findAndDeleteElement(DCM_InConcatenationNumber);
    (void)dataset.findAndDeleteElement(DCM_ConcatenationUID);
  } else {
    (void)dataset.putAndInsertString(DCM_SOPInstanceUIDOfConcatenationSource,
                                     geometry.concatenationSourceUid.c_str());
  }
  (void)dataset.putAndInsertString(DCM_ExtendedDepthOfField, "NO");

  const std::string finalPath = path + ".dcm";
  if (file.saveFile(finalPath.c_str(), EXS_JPEGProcess1, EET_UndefinedLength, EGL_recalcGL,
                    EPD_noChange, 0, 0, EWM_fileformat)
          .bad()) {
    // The provisional file is the only complete copy of the frames: keep it, drop the torso.
    std::remove(finalPath.c_str());  // deliberately not examined: it may not exist at all
    printLine("Level file " + path + " cannot be saved as " + finalPath + "; it is left as it is.");
    return;
  }
  state.fileIsFinal[l][i] = 1;
  // Deliberately not examined: a leftover provisional file does not harm the final set.
  std::remove(path.c_str());
}

void rewriteLevelFileNoThrow(DcmWriterState& state, size_t l, size_t i,
                             const LevelGeometry& geometry) noexcept {
  try {
    rewriteLevelFile(state, l, i, geometry);
  } catch (...) {
    // An exception must not leave an OpenMP region; the file stays provisional.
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

int writeLevelFile(DcmWriterState& state, const std::vector<unsigned char*>& frames,
                   const std::vector<int>& frameSizes, int level) {
  if (frames.empty()) return -1;
  if (level < 1 || level > state.levelCount || frameSizes.size() < frames.size()) return -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frameSizes[i] < 0 || (frames[i] == nullptr && frameSizes[i] != 0)) return -1;
  }

  const size_t l = static_cast<size_t>(level - 1);
  const size_t n = frames.size();
  const int64_t first = state.framesPerLevel[l];
  state.filesPerLevel[l] += 1;
  state.framesPerLevel[l] += static_cast<int64_t>(n);
  state.fileFrameCounts[l].push_back(static_cast<int32_t>(n));

  const std::string path = state.outputDir + "/downsample-" + std::to_string(level) + "-frames-" +
                           std::to_string(first) + "-" + std::to_string(state.framesPerLevel[l]);
  auto stream = std::make_unique<DcmOutputFileStream>(path.c_str());  // creates the file
  state.filePaths[l].push_back(path);
  state.fileIsFinal[l].push_back(0);

  EncapsulatedFrames pixels = encapsulate(frames.data(), frameSizes.data(), n);
  PixelInfo info;
  info.rows = static_cast<Uint16>(state.tileHeight);
  info.columns = static_cast<Uint16>(state.tileWidth);
  // 64-bit: a 32-bit product would overflow for very large tiles.
  const double uncompressed =
      static_cast<double>(int64_t{state.tileWidth} * 3 * state.tileHeight) * static_cast<double>(n);
  info.compressionRatio = formatCompressionRatio(uncompressed, pixels.totalBytes);

  DcmDataset dataset;
  std::string sopInstanceUid;
  // Deliberately not examined: a partial dataset is written all the same.
  (void)buildLevelDataset(state, pixels.pixelData.release(), info, n, level, state.filesPerLevel[l],
                          first, dataset, sopInstanceUid);
  // Deliberately not examined: failures inside the library are not reported to the caller.
  (void)writeDatasetToStream(dataset, *stream, EXS_JPEGProcess1);
  state.instanceUids[l].push_back(sopInstanceUid);
  stream.reset();  // closes the file
  return 0;
}

int rewriteLevelFiles(DcmWriterState& state, double widthMm, double heightMm, int widthPx,
                      int heightPx) {
  state.widthMm = widthMm;
  state.heightMm = heightMm;
  omp_set_num_threads(8);
  for (int32_t level = 0; level < state.levelCount; ++level) {
    const size_t l = static_cast<size_t>(level);
    const double f = std::pow(2.0, level);
    LevelGeometry geometry;
    geometry.columnSpacing = widthMm / widthPx * f;
    geometry.rowSpacing = heightMm / heightPx * f;
    geometry.frameType = imageTypeFor(kKindLevel, level + 1);
    state.levelColumns[l] = static_cast<int32_t>(widthPx / f);
    state.levelRows[l] = static_cast<int32_t>(heightPx / f);
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, kConcatenationSourceRoot);
    geometry.concatenationSourceUid = uid;

    // Threads only read the state, except each one's own entries of fileIsFinal.
    const int files = static_cast<int>(state.filePaths[l].size());
#pragma omp parallel for schedule(static)
    for (int i = 0; i < files; ++i) {
      if (!state.fileIsFinal[l][static_cast<size_t>(i)])
        rewriteLevelFileNoThrow(state, l, static_cast<size_t>(i), geometry);
    }
  }
  return 0;
}

int writeMapLabelFile(const DcmWriterState& state, const void* jpegData, int jpegSize, int width,
                      int height, int kind) {
  if (jpegSize < 0 || (jpegData == nullptr && jpegSize != 0)) return -1;
  std::string name;
  if (kind == kKindOverview) {
    name = state.outputDir + "/1_map.dcm";
  } else if (kind == kKindLabel) {
    name = state.outputDir + "/2.dcm";
  } else {
    return 0;  // no file for any other kind
  }
  auto stream = std::make_unique<DcmOutputFileStream>(name.c_str());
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
  (void)writeDatasetToStream(dataset, *stream, EXS_JPEGProcess1);
  stream.reset();  // closes the file
  return 0;
}

}  // namespace quillmere
