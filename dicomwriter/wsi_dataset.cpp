#include "wsi_dataset.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/libi2d/i2dplsc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "platform/paths.h"
#include "platform/system.h"
#include "set_uids.h"
#include "srgb_profile.h"

#ifndef QUILLMERE_VERSION
#error "QUILLMERE_VERSION must name the product version"
#endif

namespace quillmere {
namespace {
bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr const char* kWsiSopClassUid = "1.2.840.10008.5.1.4.1.1.77.1.6";
constexpr const char* kManufacturer = "Pyravert";
// The slide tells nothing of the depth it was imaged at, which must not be zero: a nominal
// micron, about the depth of field of one focal plane under a 40x objective.
constexpr double kImagedDepthMicrons = 1.0;

// Private attributes of the overview, in the block that kLevelIndexCreator reserves.
const DcmTagKey kLevelIndexCreatorTag(0x0029, 0x0010);
// A creator at element 0x0010 reserves the elements 0x1000 to 0x10FF of its group, so these keys
// must keep 0x10 as their high byte for as long as the creator stays where it is.
const DcmTagKey kLevelIndexSequence(0x0029, 0x1010);
const DcmTagKey kLevelMatrixSize(0x0029, 0x1020);
const DcmTagKey kLevelIndexVersion(0x0029, 0x1050);
const DcmTagKey kLevelFileSequence(0x0029, 0x1060);
const DcmTagKey kLevelIndexMagic(0x0029, 0x1070);
// In the same private block, but written by addScanScale, for the label as well as the overview,
// and not by addLevelIndex.
const DcmTagKey kScanScale(0x0029, 0x1071);

// An element of the level index block, with its creator.
DcmTag privateTag(const DcmTagKey& key, DcmEVR vr) {
  // The caller states the VR because a private element cannot be looked up in the standard's
  // dictionary by its number alone.
  DcmTag tag(key, vr);
  tag.setPrivateCreator(kLevelIndexCreator);
  return tag;
}

// Fixed notation with six decimals, as a DICOM decimal string allows: 0.00025 becomes "0.000250".
// Anything smaller than half a millionth comes out as zero, which matters for lengths in
// millimetres.
std::string formatDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Appends item as the last item of the sequence seqTag of parent, creating the sequence.
OFCondition appendItem(DcmItem& parent, const DcmTag& seqTag, std::unique_ptr<DcmItem> item) {
  OFCondition cond = parent.insertSequenceItem(seqTag, item.get());
  if (cond.good()) item.release();  // the sequence owns it only on success
  return cond;
}

// Unlike the putAndInsert calls, which replace an element by default, this fails when the parent
// already has the tag. The element is then still owned here and is freed on return.
OFCondition insertElement(DcmItem& parent, std::unique_ptr<DcmElement> element) {
  OFCondition cond = parent.insert(element.get(), /*replaceOld=*/OFFalse);
  if (cond.good()) element.release();
  return cond;
}

// One item of a code sequence: value, scheme, meaning.
OFCondition appendCode(DcmItem& parent, const DcmTag& seqTag, const char* value, const char* scheme,
                       const char* meaning) {
  // The item is filled before it is attached, so a failure halfway leaves no incomplete code in
  // the parent.
  auto code = std::make_unique<DcmItem>();
  OFCondition cond = code->putAndInsertString(DCM_CodeValue, value);
  if (cond.good()) cond = code->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
  if (cond.good()) cond = code->putAndInsertString(DCM_CodeMeaning, meaning);
  if (cond.good()) cond = appendItem(parent, seqTag, std::move(code));
  return cond;
}

// For attributes that must be present but may be empty: a sequence without items says that nothing
// is known, where leaving it out would make the data set incomplete.
OFCondition insertEmptySequence(DcmItem& parent, const DcmTag& seqTag) {
  return insertElement(parent, std::make_unique<DcmSequenceOfItems>(seqTag));
}

// Steps 1 to 5 shared by both builders.
OFCondition buildCommonStart(DcmDataset& dataset, const PixelInfo& info, size_t frameCount,
                             std::unique_ptr<DcmPixelData> pixelData, const DcmWriterState& state,
                             Uint32 width, Uint32 height, const std::string& purpose,
                             std::string& sopInstanceUid, I2DOutputPlugSC& plugin) {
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
  cond = addDatesAndTimes(dataset, state);
  if (cond.bad()) return cond;
  sopInstanceUid = derivedUid(state.uidSeed, "instance/" + purpose);
  cond = addIdentifiers(dataset, state.studyUid, state.seriesUid, sopInstanceUid);
  if (cond.bad()) return cond;
  return addMatrixSize(dataset, width, height);
}

}  // namespace

OFCondition addSetDescription(DcmDataset& dataset, const DcmWriterState& state, int kind) {
  OFCondition cond = addPatientStudyAndEquipment(dataset, state);
  if (cond.good()) cond = addWholeSlideImageFlags(dataset, kind);
  if (cond.good()) cond = addOpticalPath(dataset, state.scanScale);
  const std::string& given = state.attributes.containerIdentifier;
  const std::string identifier = given.empty() ? containerIdentifierFor(state.outputDir) : given;
  if (cond.good()) cond = addSpecimen(dataset, identifier, state.specimenUid);
  // Last, so that what the host gave replaces the empty patient and study attributes.
  if (cond.good()) cond = applyUserAttributes(dataset, state.attributes);
  // An identifier from a name outside ASCII is UTF-8 (given attributes declare it themselves).
  if (cond.good() && !state.attributes.utf8 && !isAscii(identifier))
    cond = dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  return cond;
}

// Original size over compressed size, so larger means more compression: 786432 bytes (512 x 512
// pixels of 3 bytes) packed into 98304 give "8.000000". Without compressed bytes there is no
// ratio, and the empty string avoids a division by zero.
std::string formatCompressionRatio(double uncompressedBytes, int64_t compressedBytes) {
  if (compressedBytes <= 0) return {};
  return formatDouble(uncompressedBytes / static_cast<double>(compressedBytes));
}

// Only level 1 counts as original; the others are described as resampled from it. The level is
// ignored for overview and label, and an unknown kind gives null, for which addImageType leaves
// the attribute out. Each double backslash is one character in the value, DICOM's separator
// between values.
const char* imageTypeFor(int kind, int level) {
  switch (kind) {
    case kKindLevel:
      return level == 1 ? "ORIGINAL\\PRIMARY\\VOLUME\\NONE" : "DERIVED\\PRIMARY\\VOLUME\\RESAMPLED";
    case kKindOverview:
      return "ORIGINAL\\PRIMARY\\OVERVIEW\\NONE";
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
  // Rows and Columns give the size of one frame, that is of a tile in a level file; the size of
  // the whole image is the business of addMatrixSize.
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_Rows, info.rows);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_Columns, info.columns);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_BitsAllocated, info.bitsAllocated);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_BitsStored, info.bitsStored);
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_HighBit, info.highBit);
  if (cond.bad()) return cond;
  // A count of 0 leaves out the number of frames together with the compression and derivation
  // attributes. buildMapLabelDataset passes 1, so overview and label do get them.
  if (frameCount >= 1) {
    cond = dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frameCount).c_str());
    // EXS_JPEGProcess1 is baseline JPEG, which is lossy, and "ISO_10918_1" is the standard's term
    // for that method. The ratio arrives as finished text in info; it is not worked out here.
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

