#include "converter/tiff/qptiff_standard.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "converter/tiff/strip_jpeg.h"
#include "converter/tiff/tiff_writer.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert {
namespace {

constexpr size_t kTextBufferSize = 256;  // snprintf cuts longer texts, never overflows

constexpr std::string_view kSoftware = "PerkinElmer-QPI";
constexpr std::string_view kFullResolution = "FullResolution";
constexpr std::string_view kReducedResolution = "ReducedResolution";

// Stored RATIONAL values: numerator in the low, denominator in the high 32 bits.
constexpr uint64_t kXPosition = 0xFFFFFFFF795350FFull;
// Here the numerator is the all-ones half, about 2.999; kXPosition has the all-ones denominator,
// about 0.474. Swapping the halves would store the reciprocal.
constexpr uint64_t kYPosition = 0x555E888BFFFFFFFFull;
// Only mark the sample-range tags present; the writer supplies their bytes.
constexpr int64_t kSMinSampleValue = 27;
constexpr int64_t kSMaxSampleValue = 254;
constexpr float kStripResolution = 4.0f;

// constexpr so that the assertions below run at compile time. Empty text passes, which is why they
// test the length as well.
constexpr bool isUpperAlnum(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
constexpr bool isUpperHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
// Both constants go into the XML without escaping. These checks keep them to letters and digits,
// which need none, and to their fixed lengths.
static_assert(kQptiffComputerName.size() == 15 && isUpperAlnum(kQptiffComputerName));
static_assert(kQptiffValidationCode.size() == 64 && isUpperHex(kQptiffValidationCode));

// The denominator is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// For example, 4/1 packs to 0x0000000100000004.
uint64_t packRational(uint32_t numerator, uint32_t denominator) {
  return numerator | static_cast<uint64_t>(denominator) << 32;
}

// The resolution as a TIFF RATIONAL, worked in single precision. Wholes are exact; other
// values use the largest numerator or denominator that 32 bits allow.
uint64_t rationalOfFloat(float value) {
  constexpr float kTwoTo32 = 4294967296.0f;
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  // The tests run in this order so that each cast to uint32_t below gets a value in range; an
  // out-of-range float conversion is undefined. Infinity is caught by the next test.
  if (!(value > 0.0f)) return packRational(0, 1);       // also NaN: no resolution
  if (value >= kTwoTo32) return packRational(kMax, 1);  // beyond 32 bits: the largest there is
  if (value == std::trunc(value)) return packRational(static_cast<uint32_t>(value), 1);
  // The largest float below 1 times 2^32 is 2^32 - 256, so the numerator fits. For example, 0.5
  // becomes 2147483648 / 4294967295.
  if (value < 1.0f) return packRational(static_cast<uint32_t>(value * kTwoTo32), kMax);
  // What remains is a fraction above 1, and floats with a fractional part lie below 2^23, so the
  // divisor comes out neither zero nor too large. For example, 2.5 gives 4294967295 / 1717986944,
  // the quotient being rounded to single precision.
  return packRational(kMax, static_cast<uint32_t>(kTwoTo32 / value));
}

// The cast carries the bit pattern, not a quantity: kXPosition has its top bit set and travels as
// a negative number.
void setRational(FILE* file, int32_t tag, uint64_t packed) {
  SetTiffField(file, tag, static_cast<int64_t>(packed));
}

// A channel name as XML character data and attribute-safe text. Control characters that XML
// 1.0 cannot hold in any form become '?', so that the description always parses.
void appendEscaped(std::string* out, std::string_view text) {
  // One pass over the input, so the ampersands of the entities written here are not escaped again.
  // Calling this on text that is already escaped would double them.
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // turn into '?'. With it, multi-byte UTF-8 names pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          *out += '?';
        } else {
          *out += c;
        }
    }
  }
}

void appendLine(std::string* out, std::string_view line) {
  *out += line;
  *out += "\r\n";
}

