// The cross-built dependencies at work under Windows (wine), through the APIs the project uses:
// zlib, TurboJPEG and libjpeg linked into one program, DCMTK (its compiled-in dictionary,
// deflated files under UTF-16 names, offsets past 4 GiB, libi2d), nlohmann-json, GoogleTest and
// GoogleMock themselves, and 64-bit file offsets through the C runtime. The files it leaves in
// deps_out\ beside it are read back on the Linux side by check_outputs.py.
#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/libi2d/i2d.h>
#include <dcmtk/dcmdata/libi2d/i2djpgs.h>
#include <dcmtk/dcmdata/libi2d/i2dplsc.h>
#include <dcmtk/ofstd/offile.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <windows.h>
#include <zlib.h>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 96;
constexpr int kHeight = 64;
// 5 GiB is 5368709120. Cut to 32 bits it would become 1 GiB, so a truncated offset shows up as a
// wrong position or size.
constexpr int64_t kPastFourGiB = int64_t{5} << 30;

// deps_out\ beside this program, made on first use.
fs::path outputFolder() {
  // Windows' longest extended path is 32767 characters, which leaves room for the terminating
  // null.
  std::wstring self(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // A returned length equal to the buffer's size means the path was cut. Failure is reported as an
  // empty path, which the tests assert against before they build a file name.
  if (length == 0 || length >= self.size()) return {};
  self.resize(length);
  fs::path folder = fs::path(self).parent_path() / L"deps_out";
  std::error_code error;
  fs::create_directories(folder, error);
  return error ? fs::path() : folder;
}

// An RGB gradient the Linux side recomputes: red across, green down, blue constant.
std::vector<unsigned char> gradient() {
  std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
      // The divisor is the last column's index, so the range is used in full: x = 0 gives 0, x = 1
      // gives 255 / 95 = 2 and x = 95 gives 255.
      p[0] = static_cast<unsigned char>(x * 255 / (kWidth - 1));
      p[1] = static_cast<unsigned char>(y * 255 / (kHeight - 1));
      p[2] = 128;
    }
  }
  return pixels;
}

// One deleter serves both kinds of pointer, chosen by overload: a handle goes to tjDestroy, and a
// buffer that TurboJPEG allocated goes to tjFree, not to free or delete.
struct TjFree {
  void operator()(tjhandle h) const { tjDestroy(h); }
  void operator()(unsigned char* p) const { tjFree(p); }
};
using TjHandle = std::unique_ptr<void, TjFree>;
using TjBuffer = std::unique_ptr<unsigned char, TjFree>;

// The gradient as a baseline JPEG through TurboJPEG (4:4:4, quality 95).
std::vector<unsigned char> gradientJpeg() {
  TjHandle encoder(tjInitCompress());
  if (!encoder) return {};
  std::vector<unsigned char> pixels = gradient();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null out with size 0 makes TurboJPEG allocate the output buffer. The pitch of 0 means
  // tightly packed rows, here 96 * 3 = 288 bytes.
  int status = tjCompress2(encoder.get(), pixels.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size,
                           TJSAMP_444, 95, TJFLAG_ACCURATEDCT);
  // Ownership is taken before the status is looked at, so a buffer allocated by a failed call is
  // freed too.
  TjBuffer owned(out);
  if (status != 0) return {};
  return std::vector<unsigned char>(out, out + size);
}

int maxDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // Two bytes differ by at most 255, so 256 for unequal sizes fails whatever tolerance the caller
  // allows.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

TEST(Runtime, FileOffsetsAre64BitThroughTheCRuntime) {
  EXPECT_EQ(sizeof(off_t), 8u);
  fs::path folder = outputFolder();
  ASSERT_FALSE(folder.empty());
  fs::path path = folder / L"offsets.bin";
  int fd = _wopen(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  // Seeking past the end does not lengthen the file. The one byte written next does, which makes
  // the expected size the offset plus 1.
  EXPECT_EQ(lseek(fd, static_cast<off_t>(kPastFourGiB), SEEK_SET), kPastFourGiB);
  EXPECT_EQ(write(fd, "y", 1), 1);
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<int64_t>(status.st_size), kPastFourGiB + 1);
  // Closed before the removal below, since Windows does not normally delete a file that the C
  // runtime still holds open.
  EXPECT_EQ(close(fd), 0);
  std::error_code error;
  fs::remove(path, error);
  EXPECT_FALSE(error);
}

TEST(Zlib, RoundTrip) {
  // Compares the linked library's version with the header's, so a header from one zlib and a
  // library from another are caught.
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
  const std::string text(10000, 'z');
  // packedSize carries the buffer's capacity into compress2 and the real packed length out of it.
  // compressBound gives the worst case, so the buffer cannot be too small.
  uLongf packedSize = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), Z_BEST_COMPRESSION),
            Z_OK);
  // A deflate match covers at most 258 bytes, so 10000 equal bytes need about 39 matches of a few
  // bits each.
  EXPECT_LT(packedSize, 100u);
  std::string back(text.size(), '\0');
  uLongf backSize = static_cast<uLongf>(back.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize, packed.data(), packedSize),
            Z_OK);
  EXPECT_EQ(back, text);
}

