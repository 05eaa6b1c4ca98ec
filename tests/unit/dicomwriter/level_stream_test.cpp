// Streamed level files (DcmBeginLevelFile, DcmWriteFrames, DcmEndLevelFile): the same file as a
// level written whole and rewritten, read back by dcmdump and pydicom; calls outside the
// contract; and a given-up set that leaves no partial file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

constexpr int kTile = 64;

struct Frames {
  std::vector<std::vector<unsigned char>> bytes;
  std::vector<unsigned char*> pointers;
  std::vector<int> sizes;
  void add(std::vector<unsigned char> frame) { bytes.push_back(std::move(frame)); }
  void index() {
    pointers.clear();
    sizes.clear();
    for (auto& b : bytes) {
      pointers.push_back(b.data());
      sizes.push_back(static_cast<int>(b.size()));
    }
  }
};

Frames jpegFrames(int count, int firstSeed) {
  Frames f;
  for (int i = 0; i < count; ++i) f.add(makeJpeg(kTile, kTile, firstSeed + i));
  f.index();
  return f;
}

// Frames of given sizes with distinct bytes: the writer copies them as they are.
Frames opaqueFrames(const std::vector<std::pair<int, int>>& runs) {
  Frames f;
  int n = 0;
  for (const auto& [count, size] : runs) {
    for (int i = 0; i < count; ++i, ++n) {
      std::vector<unsigned char> frame(static_cast<size_t>(size));
      for (size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<unsigned char>(n * 7 + j);
      f.add(std::move(frame));
    }
  }
  f.index();
  return f;
}

// Streams a level's frames in calls of `batch` frames.
int streamLevel(const Frames& f, int level, size_t batch) {
  if (DcmBeginLevelFile(level, static_cast<int>(f.pointers.size())) != 0) return -1;
  for (size_t at = 0; at < f.pointers.size(); at += batch) {
    const int count = static_cast<int>(std::min(batch, f.pointers.size() - at));
    if (DcmWriteFrames(f.pointers.data() + at, f.sizes.data() + at, count) != 0) return -1;
  }
  return DcmEndLevelFile();
}

// dcmdump's view with what differs between two sets of one UID seed masked: dates and times
// (a second may pass between them), and the meta information's length.
std::string attributesOf(const std::string& file) {
  const CommandResult dump = runCommand("dcmdump -Un " + shellQuote(file) + " 2>&1");
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  std::istringstream lines(dump.output);
  std::string masked;
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && line[indent] == '(' && line.size() > indent + 14) {
      const std::string vr = line.substr(indent + 12, 2);
      if (vr == "DA" || vr == "TM" || vr == "DT" || line.compare(indent, 11, "(0002,0000)") == 0)
        line = line.substr(0, indent + 14) + " (differs between sets)";
    }
    masked += line + "\n";
  }
  return masked;
}

// The file's bytes from its pixel data element on: the frames as stored.
std::string pixelDataOf(const std::string& file) {
  const std::string bytes = readFile(file);
  static const std::string kPixelData("\xE0\x7F\x10\x00OB\x00\x00\xFF\xFF\xFF\xFF", 12);
  const size_t at = bytes.rfind(kPixelData);
  return at == std::string::npos ? std::string() : bytes.substr(at);
}

std::string pydicomView(const std::string& file, const Frames& f, const ScratchDir& scratch) {
  std::string command =
      python() + " " + shellQuote(readerScript("read_frames.py")) + " " + shellQuote(file);
  for (size_t i = 0; i < f.bytes.size(); ++i) {
    const std::string path = scratch / ("frame-" + std::to_string(i) + ".jpg");
    writeFile(path, std::string(f.bytes[i].begin(), f.bytes[i].end()));
    command += " " + shellQuote(path);
  }
  return runCommand(command + " 2>&1").output;
}

std::string expectedPydicomView(size_t frames) {
  std::string text = "transfer-syntax 1.2.840.10008.1.2.4.50\nframes " + std::to_string(frames) +
                     "\nfragments " + std::to_string(frames) + "\noffset-table 0\n";
  for (size_t i = 0; i < frames; ++i) text += "fragment " + std::to_string(i) + " same\n";
  return text;
}