OFCondition addDatesAndTimes(DcmDataset& dataset, const DcmWriterState& state) {
  OFCondition cond = dataset.putAndInsertString(DCM_ContentDate, state.contentDate.c_str());
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_AcquisitionDateTime, state.acquisitionDateTime.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_ContentTime, state.contentTime.c_str());
  return cond;
}

OFCondition addIdentifiers(DcmDataset& dataset, const std::string& studyUid,
                           const std::string& seriesUid, const std::string& sopInstanceUid) {
  OFCondition cond = dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
  // A slide is one series: its levels, overview and label.
  if (cond.good()) cond = dataset.putAndInsertString(DCM_SeriesNumber, "1");
  return cond;
}

OFCondition addMatrixSize(DcmDataset& dataset, Uint32 width, Uint32 height) {
  OFCondition cond = dataset.putAndInsertUint32(DCM_TotalPixelMatrixColumns, width);
  if (cond.good()) cond = dataset.putAndInsertUint32(DCM_TotalPixelMatrixRows, height);
  return cond;
}

OFCondition addConcatenation(DcmDataset& dataset, int level, int fileIndex, int64_t framesBefore,
                             const std::string& concatenationUid,
                             const std::string& frameOfReferenceUid) {
  const std::string instanceNumber = std::to_string(level + 2);
  OFCondition cond = dataset.putAndInsertString(DCM_InstanceNumber, instanceNumber.c_str());
  if (cond.good()) {
    cond = dataset.putAndInsertUint32(DCM_ConcatenationFrameOffsetNumber,
                                      static_cast<Uint32>(framesBefore));
    if (cond.good())
      cond = dataset.putAndInsertUint16(DCM_InConcatenationNumber, static_cast<Uint16>(fileIndex));
    if (cond.good())
      cond = dataset.putAndInsertString(DCM_ConcatenationUID, concatenationUid.c_str());
  }
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_FrameOfReferenceUID, frameOfReferenceUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_DimensionOrganizationType, "TILED_FULL");
  return cond;
}

