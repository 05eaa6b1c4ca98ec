#include "wsi_dataset.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/libi2d/i2dplsc.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

namespace quillmere {
namespace {

constexpr const char* kWsiSopClassUid = "1.2.840.10008.5.1.4.1.1.77.1.6";
constexpr const char* kSopInstanceRoot = "1.2.276.0.7230010.3.1.4";
constexpr const char* kDimensionOrganizationRoot = "1.2.276.0.7230010.3.1.2";
constexpr const char* kLevelFrameOfReference = "2.25.254076792098631534165350385079776263959";
constexpr const char* kAcquisitionDateTime = "20140123085219+0100";

// Private attributes of the overview; they carry no private creator element.
const DcmTagKey kLevelIndexSequence(0x0029, 0x1010);
const DcmTagKey kLevelMatrixSize(0x0029, 0x1020);
const DcmTagKey kLevelIndexVersion(0x0029, 0x1050);
const DcmTagKey kLevelFileSequence(0x0029, 0x1060);
const DcmTagKey kLevelIndexMagic(0x0029, 0x1070);
const DcmTagKey kScanScale(0x0029, 0x1071);

std::string formatDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string newUid(const char* root) {
  char uid[100];
  dcmGenerateUniqueIdentifier(uid, root);
  return uid;
}

// Appends item as the last item of the sequence seqTag of parent, creating the sequence.
OFCondition appendItem(DcmItem& parent, const DcmTag& seqTag, std::unique_ptr<DcmItem> item) {
  OFCondition cond = parent.insertSequenceItem(seqTag, item.get());
  if (cond.good()) item.release();  // the sequence owns it only on success
  return cond;
}

OFCondition insertElement(DcmItem& parent, std::unique_ptr<DcmElement> element) {
  OFCondition cond = parent.insert(element.get(), /*replaceOld=*/OFFalse);
  if (cond.good()) element.release();
  return cond;
}

// Steps 1 to 5 shared by both builders.
OFCondition buildCommonStart(DcmDataset& dataset, const PixelInfo& info, size_t frameCount,
                             std::unique_ptr<DcmPixelData> pixelData, const std::string& studyUid,
                             const std::string& seriesUid, Uint32 width, Uint32 height,
                             double widthMm, double heightMm, std::string& sopInstanceUid,
                             I2DOutputPlugSC& plugin) {
  plugin.setValidityChecking(OFTrue, OFTrue, OFTrue);
  if (!dcmDataDict.isDictionaryLoaded()) {
    dcmDataDict.wrlock().reloadDictionaries(OFTrue, OFFalse);
    dcmDataDict.wrunlock();
  }
  OFCondition cond = addPixelDescription(dataset, info, frameCount);
  if (cond.bad()) return cond;
  cond = plugin.convert(dataset);
  if (cond.bad()) return cond;
  cond = insertElement(dataset, std::move(pixelData));
  if (cond.bad()) return cond;
  cond = addDatesAndTimes(dataset);
  if (cond.bad()) return cond;
  cond = addIdentifiers(dataset, studyUid, seriesUid, sopInstanceUid);
  if (cond.bad()) return cond;
  return addMatrixSize(dataset, width, height, widthMm, heightMm);
}

}  // namespace

std::string formatCompressionRatio(double uncompressedBytes, int64_t compressedBytes) {
  if (compressedBytes <= 0) return {};
  return formatDouble(uncompressedBytes / static_cast<double>(compressedBytes));
}

std::string formatUtcNow(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) return {};
  char text[64];
  // The patterns are this file's own constants ("%Y%m%d", "%H%M%S").
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t length = std::strftime(text, sizeof text, pattern, &utc);
#pragma GCC diagnostic pop
  return std::string(text, length);
}

const char* imageTypeFor(int kind, int level) {
  switch (kind) {
    case kKindLevel:
      return level == 1 ? "ORIGINAL\\PRIMARY\\VOLUME\\NONE" : "DERIVED\\PRIMARY\\VOLUME\\RESAMPLED";
    case kKindOverview:
      return "DERIVED\\PRIMARY\\REGIONLOCALIZER\\NONE";
    case kKindLabel:
      return "ORIGINAL\\PRIMARY\\LABEL\\NONE";
    default:
      return nullptr;
  }
}

