// Whether an output file is whole: its structure read back and held against its size, as the
// writers leave it. One check serves every reader of our outputs that must not take a file cut
// short, grown or damaged for a finished one: the batch's skip of complete outputs and the
// batch report. It reads through the caller's open file and never trusts a size it read before
// checking it against the file: hostile files cost bounded memory and time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace pyravert {

// The limits of the walk; a file beyond them is not one of ours.
inline constexpr int64_t kMaxCheckedPages = 4096;        // TIFF directories in one file
inline constexpr int64_t kMaxCheckedEntries = 4096;      // entries of one TIFF directory
inline constexpr int64_t kMaxCheckedItems = int64_t{1} << 31;  // DICOM pixel data items
inline constexpr int kMaxCheckedNesting = 16;            // DICOM sequences inside sequences

// What the check found of a TIFF file.
struct TiffOutline {
  int64_t pages = 0;      // directories in the chain
  int64_t fileBytes = 0;  // the file's size
};

// A TIFF file (classic or BigTIFF, either byte order) is whole when its header, every directory
// of its chain and every value and tile or strip those directories point to lie inside the
// file, each image's tile or strip table has the entries its size asks for, and the last
// structure ends where the file ends (our writer puts the directories last, so a file cut short
// loses them and a file grown has bytes nothing points to). false with *reason in words.
bool checkTiffOutput(const platform::File& file, std::string* reason,
                     TiffOutline* outline = nullptr);

// What the check found of a DICOM file.
struct DicomOutline {
  int64_t frames = 0;     // Number of Frames (1 when the file has none)
  int64_t fragments = 0;  // encapsulated pixel data items after the offset table
  int64_t fileBytes = 0;
};

// A DICOM file (Part 10, explicit VR little endian, as every transfer syntax we write) is whole
// when its preamble, meta group and every element of its dataset parse up to the end of the
// file, its encapsulated pixel data end with their delimiter at the file's end, and they hold at
// least a fragment per frame (exactly one per frame with a non-empty offset table, which then
// has one entry per frame). false with *reason in words.
bool checkDicomFile(const platform::File& file, std::string* reason,
                    DicomOutline* outline = nullptr);

}  // namespace pyravert
