// The converter library's exports. A host calls Pyravert on one thread and may poll
// GetProgress from any other thread while the batch runs. One batch at a time per process:
// a call made while another batch runs returns at once and converts nothing.
#pragma once

#include <cstdint>

#define PYRAVERT_EXPORT __attribute__((visibility("default")))

extern "C" {

// Converts every slide of sourceFolder (not recursive) into destinationFolder, which must
// exist: the MVX slides (extension "mvx") with `mode` (1 .svs, 2 .tif, 3 brightfield .qptiff,
// 5 DICOM set in a folder per slide; 0 skips them), and, when fluorescence is non-zero, every
// MVXF slide (extension "mvxf") as a fluorescence .qptiff. Writes the log "MVXTIFF.txt" into
// destinationFolder. Always returns 0: each slide's outcome is in the log.
PYRAVERT_EXPORT int32_t Pyravert(const char* sourceFolder, const char* destinationFolder,
                                 int32_t mode, int32_t fluorescence) noexcept;

// Which slide of the batch is being converted and how far, in whole percent. Returns 0 and
// writes nothing before a batch has counted its slides and the current slide's tiles;
// otherwise writes the three values and returns 1.
PYRAVERT_EXPORT int32_t GetProgress(int32_t* fileIndex, int32_t* fileCount,
                                    int32_t* percent) noexcept;

// The mode argument of the latest batch; nothing in the library reads it.
PYRAVERT_EXPORT extern int32_t nPyravert;
}

class PYRAVERT_EXPORT CPyravert {
 public:
  CPyravert();
  CPyravert& operator=(const CPyravert&);
  CPyravert& operator=(CPyravert&&);
};