// A streamed level gives the file that the level written whole and then size-rewritten gives,
// element for element and frame for frame: with the sizes announced (the attributes are then
// completed in place), without (the rewrite copies the frames behind the final attributes), and
// when the first frames promised a compression ratio of another length than the level's.
TEST(StreamedLevel, GivesTheFileOfTheLevelWrittenWholeAndRewritten) {
  struct Case {
    const char* name;
    bool announce;
    std::function<Frames()> frames;
    size_t batch;
    bool pydicom;  // frame by frame through pydicom too (small levels)
  } cases[] = {
      {"sizes announced", true, [] { return jpegFrames(6, 100); }, 4, true},
      {"sizes not announced", false, [] { return jpegFrames(5, 200); }, 1, true},
      {"one frame", true, [] { return jpegFrames(1, 300); }, 1, true},
      {"odd and empty frames", true,
       [] {
         return opaqueFrames({{2, 101}, {1, 0}, {2, 7}});
       },
       2, true},
      // 9 MB of frames at a ratio near 1 before the header must be written, then frames at a
      // ratio above 10: the file's ratio has two more characters than the header written.
      {"ratio of another length than the first frames'", true,
       [] {
         return opaqueFrames({{750, 12288}, {20000, 60}});
       },
       500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const Frames f = c.frames();
    const std::string name = "downsample-1-frames-0-" + std::to_string(f.pointers.size()) + ".dcm";
    // Both folders are named "set": the container identifier comes from the name.
    const std::string whole = scratch / "whole-set";
    const std::string streamed = scratch / "streamed-set";
    ASSERT_TRUE(std::filesystem::create_directory(whole));
    ASSERT_TRUE(std::filesystem::create_directory(streamed));

    // One seed for both: the same UIDs, so the files can be compared byte for byte in size.
    ASSERT_EQ(DcmSetUidSeed(c.name), 0);
    ASSERT_EQ(InitDcmWriter((whole + "/set").c_str(), 2, kTile, kTile, 20.0f), 0);
    ASSERT_EQ(DcmWriteLineData(f.pointers, f.sizes, 1), 0);
    ASSERT_EQ(DcmRewriteSizeData(0.1, 0.05, 400, 200), 0);

    ASSERT_EQ(DcmSetUidSeed(c.name), 0);
    ASSERT_EQ(InitDcmWriter((streamed + "/set").c_str(), 2, kTile, kTile, 20.0f), 0);
    if (c.announce) {
      ASSERT_EQ(DcmAnnounceSizeData(0.1, 0.05, 400, 200), 0);
    }
    ASSERT_EQ(streamLevel(f, 1, c.batch), 0);
    // Until the rewrite the file is a hidden partial one.
    EXPECT_EQ(listFolder(streamed + "/set"), std::vector<std::string>{"." + name + ".partial"});
    ASSERT_EQ(DcmRewriteSizeData(0.1, 0.05, 400, 200), 0);
    EXPECT_EQ(listFolder(streamed + "/set"), std::vector<std::string>{name});

    const std::string before = whole + "/set/" + name;
    const std::string after = streamed + "/set/" + name;
    EXPECT_EQ(attributesOf(after), attributesOf(before));
    EXPECT_FALSE(pixelDataOf(after).empty());
    EXPECT_TRUE(pixelDataOf(after) == pixelDataOf(before)) << "the frames as stored differ";
    EXPECT_EQ(readFile(after).size(), readFile(before).size());
    if (c.pydicom) {
      EXPECT_EQ(pydicomView(after, f, scratch), expectedPydicomView(f.bytes.size()));
    }
    const CommandResult check = runCommand("dcmftest " + shellQuote(after));
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
}

// The overview's level index names a streamed level's file with its frame count and matrix.
TEST(StreamedLevel, OverviewIndexesTheStreamedLevels) {
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 2, kTile, kTile, 20.0f), 0);
  ASSERT_EQ(DcmAnnounceSizeData(0.1, 0.05, 400, 200), 0);
  ASSERT_EQ(streamLevel(jpegFrames(4, 1), 1, 3), 0);
  ASSERT_EQ(streamLevel(jpegFrames(2, 9), 2, 2), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.05, 400, 200), 0);
  const std::vector<unsigned char> jpeg = makeJpeg(kTile, kTile, 3);
  ASSERT_EQ(DcmWriteMapLabel(const_cast<unsigned char*>(jpeg.data()), static_cast<int>(jpeg.size()),
                             kTile, kTile, -1),
            0);
  const DcmDump level1(out + "/downsample-1-frames-0-4.dcm");
  const DcmDump level2(out + "/downsample-2-frames-0-2.dcm");
  const DcmDump overview(out + "/1_map.dcm");
  ASSERT_TRUE(level1.ok() && level2.ok() && overview.ok());
  EXPECT_EQ(level1.one("(0048,0006)").value, "400");  // total pixel matrix columns
  EXPECT_EQ(level2.one("(0048,0007)").value, "100");  // rows of level 2
  const std::string text = overview.text();
  EXPECT_NE(text.find(level1.one("(0008,0018)").value), std::string::npos);
  EXPECT_NE(text.find(level2.one("(0008,0018)").value), std::string::npos);
}

