/*
 * Supports the slide tests from start to end: a test asks for a scratch folder, has the maker
 * write a slide there, loads the bytes and parses them into offsets that say where to look or
 * patch. parseSlide walks the directory with one running position, so its tables must be read in
 * file order. Failures are reported to the running GoogleTest test, while a failed decode shows
 * only in its result. All scratch folders share one root that lives until the program exits.
 */
#include "tests/unit/scopiora/slide_fixture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace scopiora_test {
namespace {

// Built byte by byte, so the host's byte order does not matter: 01 02 00 00 gives 513. There is no
// bounds check; the caller must know that four bytes exist at that offset.
std::uint32_t get32(const std::vector<unsigned char>& b, std::uint64_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}
std::uint64_t get64(const std::vector<unsigned char>& b, std::uint64_t at) {
  return get32(b, at) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

// This process's scratch folders, removed when the test program ends.
struct ScratchRoot {
  std::filesystem::path path = pyravert::platform::makeScratchFolder("scopiora-");
  ScratchRoot() {
    if (path.empty()) ADD_FAILURE() << "no scratch folder: " << std::strerror(errno);
  }
  ~ScratchRoot() {
    std::error_code ignored;  // a folder that cannot be removed only costs disc space
    std::filesystem::remove_all(path, ignored);
  }
};
const ScratchRoot& scratchRoot() {
  static const ScratchRoot root;
  return root;
}

struct TjDestroy {
  void operator()(void* h) const noexcept { tjDestroy(h); }
};

}  // namespace

// mvxslide is built beside the test program (mvxslide.exe on Windows).
int runMaker(const std::vector<std::string>& args, std::string* standardError,
             std::string* standardOutput) {
  // Its address lies inside the test program's own image, which is how the program's folder is
  // found whatever the current folder is.
  static const char inThisProgram = 0;
  const std::string folder = pyravert::platform::moduleFolderOf(&inThisProgram);
  EXPECT_FALSE(folder.empty()) << "the test program's folder is unknown";
  return runProgram(pyravert::platform::joinPath(folder, MVXSLIDE_NAME), args, standardError,
                    standardOutput);
}

// Under ThreadSanitizer no reports from uninstrumented libraries: mvxslide import runs libvips,
// whose worker threads synchronise through GLib, which ThreadSanitizer cannot see; its reports
// there are not about our code.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  std::string tsan;
  for (std::string& entry : pyravert::platform::environmentEntries()) {
    // The existing entry is taken out and merged into the one appended below, so the child sees a
    // single TSAN_OPTIONS: "a=1" becomes "a=1 ignore_noninstrumented_modules=1".
    if (entry.rfind("TSAN_OPTIONS=", 0) == 0)
      tsan = entry.substr(13);
    else
      env.push_back(std::move(entry));
  }
  env.push_back("TSAN_OPTIONS=" + tsan + (tsan.empty() ? "" : " ") +
                "ignore_noninstrumented_modules=1");
  return env;
}

std::string scratchFolder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "suite";
  // Parameterised tests have slashes in their names, which would nest folders: "Tiles/TileOutcome"
  // becomes "Tiles_TileOutcome".
  for (char& c : test)
    if (c == '/') c = '_';
  const auto folder = scratchRoot().path / test / name;
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) ADD_FAILURE() << "cannot make " << folder << ": " << failed.message();
  return folder.string();
}

// A file that cannot be opened gives an empty vector and no failure here; parseSlide then rejects
// it as too short.
std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion leaves only this function, so the calling test carries on after a failed
  // write.
  ASSERT_TRUE(out.good()) << path;
}