OFCondition addMapLabelNumbering(DcmDataset& dataset, int kind,
                                 const std::string& frameOfReferenceUid) {
  // Any kind but the overview gets "2". The levels start at 3, so the numbers stay distinct within
  // the set.
  const char* number = kind == kKindOverview ? "1" : "2";
  OFCondition cond = dataset.putAndInsertString(DCM_InstanceNumber, number);
  // Each its own: where overview and label lie on the slide, and at what scale, is not known,
  // so neither shares the levels' coordinates (nor the other's).
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_FrameOfReferenceUID, frameOfReferenceUid.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_DimensionOrganizationType, "TILED_FULL");
  return cond;
}

OFCondition addImageType(DcmDataset& dataset, int kind, int level) {
  OFCondition cond = dataset.putAndInsertString(DCM_SOPClassUID, kWsiSopClassUid);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_Modality, "SM");
  const char* imageType = imageTypeFor(kind, level);
  if (cond.good() && imageType != nullptr)
    cond = dataset.putAndInsertOFStringArray(DCM_ImageType, imageType);
  // Rows run along the slide's Y axis and columns along its X axis, away from the origin at
  // the corner the first pixel shows (every position on the glass positive): viewers that turn
  // images by this show them the way the file holds them, as readers of the .svs show the
  // slide, instead of a quarter turn away.
  if (cond.good())
    cond = dataset.putAndInsertOFStringArray(DCM_ImageOrientationSlide, "0\\1\\0\\1\\0\\0");
  if (cond.good()) cond = dataset.putAndInsertUint16(DCM_RepresentativeFrameNumber, 1);
  return cond;
}

