#pragma once

#include <cstdint>
#include <string>

namespace pyravert {

// Runs one batch on the calling thread (see Pyravert). A call made while another batch runs
// returns at once: the counters, the log and the jobs' state are process-wide.
// modeRecord receives the mode once the batch is admitted.
void runBatch(const char* source, const char* destination, int32_t mode, int32_t fluorescence,
              int32_t* modeRecord);

// GetProgress: 0 and nothing written until both the slide count and the tile count are known.
int queryProgress(int32_t* fileIndex, int32_t* fileCount, int32_t* percent);

// The output path of a slide: destination folder and name joined with exactly one "/", the
// name's extension (from its last ".") replaced by the mode's, or the extension appended
// when the name has none. Mode 5 names the slide's own DICOM folder: the name without its
// extension.
std::string outputPathFor(const std::string& destinationFolder, const std::string& name, int mode);

// The percentage GetProgress reports (32-bit arithmetic as the host sees it).
int percentDone(int tilesDone, int tileCount, bool finished);

}  // namespace pyravert