bool parseSlide(const std::vector<unsigned char>& b, RefSlide& s) {
  EXPECT_GE(b.size(), 64u);
  // EXPECT only records the failure; this return keeps the fixed header reads, which end at byte
  // 64, inside the buffer.
  if (b.size() < 64) return false;
  EXPECT_EQ(std::memcmp(b.data(), "MVXSLIDE", 8), 0);
  EXPECT_EQ(get32(b, 8), 1u);
  s.kind = get32(b, 12);
  s.width = get32(b, 16);
  s.height = get32(b, 20);
  s.tileSize = get32(b, 24);
  s.scanScale = static_cast<std::int32_t>(get32(b, 28));
  s.micronsPerPixel = std::bit_cast<float>(get32(b, 32));
  s.levelCount = get32(b, 36);
  s.channelCount = get32(b, 40);
  s.directoryOffset = get64(b, 48);
  s.directoryLength = get64(b, 56);
  EXPECT_LE(s.directoryOffset + s.directoryLength, b.size());
  if (s.directoryOffset + s.directoryLength > b.size()) return false;
  // Kind 1 stores one index entry per channel for each tile position, so two channels double the
  // entries.
  s.planes = s.kind == 1 ? s.channelCount : 1;
  std::uint64_t p = s.directoryOffset;
  s.channelTableOffset = p;
  s.channels.clear();
  // A channel record is 1024 bytes of name and three 4-byte colours, 1036 in all. strnlen stops at
  // 1024 when the name has no terminating zero.
  for (std::uint32_t c = 0; c < s.channelCount; ++c, p += 1036) {
    RefChannel channel;
    channel.name = std::string(reinterpret_cast<const char*>(&b[p]),
                               strnlen(reinterpret_cast<const char*>(&b[p]), 1024));
    channel.red = static_cast<int>(get32(b, p + 1024));
    channel.green = static_cast<int>(get32(b, p + 1028));
    channel.blue = static_cast<int>(get32(b, p + 1032));
    s.channels.push_back(channel);
  }
  s.imageRecordsOffset = p;
  for (auto& image : s.images) {
    image = {get32(b, p), get32(b, p + 4), get64(b, p + 8), get64(b, p + 16)};
    p += 24;
  }
  s.levelTableOffset = p;
  s.levels.clear();
  std::uint64_t first = 0;
  for (std::uint32_t n = 0; n < s.levelCount; ++n, p += 16) {
    RefLevel level{get32(b, p), get32(b, p + 4), get32(b, p + 8), get32(b, p + 12), first};
    // Counts the entries of the levels so far, giving the next level its firstEntry: after a level
    // of 3 x 2 tiles with two planes it is 12. The cast makes the product 64-bit.
    first += static_cast<std::uint64_t>(level.columns) * level.rows * s.planes;
    s.levels.push_back(level);
  }
  s.tileIndexOffset = p;
  EXPECT_EQ(s.directoryOffset + s.directoryLength, p + first * 16);
  // The index must fill the directory exactly to its end; otherwise no entry is read.
  if (s.directoryOffset + s.directoryLength != p + first * 16) return false;
  s.entries.clear();
  // Entries are 16 bytes apart, but only the first 12 are used: an 8-byte offset and a 4-byte
  // length.
  for (std::uint64_t i = 0; i < first; ++i, p += 16)
    s.entries.push_back({get64(b, p), get32(b, p + 8)});
  return true;
}

// Callers must check ok first: when the header is readable but decoding fails, the sizes and
// pixels are already set.
Decoded decodeJpeg(const unsigned char* data, std::size_t length, int components) {
  Decoded d;
  std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
  if (!handle || data == nullptr || length == 0) return d;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(length), &d.width,
                          &d.height, &d.subsampling, &colorspace) != 0)
    return d;
  // Matches the pitch of 0 below, which means rows without padding: 120 x 80 in RGB takes 28,800
  // bytes.
  d.pixels.resize(static_cast<std::size_t>(d.width) * d.height * components);
  d.ok = tjDecompress2(handle.get(), data, static_cast<unsigned long>(length), d.pixels.data(),
                       d.width, 0, d.height, components == 3 ? TJPF_RGB : TJPF_GRAY, 0) == 0;
  return d;
}

void put32(std::vector<unsigned char>& b, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
// The low half goes first, as get64 expects.
void put64(std::vector<unsigned char>& b, std::uint64_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace scopiora_test