namespace {

// The one shared item: pixel measures (spacing and depth only when `measured`) and frame type.
OFCondition addSharedGroupsItem(DcmDataset& dataset, bool measured, double columnSpacing,
                                double rowSpacing, const char* frameType) {
  auto measures = std::make_unique<DcmItem>();
  OFCondition cond = EC_Normal;
  if (measured) {
    // A size that is still unknown (0/0) or nonsense must not produce "nan" or "inf", which no
    // reader accepts as a decimal string: it is written as 0 until the rewrite replaces it.
    const auto finiteOrZero = [](double v) { return std::isfinite(v) ? v : 0.0; };
    const std::string spacing =
        formatDouble(finiteOrZero(rowSpacing)) + "\\" + formatDouble(finiteOrZero(columnSpacing));
    cond = measures->putAndInsertOFStringArray(DCM_PixelSpacing, spacing.c_str());
    // The nominal depth of the one focal plane, in millimetres (see kImagedDepthMicrons).
    if (cond.good())
      cond = measures->putAndInsertString(DCM_SliceThickness,
                                          formatDouble(kImagedDepthMicrons / 1000.0).c_str());
  }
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

}  // namespace

OFCondition addSharedFunctionalGroups(DcmDataset& dataset, double columnSpacing, double rowSpacing,
                                      const char* frameType) {
  return addSharedGroupsItem(dataset, /*measured=*/true, columnSpacing, rowSpacing, frameType);
}

OFCondition addUnmeasuredFunctionalGroups(DcmDataset& dataset, const char* frameType) {
  return addSharedGroupsItem(dataset, /*measured=*/false, 0.0, 0.0, frameType);
}

OFCondition addDimensionOrganization(DcmDataset& dataset, const std::string& uid) {
  auto organization = std::make_unique<DcmItem>();
  OFCondition cond = organization->putAndInsertString(DCM_DimensionOrganizationUID, uid.c_str());
  if (cond.good())
    cond = appendItem(dataset, DCM_DimensionOrganizationSequence, std::move(organization));
  // Frames run along the columns, then the rows, of the plane position of each frame.
  for (const DcmTagKey& pointer :
       {DCM_ColumnPositionInTotalImagePixelMatrix, DCM_RowPositionInTotalImagePixelMatrix}) {
    if (cond.bad()) break;
    auto index = std::make_unique<DcmItem>();
    cond = index->putAndInsertString(DCM_DimensionOrganizationUID, uid.c_str());
    if (cond.good())
      cond = index->putAndInsertTagKey(DCM_FunctionalGroupPointer, DCM_PlanePositionSlideSequence);
    if (cond.good()) cond = index->putAndInsertTagKey(DCM_DimensionIndexPointer, pointer);
    if (cond.good()) cond = appendItem(dataset, DCM_DimensionIndexSequence, std::move(index));
  }
  return cond;
}

OFCondition addScanScale(DcmDataset& dataset, float scanScale) {
  // The creator must be in the data set for the private element to have a meaning. addLevelIndex
  // puts the same one in; the second call replaces the first, so both can work on one data set.
  OFCondition cond = dataset.putAndInsertString(kLevelIndexCreatorTag, kLevelIndexCreator);
  // A decimal string: "%f" of the scale is not the integer string the value once claimed to be.
  if (cond.good())
    cond = dataset.putAndInsertString(privateTag(kScanScale, EVR_DS),
                                      formatDouble(static_cast<double>(scanScale)).c_str());
  return cond;
}

OFCondition addPatientStudyAndEquipment(DcmDataset& dataset, const DcmWriterState& state) {
  OFCondition cond = EC_Normal;
  for (const DcmTagKey& empty :
       {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
        DCM_ReferringPhysicianName, DCM_StudyID, DCM_AccessionNumber}) {
    cond = dataset.insertEmptyElement(empty);
    if (cond.bad()) return cond;
  }
  // The study is this set unless the host says otherwise (its attributes replace these): its
  // date and time are the set's.
  cond = dataset.putAndInsertString(DCM_StudyDate, state.contentDate.c_str());
  if (cond.good()) cond = dataset.putAndInsertString(DCM_StudyTime, state.contentTime.c_str());
  if (cond.good())
    cond = dataset.putAndInsertString(DCM_PositionReferenceIndicator, "SLIDE_CORNER");
  if (cond.good()) cond = dataset.putAndInsertString(DCM_Manufacturer, kManufacturer);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_ManufacturerModelName, kManufacturer);
  // The converter is software: it has no serial number of its own, but one is required.
  if (cond.good()) cond = dataset.putAndInsertString(DCM_DeviceSerialNumber, "0");
  if (cond.good()) cond = dataset.putAndInsertString(DCM_SoftwareVersions, QUILLMERE_VERSION);
  return cond;
}