// FNV-1a, 64 bits: a stable hash (std::hash may change between builds).
uint64_t fnv1a(std::string_view text, uint64_t seed) {
  // The seed is a parameter so that a second, different hash of the same text can be made.
  // Multiplication wraps modulo 2^64, as the algorithm expects.
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string QptiffObjectiveText(double scale) {
  if (!std::isfinite(scale) || !(scale > 0.0)) return "";
  char text[48];
  if (scale == std::floor(scale) && scale < 1e15)
    std::snprintf(text, sizeof text, "%.0fx", scale);  // every digit, never an exponent
  else
    std::snprintf(text, sizeof text, "%.6gx", scale);  // without trailing zeros: "12.5x"
  return text;
}

QptiffSlideIdentity DescribeQptiffSlide(const std::string& slidePath, int64_t when) {
  const std::string name = platform::fileNameOf(slidePath);
  const auto dot = name.rfind('.');
  QptiffSlideIdentity identity;
  identity.slideId = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);

  std::string key = name;
  platform::FileInfo info;
  if (platform::pathInfo(slidePath, &info)) {
    // Seconds and nanoseconds as the system's stat gives them (rounded down, also before 1970).
    constexpr int64_t kBillion = 1000000000;
    const int64_t seconds =
        info.modifiedNs / kBillion - (info.modifiedNs % kBillion < 0 ? 1 : 0);
    const int64_t nanoseconds = info.modifiedNs - seconds * kBillion;
    key += '\0' + std::to_string(static_cast<long long>(info.size)) + '\0' +
           std::to_string(static_cast<long long>(seconds)) + '.' +
           std::to_string(static_cast<long long>(nanoseconds));
  }
  const uint64_t high = fnv1a(key, 0xcbf29ce484222325ull);
  const uint64_t low = fnv1a(key, high ^ 0x9e3779b97f4a7c15ull);
  // Laid out as an RFC 9562 UUID of version 8 (made by its own rule) and variant 10.
  const uint64_t a = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000008000ull;
  const uint64_t b = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[40];
  std::snprintf(
      text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
      static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xFFFF),
      static_cast<unsigned long long>(a & 0xFFFF), static_cast<unsigned long long>(b >> 48),
      static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  identity.identifier = text;

  std::tm utc{};
  if (platform::utcParts(when, &utc)) {
    char tiff[32];
    char iso[32];
    std::strftime(tiff, sizeof tiff, "%Y:%m:%d %H:%M:%S", &utc);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
    identity.tiffDateTime = tiff;
    identity.isoDateTime = iso;
  }
  return identity;
}

// Returns a fragment of CR LF terminated lines that BuildQptiffDescription inserts verbatim, so
// the name must be escaped here, once, before it is used in three places.
std::string QptifStandard::BuildChannelXml(std::string_view name, int red, int green, int blue,
                                           const QptiffSlideIdentity& identity) {
  std::string escaped;
  appendEscaped(&escaped, name);
  const std::string colour =
      std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
  // The colour numbers follow the name without separators: "DAPI" with 0, 0, 255 gives
  // "MIRVO:DAPI00255Channel".
  const std::string filterId = "MIRVO:" + escaped + std::to_string(red) + std::to_string(green) +
                               std::to_string(blue) + "Channel";
  std::string xml;
  appendLine(&xml, "  <Name>" + escaped + "</Name>");
  appendLine(&xml, "  <Color>" + colour + "</Color>");
  appendLine(&xml, "  <Responsivity>");
  appendLine(&xml, "    <Filter>");
  appendLine(&xml, "      <Name>" + escaped + "</Name>");
  appendLine(&xml, "      <Response>1339.00168751895</Response>");
  appendLine(&xml, "      <Date>" + identity.isoDateTime + "</Date>");
  appendLine(&xml, "      <FilterID>" + filterId + "</FilterID>");
  appendLine(&xml, "    </Filter>");
  appendLine(&xml, "  </Responsivity>");
  return xml;
}

