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