OFCondition addWholeSlideImageFlags(DcmDataset& dataset, int kind) {
  // The overview is a photograph of the whole glass, label included: what the label says is in
  // the pixels of both.
  const char* shown = kind == kKindLevel ? "NO" : "YES";
  OFCondition cond = dataset.putAndInsertString(DCM_VolumetricProperties, "VOLUME");
  if (cond.good()) cond = dataset.putAndInsertString(DCM_SpecimenLabelInImage, shown);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_BurnedInAnnotation, shown);
  if (cond.good()) cond = dataset.putAndInsertString(DCM_FocusMethod, "AUTO");
  if (cond.good()) cond = dataset.putAndInsertString(DCM_ExtendedDepthOfField, "NO");
  // The imaged depth, like the width and height, is the levels' alone: required of them, not
  // known of a photograph of the glass.
  if (cond.good() && kind == kKindLevel)
    cond = dataset.putAndInsertFloat32(DCM_ImagedVolumeDepth,
                                       static_cast<Float32>(kImagedDepthMicrons));
  if (cond.good()) cond = dataset.putAndInsertUint32(DCM_TotalPixelMatrixFocalPlanes, 1);
  if (cond.bad()) return cond;
  // Where the scanned area lies on the glass is not known: the slide's corner.
  auto origin = std::make_unique<DcmItem>();
  cond = origin->putAndInsertString(DCM_XOffsetInSlideCoordinateSystem, "0");
  if (cond.good()) cond = origin->putAndInsertString(DCM_YOffsetInSlideCoordinateSystem, "0");
  if (cond.good())
    cond = appendItem(dataset, DCM_TotalPixelMatrixOriginSequence, std::move(origin));
  if (cond.good()) cond = insertEmptySequence(dataset, DCM_AcquisitionContextSequence);
  return cond;
}

OFCondition addOpticalPath(DcmDataset& dataset, float scanScale) {
  auto path = std::make_unique<DcmItem>();
  OFCondition cond = path->putAndInsertString(DCM_OpticalPathIdentifier, "1");
  if (cond.good())
    cond = appendCode(*path, DCM_IlluminationTypeCodeSequence, "111744", "DCM",
                      "Brightfield illumination");
  if (cond.good())
    cond =
        appendCode(*path, DCM_IlluminationColorCodeSequence, "414298005", "SCT", "Full Spectrum");
  // The profile and the colour space named after it describe the same thing; exchanging one means
  // exchanging the other.
  if (cond.good()) {
    const std::vector<uint8_t>& icc = srgbIccProfile();
    cond = path->putAndInsertUint8Array(DCM_ICCProfile, icc.data(),
                                        static_cast<unsigned long>(icc.size()));
  }
  if (cond.good()) cond = path->putAndInsertString(DCM_ColorSpace, "SRGB");
  // The attribute is left out when the scale is zero or negative. Otherwise it is rounded to a
  // whole number: 39.8 is written as "40".
  if (cond.good() && scanScale > 0)
    cond = path->putAndInsertString(
        DCM_ObjectiveLensPower, std::to_string(static_cast<long>(std::lround(scanScale))).c_str());
  // Must equal the number of items in the optical path sequence, which gets its single item on the
  // next line.
  if (cond.good()) cond = dataset.putAndInsertUint32(DCM_NumberOfOpticalPaths, 1);
  if (cond.good()) cond = appendItem(dataset, DCM_OpticalPathSequence, std::move(path));
  return cond;
}

OFCondition addSpecimen(DcmDataset& dataset, const std::string& containerIdentifier,
                        const std::string& specimenUid) {
  OFCondition cond =
      dataset.putAndInsertString(DCM_ContainerIdentifier, containerIdentifier.c_str());
  if (cond.good()) cond = insertEmptySequence(dataset, DCM_IssuerOfTheContainerIdentifierSequence);
  if (cond.good())
    cond =
        appendCode(dataset, DCM_ContainerTypeCodeSequence, "433466003", "SCT", "Microscope slide");
  if (cond.bad()) return cond;
  auto specimen = std::make_unique<DcmItem>();
  // The slide is described as holding one specimen, which goes by the container's identifier. Its
  // UID comes from the set's state, so the files of a set point to the same specimen.
  cond = specimen->putAndInsertString(DCM_SpecimenIdentifier, containerIdentifier.c_str());
  if (cond.good()) cond = specimen->putAndInsertString(DCM_SpecimenUID, specimenUid.c_str());
  if (cond.good()) cond = insertEmptySequence(*specimen, DCM_IssuerOfTheSpecimenIdentifierSequence);
  if (cond.good()) cond = insertEmptySequence(*specimen, DCM_SpecimenPreparationSequence);
  if (cond.good()) cond = appendItem(dataset, DCM_SpecimenDescriptionSequence, std::move(specimen));
  return cond;
}