OFCondition addPixelDescription(DcmDataset& dataset, const PixelInfo& info, size_t frameCount) {
  OFCondition cond = dataset.putAndInsertUint16(DCM_SamplesPerPixel, info.samplesPerPixel);
  if (cond.good())
    cond = dataset.putAndInsertOFStringArray(DCM_PhotometricInterpretation,
                                             info.photometricInterpretation);
  if (cond.good())
    cond = dataset.putAndInsertUint16(DCM_PlanarConfiguration, info.planarConfiguration);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_Rows, info.rows);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_Columns, info.columns);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_BitsAllocated, info.bitsAllocated);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_BitsStored, info.bitsStored);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_HighBit, info.highBit);
  if (cond.bad()) return cond;
  if (frameCount >= 1) {
    cond = dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frameCount).c_str());
    if (cond.good() && info.transferSyntax == EXS_JPEGProcess1) {
      cond = dataset.putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_10918_1");
      if (cond.good())
        cond = dataset.putAndInsertString(DCM_LossyImageCompressionRatio,
                                          info.compressionRatio.c_str());
      if (cond.good()) cond = dataset.putAndInsertString(DCM_LossyImageCompression, "01");
    }
    if (cond.good())
      cond =
          dataset.putAndInsertString(DCM_DerivationDescription, info.derivationDescription.c_str());
    if (cond.bad()) return cond;
  }
  return dataset.putAndInsertUint16(DCM_PixelRepresentation, info.pixelRepresentation);
}

OFCondition addDatesAndTimes(DcmDataset& dataset) {
  OFCondition cond = dataset.putAndInsertString(DCM_ContentDate, formatUtcNow("%Y%m%d").c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_AcquisitionDateTime, kAcquisitionDateTime);
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_ContentTime, formatUtcNow("%H%M%S").c_str());
  return cond;
}

OFCondition addIdentifiers(DcmDataset& dataset, const std::string& studyUid,
                           const std::string& seriesUid, std::string& sopInstanceUid) {
  sopInstanceUid = newUid(kSopInstanceRoot);
  OFCondition cond = dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
  if (cond.good()) cond = dataset.insertEmptyElement(DCM_SeriesNumber);
  return cond;
}

OFCondition addMatrixSize(DcmDataset& dataset, Uint32 width, Uint32 height, double widthMm,
                          double heightMm) {
  OFCondition cond = dataset.putAndInsertUint32(DCM_TotalPixelMatrixColumns, width);
  if (cond.good()) cond = dataset.putAndInsertUint32(DCM_TotalPixelMatrixRows, height);
  if (cond.good() && widthMm > 0 && heightMm > 0) {
    cond = dataset.putAndInsertFloat32(DCM_ImagedVolumeWidth, static_cast<Float32>(widthMm));
    if (cond.good())
      cond = dataset.putAndInsertFloat32(DCM_ImagedVolumeHeight, static_cast<Float32>(heightMm));
  }
  return cond;
}

OFCondition addConcatenation(DcmDataset& dataset, int level, int fileIndex, int64_t framesBefore,
                             const std::string& seriesUid) {
  const std::string instanceNumber = std::to_string(level + 2);
  OFCondition cond = dataset.putAndInsertString(DCM_InstanceNumber, instanceNumber.c_str());
  if (cond.good()) {
    cond = dataset.putAndInsertUint32(DCM_ConcatenationFrameOffsetNumber,
                                      static_cast<Uint32>(framesBefore));
    if (cond.good())
      cond = dataset.putAndInsertUint16(DCM_InConcatenationNumber, static_cast<Uint16>(fileIndex));
    if (cond.good())
      cond = dataset.putAndInsertString(DCM_ConcatenationUID,
                                        (seriesUid + "." + instanceNumber).c_str());
  }
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_FrameOfReferenceUID, kLevelFrameOfReference);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_DimensionOrganizationType, "TILED_FULL");
  return cond;
}

OFCondition addMapLabelNumbering(DcmDataset& dataset, int kind, const std::string& seriesUid) {
  const std::string number = kind == kKindOverview ? "1" : "2";
  OFCondition cond = dataset.putAndInsertString(DCM_InstanceNumber, number.c_str());
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_FrameOfReferenceUID, (seriesUid + "." + number).c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_DimensionOrganizationType, "TILED_FULL");
  return cond;
}

