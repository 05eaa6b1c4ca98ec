// The structural check of tile streams, the decode that stops at damage, and what the fetch
// makes of a stream: passed through, or re-encoded and counted as repaired.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "converter/source/jpeg_util.h"
#include "converter/source/tile_fetch.h"

namespace pyravert {
namespace {

using Bytes = std::vector<uint8_t>;

// A multiple of 16, so a whole tile splits evenly into MCUs: in 4:2:2, where an MCU is 16 by 8
// pixels, it has 4 across and 8 down.
constexpr int kTile = 64;

// Busy content, so that a tile's coded data is long and a damaged stretch lies inside it.
Bytes pixels(int width, int height, int samples) {
  Bytes out(static_cast<size_t>(width) * height * samples);
  // The seed is fixed, so a given size yields the same image on each call and streams built from
  // it can be compared.
  uint32_t state = 12345;
  for (size_t i = 0; i < out.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // A ramp along the row plus noise from 0 to 63. The noise comes from the generator's high
    // bits, as the low bits of such a generator repeat quickly.
    out[i] = static_cast<uint8_t>((i / samples % width) * 3 + (state >> 24) % 64);
  }
  return out;
}

Bytes encode(int width, int height, int samples, int subsampling, int flags = 0) {
  const Bytes source = pixels(width, height, samples);
  TjHandle encoder(tjInitCompress());
  // With a null pointer and a zero length, TurboJPEG allocates the output itself; TjBuffer then
  // holds it while the bytes are copied out.
  unsigned char* out = nullptr;
  unsigned long length = 0;
  const int result =
      tjCompress2(encoder.get(), source.data(), width, 0, height,
                  samples == 1 ? TJPF_GRAY : TJPF_RGB, &out, &length, subsampling, 85, flags);
  TjBuffer owned(out);
  EXPECT_EQ(result, 0) << tjGetErrorStr2(encoder.get());
  return Bytes(out, out + length);
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, and failEncode
// casts that pointer to the whole struct.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, and its default handler ends the process. The jump
// goes back to encodeRows, which reports false.
[[noreturn]] void failEncode(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}

// The setjmp sits in a function of its own so that the jump lands in a frame that is still active
// and skips no destructor; the locals here are plain values.
bool encodeRows(jpeg_compress_struct* cinfo, JpegFailure* failure, const Bytes& rgb, int width,
                int height) {
  if (setjmp(failure->jump) != 0) return false;
  jpeg_start_compress(cinfo, TRUE);
  for (int y = 0; y < height; ++y) {
    // libjpeg's row type is not const, although compression just reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(y) * width * 3);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// A 4:2:2 tile with a restart marker after every MCU row, as some scanners write them.
Bytes encodeWithRestarts(int width, int height) {
  const Bytes rgb = pixels(width, height, 3);
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  cinfo.err = jpeg_std_error(&failure.manager);
  // Set after jpeg_std_error, which fills in the whole manager and would overwrite it.
  failure.manager.error_exit = failEncode;
  unsigned char* out = nullptr;
  unsigned long length = 0;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &length);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs the input colour space set beforehand, and resets the sampling factors and restart
  // settings, so the lines that change those come after it.
  jpeg_set_defaults(&cinfo);
  // Luma at 2 by 1 against chroma at 1 by 1 is 4:2:2; the default of 2 by 2 would give 4:2:0.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 1;
  // A 64-pixel-high tile has eight MCU rows, so seven restart markers, 0xD0 to 0xD6, stand between
  // them.
  cinfo.restart_in_rows = 1;
  const bool ok = encodeRows(&cinfo, &failure, rgb, width, height);
  jpeg_destroy_compress(&cinfo);
  Bytes stream = ok ? Bytes(out, out + length) : Bytes{};
  // jpeg_destroy_compress leaves the buffer of jpeg_mem_dest to the caller, so it is freed here,
  // once the copy is made.
  std::free(out);
  return stream;
}

// Offset of the first 0xFF `code` at or after `from`.
size_t markerAt(const Bytes& s, uint8_t code, size_t from = 0) {
  // Compares plain byte pairs without following segment lengths. Writing the bound as i + 1 also
  // keeps an empty stream from wrapping size() - 1.
  for (size_t i = from; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == code) return i;
  ADD_FAILURE() << "no marker " << std::hex << int{code};
  return 0;
}

// First byte of the coded data: after the SOS segment.
size_t codedDataStart(const Bytes& s) {
  const size_t sos = markerAt(s, 0xDA);
  // The length field counts itself but not the two marker bytes. With three components it is 12,
  // so the coded data starts at sos + 14.
  return sos + 2 + (s[sos + 2] << 8 | s[sos + 3]);
}

Bytes whole422() { return encode(kTile, kTile, 3, TJSAMP_422); }

// Works on its own copy, so the caller's stream stays whole. The range must lie within the stream.
Bytes zeroed(Bytes s, size_t from, size_t count) {
  std::fill(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + count), 0);
  return s;
}

// A subsampling of -1 accepts any sampling, as the 4:2:0 case below expects.
TileLayout colour(int subsampling, int width = kTile, int height = kTile) {
  TileLayout layout;
  layout.width = width;
  layout.height = height;
  layout.components = 3;
  layout.subsampling = subsampling;
  return layout;
}

// Each stream starts out valid and gets one kind of damage, so the verdict can be traced to it.
// Most offsets below count from the 0xFF of a marker: two bytes of marker, two of length, then the
// segment's content.
TEST(TileStream, VerdictOfEachKindOfStream) {
  struct Case {
    const char* name;
    std::function<Bytes()> stream;
    TileLayout layout;
    StreamVerdict verdict;
  };
  const TileLayout grey{kTile, kTile, 1, -1};
  const Case cases[] = {
      {"4:2:2 in a 4:2:2 level", whole422, colour(TJSAMP_422), StreamVerdict::kSound},
      {"4:4:4 in a 4:4:4 level", [] { return encode(kTile, kTile, 3, TJSAMP_444); },
       colour(TJSAMP_444), StreamVerdict::kSound},
      {"4:2:0 where any sampling goes", [] { return encode(kTile, kTile, 3, TJSAMP_420); },
       colour(-1), StreamVerdict::kSound},
      {"grey tile of a grey level", [] { return encode(kTile, kTile, 1, TJSAMP_GRAY); }, grey,
       StreamVerdict::kSound},
      {"restarts in sequence", [] { return encodeWithRestarts(kTile, kTile); }, colour(TJSAMP_422),
       StreamVerdict::kSound},
      {"zeroed stretch inside the coded data",
       [] {
         const Bytes s = whole422();
         const size_t start = codedDataStart(s);
         // Zero bytes form no marker and the EOI is still in place, so the structure holds. The
         // check does not decode, which is why this damage has to be found by a decode.
         return zeroed(s, start + 40, (s.size() - start) / 2);
       },
       colour(TJSAMP_422), StreamVerdict::kSound},
      {"grey tile in a colour level", [] { return encode(kTile, kTile, 1, TJSAMP_GRAY); },
       colour(TJSAMP_422), StreamVerdict::kWrongComponents},
      {"colour tile in a grey level", whole422, grey, StreamVerdict::kWrongComponents},
      {"4:2:0 in a 4:2:2 level", [] { return encode(kTile, kTile, 3, TJSAMP_420); },
       colour(TJSAMP_422), StreamVerdict::kWrongSampling},
      {"4:4:4 in a 4:2:2 level", [] { return encode(kTile, kTile, 3, TJSAMP_444); },
       colour(TJSAMP_422), StreamVerdict::kWrongSampling},
      {"narrower than declared", [] { return encode(kTile - 8, kTile, 3, TJSAMP_422); },
       colour(TJSAMP_422), StreamVerdict::kWrongSize},
      {"shorter than declared", [] { return encode(kTile, kTile - 1, 3, TJSAMP_422); },
       colour(TJSAMP_422), StreamVerdict::kWrongSize},
      {"12-bit samples",
       [] {
         Bytes s = whole422();
         // The sample precision is the first byte after the frame header's length.
         s[markerAt(s, 0xC0) + 4] = 12;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kWrongPrecision},
      {"progressive", [] { return encode(kTile, kTile, 3, TJSAMP_422, TJFLAG_PROGRESSIVE); },
       colour(TJSAMP_422), StreamVerdict::kNotBaseline},
      {"RGB by component IDs, no JFIF",
       [] {
         Bytes s = whole422();
         // Spoils the "JFIF" identifier. A JFIF segment implies YCbCr, so with it in place the
         // component IDs would not decide the colour space.
         std::memcpy(&s[markerAt(s, 0xE0) + 4], "XXXX", 4);
         const size_t sof = markerAt(s, 0xC0);
         // Component records of three bytes start at offset 10, after precision, height, width and
         // count, so the IDs are at 10, 13 and 16.
         s[sof + 10] = 'R';
         s[sof + 13] = 'G';
         s[sof + 16] = 'B';
         const size_t sos = markerAt(s, 0xDA);
         // The scan names its components by the same IDs, in pairs of bytes from offset 5. Left as
         // they were, they would refer to components the frame lacks.
         s[sos + 5] = 'R';
         s[sos + 7] = 'G';
         s[sos + 9] = 'B';
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kWrongColourSpace},
      {"RGB by an Adobe marker, no JFIF",
       [] {
         Bytes s = whole422();
         std::memcpy(&s[markerAt(s, 0xE0) + 4], "XXXX", 4);
         // The length 0x0E, or 14, covers itself, the five letters, the version, two flag words
         // and the transform. That last byte is 0 here, which for three components means RGB.
         const uint8_t adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                  'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
         s.insert(s.begin() + 2, std::begin(adobe), std::end(adobe));
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kWrongColourSpace},
      {"Huffman code lengths that overflow",
       [] {
         Bytes s = whole422();
         // The 16 counts of codes per length start at offset 5, after the table's class and
         // number. One bit has room for two codes at most.
         s[markerAt(s, 0xC4) + 5] = 3;  // three codes of one bit
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"DC symbol beyond 15 bits",
       [] {
         Bytes s = whole422();
         const size_t dht = markerAt(s, 0xC4);  // TurboJPEG writes the DC table 0 first
         // The symbols follow the 16 counts, so this is the first symbol of the table.
         s[dht + 5 + 16] = 200;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"quantisation table no segment defines",
       [] {
         Bytes s = whole422();
         // Offset 12 is the third byte of the first component's record, its quantisation table
         // number; the encoder defines tables 0 and 1.
         s[markerAt(s, 0xC0) + 12] = 2;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"scan of part of the spectrum",
       [] {
         Bytes s = whole422();
         const size_t sos = markerAt(s, 0xDA);
         // The scan header ends with Ss, Se and the approximation byte, so Se is two bytes before
         // the segment's end. A baseline scan has to run to coefficient 63.
         s[sos + 2 + (s[sos + 2] << 8 | s[sos + 3]) - 2] = 10;  // Se
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"JFIF of an unknown major version",
       [] {
         Bytes s = whole422();
         // The major version follows the five bytes "JFIF" and zero, which start at offset 4.
         s[markerAt(s, 0xE0) + 9] = 7;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"Adobe transform of unknown meaning, no JFIF",
       [] {
         Bytes s = whole422();
         std::memcpy(&s[markerAt(s, 0xE0) + 4], "XXXX", 4);
         // Transform 2 stands for YCCK, which has four components, so it says nothing usable about
         // a stream with three.
         const uint8_t adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                  'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x02};
         s.insert(s.begin() + 2, std::begin(adobe), std::end(adobe));
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegment},
      {"YCbCr by an Adobe marker, no JFIF",
       [] {
         Bytes s = whole422();
         std::memcpy(&s[markerAt(s, 0xE0) + 4], "XXXX", 4);
         // Transform 1 is YCbCr. This case shows that the missing JFIF segment alone is no reason
         // to refuse a stream.
         const uint8_t adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                  'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x01};
         s.insert(s.begin() + 2, std::begin(adobe), std::end(adobe));
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kSound},
      {"empty", [] { return Bytes{}; }, colour(-1), StreamVerdict::kNoStartOfImage},
      {"not a JPEG stream", [] { return Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}; }, colour(-1),
       StreamVerdict::kNoStartOfImage},
      {"zeroed from the start", [] { return zeroed(whole422(), 0, 64); }, colour(TJSAMP_422),
       StreamVerdict::kNoStartOfImage},
      {"zeroed stretch over the tables",
       [] {
         const Bytes s = whole422();
         // The first table's segment is 69 bytes long, so 200 zeros also cover the marker that
         // should follow it, and the walk finds 0 where it needs 0xFF.
         return zeroed(s, markerAt(s, 0xDB) + 6, 200);
       },
       colour(TJSAMP_422), StreamVerdict::kUnexpectedMarker},
      {"table length past the end",
       [] {
         Bytes s = whole422();
         const size_t dqt = markerAt(s, 0xDB);
         // The length becomes 0xFFF0, or 65520, more than the rest of the stream holds.
         s[dqt + 2] = 0xFF;
         s[dqt + 3] = 0xF0;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegmentLength},
      {"frame length disagrees with its components",
       [] {
         Bytes s = whole422();
         // Three components need a length of 8 + 3 * 3 = 17. The 20 written here would suit four,
         // while the count still says three.
         s[markerAt(s, 0xC0) + 3] += 3;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegmentLength},
      {"segment length below two",
       [] {
         Bytes s = whole422();
         const size_t dqt = markerAt(s, 0xDB);
         // A length includes its own two bytes, so 1 is impossible; a walk that trusted it would
         // resume inside the length field.
         s[dqt + 2] = 0;
         s[dqt + 3] = 1;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegmentLength},
      {"frame header turned into a comment",
       [] {
         Bytes s = whole422();
         // 0xFE marks a comment, which is stepped over by its length, so the walk meets the scan
         // without having seen a frame.
         s[markerAt(s, 0xC0) + 1] = 0xFE;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kNoFrame},
      {"stray marker in the coded data",
       [] {
         Bytes s = whole422();
         const size_t at = (codedDataStart(s) + s.size()) / 2;
         // In coded data, 0xFF may be followed by a stuffed zero, a restart marker or the EOI;
         // 0x57 is none of these.
         s[at] = 0xFF;
         s[at + 1] = 0x57;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kUnexpectedMarker},
      {"restart marker without a restart interval",
       [] {
         Bytes s = whole422();
         const size_t at = (codedDataStart(s) + s.size()) / 2;
         s[at] = 0xFF;
         // 0xD0 would be the right number for a first restart, so what is refused is its presence
         // in a stream that declares no interval.
         s[at + 1] = 0xD0;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kUnexpectedMarker},
      {"restart out of sequence",
       [] {
         Bytes s = encodeWithRestarts(kTile, kTile);
         // The search starts at the coded data, so that a matching byte pair in the headers cannot
         // be picked instead. The first restart has to be 0xD0.
         const size_t first = markerAt(s, 0xD0, codedDataStart(s));
         s[first + 1] = 0xD3;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kUnexpectedMarker},
      {"second start of image",
       [] {
         Bytes s = whole422();
         const size_t dqt = markerAt(s, 0xDB);
         s.insert(s.begin() + static_cast<long>(dqt), {0xFF, 0xD8});
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kUnexpectedMarker},
      {"truncated in the coded data",
       [] {
         Bytes s = whole422();
         s.resize((codedDataStart(s) + s.size()) / 2);
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kNoEndOfImage},
      {"truncated in the headers",
       [] {
         Bytes s = whole422();
         // Keeps the frame's length field and its precision byte, so the declared length reaches
         // past the last byte.
         s.resize(markerAt(s, 0xC0) + 5);
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kBadSegmentLength},
      {"missing EOI",
       [] {
         Bytes s = whole422();
         s.erase(s.end() - 2, s.end());  // resize(size() - 2) trips GCC's overflow warning
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kNoEndOfImage},
      {"zeroed over the end",
       [] {
         const Bytes s = whole422();
         // The last two of these 30 bytes were the EOI.
         return zeroed(s, s.size() - 30, 30);
       },
       colour(TJSAMP_422), StreamVerdict::kNoEndOfImage},
      {"bytes after EOI",
       [] {
         Bytes s = whole422();
         // The EOI has to be the very last thing in the stream, so even zero padding after it is
         // refused.
         s.insert(s.end(), {0x00, 0x00, 0x00, 0x00});
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kNoEndOfImage},
      {"EOI early inside the coded data",
       [] {
         Bytes s = whole422();
         const size_t at = (codedDataStart(s) + s.size()) / 2;
         // The same rule as for bytes after EOI: here the second half of the coded data follows
         // the marker.
         s[at] = 0xFF;
         s[at + 1] = 0xD9;
         return s;
       },
       colour(TJSAMP_422), StreamVerdict::kNoEndOfImage},
      {"no scan",
       [] {
         return Bytes{0xFF, 0xD8, 0xFF, 0xD9};
       },
       colour(-1), StreamVerdict::kNoScan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes s = c.stream();
    // Comparing the names instead of the enum values makes a failure readable.
    EXPECT_STREQ(verdictName(checkTileStream(s.data(), static_cast<int32_t>(s.size()), c.layout)),
                 verdictName(c.verdict));
  }
}

// Every cut of a stream is judged, and none passes: the walk never reads past the end (the
// sanitizer builds run this) and a stream cut anywhere lacks its EOI or a segment's bytes.
TEST(TileStream, NoCutOfAStreamIsSound) {
  const Bytes good = whole422();
  for (size_t length = 0; length < good.size(); ++length) {
    // A separate copy ends exactly at the cut, so a sanitizer sees a read past it. A shorter
    // length over the full stream would hide that.
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(length));
    ASSERT_NE(checkTileStream(cut.data(), static_cast<int32_t>(cut.size()), colour(TJSAMP_422)),
              StreamVerdict::kSound)
        << "cut at " << length;
  }
}

// Random damage (changed bytes, zeroed stretches): whatever the walk passes, TurboJPEG reads
// the same header from it, without a warning.
TEST(TileStream, DamagedStreamsThatPassHaveTheDeclaredHeader) {
  const Bytes good = whole422();
  // A fixed seed makes each round repeatable, so the round number in a failure message is enough
  // to find the stream again.
  uint32_t state = 99;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // Drops the low bits, which repeat after short periods in this kind of generator.
    return state >> 8;
  };
  int passed = 0;
  for (int round = 0; round < 50000; ++round) {
    Bytes s = good;
    if (round % 2 == 0) {
      const int changes = 1 + static_cast<int>(next() % 4);
      // A draw may hit the same position twice or write the value already there, so a few rounds
      // can leave the stream as it was.
      for (int c = 0; c < changes; ++c) s[next() % s.size()] = static_cast<uint8_t>(next());
    } else {
      const size_t count = 1 + next() % 64;
      // The start is below size - count, which keeps the stretch inside the stream.
      s = zeroed(s, next() % (s.size() - count), count);
    }
    if (checkTileStream(s.data(), static_cast<int32_t>(s.size()), colour(TJSAMP_422)) !=
        StreamVerdict::kSound)
      continue;
    ++passed;
    // Lists each changed byte as position, old value and new value for the failure message.
    std::string changed;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] != good[i])
        changed +=
            " @" + std::to_string(i) + ":" + std::to_string(good[i]) + "->" + std::to_string(s[i]);
    TjHandle decoder(tjInitDecompress());
    int width = 0, height = 0, subsampling = 0, colourSpace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder.get(), s.data(), s.size(), &width, &height, &subsampling,
                                  &colourSpace),
              0)
        << "round " << round << changed << ": " << tjGetErrorStr2(decoder.get());
    EXPECT_EQ(width, kTile);
    EXPECT_EQ(height, kTile);
    EXPECT_EQ(subsampling, TJSAMP_422);
    EXPECT_EQ(colourSpace, TJCS_YCbCr);
  }
  // Without this, the test would succeed even if the check refused each round and no header were
  // compared.
  EXPECT_GT(passed, 0) << "damage inside the coded data leaves some streams sound";
}

// Rows of a tileSize-square RGB image that are entirely white.
int whiteRowsAtTheBottom(const uint8_t* rgb, int width, int height) {
  int rows = 0;
  // Counts upwards from the last row and stops at the first row with a byte other than 0xFF; an
  // all-white image gives its full height.
  for (int y = height - 1; y >= 0; --y, ++rows) {
    const uint8_t* row = rgb + static_cast<size_t>(y) * width * 3;
    if (!std::all_of(row, row + width * 3, [](uint8_t v) { return v == 0xFF; })) break;
  }
  return rows;
}

TEST(TileStream, DecodeStopsAtTheDamageAndKeepsTheRowsBefore) {
  const int edge = 256;  // several MCU rows, so a cut in the middle leaves rows on both sides
  const Bytes good = encode(edge, edge, 3, TJSAMP_422);
  const size_t coded = codedDataStart(good);
  Bytes truncated(good.begin(), good.begin() + static_cast<long>((coded + good.size()) / 2));
  // Unlike the truncated stream, this one still has data and an EOI after the damage, so the
  // decoder meets bad codes instead of running out of input.
  const Bytes zeroedInside = zeroed(good, coded + (good.size() - coded) / 2, 300);

  // Filled with white beforehand, so that rows the decode does not write can be told from decoded
  // ones.
  Bytes clean(static_cast<size_t>(edge) * edge * 3, 0xFF);
  ASSERT_EQ(decodeJpegAsFarAsItGoes(good.data(), static_cast<int32_t>(good.size()), {edge, edge}, 3,
                                    clean.data()),
            DecodeOutcome::kClean);

  struct Case {
    const char* name;
    const Bytes& stream;
  } const cases[] = {{"truncated", truncated}, {"zeroed stretch inside", zeroedInside}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(clean.size(), 0xFF);
    EXPECT_EQ(decodeJpegAsFarAsItGoes(c.stream.data(), static_cast<int32_t>(c.stream.size()),
                                      {edge, edge}, 3, out.data()),
              DecodeOutcome::kPartial);
    // The top quarter lies before the damage and decodes as in the clean stream.
    const size_t quarter = clean.size() / 4;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(quarter), clean.begin()));
  }
  // A truncated stream leaves the rows it never reached white, not the decoder's guesses.
  Bytes out(clean.size(), 0xFF);
  decodeJpegAsFarAsItGoes(truncated.data(), static_cast<int32_t>(truncated.size()), {edge, edge}, 3,
                          out.data());
  EXPECT_GE(whiteRowsAtTheBottom(out.data(), edge, edge), edge / 4);
  // Shows that the image has no white rows of its own at the bottom, so those counted above come
  // from the missing data.
  EXPECT_EQ(whiteRowsAtTheBottom(clean.data(), edge, edge), 0);
}

// The decode steps keep one decompressor per thread: what a damaged or foreign stream leaves
// in it must not reach the next stream decoded on that thread.
TEST(TileStream, DamagedStreamLeavesTheThreadsNextDecodeClean) {
  const int edge = 256;
  const Bytes good = encode(edge, edge, 3, TJSAMP_422);
  const Bytes grey = encode(edge, edge, 1, TJSAMP_GRAY);
  const size_t coded = codedDataStart(good);
  const Bytes truncated(good.begin(), good.begin() + static_cast<long>((coded + good.size()) / 2));
  const Bytes zeroedInside = zeroed(good, coded + (good.size() - coded) / 2, 300);
  // Does not start with an SOI marker, so there is no JPEG header to read.
  const Bytes notJpeg(200, 0x5A);

  Bytes clean(static_cast<size_t>(edge) * edge * 3, 0xFF);
  ASSERT_EQ(decodeJpegAsFarAsItGoes(good.data(), static_cast<int32_t>(good.size()), {edge, edge}, 3,
                                    clean.data()),
            DecodeOutcome::kClean);
  struct Case {
    const char* name;
    const Bytes& stream;
  } const cases[] = {{"truncated", truncated},
                     {"zeroed stretch inside", zeroedInside},
                     {"not a JPEG stream", notJpeg},
                     {"grey stream", grey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes scratch(clean.size(), 0xFF);
    // The outcome is ignored on purpose: this call is here to disturb the decompressor that the
    // thread keeps.
    decodeJpegAsFarAsItGoes(c.stream.data(), static_cast<int32_t>(c.stream.size()), {edge, edge}, 3,
                            scratch.data());
    JpegHeader header;
    // Puts the header path through the same stream. The same header object is then filled from the
    // good stream, so values left over from this one would show.
    readJpegHeader(c.stream.data(), static_cast<int32_t>(c.stream.size()), &header);

    // Then the sound stream, on the same thread: its header and every pixel as before.
    ASSERT_TRUE(readJpegHeader(good.data(), static_cast<int32_t>(good.size()), &header));
    EXPECT_EQ(header.size.width, edge);
    EXPECT_EQ(header.size.height, edge);
    EXPECT_EQ(header.subsampling, TJSAMP_422);
    Bytes again(clean.size(), 0xFF);
    EXPECT_EQ(decodeJpegAsFarAsItGoes(good.data(), static_cast<int32_t>(good.size()), {edge, edge},
                                      3, again.data()),
              DecodeOutcome::kClean);
    // Compares the whole image, as settings left from the grey or damaged stream could alter
    // pixels without changing the outcome.
    EXPECT_EQ(again, clean);
  }
}

// What the fetch makes of one stream: passed through unchanged, or re-encoded (raw pixels)
// and counted as repaired.
TEST(TileStream, FetchPassesSoundTilesAndRepairsTheRest) {
  const Bytes good = whole422();
  const size_t coded = codedDataStart(good);
  Bytes truncated(good.begin(), good.begin() + static_cast<long>((coded + good.size()) / 2));
  // Leaves the headers and the EOI alone, so the structural check accepts it and a decode is
  // needed to notice the damage.
  const Bytes zeroedInside = zeroed(good, coded + 20, (good.size() - coded) / 2);
  const Bytes greyTile = encode(kTile, kTile, 1, TJSAMP_GRAY);
  const Bytes tile420 = encode(kTile, kTile, 3, TJSAMP_420);
  const Bytes narrow = encode(kTile - 8, kTile, 3, TJSAMP_422);
  // Half a tile wide, to match the cases whose level is kTile / 2 wide and whose tile is therefore
  // cut by the level's right edge.
  const Bytes edgeGood = encode(kTile / 2, kTile, 3, TJSAMP_422);
  Bytes edgeTruncated(edgeGood.begin(), edgeGood.end() - 40);
  const Bytes garbage(300, 0x5A);

  // When passed and repaired are both false, the tile is sound but is decoded anyway, as for edge
  // tiles, the last level and modes 3 and 4. In mode 3 a 4:2:0 tile is no repair, since its stream
  // is not stored, and zeroed data is noticed without verify because the tile gets decoded.
  struct Case {
    const char* name;
    int mode;
    PassThrough passThrough;
    bool verify;
    const Bytes& stream;
    // At 4 * kTile, or 256, a full 64-pixel tile is expected, so the 56-pixel one counts as
    // damaged; at kTile / 2 a width of 32 is right.
    int levelWidth;  // the tile sits at x = 0 of a level this wide, kTile high
    bool passed;     // stored unchanged
    bool repaired;
  } const cases[] = {
      {"sound whole tile, mode 1", 1, PassThrough::kAllowed, false, good, 4 * kTile, true, false},
      {"sound whole tile, mode 2, verified", 2, PassThrough::kAllowed, true, good, 4 * kTile, true,
       false},
      {"grey tile in a colour level", 1, PassThrough::kAllowed, false, greyTile, 4 * kTile, false,
       true},
      {"other sampling than the level's", 1, PassThrough::kAllowed, false, tile420, 4 * kTile,
       false, true},
      {"truncated whole tile", 2, PassThrough::kAllowed, false, truncated, 4 * kTile, false, true},
      {"zeroed inside, not verified, passes", 1, PassThrough::kAllowed, false, zeroedInside,
       4 * kTile, true, false},
      {"zeroed inside, verified", 1, PassThrough::kAllowed, true, zeroedInside, 4 * kTile, false,
       true},
      {"narrower than the tile in the middle of a level", 1, PassThrough::kAllowed, false, narrow,
       4 * kTile, false, true},
      {"not a JPEG stream", 1, PassThrough::kAllowed, false, garbage, 4 * kTile, false, true},
      {"sound edge tile", 1, PassThrough::kAllowed, false, edgeGood, kTile / 2, false, false},
      {"truncated edge tile", 1, PassThrough::kAllowed, false, edgeTruncated, kTile / 2, false,
       true},
      {"sound tile, last level", 1, PassThrough::kNever, false, good, 4 * kTile, false, false},
      {"truncated tile, last level", 1, PassThrough::kNever, false, truncated, 4 * kTile, false,
       true},
      {"sound tile, mode 3", 3, PassThrough::kAllowed, false, good, 4 * kTile, false, false},
      {"4:2:0 tile, mode 3", 3, PassThrough::kAllowed, false, tile420, 4 * kTile, false, false},
      {"truncated tile, mode 3", 3, PassThrough::kAllowed, false, truncated, 4 * kTile, false,
       true},
      {"zeroed inside, mode 3", 3, PassThrough::kAllowed, false, zeroedInside, 4 * kTile, false,
       true},
      {"sound grey tile, mode 4", 4, PassThrough::kAllowed, false, greyTile, 4 * kTile, false,
       false},
      {"colour tile in a grey channel, mode 4", 4, PassThrough::kAllowed, false, good, 4 * kTile,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case, so the value at the end is the number of repairs for this one
    // tile.
    std::atomic<int64_t> repaired{0};
    TileRequest request;
    request.mode = c.mode;
    request.tileSize = kTile;
    request.levelWidth = c.levelWidth;
    request.levelHeight = kTile;
    request.subsampling = TJSAMP_422;
    request.verifyTiles = c.verify;
    request.repairedTiles = &repaired;
    const everyBlock block = blockFromStream(request, c.stream.data(),
                                             static_cast<int32_t>(c.stream.size()), c.passThrough);
    // Even a stream that is not JPEG at all yields a block with data; damage is repaired, not
    // dropped.
    ASSERT_EQ(block.hasData, 1);
    // A raw value of 0 marks a stored stream; otherwise the block holds pixels still to be
    // encoded.
    EXPECT_EQ(block.raw == 0, c.passed);
    if (c.passed) {
      ASSERT_EQ(block.streamLength, static_cast<int32_t>(c.stream.size()));
      EXPECT_TRUE(std::equal(c.stream.begin(), c.stream.end(), block.data.get()));
    }
    EXPECT_EQ(repaired.load(), c.repaired ? 1 : 0);
  }
}

TEST(TileStream, NoDataIsNeitherPassedNorRepaired) {
  std::atomic<int64_t> repaired{0};
  TileRequest request;
  request.mode = 1;
  request.tileSize = kTile;
  request.repairedTiles = &repaired;
  // An absent tile is not a damaged one: it gives a block without data and leaves the repair
  // counter alone.
  const everyBlock block = blockFromStream(request, nullptr, 0, PassThrough::kAllowed);
  EXPECT_EQ(block.hasData, 0);
  EXPECT_EQ(repaired.load(), 0);
}

// A damaged whole tile is re-encoded from what decoded of it: its top as in the sound tile,
// the rows past the damage white.
TEST(TileStream, RepairedTileKeepsWhatDecodedAndWhitensTheRest) {
  const int edge = 256;
  const Bytes good = encode(edge, edge, 3, TJSAMP_422);
  const size_t coded = codedDataStart(good);
  const Bytes truncated(good.begin(), good.begin() + static_cast<long>((coded + good.size()) / 2));
  // The sound stream goes through the same function, so any difference between the two results
  // comes from the truncation.
  const ReencodedTile sound =
      decodeForReencode(good.data(), static_cast<int32_t>(good.size()), {edge, edge}, edge, 3);
  const ReencodedTile damaged = decodeForReencode(
      truncated.data(), static_cast<int32_t>(truncated.size()), {edge, edge}, edge, 3);
  EXPECT_FALSE(sound.repaired);
  EXPECT_TRUE(damaged.repaired);
  // The first 64 of the 256 rows, well before the cut halfway through the coded data.
  const size_t quarter = static_cast<size_t>(edge) * edge * 3 / 4;
  EXPECT_TRUE(std::equal(damaged.pixels.get(), damaged.pixels.get() + quarter, sound.pixels.get()));
  // At least 64 rows at the bottom have to be white, as the cut leaves them without data.
  EXPECT_GE(whiteRowsAtTheBottom(damaged.pixels.get(), edge, edge), edge / 4);
}

}  // namespace
}  // namespace pyravert