// A call outside the contract returns -1 and leaves no file; the set can still stream level 1.
TEST(StreamedLevel, CallsOutsideTheContractAreRefused) {
  const Frames two = jpegFrames(2, 50);
  struct Case {
    const char* name;
    std::function<int()> call;  // after InitDcmWriter with two levels
  } cases[] = {
      {"frames without a begun file",
       [&] { return DcmWriteFrames(two.pointers.data(), two.sizes.data(), 2); }},
      {"end without a begun file", [] { return DcmEndLevelFile(); }},
      {"level 0", [] { return DcmBeginLevelFile(0, 2); }},
      {"level past the count", [] { return DcmBeginLevelFile(3, 2); }},
      {"no frames", [] { return DcmBeginLevelFile(1, 0); }},
      {"a second begun file",
       [] { return DcmBeginLevelFile(1, 2) == 0 ? DcmBeginLevelFile(2, 2) : 0; }},
      {"more frames than begun with",
       [&] {
         return DcmBeginLevelFile(1, 1) == 0
                    ? DcmWriteFrames(two.pointers.data(), two.sizes.data(), 2)
                    : 0;
       }},
      {"a negative size",
       [&] {
         const int sizes[] = {10, -1};
         return DcmBeginLevelFile(1, 2) == 0 ? DcmWriteFrames(two.pointers.data(), sizes, 2) : 0;
       }},
      {"a null frame with bytes",
       [&] {
         const unsigned char* frames[] = {two.pointers[0], nullptr};
         return DcmBeginLevelFile(1, 2) == 0 ? DcmWriteFrames(frames, two.sizes.data(), 2) : 0;
       }},
      {"fewer frames than begun with",
       [&] {
         return DcmBeginLevelFile(1, 3) == 0 &&
                        DcmWriteFrames(two.pointers.data(), two.sizes.data(), 2) == 0
                    ? DcmEndLevelFile()
                    : 0;
       }},
      {"a whole level where a streamed one is open",
       [&] {
         return DcmBeginLevelFile(1, 2) == 0 ? DcmWriteLineData(two.pointers, two.sizes, 1) : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string out = scratch / "set";
    ASSERT_EQ(InitDcmWriter(out.c_str(), 2, kTile, kTile, 1.0f), 0);
    EXPECT_EQ(c.call(), -1);
    ASSERT_EQ(DcmAbandonLevelFiles(), 0);
    EXPECT_EQ(listFolder(out), std::vector<std::string>{});
    ASSERT_EQ(streamLevel(two, 1, 2), 0);
    ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
    EXPECT_EQ(listFolder(out), std::vector<std::string>{"downsample-1-frames-0-2.dcm"});
  }
}

// A level has one file: a streamed level takes no whole-level file, nor the reverse.
TEST(StreamedLevel, ALevelHoldsOneFileOnly) {
  ScratchDir scratch;
  const std::string out = scratch / "set";
  const Frames two = jpegFrames(2, 60);
  ASSERT_EQ(InitDcmWriter(out.c_str(), 2, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(streamLevel(two, 1, 2), 0);
  EXPECT_EQ(DcmWriteLineData(two.pointers, two.sizes, 1), -1);
  EXPECT_EQ(DcmBeginLevelFile(1, 2), -1);
  ASSERT_EQ(DcmWriteLineData(two.pointers, two.sizes, 2), 0);
  EXPECT_EQ(DcmBeginLevelFile(2, 2), -1);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  EXPECT_EQ(listFolder(out), (std::vector<std::string>{"downsample-1-frames-0-2.dcm",
                                                       "downsample-2-frames-0-2.dcm"}));
}

// A set given up removes the streamed files that are not final yet, open or complete, and a
// new set does so for the previous one's; files already final stay.
TEST(StreamedLevel, GivenUpSetLeavesNoPartialFile) {
  const Frames three = jpegFrames(3, 70);
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 3, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(streamLevel(three, 1, 3), 0);  // complete, waiting for the rewrite
  ASSERT_EQ(DcmBeginLevelFile(2, 3), 0);
  ASSERT_EQ(DcmWriteFrames(three.pointers.data(), three.sizes.data(), 1), 0);  // open
  EXPECT_EQ(listFolder(out).size(), 2u);
  ASSERT_EQ(DcmAbandonLevelFiles(), 0);
  EXPECT_EQ(listFolder(out), std::vector<std::string>{});

  ASSERT_EQ(streamLevel(three, 2, 1), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  ASSERT_EQ(DcmBeginLevelFile(3, 3), 0);
  ASSERT_EQ(DcmWriteFrames(three.pointers.data(), three.sizes.data(), 2), 0);
  const std::string other = scratch / "other";
  ASSERT_EQ(InitDcmWriter(other.c_str(), 1, kTile, kTile, 1.0f), 0);
  EXPECT_EQ(listFolder(out), std::vector<std::string>{"downsample-2-frames-0-3.dcm"});
}

}  // namespace
}  // namespace quillmere_test
