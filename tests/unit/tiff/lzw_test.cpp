// LzwEncode: exact code streams for the smallest inputs, argument and capacity results, and
// round trips through libtiff's LZW decoder (the stream is put into a file by libtiff itself).
#include "converter/tiff/lzw.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>
#include <string>
#include <vector>

#include "tiff_test_support.h"

namespace pyravert {
namespace {

struct ExactCase {
  const char* name;
  std::vector<uint8_t> input;
  std::vector<uint8_t> expected;
};

class LzwExact : public testing::TestWithParam<ExactCase> {};

TEST_P(LzwExact, ProducesTheCodeStream) {
  const ExactCase& c = GetParam();
  std::vector<uint8_t> output(16, 0xAA);
  const uint8_t none = 0;  // an empty input still comes with a buffer
  const int64_t n =
      LzwEncode(c.input.empty() ? &none : c.input.data(), static_cast<int64_t>(c.input.size()),
                output.data(), static_cast<int64_t>(output.size()));
  ASSERT_EQ(n, static_cast<int64_t>(c.expected.size()));
  output.resize(static_cast<size_t>(n));
  EXPECT_EQ(output, c.expected);
}

// Clear 256, the codes, EndOfInformation 257, 9 bits each, MSB first, zero padded.
INSTANTIATE_TEST_SUITE_P(
    Cases, LzwExact,
    testing::Values(ExactCase{"EmptyInputIsClearAndEnd", {}, {0x80, 0x40, 0x40}},
                    ExactCase{"ThreeDistinctBytesTakeSixBytes",
                              {1, 2, 3},
                              {0x80, 0x00, 0x40, 0x40, 0x38, 0x08}}),
    test::CaseName());

struct ResultCase {
  const char* name;
  bool withInput;
  int64_t length;
  bool withOutput;
  int64_t capacity;
  int64_t expected;
};

class LzwResult : public testing::TestWithParam<ResultCase> {};

TEST_P(LzwResult, ReportsArgumentsAndCapacity) {
  const ResultCase& c = GetParam();
  const std::vector<uint8_t> input = {1, 2, 3};
  std::vector<uint8_t> output(16, 0xAA);
  const int64_t n = LzwEncode(c.withInput ? input.data() : nullptr, c.length,
                              c.withOutput ? output.data() : nullptr, c.capacity);
  EXPECT_EQ(n, c.expected);
  if (c.expected == kLzwOutputTooSmall) {
    // The part that fits is written; nothing beyond the capacity.
    const std::vector<uint8_t> stream = {0x80, 0x00, 0x40, 0x40, 0x38, 0x08};
    for (int64_t i = 0; i < c.capacity; ++i) EXPECT_EQ(output[i], stream[i]) << i;
    EXPECT_EQ(output[static_cast<size_t>(c.capacity)], 0xAA);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LzwResult,
    testing::Values(ResultCase{"MissingInput", false, 3, true, 16, kLzwBadArguments},
                    ResultCase{"MissingOutput", true, 3, false, 16, kLzwBadArguments},
                    ResultCase{"NegativeLength", true, -1, true, 16, kLzwBadArguments},
                    ResultCase{"ZeroCapacity", true, 3, true, 0, kLzwBadArguments},
                    ResultCase{"OneByteShort", true, 3, true, 5, kLzwOutputTooSmall},
                    ResultCase{"ExactlyEnough", true, 3, true, 6, 6}),
    test::CaseName());

// libtiff writes the container around our stream and decodes it.
std::vector<uint8_t> decodeWithLibtiff(const std::string& path, const std::vector<uint8_t>& lzw,
                                       uint32_t width) {
  {
    test::TiffPtr out(TIFFOpen(path.c_str(), "w8"));
    if (!out) return {};
    TIFFSetField(out.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out.get(), TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(out.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out.get(), TIFFTAG_ROWSPERSTRIP, 1u);
    if (TIFFWriteRawStrip(out.get(), 0, const_cast<uint8_t*>(lzw.data()),
                          static_cast<tmsize_t>(lzw.size())) < 0) {
      return {};
    }
  }
  test::TiffPtr in = test::OpenWithLibtiff(path);
  if (!in) return {};
  std::vector<uint8_t> decoded(width);
  const tmsize_t n = TIFFReadEncodedStrip(in.get(), 0, decoded.data(), width);
  if (n != static_cast<tmsize_t>(width)) return {};
  return decoded;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, alphabet - 1);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(byte(random));
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RoundTripCase {
  const char* name;
  std::vector<uint8_t> input;
};

class LzwRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(LzwRoundTrip, LibtiffDecodesTheOriginal) {
  const std::vector<uint8_t>& input = GetParam().input;
  // The area the writer gives the encoder: twice the input.
  std::vector<uint8_t> lzw(2 * input.size());
  const int64_t n = LzwEncode(input.data(), static_cast<int64_t>(input.size()), lzw.data(),
                              static_cast<int64_t>(lzw.size()));
  ASSERT_GT(n, 0);
  lzw.resize(static_cast<size_t>(n));
  test::ScratchDir dir;
  EXPECT_EQ(decodeWithLibtiff(dir.file("lzw.tif"), lzw, static_cast<uint32_t>(input.size())),
            input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LzwRoundTrip,
    testing::Values(
        RoundTripCase{"ThreeBytes", {10, 20, 30}},
        RoundTripCase{"LongRun", std::vector<uint8_t>(200000, 0x41)},
        // Random bytes fill the table every few thousand bytes: many Clear codes at 4093.
        RoundTripCase{"RandomAcrossManyClearCodes", randomBytes(300000, 1)},
        // Past the 10,000-byte checkpoint the ratio falls when random data follows a
        // run, which triggers the ratio reset; then improves again.
        RoundTripCase{"RunThenRandomPastCheckpoint",
                      concat(std::vector<uint8_t>(30000, 7), randomBytes(40000, 2))},
        RoundTripCase{"RandomThenRunPastCheckpoint",
                      concat(randomBytes(15000, 3), std::vector<uint8_t>(60000, 0))},
        RoundTripCase{"SmallAlphabet", randomBytes(120000, 4, 4)}),
    test::CaseName());

// libtiff's own LZW encoder, for a stream to compare ours with byte for byte.
std::vector<uint8_t> encodeWithLibtiff(const std::string& path, const std::vector<uint8_t>& input) {
  TIFF* out = TIFFOpen(path.c_str(), "w");
  if (!out) return {};
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(input.size()));
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1u);
  std::vector<uint8_t> copy = input;
  TIFFWriteEncodedStrip(out, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
  TIFFClose(out);
  test::TiffPtr in = test::OpenWithLibtiff(path);
  if (!in) return {};
  std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(in.get(), 0)));
  TIFFReadRawStrip(in.get(), 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  return raw;
}

// A decoder adds an entry after the last code and reads the end code at the width that leaves
// it with; lengths that end one short of a width boundary used to end at the old width.
TEST(LzwEndCode, EndCodeWidthMatchesLibtiffsEncoderAtEveryLength) {
  test::ScratchDir dir;
  const std::vector<uint8_t> data = randomBytes(2400, 413);
  for (size_t length = 1; length <= data.size(); ++length) {
    const std::vector<uint8_t> input(data.begin(), data.begin() + static_cast<long>(length));
    std::vector<uint8_t> ours(2 * length + 16);
    const int64_t n = LzwEncode(input.data(), static_cast<int64_t>(length), ours.data(),
                                static_cast<int64_t>(ours.size()));
    ASSERT_GT(n, 0);
    ours.resize(static_cast<size_t>(n));
    ASSERT_EQ(ours, encodeWithLibtiff(dir.file("ref.tif"), input)) << "length " << length;
  }
}

}  // namespace
}  // namespace pyravert
