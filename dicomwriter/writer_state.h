// The one record that carries a DICOM set from InitDcmWriter to the last file.
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcdatset.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "set_files.h"
#include "user_attributes.h"

namespace quillmere {

// A level file whose frames arrive while it is written (DcmBeginLevelFile): its attributes stay
// in memory, its frame items go straight to the file behind a header of `headerBytes`, which
// the size rewrite overwrites in place when the final attributes take exactly as many bytes.
struct StreamedLevel {
  StreamedLevel(std::shared_ptr<const platform::Folder> folder, const std::string& finalName)
      : file(std::move(folder), finalName) {
    file.writeBackEarly();  // it is synced when the size rewrite publishes it
  }
  PendingFile file;  // under the final .dcm name once complete
  DcmDataset dataset;
  std::string name;  // without ".dcm"
  std::string sopInstanceUid;
  int32_t level = 0;  // 1-based
  int64_t frameCount = 0;
  int64_t framesWritten = 0;
  int64_t frameBytes = 0;  // the frames' bytes without item headers or padding
  bool headerWritten = false;
  int64_t headerBytes = 0;  // where the first frame item starts
  // Frames held until the header is written: it states a compression ratio, and the first
  // frames tell which length that value will have.
  std::vector<unsigned char> heldBytes;
  std::vector<int> heldSizes;
};

// Level n (1-based at the interface) lives at index n-1 of every per-level vector; each of them
// has exactly levelCount entries. Entry i of instanceUids, fileFrameCounts, filePaths,
// fileNames, frameItemsOffsets, fileSizes and fileIsFinal of one level describes the same file.
struct DcmWriterState {
  float scanScale = 0.0f;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  int32_t levelCount = 0;
  std::string outputDir;
  // The open output folder; files are made relative to it, and each file on its way holds it.
  std::shared_ptr<const platform::Folder> folder;
  std::vector<int32_t> filesPerLevel;
  std::vector<int64_t> framesPerLevel;
  std::vector<int32_t> levelRows;
  std::vector<int32_t> levelColumns;
  std::vector<std::vector<std::string>> instanceUids;
  std::vector<std::vector<int32_t>> fileFrameCounts;
  std::vector<std::vector<std::string>> filePaths;  // folder path + name, for messages
  std::vector<std::vector<std::string>> fileNames;  // in the folder
  // Where a level file's first frame item starts, and the file's size, as written: the size
  // rewrite copies the frames from there on without parsing them.
  std::vector<std::vector<int64_t>> frameItemsOffsets;
  std::vector<std::vector<int64_t>> fileSizes;
  // What every UID of the set is derived from (DcmSetUidSeed, or random bits).
  std::string uidSeed;
  std::string studyUid;
  std::string seriesUid;
  // The levels' frame of reference; overview and label each have one of their own.
  std::string frameOfReferenceUid;
  std::string overviewFrameOfReferenceUid;
  std::string labelFrameOfReferenceUid;
  std::string specimenUid;
  // One reading of the clock at the set's start: every file carries the same.
  std::string contentDate;
  std::string contentTime;
  std::string acquisitionDateTime;
  // What the host gave for this set (DcmSetAttributes): into every file; its identifiers are
  // already in studyUid, seriesUid and frameOfReferenceUid.
  UserAttributes attributes;
  double widthMm = 0.0;
  double heightMm = 0.0;
  // Set once a level file has been saved under its final .dcm name, so that a second size
  // rewrite leaves it alone. One byte per file (not vector<bool>): the rewrite's threads set
  // neighbouring entries at the same time.
  std::vector<std::vector<uint8_t>> fileIsFinal;
  // The sizes announced before the level files (DcmSetSizeData), which a streamed level file's
  // attributes are laid out with; 0 while none were announced.
  int32_t announcedWidthPx = 0;
  int32_t announcedHeightPx = 0;
  // The level file being streamed, if any, and each level's completed streamed file, which
  // the size rewrite finishes (levelCount entries, null for a level without one).
  std::unique_ptr<StreamedLevel> openStream;
  std::vector<std::unique_ptr<StreamedLevel>> streamedLevels;
};

}  // namespace quillmere