bool setTimesNow(DcmWriterState& state) {
  std::tm utc{};
  if (!pyravert::platform::utcParts(static_cast<int64_t>(std::time(nullptr)), &utc)) return false;
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  if (length != 14) return false;
  const std::string stamp(text, length);
  state.contentDate = stamp.substr(0, 8);
  state.contentTime = stamp.substr(8);
  state.acquisitionDateTime = stamp + "+0000";
  return true;
}

std::string containerIdentifierFor(const std::string& outputDir) {
  std::string path = outputDir;
  while (path.size() > 1 && pyravert::platform::isPathSeparator(path.back())) path.pop_back();
  // UTF-8 whatever the host's encoding (the set then declares ISO_IR 192), so that a slide
  // gets the same identifier on every system.
  std::string text;
  (void)pyravert::platform::hostTextToUtf8(pyravert::platform::fileNameOf(path), &text);
  // At most 64 characters (LO), never a sequence cut in two.
  std::string name;
  size_t characters = 0;
  for (size_t i = 0; i < text.size() && characters < 64; ++characters) {
    size_t length = 1;
    while (i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
      ++length;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (length == 1 && (c == '\\' || c < 0x20 || c == 0x7f))
      name += '_';
    else
      name.append(text, i, length);
    i += length;
  }
  return name.empty() ? "UNKNOWN" : name;
}

OFCondition addLevelIndex(std::vector<std::vector<int32_t>> fileFrameCounts,
                          std::vector<int32_t> levelRows, std::vector<int32_t> levelColumns,
                          std::vector<std::vector<std::string>> instanceUids, DcmDataset& dataset) {
  const DcmTag indexTag = privateTag(kLevelIndexSequence, EVR_SQ);
  OFCondition cond = dataset.putAndInsertString(kLevelIndexCreatorTag, kLevelIndexCreator);
  // The sequence exists even without levels, so that readers find an empty index.
  if (cond.good()) cond = insertElement(dataset, std::make_unique<DcmSequenceOfItems>(indexTag));
  // levelRows sets the number of levels. The other vectors are read with at(), so one that is
  // shorter raises std::out_of_range and does not come back as a bad condition.
  const size_t levels = levelRows.size();
  for (size_t i = 0; i < levels && cond.good(); ++i) {
    auto item = std::make_unique<DcmItem>();
    // Each item is a data set of its own: it names the block's creator again.
    cond = item->putAndInsertString(kLevelIndexCreatorTag, kLevelIndexCreator);
    // Version and magic describe the index as a whole and are stored once, in the item of the
    // first level; an index without levels has neither.
    if (cond.good() && i == 0) {
      cond = item->putAndInsertString(privateTag(kLevelIndexVersion, EVR_UL), "1");
      // DCMTK reads a string given to an OB element as hexadecimal bytes separated by backslashes,
      // so the element holds those bytes and not this text.
      if (cond.good())
        cond = item->putAndInsertString(privateTag(kLevelIndexMagic, EVR_OB),
                                        "63\\60\\80\\00\\65\\20\\96\\80\\b2\\01");
    }
    if (cond.bad()) break;
    // Columns before rows. The element is numeric, and the backslash makes two values of the
    // string: 2048 columns and 1024 rows go in as "2048\1024".
    const std::string size =
        std::to_string(levelColumns.at(i)) + "\\" + std::to_string(levelRows.at(i));
    const DcmTag fileTag = privateTag(kLevelFileSequence, EVR_SQ);
    cond = item->putAndInsertString(privateTag(kLevelMatrixSize, EVR_UL), size.c_str());
    // Created before the loop, so a level without files still has its file list, only empty.
    if (cond.good()) cond = insertElement(*item, std::make_unique<DcmSequenceOfItems>(fileTag));
    const std::vector<std::string>& uids = instanceUids.at(i);
    const std::vector<int32_t>& counts = fileFrameCounts.at(i);
    // UIDs and frame counts are paired by position; if the lists differ in length, the surplus
    // entries of the longer one are passed over.
    for (size_t f = 0; f < uids.size() && f < counts.size() && cond.good(); ++f) {
      auto file = std::make_unique<DcmItem>();
      cond = file->putAndInsertString(DCM_ReferencedSOPInstanceUID, uids[f].c_str());
      if (cond.good())
        cond = file->putAndInsertString(DCM_NumberOfFrames, std::to_string(counts[f]).c_str());
      if (cond.good()) cond = appendItem(*item, fileTag, std::move(file));
    }
    // Appended once complete, in the order of the vectors, so item i of the index describes entry
    // i of the level lists.
    if (cond.good()) cond = appendItem(dataset, indexTag, std::move(item));
  }
  return cond;
}

OFCondition buildLevelDataset(const DcmWriterState& state, DcmPixelData* pixelData,
                              const PixelInfo& info, size_t frameCount, int level, int fileIndex,
                              int64_t framesBefore, const std::string& fileName,
                              DcmDataset& dataset, std::string& sopInstanceUid) {
  std::unique_ptr<DcmPixelData> pixels(pixelData);
  std::unique_ptr<I2DOutputPlugSC> plugin(new (std::nothrow) I2DOutputPlugSC());
  if (!plugin) return EC_MemoryExhausted;
  // A file is named by its level and frames: the calls that made it, never their time.
  const std::string purpose = "level/" + std::to_string(level) + "/" + fileName;
  OFCondition cond = buildCommonStart(dataset, info, frameCount, std::move(pixels), state, 0, 0,
                                      purpose, sopInstanceUid, *plugin);
  if (cond.bad()) return cond;
  // Deliberately not examined: a missing concatenation attribute does not stop the file.
  (void)addConcatenation(dataset, level, fileIndex, framesBefore,
                         derivedUid(state.uidSeed, "concatenation/level/" + std::to_string(level)),
                         state.frameOfReferenceUid);
  cond = addImageType(dataset, kKindLevel, level);
  if (cond.bad()) return cond;
  // The physical size is not known before the rewrite, which replaces this item.
  cond = addSharedFunctionalGroups(dataset, 0.0, 0.0, imageTypeFor(kKindLevel, level));
  if (cond.bad()) return cond;
  cond = addDimensionOrganization(dataset,
                                  derivedUid(state.uidSeed, "dimension-organization/" + purpose));
  if (cond.bad()) return cond;
  return addSetDescription(dataset, state, kKindLevel);
}

OFCondition buildMapLabelDataset(const DcmWriterState& state, int height, int width,
                                 DcmPixelData* pixelData, const PixelInfo& info,
                                 DcmDataset& dataset, int kind, std::string& sopInstanceUid) {
  std::unique_ptr<DcmPixelData> pixels(pixelData);
  std::unique_ptr<I2DOutputPlugSC> plugin(new (std::nothrow) I2DOutputPlugSC());
  if (!plugin) return EC_MemoryExhausted;
  const std::string purpose = kind == kKindOverview ? "overview" : "label";
  // No physical size: the slide SDK tells neither the field these images show nor their scale,
  // and the levels' would be a claim about another image.
  OFCondition cond =
      buildCommonStart(dataset, info, 1, std::move(pixels), state, static_cast<Uint32>(width),
                       static_cast<Uint32>(height), purpose, sopInstanceUid, *plugin);
  if (cond.bad()) return cond;
  // Deliberately not examined, like the concatenation of level files.
  (void)addScanScale(dataset, state.scanScale);
  (void)addMapLabelNumbering(
      dataset, kind,
      kind == kKindOverview ? state.overviewFrameOfReferenceUid : state.labelFrameOfReferenceUid);
  cond = addImageType(dataset, kind, 0);
  if (cond.bad()) return cond;
  // Pixel spacing and depth are required of levels only; these have neither.
  cond = addUnmeasuredFunctionalGroups(dataset, imageTypeFor(kind, 0));
  if (cond.bad()) return cond;
  cond = addDimensionOrganization(dataset,
                                  derivedUid(state.uidSeed, "dimension-organization/" + purpose));
  if (cond.bad()) return cond;
  // What the label says is in its pixels; the slide SDK does not read it. Before the set's
  // description, so that a BarcodeValue or LabelText the host gave replaces the empty ones.
  if (kind == kKindLabel) cond = dataset.insertEmptyElement(DCM_BarcodeValue);
  if (cond.good() && kind == kKindLabel) cond = dataset.insertEmptyElement(DCM_LabelText);
  if (cond.good()) cond = addSetDescription(dataset, state, kind);
  return cond;
}

}  // namespace quillmere