TEST(Jpeg, TurboJpegAndLibjpegDecodeTheSameStream) {
  std::vector<unsigned char> jpeg = gradientJpeg();
  ASSERT_FALSE(jpeg.empty()) << tjGetErrorStr();
  fs::path folder = outputFolder();
  ASSERT_FALSE(folder.empty());
  {
    // The inner block closes the file, and so flushes it, before decoding starts. The decoders
    // read the bytes in memory, not this file.
    std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen((folder / L"gradient.jpg").c_str(), L"wb"),
                                               &fclose);
    ASSERT_TRUE(file);
    ASSERT_EQ(fwrite(jpeg.data(), 1, jpeg.size(), file.get()), jpeg.size());
  }

  TjHandle decoder(tjInitDecompress());
  ASSERT_TRUE(decoder);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height,
                                &subsampling, &colorspace),
            0);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(subsampling, TJSAMP_444);
  std::vector<unsigned char> viaTurbo(static_cast<size_t>(kWidth) * kHeight * 3);
  ASSERT_EQ(tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), viaTurbo.data(), kWidth, 0,
                          kHeight, TJPF_RGB, TJFLAG_ACCURATEDCT),
            0);
  // JPEG is lossy, so the decoded gradient is compared within 8 levels per sample instead of
  // exactly.
  EXPECT_LE(maxDifference(viaTurbo, gradient()), 8);

  // libjpeg's own API, in the same program: both static libraries link together.
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before jpeg_create_decompress, which reports its own
  // failures through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  // Set after jpeg_read_header, which fills in the default decompression parameters and would
  // overwrite these two, and before jpeg_start_decompress, which acts on them.
  info.out_color_space = JCS_RGB;
  info.dct_method = JDCT_ISLOW;
  ASSERT_TRUE(jpeg_start_decompress(&info));
  std::vector<unsigned char> viaLibjpeg(viaTurbo.size());
  // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter. Row 1
  // starts at byte 288 of the buffer.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &viaLibjpeg[static_cast<size_t>(info.output_scanline) * kWidth * 3];
    ASSERT_EQ(jpeg_read_scanlines(&info, &row, 1), 1u);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Exact equality is expected here: JDCT_ISLOW is the accurate DCT that TJFLAG_ACCURATEDCT asks
  // for, and 4:4:4 leaves no chroma upsampling in which the two could differ.
  EXPECT_EQ(viaLibjpeg, viaTurbo);
}

TEST(Dcmtk, DictionaryIsCompiledIn) {
  ASSERT_TRUE(dcmDataDict.isDictionaryLoaded());
  const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
  const DcmDictEntry* entry = dictionary.findEntry(DcmTagKey(DCM_PatientName), nullptr);
  // The name is copied while the read lock is held, because the entry belongs to the dictionary.
  // The expectation waits until after the unlock.
  const std::string name = entry != nullptr ? entry->getTagName() : "";
  dcmDataDict.rdunlock();
  EXPECT_EQ(name, "PatientName");
}

TEST(Dcmtk, DeflatedFileUnderAUtf16Name) {
  fs::path folder = outputFolder();
  ASSERT_FALSE(folder.empty());
  // U+4E2D U+6587 ("Chinese"): outside code page 1252, so only a UTF-16 name can hold it.
  const fs::path path = folder / L"smoke-\u4e2d\u6587.dcm";
  char uid[100];
  DcmFileFormat file;
  DcmDataset* dataset = file.getDataset();
  // The SOP class and instance UIDs are needed in the dataset because saveFile derives the file's
  // meta header from them.
  ASSERT_TRUE(
      dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage).good());
  ASSERT_TRUE(
      dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid)).good());
  ASSERT_TRUE(dataset->putAndInsertString(DCM_PatientName, "Smoke^Windows").good());
  ASSERT_TRUE(
      dataset->putAndInsertString(DCM_StudyDescription, std::string(4000, 'd').c_str()).good());
  ASSERT_TRUE(file.saveFile(OFFilename(path.c_str()), EXS_DeflatedLittleEndianExplicit).good());

  // A second object reads the file from disk, so the values checked below cannot come from the
  // dataset in memory.
  DcmFileFormat back;
  ASSERT_TRUE(back.loadFile(OFFilename(path.c_str())).good());
  OFString patient;
  ASSERT_TRUE(back.getDataset()->findAndGetOFString(DCM_PatientName, patient).good());
  EXPECT_EQ(patient, "Smoke^Windows");
  // The original transfer syntax is the one found on loading, which proves that the file was
  // written deflated and not merely readable.
  EXPECT_EQ(back.getDataset()->getOriginalXfer(), EXS_DeflatedLittleEndianExplicit);
  // The 4,000 equal bytes were deflated.
  EXPECT_LT(fs::file_size(path), 2000u);
}

