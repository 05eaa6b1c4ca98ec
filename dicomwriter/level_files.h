// Files on disk: the multi-frame level files, their final size rewrite, overview and label.
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <vector>

#include "writer_state.h"

namespace quillmere {

// Writes one multi-frame file of `level` (1-based) under its provisional name: the frames'
// bytes go straight into the file (a temporary name until it is complete); the caller keeps
// its buffers. Returns -1, changing nothing, when frames is empty or the call is outside the
// contract (level out of range, frameSizes shorter than frames, a negative size, a null frame
// with a non-zero size, more than 2^31 - 1 frames), and -1 with errno set when the file could
// not be written (what was written is removed, nothing is recorded); else 0.
int writeLevelFile(DcmWriterState& state, const std::vector<unsigned char*>& frames,
                   const std::vector<int>& frameSizes, int level);

// Stores the base level's size and saves every level file not yet final under its .dcm name,
// with its matrix size, spacing and physical size: written under a temporary name, synced,
// then renamed, so the .dcm name only ever holds a complete file. Runs each level's files on a team
// of 8 OpenMP threads and leaves 8 as the calling thread's default team size. Returns 0.
int rewriteLevelFiles(DcmWriterState& state, double widthMm, double heightMm, int widthPx,
                      int heightPx);

// Records the sizes the size rewrite will be given, before any level file: a streamed level
// file is then written with its final attributes and the rewrite only completes it in place.
void announceSizes(DcmWriterState& state, double widthMm, double heightMm, int widthPx,
                   int heightPx);

// Starts the one file of `level` (1-based), of frameCount frames given in order through
// writeFrames. Returns -1 when a streamed file is open, the level is out of range or already has
// a file, or frameCount is below 1; -1 with errno set when the file cannot be made; else 0.
int beginLevelFile(DcmWriterState& state, int level, int frameCount);

// Appends count frames to the open streamed file; the caller keeps its buffers. Returns -1,
// changing nothing, without an open file, for more frames than the file still takes, a negative
// size or a null frame with a non-zero size; -1 with errno set when the file could not be
// written, which removes it; else 0.
int writeFrames(DcmWriterState& state, const unsigned char* const* frames, const int* frameSizes,
                int count);

// Completes the open streamed file's frames; the size rewrite gives it its final attributes and
// name. Returns -1 without an open file, and -1 removing the file when it holds fewer frames than
// announced or (errno set) could not be written; else 0.
int endLevelFile(DcmWriterState& state);

// Removes the open streamed file.
void abandonOpenLevelFile(DcmWriterState& state) noexcept;

// Removes every streamed level file not yet final, the open one included.
void abandonLevelFiles(DcmWriterState& state);

// Writes "1_map.dcm" (kind -1) or "2.dcm" (kind -2) from one JPEG image, through a synced
// temporary file; other kinds write nothing. Returns -1, writing nothing, for a negative size
// or a null image with a non-zero size, and -1 with errno set when the file could not be
// written (nothing stays under its name); else 0.
int writeMapLabelFile(const DcmWriterState& state, const void* jpegData, int jpegSize, int width,
                      int height, int kind);

// Writes dataset with file meta information derived from it, when the stream is good.
OFCondition writeDatasetToStream(DcmDataset& dataset, DcmOutputStream& stream,
                                 E_TransferSyntax transferSyntax);

}  // namespace quillmere