std::string QptifStandard::BuildQptiffDescription(std::string_view imageType,
                                                  int32_t directoryIndex,
                                                  std::string_view channelFragment,
                                                  const QptiffSlideIdentity& identity) {
  // Stored as 8-bit text although the declaration names utf-16; readers of the format expect
  // this declaration.
  std::string xml;
  appendLine(&xml, R"(<?xml version="1.0" encoding="utf-16"?>)");
  appendLine(&xml, "<PerkinElmer-QPI-ImageDescription>");
  appendLine(&xml, "  <DescriptionVersion>2</DescriptionVersion>");
  appendLine(&xml, "  <AcquisitionSoftware>VectraPolaris 1.0</AcquisitionSoftware>");
  appendLine(&xml, "  <ImageType>" + std::string(imageType) + "</ImageType>");
  std::string slideId;
  appendEscaped(&slideId, identity.slideId);
  appendLine(&xml, "  <Identifier>" + identity.identifier + "</Identifier>");
  appendLine(&xml, "  <SlideID>" + slideId + "</SlideID>");
  appendLine(&xml, "  <Barcode />");
  appendLine(&xml, "  <IsUnmixedComponent>False</IsUnmixedComponent>");
  appendLine(&xml, "  <ExposureTime>1000</ExposureTime>");
  appendLine(&xml, "  <SignalUnits>64</SignalUnits>");
  appendLine(&xml, "  <ComputerName>" + std::string(kQptiffComputerName) + "</ComputerName>");
  if (const std::string objective = QptiffObjectiveText(identity.objective); !objective.empty())
    appendLine(&xml, "  <Objective>" + objective + "</Objective>");
  xml += channelFragment;  // already CR LF terminated
  if (directoryIndex == 0) {
    appendLine(&xml, "  <ScanProfile>");
    appendLine(&xml, "    <SampleIsTMA>false</SampleIsTMA>");
    appendLine(&xml, "    <BarcodeFormats>NoFormat</BarcodeFormats>");
    appendLine(&xml, "    <CoverslipThickness>Normal</CoverslipThickness>");
    appendLine(&xml, "    <Compression>JPEG</Compression>");
    appendLine(&xml, "    <JPEGQuality>75</JPEGQuality>");
    appendLine(&xml, channelFragment.empty() ? "    <Mode>im_Brightfield</Mode>"
                                             : "    <Mode>im_Fluorescence</Mode>");
    appendLine(&xml, "  </ScanProfile>");
  }
  appendLine(&xml, "  <ValidationCode>" + std::string(kQptiffValidationCode) + "</ValidationCode>");
  appendLine(&xml, "</PerkinElmer-QPI-ImageDescription>");
  return xml;
}

// Sets the tags that levels and strip images have in common. Compression, photometric
// interpretation and tile or strip layout are left to the caller, which also finishes the
// directory. A null channel means RGB.
void QptifStandard::WriteQptiffCommonFields(FILE* file, int32_t width, int32_t height,
                                            std::string_view imageType, int32_t directoryIndex,
                                            double resolution, const ChannelInfo* channel,
                                            const QptiffSlideIdentity& identity) {
  // Only reduced pyramid levels get NewSubfileType 1; full levels and the thumbnail, overview and
  // label images get 0.
  SetTiffField(file, 254, imageType == kReducedResolution ? 1 : 0);
  SetTiffField(file, 256, width);
  SetTiffField(file, 257, height);
  SetTiffText(file, 305, kSoftware);
  SetTiffText(file, 306, identity.tiffDateTime);
  SetTiffField(file, 258, 8);
  const std::string fragment =
      channel != nullptr
          ? BuildChannelXml(channel->name, channel->red, channel->green, channel->blue, identity)
          : std::string();
  SetTiffText(file, 270, BuildQptiffDescription(imageType, directoryIndex, fragment, identity));
  // One grey sample per pixel for a channel, three for RGB. The photometric tag the caller sets
  // has to agree with this.
  SetTiffField(file, 277, channel != nullptr ? 1 : 3);
  SetTiffText(file, 9270, imageType);
  const uint64_t perCentimetre = rationalOfFloat(static_cast<float>(resolution));
  setRational(file, 282, perCentimetre);
  setRational(file, 283, perCentimetre);
  SetTiffField(file, 296, 3);  // ResolutionUnit: centimetre
  SetTiffField(file, 340, kSMinSampleValue);
  SetTiffField(file, 341, kSMaxSampleValue);
  setRational(file, 286, kXPosition);
  setRational(file, 287, kYPosition);
}

// micronsPerPixel belongs to the base magnification, not to this level. With 0.5 microns at base
// 40, the factor is 10000 / 20 = 500, so level 40 gets 20,000 pixels per centimetre and level 10
// gets 5,000. The negative "not yet known" base also takes the fallback, as does NaN.
double QptifStandard::LevelPixelsPerCentimetre(float magnification, float micronsPerPixel,
                                               float baseMagnification) {
  // The scan scale stands in only when the SDK reports no pixel size: it is the true one just
  // when microns per pixel = 10 / scale.
  if (!(micronsPerPixel > 0.0f) || !(baseMagnification > 0.0f)) return magnification * 1000.0;
  // Worked so that mpp x base = 10 gives magnification x 1,000 exactly, as the fallback does.
  return magnification * (10000.0 / (double{micronsPerPixel} * double{baseMagnification}));
}

