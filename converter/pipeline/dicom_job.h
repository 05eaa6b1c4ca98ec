#pragma once

#include "converter/pipeline/job_report.h"

namespace pyravert {

// Result codes of convertSlideToDicom.
enum DicomJobResult : int {
  kDicomJobOk = 0,
  kDicomJobCannotOpen = -1,   // InitImageFileFunc missing or false
  kDicomJobNoHeader = -2,     // GetHeaderInfoFunc missing or false
  kDicomJobBadHeader = -3,    // width, height or tile size of 0 or less, or beyond 32 bits
  kDicomJobCannotClose = -4,  // UnInitImageFileFunc missing or false; the set is complete
  // The folder was refused (a link, a file, the source folder or a parent of it or of the
  // folder it is made in), or a file of the set could not be written; the set is removed.
  kDicomJobOutputFailed = -5,
  kDicomJobWrongKind = -6,  // the slide is fluorescence: mode 5 converts brightfield only
  // The DICOM attributes (JobOptions::dicomAttributesJson) were refused; nothing was written.
  kDicomJobBadAttributes = -7,
};

// Converts one MVX slide into a DICOM whole-slide-image set in outputFolder, which
// InitDcmWriter creates or empties.
int convertSlideToDicom(const char* slidePath, const char* outputFolder, const JobOptions& options,
                        JobReport* report);
// The same with default options and no report.
int convertSlideToDicom(const char* slidePath, const char* outputFolder);

}  // namespace pyravert