OFCondition addImageType(DcmDataset& dataset, int kind, int level) {
  OFCondition cond = dataset.putAndInsertString(DCM_SOPClassUID, kWsiSopClassUid);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_Modality, "SM");
  const char* imageType = imageTypeFor(kind, level);
  if (cond.good() && imageType != nullptr)
    cond = dataset.putAndInsertOFStringArray(DCM_ImageType, imageType);
  if (cond.good())
    cond = dataset.putAndInsertOFStringArray(DCM_ImageOrientationSlide, "-1\\0\\0\\0\\-1\\0");
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_RepresentativeFrameNumber, 1);
  return cond;
}

OFCondition addSharedFunctionalGroups(DcmDataset& dataset, double columnSpacing, double rowSpacing,
                                      const char* frameType) {
  // A size that is still unknown (0/0) or nonsense must not produce "nan" or "inf", which no
  // reader accepts as a decimal string: it is written as 0 until the rewrite replaces it.
  const auto finiteOrZero = [](double v) { return std::isfinite(v) ? v : 0.0; };
  const std::string spacing =
      formatDouble(finiteOrZero(rowSpacing)) + "\\" + formatDouble(finiteOrZero(columnSpacing));

  auto measures = std::make_unique<DcmItem>();
  OFCondition cond = measures->putAndInsertOFStringArray(DCM_PixelSpacing, spacing.c_str());
  if (cond.bad()) return cond;
  auto frameTypeItem = std::make_unique<DcmItem>();
  cond = frameTypeItem->putAndInsertOFStringArray(DCM_FrameType, frameType);
  if (cond.bad()) return cond;

  auto group = std::make_unique<DcmItem>();
  cond = appendItem(*group, DCM_PixelMeasuresSequence, std::move(measures));
  if (cond.good())
    cond = appendItem(*group, DCM_WholeSlideMicroscopyImageFrameTypeSequence,
                      std::move(frameTypeItem));
  if (cond.good()) cond = appendItem(dataset, DCM_SharedFunctionalGroupsSequence, std::move(group));
  return cond;
}

OFCondition addDimensionOrganization(DcmDataset& dataset) {
  const std::string uid = newUid(kDimensionOrganizationRoot);
  auto organization = std::make_unique<DcmItem>();
  OFCondition cond = organization->putAndInsertString(DCM_DimensionOrganizationUID, uid.c_str());
  if (cond.good())
    cond = appendItem(dataset, DCM_DimensionOrganizationSequence, std::move(organization));
  // Both index items point at the same attribute; readers take the tiles as TILED_FULL.
  for (int i = 0; i < 2 && cond.good(); ++i) {
    auto index = std::make_unique<DcmItem>();
    cond = index->putAndInsertString(DCM_DimensionOrganizationUID, uid.c_str());
    if (cond.good())
      cond = index->putAndInsertTagKey(DCM_FunctionalGroupPointer, DcmTagKey(0x0048, 0x021A));
    if (cond.good())
      cond = index->putAndInsertTagKey(DCM_DimensionIndexPointer, DcmTagKey(0x0048, 0x021E));
    if (cond.good()) cond = appendItem(dataset, DCM_DimensionIndexSequence, std::move(index));
  }
  return cond;
}

OFCondition addScanScale(DcmDataset& dataset, float scanScale) {
  return dataset.putAndInsertString(DcmTag(kScanScale, EVR_IS),
                                    formatDouble(static_cast<double>(scanScale)).c_str());
}

