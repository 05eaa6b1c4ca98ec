// The exports: argument checks, the process-wide state, and no exception ever leaves.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "call_error.h"
#include "folder_housekeeping.h"
#include "level_files.h"
#include "platform/library.h"
#include "quillmere.h"
#include "set_uids.h"
#include "user_attributes.h"
#include "writer_state.h"
#include "wsi_dataset.h"

namespace {

using quillmere::DcmWriterState;

std::mutex writerLock;  // guards every variable below; serialises the exports
DcmWriterState writerState;
// The attributes of the next set InitDcmWriter starts (DcmSetAttributes); taken by it.
quillmere::UserAttributes nextAttributes;
// The UID seed of the next set InitDcmWriter starts (DcmSetUidSeed); empty: a random one.
std::string nextUidSeed;
// False until an InitDcmWriter has set up an output folder: the calls that write files need one.
bool setStarted = false;
// Why the last InitDcmWriter's folder was not taken (its errno), told by the refused calls.
int folderError = 0;

// Replaces the process-wide state with a fresh set; the caller holds writerLock.
int startSet(const char* outputDir, int levelCount, int tileWidth, int tileHeight,
             float scanScale) {
  // The previous set's partial files go first, while the folder they are named in is open.
  quillmere::abandonLevelFiles(writerState);
  // Without a folder name the files would land in the file system's root: no set then.
  folderError = 0;
  if (outputDir == nullptr || *outputDir == '\0') {
    nextAttributes = {};
    nextUidSeed.clear();
    writerState = DcmWriterState{};
    setStarted = false;
    return 0;
  }
  DcmWriterState fresh;
  pyravert::platform::Folder folder = quillmere::openOutputFolder(outputDir);
  if (!folder) {
    // A link, a file, or a folder that cannot be made: nothing is cleared or written there.
    folderError = errno;
    nextAttributes = {};
    nextUidSeed.clear();
    writerState = DcmWriterState{};
    setStarted = false;
    return 0;
  }
  fresh.folder = std::make_shared<const pyravert::platform::Folder>(std::move(folder));
  fresh.scanScale = scanScale;
  fresh.tileWidth = tileWidth;
  fresh.tileHeight = tileHeight;
  fresh.outputDir = outputDir;
  // A negative count is taken as no levels: every level file is then refused.
  fresh.levelCount = levelCount > 0 ? levelCount : 0;
  const auto levels = static_cast<size_t>(fresh.levelCount);
  fresh.filesPerLevel.assign(levels, 0);
  fresh.framesPerLevel.assign(levels, 0);
  fresh.levelRows.assign(levels, 0);
  fresh.levelColumns.assign(levels, 0);
  fresh.instanceUids.assign(levels, {});
  fresh.fileFrameCounts.assign(levels, {});
  fresh.filePaths.assign(levels, {});
  fresh.fileNames.assign(levels, {});
  fresh.frameItemsOffsets.assign(levels, {});
  fresh.fileSizes.assign(levels, {});
  fresh.fileIsFinal.assign(levels, {});
  fresh.streamedLevels.resize(levels);
  fresh.uidSeed = nextUidSeed.empty() ? quillmere::randomUidSeed() : std::move(nextUidSeed);
  nextUidSeed.clear();
  const auto uid = [&](const char* purpose) {
    return quillmere::derivedUid(fresh.uidSeed, purpose);
  };
  fresh.studyUid = uid("study");
  fresh.seriesUid = uid("series");
  fresh.frameOfReferenceUid = uid("frame-of-reference/levels");
  fresh.overviewFrameOfReferenceUid = uid("frame-of-reference/overview");
  fresh.labelFrameOfReferenceUid = uid("frame-of-reference/label");
  fresh.specimenUid = uid("specimen");
  // Without a clock the files still get their (empty) dates rather than no set at all.
  (void)quillmere::setTimesNow(fresh);
  fresh.attributes = std::move(nextAttributes);
  nextAttributes = {};
  if (!fresh.attributes.studyUid.empty()) fresh.studyUid = fresh.attributes.studyUid;
  if (!fresh.attributes.seriesUid.empty()) fresh.seriesUid = fresh.attributes.seriesUid;
  if (!fresh.attributes.frameOfReferenceUid.empty())
    fresh.frameOfReferenceUid = fresh.attributes.frameOfReferenceUid;
  writerState = std::move(fresh);
  setStarted = true;
  return 0;
}

}  // namespace

