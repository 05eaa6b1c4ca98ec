// Whether a slide's outputs are already complete in the destination, so that a batch asked to
// skip such slides need not convert them again. Complete means checked (output_check.h), not
// assumed from a name: a TIFF output whose structure is whole against its size; a DICOM set
// whose folder holds the whole file of every level the slide has, each with its frames, every
// other file of the set whole, and no file still being written.
#pragma once

#include <string>
#include <vector>

namespace pyravert {

// The names of the level files of a DICOM set for a slide of this size, in level order, as
// the DICOM job names them ("downsample-L-frames-0-N.dcm"): every level of pyramidLevels
// (pyramid_levels.h), the levels the TIFF outputs have. Empty for a size or tile of 0 or less.
std::vector<std::string> dicomLevelFileNames(int width, int height, int tileSize);

// outputPath as the batch names it (a file, or the set's folder for mode 5). For a DICOM set
// the slide's header is read through the SDK to know its levels; a slide it cannot read has
// no complete set. Never follows a symbolic link in the destination.
bool outputsComplete(const std::string& slidePath, const std::string& outputPath, int mode);

}  // namespace pyravert
