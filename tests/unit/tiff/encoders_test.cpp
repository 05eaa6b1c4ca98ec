// The encoders: the predictor, the encoder choice, and JPEG tiles in the three colour
// layouts, decoded by libjpeg-turbo directly and by libtiff from a written file.
#include "converter/tiff/encoders.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "converter/tiff/tiff_writer.h"
#include "tiff_test_support.h"

namespace pyravert {
namespace {

// Pixels are interleaved RGB, three bytes each, so a row of width 2 takes 6 bytes.
struct PredictorCase {
  const char* name;
  int32_t width;
  int32_t height;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> expected;
};

class Predictor : public testing::TestWithParam<PredictorCase> {};

TEST_P(Predictor, DifferencesEachRowFromTheLeft) {
  // A copy, since the predictor works in place and the parameter is const.
  PredictorCase c = GetParam();
  ApplyHorizontalPredictor(c.pixels.data(), static_cast<int64_t>(c.pixels.size()), c.width,
                           c.height);
  EXPECT_EQ(c.pixels, c.expected);
}

// Each byte becomes its difference from the same channel one pixel to the left, modulo 256, and a
// row's first pixel stays as it is. In the second row of EveryRowStartsAfresh, 100 - 200 gives
// 156, 255 - 0 gives 255 and 0 - 1 gives 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, Predictor,
    testing::Values(
        PredictorCase{
            "OneRow", 3, 1, {10, 20, 30, 15, 25, 35, 15, 25, 35}, {10, 20, 30, 5, 5, 5, 0, 0, 0}},
        PredictorCase{"EveryRowStartsAfresh",
                      2,
                      2,
                      {10, 20, 30, 15, 25, 35, 200, 0, 1, 100, 255, 0},
                      {10, 20, 30, 5, 5, 5, 200, 0, 1, 156, 255, 255}},
        // A buffer shorter than the image: only the complete rows are changed.
        PredictorCase{"ShortBufferChangesOnlyCompleteRows",
                      2,
                      2,
                      {10, 20, 30, 15, 25, 35, 1, 2, 3},
                      {10, 20, 30, 5, 5, 5, 1, 2, 3}}),
    test::CaseName());

// The image is exactly one tile of 64 x 32, so the same parameters serve the tile call and the
// strip call. Compression 1 is uncompressed and 7 is JPEG in TIFF's numbering.
EncodingParameters tileParameters(int32_t compression, int32_t samples, bool extraTags) {
  EncodingParameters p;
  p.compression = compression;
  p.samplesPerPixel = samples;
  p.tileWidth = 64;
  p.tileLength = 32;
  p.imageWidth = 64;
  p.imageLength = 32;
  p.hasExtraTags = extraTags;
  return p;
}

// The size is asserted first, so the comparison of contents runs only on a result of the expected
// length.
TEST(EncodeTilePixels, UncompressedTileIsTheBytesUnchanged) {
  const std::vector<uint8_t> pixels = test::Gradient(64, 32, 3, 1);
  const EncodedBytes encoded = EncodeTilePixels(tileParameters(1, 3, false), pixels.data());
  ASSERT_EQ(encoded.size(), pixels.size());
  EXPECT_EQ(std::vector<uint8_t>(encoded.data(), encoded.data() + encoded.size()), pixels);
}

// The strip length counts only when strip is true; tile cases leave it at 0.
struct NoBytesCase {
  const char* name;
  EncodingParameters params;
  bool strip;
  int64_t stripLength;
};

class EncoderYieldsNoBytes : public testing::TestWithParam<NoBytesCase> {};

// The buffer holds the full 6144 bytes in each case, also where the strip case states 6143. That
// refusal must therefore come from the length passed in, not from the memory behind it.
TEST_P(EncoderYieldsNoBytes, WhenItCannotEncode) {
  const NoBytesCase& c = GetParam();
  std::vector<uint8_t> pixels(64 * 32 * 3, 0x80);
  const EncodedBytes encoded = c.strip ? EncodeStripPixels(c.params, pixels.data(), c.stripLength)
                                       : EncodeTilePixels(c.params, pixels.data());
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ(encoded.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderYieldsNoBytes,
    testing::Values(NoBytesCase{"UnknownCompression", tileParameters(9, 3, false), false, 0},
                    NoBytesCase{"JpegOfTwoSamples", tileParameters(7, 2, false), false, 0},
                    // A strip shorter than width x height x samples is not read past its end.
                    NoBytesCase{"JpegStripShorterThanImage", tileParameters(7, 3, false), true,
                                64 * 32 * 3 - 1}),
    test::CaseName());

// Both JPEG tests share these rows. The colour space and subsampling are checked by the
// libjpeg-turbo test, the photometric value is used by the libtiff test, and the Adobe marker is
// checked by both.
struct JpegCase {
  const char* name;
  int32_t samples;
  bool extraTags;
  int32_t photometric;
  int colourSpace;  // as libjpeg-turbo reports it
  int subsampling;
  bool adobeMarker;
};

// Walks the marker segments up to the scan and says whether an APP14 "Adobe" one is there.
bool hasAdobeMarker(const uint8_t* jpeg, size_t size) {
  // Each pass stands on a segment's 0xFF byte. The loop also ends, with false, when fewer than
  // four bytes are left or the next byte is not 0xFF.
  size_t at = 2;  // after SOI
  while (at + 4 <= size && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xDA) return false;  // start of scan: no more header segments
    // A length of 7 is the smallest that holds the two length bytes and the five letters. The
    // letters end at offset 9 from the marker, which must still lie within the data.
    if (marker == 0xEE && length >= 7 && at + 9 <= size &&
        std::string(reinterpret_cast<const char*>(jpeg + at + 4), 5) == "Adobe") {
      return true;
    }
    // The length counts its own two bytes but not the two marker bytes: a segment of length 16
    // moves the position by 18.
    at += 2 + length;
  }
  return false;
}

class JpegTiles : public testing::TestWithParam<JpegCase> {};

// Checks the header values and then the pixels. JPEG loses detail, so the pixels are compared with
// a tolerance of 16 levels rather than for equality.
TEST_P(JpegTiles, LibjpegTurboDecodesTheTile) {
  const JpegCase& c = GetParam();
  const std::vector<uint8_t> pixels = test::Gradient(64, 32, c.samples, 2);
  const EncodedBytes encoded =
      EncodeTilePixels(tileParameters(7, c.samples, c.extraTags), pixels.data());
  ASSERT_FALSE(encoded.empty());
  EXPECT_EQ(hasAdobeMarker(encoded.data(), encoded.size()), c.adobeMarker);

  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  // The colour space and subsampling start at -1 because 0 is a real value for both, TJCS_RGB and
  // TJSAMP_444, and would hide a header that was not read.
  int width = 0, height = 0, subsampling = -1, colourSpace = -1;
  EXPECT_EQ(tjDecompressHeader3(decoder, encoded.data(), encoded.size(), &width, &height,
                                &subsampling, &colourSpace),
            0);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(colourSpace, c.colourSpace);
  EXPECT_EQ(subsampling, c.subsampling);
  std::vector<uint8_t> decoded(pixels.size());
  // A pitch of 0 means rows without padding, which matches the layout of the source pixels. The
  // check is an EXPECT so that the decoder is still destroyed after a failure.
  EXPECT_EQ(tjDecompress2(decoder, encoded.data(), encoded.size(), decoded.data(), 64, 0, 32,
                          c.samples == 1 ? TJPF_GRAY : TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  EXPECT_LE(test::MaxDifference(decoded, pixels), 16);
}

// Sends one 64 x 64 tile through the writer and reads it back twice: raw, to look at the stored
// JPEG's markers, and decoded, to compare the pixels.
TEST_P(JpegTiles, LibtiffDecodesTheStoredTile) {
  const JpegCase& c = GetParam();
  test::ScratchDir dir;
  const std::string path = dir.file("jpeg.tif");
  test::DirectoryLayout layout;
  layout.width = 64;
  layout.length = 64;
  layout.samples = c.samples;
  layout.compression = 7;
  layout.photometric = c.photometric;
  layout.tile = 64;
  if (c.extraTags) layout.extraTags = {{tifftag::kResolutionUnit, 3}};
  const std::vector<uint8_t> pixels = test::Gradient(64, 64, c.samples, 3);

  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::DefineDirectory(file, layout);
  // The directory is written before its tile, and the tile is then addressed as directory 0 at
  // column 0, row 0. The file must be closed before libtiff opens it.
  ASSERT_EQ(WriteTiffDirectory(file), 0);
  EXPECT_GT(WriteTiffTile(file, 0, 0, 0, pixels.data()), 0);
  ASSERT_EQ(CloseTiffFile(file), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  // Four times the decoded tile size leaves room even for a JPEG larger than its pixels.
  std::vector<uint8_t> raw(static_cast<size_t>(TIFFTileSize(tiff.get())) * 4);
  const tmsize_t rawSize =
      TIFFReadRawTile(tiff.get(), 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  ASSERT_GT(rawSize, 0);
  EXPECT_EQ(hasAdobeMarker(raw.data(), static_cast<size_t>(rawSize)), c.adobeMarker);

  // Without this libtiff hands out YCbCr samples, which could not be compared with the RGB source.
  // It has to be set before the tile is decoded.
  if (c.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  std::vector<uint8_t> decoded(pixels.size());
  ASSERT_EQ(
      TIFFReadEncodedTile(tiff.get(), 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
      static_cast<tmsize_t>(decoded.size()));
  EXPECT_LE(test::MaxDifference(decoded, pixels), 16);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegTiles,
                         testing::Values(JpegCase{"YCbCr444", 3, false, PHOTOMETRIC_YCBCR,
                                                  TJCS_YCbCr, TJSAMP_444, false},
                                         JpegCase{"Grey", 1, false, PHOTOMETRIC_MINISBLACK,
                                                  TJCS_GRAY, TJSAMP_GRAY, false},
                                         JpegCase{"RgbColourSpaceWithExtraTags", 3, true,
                                                  PHOTOMETRIC_RGB, TJCS_RGB, TJSAMP_444, true}),
                         test::CaseName());

TEST(EncodeRgbJpeg, ReturnsNoBytesWhenLibjpegFails) {
  // libjpeg refuses images wider than 65,500 pixels inside jpeg_start_compress; its error
  // must come back here as an empty result, not end the process.
  const std::vector<uint8_t> row(70000 * 3, 0x80);
  // The buffer really holds 70,000 pixels, so the width alone is the reason for the refusal. The
  // next two calls cover a width of zero and missing pixels.
  EXPECT_TRUE(EncodeRgbJpeg(row.data(), 70000, 1, 75).empty());
  EXPECT_TRUE(EncodeRgbJpeg(row.data(), 0, 1, 75).empty());
  EXPECT_TRUE(EncodeRgbJpeg(nullptr, 16, 16, 75).empty());
  // And the same encoder still works afterwards.
  EXPECT_FALSE(EncodeRgbJpeg(row.data(), 16, 16, 75).empty());
}

}  // namespace
}  // namespace pyravert
