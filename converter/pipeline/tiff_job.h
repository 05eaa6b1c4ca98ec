#pragma once

#include "converter/pipeline/job_report.h"

namespace pyravert {

// Result codes of convertSlideToTiff.
enum TiffJobResult : int {
  kTiffJobOk = 0,
  kTiffJobCannotOpen = -1,      // InitImageFileFunc missing or false
  kTiffJobNoHeader = -2,        // GetHeaderInfoFunc missing or false
  kTiffJobNoChannelCount = -3,  // mode 4: GetScanChannelCountFunc missing or false
  kTiffJobCannotClose = -4,     // UnInitImageFileFunc missing or false; the file is complete
  kTiffJobBadHeader = -5,       // width, height or tile size of 0 or less, or beyond 32 bits
  kTiffJobOutputFailed = -6,    // output not created or not completed; nothing left under its name
  kTiffJobWrongKind = -7,       // a fluorescence slide in modes 1 to 3, a brightfield one in 4
};

// The thumbnail size the job asks the SDK for: the base level halved (both sides at once)
// until neither exceeds 200.
void thumbnailRequestSize(int width, int height, int* thumbWidth, int* thumbHeight);

// Converts one slide into one pyramidal TIFF file: modes 1 and 2 SVS layout, 3 brightfield
// QPTIFF, 4 fluorescence QPTIFF. Runs on the caller's thread; starts and ends its own.
int convertSlideToTiff(const char* slidePath, const char* outputPath, int mode,
                       const JobOptions& options, JobReport* report);
// The same with default options and no report.
int convertSlideToTiff(const char* slidePath, const char* outputPath, int mode);

}  // namespace pyravert