TEST(Dcmtk, OffsetsPastFourGiB) {
  fs::path folder = outputFolder();
  ASSERT_FALSE(folder.empty());
  const fs::path path = folder / L"dcmtk-offsets.bin";
  {
    // The position is checked twice: after the write, then after seeking to the end, which makes
    // the runtime work out the 64-bit size for itself. The size on disk is read only once the file
    // is closed and its buffer flushed.
    OFFile file;
    ASSERT_TRUE(file.fopen(OFFilename(path.c_str()), "w+b"));
    ASSERT_EQ(file.fseek(kPastFourGiB, SEEK_SET), 0);
    ASSERT_EQ(file.fputc('x'), 'x');
    EXPECT_EQ(static_cast<int64_t>(file.ftell()), kPastFourGiB + 1);
    ASSERT_EQ(file.fseek(0, SEEK_END), 0);
    EXPECT_EQ(static_cast<int64_t>(file.ftell()), kPastFourGiB + 1);
    EXPECT_EQ(file.fclose(), 0);
  }
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), kPastFourGiB + 1);
  std::error_code error;
  fs::remove(path, error);
  EXPECT_FALSE(error);
}

TEST(Dcmtk, Image2DcmEncapsulatesTheJpeg) {
  std::vector<unsigned char> jpeg = gradientJpeg();
  ASSERT_FALSE(jpeg.empty());
  fs::path folder = outputFolder();
  ASSERT_FALSE(folder.empty());
  const fs::path input = folder / L"i2d-input.jpg";
  {
    // Closed at the end of this block, so that libi2d finds the complete JPEG when it opens the
    // file by name.
    std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen(input.c_str(), L"wb"), &fclose);
    ASSERT_TRUE(file);
    ASSERT_EQ(fwrite(jpeg.data(), 1, jpeg.size(), file.get()), jpeg.size());
  }
  Image2Dcm converter;
  I2DJpegSource source;
  I2DOutputPlugSC output;
  // The flags turn on the attribute checks, insert missing type 2 attributes empty and invent
  // values for missing type 1 ones, so the test need not supply patient or study data.
  converter.setValidityChecking(OFTrue, OFTrue, OFTrue);
  output.setValidityChecking(OFTrue, OFTrue, OFTrue);
  // libi2d takes a narrow name: the folder's name is ASCII here.
  source.setImageFile(input.string().c_str());
  DcmDataset* made = nullptr;
  E_TransferSyntax syntax = EXS_Unknown;
  OFCondition status = converter.convertFirstFrame(&source, &output, 1, made, syntax);
  // Takes ownership before the status is asserted, because a failed ASSERT returns from the test
  // at once and would leak the dataset.
  std::unique_ptr<DcmDataset> dataset(made);
  ASSERT_TRUE(status.good()) << status.text();
  ASSERT_TRUE(converter.updateOffsetTable().good());
  ASSERT_TRUE(converter.updateLossyCompressionInfo(&source, 1, dataset.get()).good());
  // JPEG Process 1 is the baseline syntax, matching the stream gradientJpeg makes.
  EXPECT_EQ(syntax, EXS_JPEGProcess1);
  // DcmFileFormat copies the dataset by default, so the unique_ptr still owns the original and
  // nothing is freed twice.
  DcmFileFormat file(dataset.get());
  ASSERT_TRUE(file.saveFile(OFFilename((folder / L"i2d.dcm").c_str()), syntax).good());
}

TEST(Json, Utf8RoundTripAndFilesystemPaths) {
  // Written as byte escapes, so the string does not depend on the compiler's source or execution
  // character set.
  const std::string name = "\xE4\xB8\xAD\xE6\x96\x87";  // U+4E2D U+6587 in UTF-8
  nlohmann::json document = {{"name", name}, {"bytes", int64_t{1} << 40}};
  nlohmann::json back = nlohmann::json::parse(document.dump());
  EXPECT_EQ(back, document);
  // 2^40 does not fit 32 bits, so a narrowed integer would not come back equal.
  EXPECT_EQ(back["bytes"].get<int64_t>(), int64_t{1} << 40);
  // std::filesystem converts UTF-8 to the UTF-16 Windows names take.
  fs::path path(std::u8string(reinterpret_cast<const char8_t*>(name.c_str())));
  EXPECT_EQ(path.wstring(), L"\u4e2d\u6587");
}

TEST(GoogleMock, MockFunctionAnswers) {
  testing::MockFunction<int(int)> twice;
  // WillOnce also sets the expected count to exactly one call, which is verified when the mock is
  // destroyed.
  EXPECT_CALL(twice, Call(21)).WillOnce(testing::Return(42));
  EXPECT_EQ(twice.Call(21), 42);
}

}  // namespace