extern "C" {

int InitDcmWriter(const char* outputDir, int levelCount, int tileWidth, int tileHeight,
                  float scanScale) noexcept {
  // The size rewrite's OpenMP team outlives the call: the library stays loaded from here on.
  static const char inThisLibrary = 0;
  pyravert::platform::keepModuleOf(&inThisLibrary);
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    try {
      return startSet(outputDir, levelCount, tileWidth, tileHeight, scanScale);
    } catch (...) {
      // Out of memory while setting up: the previous state may be gone, so no set is open.
      setStarted = false;
    }
  } catch (...) {
    // The lock itself failed: nothing was touched.
  }
  return 0;
}

int DcmWriteLineData(std::vector<unsigned char*> frames, std::vector<int> frameSizes,
                     int level) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return folderError != 0 ? quillmere::failWithErrno(folderError) : -1;
    return quillmere::writeLevelFile(writerState, frames, frameSizes, level);
  } catch (...) {
    return -1;
  }
}

int DcmAnnounceSizeData(double widthMm, double heightMm, int widthPx, int heightPx) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return -1;
    quillmere::announceSizes(writerState, widthMm, heightMm, widthPx, heightPx);
    return 0;
  } catch (...) {
    return -1;
  }
}

int DcmBeginLevelFile(int level, int frameCount) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return folderError != 0 ? quillmere::failWithErrno(folderError) : -1;
    return quillmere::beginLevelFile(writerState, level, frameCount);
  } catch (...) {
    return -1;
  }
}

int DcmWriteFrames(const unsigned char* const* frames, const int* frameSizes, int count) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return -1;
    return quillmere::writeFrames(writerState, frames, frameSizes, count);
  } catch (...) {
    // Out of memory holding the first frames: the file cannot be completed.
    quillmere::abandonOpenLevelFile(writerState);
    return quillmere::failWithErrno(ENOMEM);
  }
}

int DcmEndLevelFile() noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return -1;
    return quillmere::endLevelFile(writerState);
  } catch (...) {
    quillmere::abandonOpenLevelFile(writerState);
    return quillmere::failWithErrno(ENOMEM);
  }
}

int DcmAbandonLevelFiles() noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    quillmere::abandonLevelFiles(writerState);
  } catch (...) {
    // The lock itself failed: nothing was touched.
  }
  return 0;
}

int DcmRewriteSizeData(double widthMm, double heightMm, int widthPx, int heightPx) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    return quillmere::rewriteLevelFiles(writerState, widthMm, heightMm, widthPx, heightPx);
  } catch (...) {
    return 0;  // failures inside the rewrite are not reported to the caller
  }
}

int DcmWriteMapLabel(void* jpegData, int jpegSize, int width, int height, int kind) noexcept {
  try {
    std::lock_guard<std::mutex> hold(writerLock);
    if (!setStarted) return -1;
    return quillmere::writeMapLabelFile(writerState, jpegData, jpegSize, width, height, kind);
  } catch (...) {
    return -1;
  }
}

int DcmLastError() noexcept { return quillmere::lastCallError(); }

int DcmSetUidSeed(const char* seed) noexcept {
  try {
    // Counted only as far as the bound: a longer seed is refused without reading it all.
    size_t length = 0;
    while (seed != nullptr && seed[length] != '\0' && length <= quillmere::kMaxUidSeedBytes)
      ++length;
    std::lock_guard<std::mutex> hold(writerLock);
    if (length > quillmere::kMaxUidSeedBytes) {
      nextUidSeed.clear();  // the next set is not left with an earlier seed
      return -1;
    }
    nextUidSeed.assign(seed == nullptr ? "" : seed, length);
    return 0;
  } catch (...) {
    // Out of memory, or the lock failed: the seed may not be kept, so the call says so.
    return -1;
  }
}

int DcmSetAttributes(const char* json, char* message, int messageSize) noexcept {
  std::string why;
  int result = -1;
  try {
    quillmere::UserAttributes parsed;
    if (json == nullptr || *json == '\0' || quillmere::parseUserAttributes(json, &parsed, &why)) {
      std::lock_guard<std::mutex> hold(writerLock);
      nextAttributes = std::move(parsed);
      result = 0;
    } else {
      std::lock_guard<std::mutex> hold(writerLock);
      nextAttributes = {};
    }
  } catch (...) {
    why = "the DICOM attributes could not be checked (out of memory)";
    try {
      std::lock_guard<std::mutex> hold(writerLock);
      nextAttributes = {};
    } catch (...) {
      // The lock itself failed: the attributes stay as they were, the call reports failure.
    }
  }
  if (message != nullptr && messageSize > 0) {
    size_t length = std::min(why.size(), static_cast<size_t>(messageSize) - 1);
    // Cut before a character, never inside one: the message stays UTF-8.
    while (length < why.size() && length > 0 &&
           (static_cast<unsigned char>(why[length]) & 0xC0) == 0x80)
      --length;
    std::memcpy(message, why.data(), length);
    message[length] = '\0';
  }
  return result;
}

}  // extern "C"
