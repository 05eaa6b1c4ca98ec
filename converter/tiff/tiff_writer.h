// The TIFF container writer: tiled pyramidal TIFF files without an outside TIFF library.
// Image data is streamed behind a 16-byte header in arrival order; every directory stays in
// memory until CloseTiffFile chooses classic TIFF or BigTIFF, patches the header and
// appends the chained directories.
//
// Threads: the job's thread defines directories and writes strips; the block writer thread
// stores tiles at the same time. TiffWriteLock (process-wide) serialises every seek and write
// with its table entries; encoding always runs outside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "converter/tiff/encoders.h"
#include "platform/files.h"

namespace pyravert {

// Registers an empty file opened for writing (the staged output) as a new TIFF file: the
// writer streams through stdio over a duplicate of `file` and keeps another for writeback and
// the syncs while the file grows. The caller keeps `file`, open after CloseTiffFile. nullptr
// with errno when no stream can be had; no state is registered then.
FILE* OpenTiffStream(const platform::File& file);

// For tests: the data sync the writer runs on another thread while a file grows
// (platform::BackgroundSync::dataSync; nullptr restores it). Every sync from then on uses it.
void SetTiffDataSyncForTesting(int (*sync)(platform::File& file));

// Sets one field of the directory under construction (creating it with the defaults when
// there is none). Tags without a field of their own go to ExtraTags. Returns 0.
int SetTiffField(FILE* file, int32_t tag, int64_t value);

// Replaces a text field (270, 285, 305, 306, 315 or 9270); an empty text writes no entry.
void SetTiffText(FILE* file, int32_t tag, std::string_view text);

// Finishes the directory under construction: for a tiled image, sizes the tile tables and
// writes the blank tile they all point at. 0 when a directory was finished, -1 when none was
// under construction (the strip selection is cleared either way).
int WriteTiffDirectory(FILE* file);

// Encodes and writes the single strip of a strip image (finishing the directory under
// construction first when none is selected). pixels may be modified (predictor).
// 0, or -1 when there is no directory to write into.
int WriteTiffStrip(FILE* file, uint8_t* pixels, int32_t length);

// Encodes TileWidth x TileLength x SamplesPerPixel raw pixels for the finished directory
// and stores them at the tile that holds pixel (x, y). Returns the file offset of the tile.
int64_t WriteTiffTile(FILE* file, int32_t directoryIndex, int32_t x, int32_t y,
                      const uint8_t* pixels);

// The parameters WriteTiffTile encodes a finished tiled directory's tiles with, which never
// change once the directory is finished: EncodeTilePixels with them makes exactly the bytes
// WriteTiffTile would, so that the threads producing tiles encode in parallel, look them up
// once for many tiles and hand the bytes to StoreEncodedTile. false when the directory is
// unknown or not tiled.
bool FindTileEncoding(FILE* file, int32_t directoryIndex, EncodingParameters* params);

// Stores an already encoded tile unchanged.
void StoreEncodedTile(FILE* file, int32_t directoryIndex, int32_t x, int32_t y,
                      const uint8_t* bytes, int32_t length);

// Grows the tile grid of a finished directory so that (x, y) lies inside; never shrinks.
void GrowTileGrid(FILE* file, int32_t directoryIndex, int32_t x, int32_t y);

// The tile geometry of a finished directory, looked up under TiffWriteLock.
struct TileGrid {
  int32_t tileWidth = 0;
  int32_t tileLength = 0;
  int32_t tilesAcross = 0;
  int32_t tilesDown = 0;
};
// false when the file is not open or has no finished directory with that index.
bool FindTileGrid(FILE* file, int32_t directoryIndex, TileGrid* grid);

// The first thing that went wrong with a file: the step ("writing", "seeking", "closing")
// and the errno it left, 0 when no system call failed (no image to write, or an image that
// cannot be laid out). The step is a string literal.
struct TiffFailure {
  const char* step = nullptr;
  int errorNumber = 0;
};

// Whether anything has gone wrong with the open file so far (*failure then names it), so
// that a long job can stop early. false for a file that is not open. Job's thread.
bool TiffFileFailure(FILE* file, TiffFailure* failure);

// Appends the directories (in the given order of indices, or creation order), patches the
// header, closes the file and forgets it. Call after every tile write has completed.
// Returns 0 when every byte was handed to the system; -1 when any write, seek or the close
// failed at any time since the open (the stream is closed and the file unregistered all the
// same), and then fills *failure when given. Durability (the final sync) is the caller's: the
// file may be a temporary one that only its owner knows when to sync.
int CloseTiffFile(FILE* file, const std::vector<int32_t>* order = nullptr,
                  TiffFailure* failure = nullptr);

// Tags that the writer handles itself (fields of its own, texts, or typed specially).
namespace tifftag {
inline constexpr int32_t kNewSubfileType = 254;
inline constexpr int32_t kImageWidth = 256;
inline constexpr int32_t kImageLength = 257;
inline constexpr int32_t kBitsPerSample = 258;
inline constexpr int32_t kCompression = 259;
inline constexpr int32_t kPhotometric = 262;
inline constexpr int32_t kImageDescription = 270;
inline constexpr int32_t kStripOffsets = 273;
inline constexpr int32_t kOrientation = 274;
inline constexpr int32_t kSamplesPerPixel = 277;
inline constexpr int32_t kRowsPerStrip = 278;
inline constexpr int32_t kStripByteCounts = 279;
inline constexpr int32_t kXResolution = 282;
inline constexpr int32_t kYResolution = 283;
inline constexpr int32_t kPlanarConfiguration = 284;
inline constexpr int32_t kPageName = 285;
inline constexpr int32_t kXPosition = 286;
inline constexpr int32_t kYPosition = 287;
inline constexpr int32_t kResolutionUnit = 296;
inline constexpr int32_t kSoftware = 305;
inline constexpr int32_t kDateTime = 306;
inline constexpr int32_t kArtist = 315;
inline constexpr int32_t kPredictor = 317;
inline constexpr int32_t kTileWidth = 322;
inline constexpr int32_t kTileLength = 323;
inline constexpr int32_t kTileOffsets = 324;
inline constexpr int32_t kTileByteCounts = 325;
inline constexpr int32_t kSMinSampleValue = 340;
inline constexpr int32_t kYCbCrSubSampling = 530;
inline constexpr int32_t kSMaxSampleValue = 341;
inline constexpr int32_t kSecondaryDescription = 9270;
inline constexpr int32_t kImageDepth = 32997;
inline constexpr int32_t kJpegQuality = 65537;  // pseudo-tag: the writer's JPEG quality
// Pseudo-tag: the chroma subsampling (TurboJPEG's TJSAMP value) of the YCbCr JPEG tiles the
// writer encodes for a directory, 4:4:4 unless set. A directory whose other tiles are
// stored as they came must encode its own tiles alike: readers such as libtiff take one
// subsampling per directory. Never written to the file.
inline constexpr int32_t kJpegSubsampling = 65538;
}  // namespace tifftag

// The per-directory figures that the size estimate of the directory area is made of.
struct DirectorySizeFigures {
  int32_t tileCount = 0;
  uint32_t imageDescriptionLength = 0;
  uint32_t pageNameLength = 0;
  uint32_t artistLength = 0;
};

// Estimate of the bytes that the directories will take, in 32-bit unsigned arithmetic:
// the sum of (16 x tileCount + the three text lengths + 3) plus 396 per directory.
uint32_t EstimateDirectoryBytes(const std::vector<DirectorySizeFigures>& directories);

// The layout decision of CloseTiffFile: BigTIFF when the data end plus the estimate
// reaches 4,294,967,295, when the first directory has extra tags, or when the first
// directory is wider or taller than 65,535 pixels.
bool NeedsBigTiff(uint64_t dataEnd, uint32_t estimate, bool firstHasExtraTags, int32_t firstWidth,
                  int32_t firstLength);

}  // namespace pyravert
