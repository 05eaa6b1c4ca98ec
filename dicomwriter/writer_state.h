// The one record that carries a DICOM set from InitDcmWriter to the last file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "folder_housekeeping.h"
#include "user_attributes.h"

namespace quillmere {

// Level n (1-based at the interface) lives at index n-1 of every per-level vector; each of them
// has exactly levelCount entries. Entry i of instanceUids, fileFrameCounts, filePaths,
// fileNames, frameItemsOffsets, fileSizes and fileIsFinal of one level describes the same file.
struct DcmWriterState {
  float scanScale = 0.0f;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  int32_t levelCount = 0;
  std::string outputDir;
  UniqueFd folder;  // the open output folder; files are made relative to it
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
  std::string studyUid;
  std::string seriesUid;
  // Shared by every file of the set, and by no other set.
  std::string frameOfReferenceUid;
  std::string specimenUid;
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
};

}  // namespace quillmere