void QptifStandard::WriteQptiffLevel(FILE* file, int32_t width, int32_t height,
                                     std::string_view imageType, int32_t directoryIndex,
                                     float magnification, float micronsPerPixel, int32_t tileSize,
                                     const ChannelInfo* channel,
                                     const QptiffSlideIdentity& identity, float baseMagnification) {
  WriteQptiffCommonFields(
      file, width, height, imageType, directoryIndex,
      LevelPixelsPerCentimetre(magnification, micronsPerPixel, baseMagnification), channel,
      identity);
  char secondary[kTextBufferSize];
  flavour_detail::formatSvsLevelText(secondary, sizeof secondary, width, height, tileSize, 75,
                                     magnification, micronsPerPixel);
  // The common fields have already set tag 9270 to the image type; levels set it again with this
  // text, while strip images keep the type.
  SetTiffText(file, 9270, secondary);
  SetTiffField(file, 259, 7);                           // JPEG
  // Tests the same channel pointer as SamplesPerPixel in the common fields, so one sample goes
  // with grey and three go with RGB.
  SetTiffField(file, 262, channel != nullptr ? 1 : 2);  // BlackIsZero grey, or RGB
  SetTiffField(file, 284, 1);
  SetTiffField(file, 322, tileSize);
  SetTiffField(file, 323, tileSize);
  // Not examined: a directory is always under construction here, so the result is 0.
  WriteTiffDirectory(file);
}

void QptifStandard::WriteQptiffStripImage(FILE* file, int32_t /*width*/, int32_t /*height*/,
                                          std::string_view imageType, StripPixels image,
                                          const QptiffSlideIdentity& identity) {
  // The directory describes the pixels it holds: the slot's width and height may differ from
  // the image's, and the strip is exactly the image's buffer.
  // A non-zero index: strip images never carry the ScanProfile block.
  WriteQptiffCommonFields(file, image.width, image.height, imageType, 1, kStripResolution, nullptr,
                          identity);
  SetTiffField(file, 259, 1);  // uncompressed
  SetTiffField(file, 262, 2);  // RGB
  SetTiffField(file, 284, 1);
  SetTiffField(file, 278, image.height);
  // Not examined: there is no report path for a strip that finds no directory.
  WriteTiffStrip(file, image.rgb.data(), static_cast<int32_t>(image.rgb.size()));
  // Only clears the strip selection; -1 is expected.
  WriteTiffDirectory(file);
}

void QptifStandard::WriteThumbnailImage(FILE* file, int32_t width, int32_t height,
                                        StripPixels image) {
  WriteQptiffStripImage(file, width, height, "Thumbnail", std::move(image), identity_);
}

void QptifStandard::WriteMacroImage(FILE* file, int32_t width, int32_t height, StripPixels image) {
  WriteQptiffStripImage(file, width, height, "Overview", std::move(image), identity_);
}

void QptifStandard::WriteLabelImage(FILE* file, int32_t width, int32_t height, StripPixels image) {
  WriteQptiffStripImage(file, width, height, "Label", std::move(image), identity_);
}

int BFQptifStandard::WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize,
                                float magnification, float micronsPerPixel, int32_t directoryIndex,
                                const ChannelInfo* /*channel*/) {
  // A negative value marks the base as unset, so the first level written defines it. Writing a
  // reduced level first would skew the resolution of every later one.
  if (baseMagnification_ < 0.0f) baseMagnification_ = magnification;
  // Brightfield has one full-resolution directory, so index 0 identifies it. The channel argument
  // is ignored and null is passed on, which makes the level RGB.
  WriteQptiffLevel(file, width, height, directoryIndex == 0 ? kFullResolution : kReducedResolution,
                   directoryIndex, magnification, micronsPerPixel, tileSize, nullptr, identity_,
                   baseMagnification_);
  return 0;
}

int FLQptifStandard::WriteLevel(FILE* file, int32_t width, int32_t height, int32_t tileSize,
                                float magnification, float micronsPerPixel, int32_t directoryIndex,
                                const ChannelInfo* channel) {
  if (fullResolutionScale < 0.0f) fullResolutionScale = magnification;
  const float difference = fullResolutionScale - magnification;
  // The index cannot decide here, because each channel may have its own full-resolution directory:
  // with a base of 40, a second channel at 40 is full again although its index is not 0, and 20 is
  // reduced. Near 40, neighbouring floats are about 0.0000038 apart, so the tolerance amounts to
  // equality there.
  const bool full = std::fabs(static_cast<double>(difference)) < 0.000001;
  WriteQptiffLevel(file, width, height, full ? kFullResolution : kReducedResolution, directoryIndex,
                   magnification, micronsPerPixel, tileSize, channel, identity_,
                   fullResolutionScale);
  return 0;
}

}  // namespace pyravert