OFCondition addLevelIndex(std::vector<std::vector<int32_t>> fileFrameCounts,
                          std::vector<int32_t> levelRows, std::vector<int32_t> levelColumns,
                          std::vector<std::vector<std::string>> instanceUids, DcmDataset& dataset) {
  const DcmTag indexTag(kLevelIndexSequence, EVR_SQ);
  // The sequence exists even without levels, so that readers find an empty index.
  OFCondition cond = insertElement(dataset, std::make_unique<DcmSequenceOfItems>(indexTag));
  const size_t levels = levelRows.size();
  for (size_t i = 0; i < levels && cond.good(); ++i) {
    auto item = std::make_unique<DcmItem>();
    if (i == 0) {
      cond = item->putAndInsertString(DcmTag(kLevelIndexVersion, EVR_UL), "1");
      if (cond.good())
        cond = item->putAndInsertString(DcmTag(kLevelIndexMagic, EVR_OB),
                                        "63\\60\\80\\00\\65\\20\\96\\80\\b2\\01");
      if (cond.bad()) break;
    }
    const std::string size =
        std::to_string(levelColumns.at(i)) + "\\" + std::to_string(levelRows.at(i));
    cond = item->putAndInsertString(DcmTag(kLevelMatrixSize, EVR_UL), size.c_str());
    if (cond.good())
      cond = insertElement(
          *item, std::make_unique<DcmSequenceOfItems>(DcmTag(kLevelFileSequence, EVR_SQ)));
    const std::vector<std::string>& uids = instanceUids.at(i);
    const std::vector<int32_t>& counts = fileFrameCounts.at(i);
    for (size_t f = 0; f < uids.size() && f < counts.size() && cond.good(); ++f) {
      auto file = std::make_unique<DcmItem>();
      cond = file->putAndInsertString(DCM_ReferencedSOPInstanceUID, uids[f].c_str());
      if (cond.good())
        cond = file->putAndInsertString(DCM_NumberOfFrames, std::to_string(counts[f]).c_str());
      if (cond.good())
        cond = appendItem(*item, DcmTag(kLevelFileSequence, EVR_SQ), std::move(file));
    }
    if (cond.good()) cond = appendItem(dataset, indexTag, std::move(item));
  }
  return cond;
}

OFCondition buildLevelDataset(const std::string& studyUid, const std::string& seriesUid,
                              DcmPixelData* pixelData, const PixelInfo& info, size_t frameCount,
                              int level, int fileIndex, int64_t framesBefore, DcmDataset& dataset,
                              std::string& sopInstanceUid) {
  std::unique_ptr<DcmPixelData> pixels(pixelData);
  std::unique_ptr<I2DOutputPlugSC> plugin(new (std::nothrow) I2DOutputPlugSC());
  if (!plugin) return EC_MemoryExhausted;
  OFCondition cond = buildCommonStart(dataset, info, frameCount, std::move(pixels), studyUid,
                                      seriesUid, 0, 0, 0.0, 0.0, sopInstanceUid, *plugin);
  if (cond.bad()) return cond;
  // Deliberately not examined: a missing concatenation attribute does not stop the file.
  (void)addConcatenation(dataset, level, fileIndex, framesBefore, seriesUid);
  cond = addImageType(dataset, kKindLevel, level);
  if (cond.bad()) return cond;
  // The physical size is not known before the rewrite, which replaces this item.
  cond = addSharedFunctionalGroups(dataset, 0.0, 0.0, imageTypeFor(kKindLevel, level));
  if (cond.bad()) return cond;
  return addDimensionOrganization(dataset);
}

OFCondition buildMapLabelDataset(int height, int width, const std::string& studyUid,
                                 const std::string& seriesUid, DcmPixelData* pixelData,
                                 const PixelInfo& info, double widthMm, double heightMm,
                                 DcmDataset& dataset, int kind, float scanScale,
                                 std::string& sopInstanceUid) {
  std::unique_ptr<DcmPixelData> pixels(pixelData);
  std::unique_ptr<I2DOutputPlugSC> plugin(new (std::nothrow) I2DOutputPlugSC());
  if (!plugin) return EC_MemoryExhausted;
  OFCondition cond = buildCommonStart(dataset, info, 1, std::move(pixels), studyUid, seriesUid,
                                      static_cast<Uint32>(width), static_cast<Uint32>(height),
                                      widthMm, heightMm, sopInstanceUid, *plugin);
  if (cond.bad()) return cond;
  // Deliberately not examined, like the concatenation of level files.
  (void)addScanScale(dataset, scanScale);
  (void)addMapLabelNumbering(dataset, kind, seriesUid);
  cond = addImageType(dataset, kind, 0);
  if (cond.bad()) return cond;
  return addDimensionOrganization(dataset);
}

}  // namespace quillmere
