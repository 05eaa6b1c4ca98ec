// The attributes of the three kinds of VL Whole Slide Microscopy Image file this library writes:
// pyramid level files (kind 0), the overview (kind -1) and the label (kind -2).
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

#include <cstdint>
#include <string>
#include <vector>

#include "writer_state.h"

namespace quillmere {

constexpr int kKindLevel = 0;
constexpr int kKindOverview = -1;
constexpr int kKindLabel = -2;

// Description of one file's encoded pixel data.
struct PixelInfo {
  Uint16 rows = 0;
  Uint16 columns = 0;
  Uint16 samplesPerPixel = 3;
  OFString photometricInterpretation = "YBR_FULL_422";
  Uint16 bitsAllocated = 8;
  Uint16 bitsStored = 8;
  Uint16 highBit = 7;
  Uint16 pixelRepresentation = 0;
  Uint16 planarConfiguration = 0;
  E_TransferSyntax transferSyntax = EXS_JPEGProcess1;
  std::string compressionRatio;
  std::string derivationDescription;
};

// Uncompressed over compressed size like "%f"; empty when the compressed size is 0 or less.
std::string formatCompressionRatio(double uncompressedBytes, int64_t compressedBytes);

// Builds the dataset of level file `fileName` (without ".dcm"); the set's UIDs and scan scale
// come from state, the file's own UIDs are derived from the set's seed, the level and the name.
// pixelData passes to the dataset (it is deleted if the dataset refuses it). sopInstanceUid
// receives the file's UID, or stays empty when the build stops before deriving it. Returns the
// first failing step's condition; the dataset keeps what was added up to there.
OFCondition buildLevelDataset(const DcmWriterState& state, DcmPixelData* pixelData,
                              const PixelInfo& info, size_t frameCount, int level, int fileIndex,
                              int64_t framesBefore, const std::string& fileName,
                              DcmDataset& dataset, std::string& sopInstanceUid);

// Builds the overview (kind -1) or label (kind -2) dataset of width x height pixels, with the
// set's UIDs and scan scale from state, its own frame of reference and no physical size;
// ownership of pixelData as above.
OFCondition buildMapLabelDataset(const DcmWriterState& state, int height, int width,
                                 DcmPixelData* pixelData, const PixelInfo& info,
                                 DcmDataset& dataset, int kind, std::string& sopInstanceUid);

// The set's times from one reading of the clock, UTC: Content Date and Time ("YYYYMMDD",
// "HHMMSS"), which every file of the set carries (and the study's, unless given), and the
// Acquisition DateTime "YYYYMMDDHHMMSS+0000": the slide SDK gives no time of the scan, and the
// files must carry one; the set's start is the nearest time the converter knows. False, the
// state unchanged, when the clock cannot be read.
bool setTimesNow(DcmWriterState& state);

// The container (slide) identifier of a set: the name of its output folder, which the converter
// names after the slide file, cut to 64 characters, backslashes and control characters
// replaced by '_'; "UNKNOWN" for an empty name.
std::string containerIdentifierFor(const std::string& outputDir);

// The private creator of the overview's level index block (0029,10xx), in the dataset and in
// every item that holds elements of the block.
inline constexpr const char* kLevelIndexCreator = "QUILLMERE LEVEL INDEX";

// The overview's private level index (0029,1010): one item per level, each with the level's
// matrix size and one item per level file (its UID and frame count).
OFCondition addLevelIndex(std::vector<std::vector<int32_t>> fileFrameCounts,
                          std::vector<int32_t> levelRows, std::vector<int32_t> levelColumns,
                          std::vector<std::vector<std::string>> instanceUids, DcmDataset& dataset);

// The steps of the builders, in the order the builders run them.
OFCondition addPixelDescription(DcmDataset& dataset, const PixelInfo& info, size_t frameCount);
OFCondition addDatesAndTimes(DcmDataset& dataset, const DcmWriterState& state);
OFCondition addIdentifiers(DcmDataset& dataset, const std::string& studyUid,
                           const std::string& seriesUid, const std::string& sopInstanceUid);
OFCondition addMatrixSize(DcmDataset& dataset, Uint32 width, Uint32 height);
OFCondition addConcatenation(DcmDataset& dataset, int level, int fileIndex, int64_t framesBefore,
                             const std::string& concatenationUid,
                             const std::string& frameOfReferenceUid);
OFCondition addMapLabelNumbering(DcmDataset& dataset, int kind,
                                 const std::string& frameOfReferenceUid);
// Patient and study attributes that must be present: empty, since the slide tells nothing of
// them, but the study's date and time, the set's; the converter's equipment; the frame of
// reference's position reference.
OFCondition addPatientStudyAndEquipment(DcmDataset& dataset, const DcmWriterState& state);
// What a whole-slide image must say of itself, per kind: volumetric properties, focus, label
// and annotation flags, focal planes, the matrix origin, an empty acquisition context.
OFCondition addWholeSlideImageFlags(DcmDataset& dataset, int kind);
// One brightfield optical path with the sRGB profile and the objective power (scanScale).
OFCondition addOpticalPath(DcmDataset& dataset, float scanScale);
// The slide as the specimen's container, with one specimen described.
OFCondition addSpecimen(DcmDataset& dataset, const std::string& containerIdentifier,
                        const std::string& specimenUid);
// The four above, for a file of `kind` of the set that state describes, then the host's
// attributes (a ContainerIdentifier given also names the specimen).
OFCondition addSetDescription(DcmDataset& dataset, const DcmWriterState& state, int kind);
OFCondition addImageType(DcmDataset& dataset, int kind, int level);
// Appends one item to the Shared Functional Groups Sequence: pixel spacing (row spacing y
// first, millimetres) and the frame type.
OFCondition addSharedFunctionalGroups(DcmDataset& dataset, double columnSpacing, double rowSpacing,
                                      const char* frameType);
// The same for an image of no known physical size (overview, label): its pixel measures item
// is empty.
OFCondition addUnmeasuredFunctionalGroups(DcmDataset& dataset, const char* frameType);
// One dimension organization of `uid`: frames by column, then row, position.
OFCondition addDimensionOrganization(DcmDataset& dataset, const std::string& uid);
OFCondition addScanScale(DcmDataset& dataset, float scanScale);

// Image Type of a file, or nullptr for a kind that has none. Also the Frame Type of levels.
const char* imageTypeFor(int kind, int level);

}  // namespace quillmere
