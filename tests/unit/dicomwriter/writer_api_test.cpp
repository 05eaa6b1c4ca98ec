// The exported calls of libQuillmere.so: files, their frames (read back with pydicom), calls
// outside the contract, and the size rewrite's handling of files it cannot or need not redo.
#include "writer_api_test.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "platform/files.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

namespace platform = pyravert::platform;

// The exported calls take no handle, so the set begun by InitDcmWriter is state shared by the
// whole process. Each test therefore starts with its own InitDcmWriter call, which replaces
// whatever set an earlier test left behind.
class WriterApi : public testing::Test {
 protected:
  // A name below the scratch folder rather than the folder itself, so that InitDcmWriter has to
  // create it and listings of the set hold nothing but the writer's files.
  std::string out() const { return scratch_ / "set"; }
  ScratchDir scratch_;
};

// The writer keeps a running frame count per level. The first call takes frames 0 to 2 and the
// second continues at 3, and file names carry the first frame and the one past the last: 0-3, then
// 3-5. The numbers in the names are what tell a reader where a file's frames belong in the level.
TEST_F(WriterApi, TwoCallsOfThreeAndTwoFramesKeepTheCallersFramesInOrder) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 20.0f), 0);
  const Frames first = makeFrames(3, 0), second = makeFrames(2, 3);
  ASSERT_EQ(writeLevel(first, 1), 0);
  ASSERT_EQ(writeLevel(second, 1), 0);
  EXPECT_EQ(listFolder(out()),
            (std::vector<std::string>{"downsample-1-frames-0-3", "downsample-1-frames-3-5"}));
  // Until this call the level files have no extension. The rewrite saves each under its name plus
  // .dcm and the plain name goes away, which is why the second listing holds two names and not
  // four.
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  EXPECT_EQ(listFolder(out()), (std::vector<std::string>{"downsample-1-frames-0-3.dcm",
                                                         "downsample-1-frames-3-5.dcm"}));
  ScratchDir frames;
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-0-3.dcm", first, frames),
            expectedPydicomView(3));
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-3-5.dcm", second, frames),
            expectedPydicomView(2));
}

// The encapsulated pixel data of DICOM needs fragments of even length, so an odd frame takes one
// padding byte. The frames are read from the level file itself, without a size rewrite, so the
// level file must already be complete DICOM.
TEST_F(WriterApi, FrameOfOddLengthIsPaddedByOneByte) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  Frames f = makeFrames(2, 40);
  for (auto& jpeg : f.jpegs) {
    if (jpeg.size() % 2 == 0) jpeg.push_back(0);  // a byte after EOI; decoders ignore it
  }
  // Appending a byte can move a vector's buffer and changes its length, so the pointers and sizes
  // that makeFrames filled in are stale and must be taken again before the write.
  for (size_t i = 0; i < f.jpegs.size(); ++i) {
    f.pointers[i] = f.jpegs[i].data();
    f.sizes[i] = static_cast<int>(f.jpegs[i].size());
  }
  ASSERT_EQ(writeLevel(f, 1), 0);
  ScratchDir frames;
  EXPECT_EQ(framesAsPydicomSeesThem(out() + "/downsample-1-frames-0-2", f, frames),
            expectedPydicomView(2));
}

// With a total of zero bytes there is nothing to divide the uncompressed size by, so the ratio
// element (0028,2112) is expected to be present with an empty value. A null pointer is accepted
// here only because its size is 0; the row NullFrameWithNonZeroSize covers the refused
// combination. Both empty frames still count, so the number of frames is 2.
TEST_F(WriterApi, FramesOfTotalSizeZeroGiveAnEmptyCompressionRatio) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(DcmWriteLineData({nullptr, nullptr}, {0, 0}, 1), 0);
  const DcmDump d(out() + "/downsample-1-frames-0-2");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.one("(0028,2112)").vr, "DS");
  EXPECT_EQ(d.one("(0028,2112)").value, "");
  EXPECT_EQ(d.one("(0028,0008)").value, "2");
}

// A call outside the contract returns -1 and changes nothing: no file appears, and the next
// valid call of level 1 still starts at frame 0.
struct OutsideContractCase {
  const char* name;
  // False passes a null folder to InitDcmWriter, which leaves the process with no set even when an
  // earlier test had started one.
  bool startSet;
  int levelCount;
  // Makes the one call under test with two valid frames at hand and returns its result, which must
  // be -1.
  std::function<int(const Frames&)> call;
};

class OutsideContract : public testing::TestWithParam<OutsideContractCase> {};

TEST_P(OutsideContract, ReturnsMinusOneAndChangesNothing) {
  const OutsideContractCase& c = GetParam();
  ScratchDir scratch;
  const std::string out = scratch / "set";
  // InitDcmWriter returns 0 in every row, with a null folder and with a negative level count too;
  // the refusal only shows in the call that follows.
  ASSERT_EQ(InitDcmWriter(c.startSet ? out.c_str() : nullptr, c.levelCount, kTile, kTile, 1.0f), 0);
  const Frames frames = makeFrames(2, 7);
  EXPECT_EQ(c.call(frames), -1);
  EXPECT_EQ(listFolder(out), std::vector<std::string>{});
  // Looks one folder up as well, to catch a file written beside the set. Only a started set leaves
  // its own, empty folder there.
  EXPECT_EQ(listFolder(scratch.path()),
            c.startSet ? std::vector<std::string>{"set"} : std::vector<std::string>{});
  // Rows without a set or with a negative level count have no valid level 1 to write. For the
  // others the name 0-2 proves that the refused call did not advance the frame count; had it
  // counted its two frames, the file would be named 2-4.
  if (c.startSet && c.levelCount >= 1) {
    ASSERT_EQ(writeLevel(frames, 1), 0);
    EXPECT_EQ(listFolder(out), std::vector<std::string>{"downsample-1-frames-0-2"});
  }
}

// Each row breaks one rule and keeps the other arguments valid, so a -1 can be traced to that
// rule. With a level count of 2 the valid levels are 1 and 2, and the rows for 0 and 3 sit just
// outside either end.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideContract,
    testing::Values(
        OutsideContractCase{"NoSetStarted", false, 2,
                            [](const Frames& f) { return writeLevel(f, 1); }},
        OutsideContractCase{"MapLabelWithoutSet", false, 2,
                            [](const Frames& f) {
                              return DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2);
                            }},
        OutsideContractCase{"EmptyFrames", true, 2,
                            [](const Frames&) { return DcmWriteLineData({}, {}, 1); }},
        OutsideContractCase{"LevelZero", true, 2, [](const Frames& f) { return writeLevel(f, 0); }},
        OutsideContractCase{"LevelAboveLevelCount", true, 2,
                            [](const Frames& f) { return writeLevel(f, 3); }},
        OutsideContractCase{"NegativeLevelCountAcceptsNoLevel", true, -3,
                            [](const Frames& f) { return writeLevel(f, 1); }},
        OutsideContractCase{
            "FrameSizesShorterThanFrames", true, 2,
            [](const Frames& f) { return DcmWriteLineData(f.pointers, {f.sizes[0]}, 1); }},
        OutsideContractCase{"NullFrameWithNonZeroSize", true, 2,
                            [](const Frames& f) {
                              // The first frame is good and the second is not, so the call has to
                              // be refused as a whole: writing the first frame before noticing the
                              // second would leave a file or move the frame count.
                              return DcmWriteLineData({f.pointers[0], nullptr}, f.sizes, 1);
                            }},
        OutsideContractCase{"NegativeFrameSize", true, 2,
                            [](const Frames& f) {
                              return DcmWriteLineData(f.pointers, {f.sizes[0], -5}, 1);
                            }},
        OutsideContractCase{"MapLabelNullImageWithNonZeroSize", true, 2,
                            [](const Frames&) { return DcmWriteMapLabel(nullptr, 100, 8, 8, -1); }},
        OutsideContractCase{
            "MapLabelNegativeSize", true, 2,
            [](const Frames& f) { return DcmWriteMapLabel(f.pointers[0], -1, kTile, kTile, -2); }}),
    [](const testing::TestParamInfo<OutsideContractCase>& row) { return row.param.name; });

// Only -1 (1_map.dcm) and -2 (2.dcm) produce a file. Another kind is ignored with a return of 0,
// unlike the broken arguments of OutsideContract, which return -1.
TEST_F(WriterApi, KindOtherThanOverviewOrLabelWritesNothing) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  const Frames f = makeFrames(1, 0);
  for (int kind : {0, 1, -3}) EXPECT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], 8, 8, kind), 0);
  EXPECT_EQ(listFolder(out()), std::vector<std::string>{});
}

// The overview's index has one item per level of the set, not per level written. With two levels
// and no files yet, both items appear with the size 0\0 and an item for files that refers to no
// instance, so (0008,1155) is missing.
TEST_F(WriterApi, OverviewBeforeAnyLevelFileListsEmptyLevels) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 1.0f), 0);
  const Frames f = makeFrames(1, 0);
  ASSERT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -1), 0);
  const DcmDump d(out() + "/1_map.dcm");
  ASSERT_TRUE(d.ok());
  const auto sizes = d.all("(0029,1010)/(0029,1020)");
  ASSERT_EQ(sizes.size(), 2u);
  for (const DumpedElement& e : sizes) EXPECT_EQ(e.value, "0\\0");
  EXPECT_EQ(d.all("(0029,1010)/(0029,1060)").size(), 2u);
  EXPECT_FALSE(d.has("(0029,1010)/(0029,1060)/(0008,1155)"));
  EXPECT_FALSE(d.has("(0048,0001)"));  // no physical size yet
  EXPECT_EQ(runCommand("dcmftest " + shellQuote(out() + "/1_map.dcm")).output,
            "yes: " + out() + "/1_map.dcm\n");
}

// Without a seed, the study and series UIDs must differ between two sets even though the process,
// the frame and the settings are the same; only the folder differs.
TEST_F(WriterApi, EveryInitStartsANewStudyAndSeries) {
  const Frames f = makeFrames(1, 0);
  std::vector<DcmDump> labels;
  for (const char* name : {"a", "b"}) {
    const std::string dir = scratch_ / name;
    ASSERT_EQ(InitDcmWriter(dir.c_str(), 1, kTile, kTile, 1.0f), 0);
    ASSERT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2), 0);
    labels.emplace_back(dir + "/2.dcm");
    ASSERT_TRUE(labels.back().ok());
  }
  EXPECT_NE(labels[0].one("(0020,000d)").value, labels[1].one("(0020,000d)").value);
  EXPECT_NE(labels[0].one("(0020,000e)").value, labels[1].one("(0020,000e)").value);
}

// Every UID of a set, file by file, as pydicom reads them: file -> keyword path -> UID.
using SetUids = std::map<std::string, std::map<std::string, std::string>>;

// Keyword paths handed to the reader script, with a dot stepping into a sequence. The last two
// exist only in files of a concatenation. The seed test relies on this: a level 1 file has all 8,
// the single file of level 2 has 8 - 2 = 6. A keyword added here changes those expected counts.
const char* const kUidKeywords[] = {
    "SOPInstanceUID",
    "StudyInstanceUID",
    "SeriesInstanceUID",
    "FrameOfReferenceUID",
    "SpecimenDescriptionSequence.SpecimenUID",
    "DimensionOrganizationSequence.DimensionOrganizationUID",
    "ConcatenationUID",
    "SOPInstanceUIDOfConcatenationSource",
};

SetUids uidsOf(const std::string& folder) {
  std::string command =
      python() + " " + shellQuote(readerScript("read_attributes.py")) + " " + shellQuote(folder);
  for (const char* keyword : kUidKeywords) command += std::string(" ") + keyword;
  const CommandResult result = runCommand(command);
  EXPECT_EQ(result.exitCode, 0) << command;
  SetUids uids;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // A line reads "file path=uid". For "a.dcm StudyInstanceUID=1.2" the space is at 5 and the
    // equals sign at 22, so the keyword is the 22 - 5 - 1 = 16 characters from 6 on. Lines of
    // another shape are skipped.
    const size_t space = line.find(' '), equals = line.find('=', space);
    if (space == std::string::npos || equals == std::string::npos) continue;
    const std::string value = line.substr(equals + 1);
    // Absent attributes are left out of the map, so the size of a file's entry is the number of
    // UIDs it really has.
    if (value != "<absent>")
      uids[line.substr(0, space)][line.substr(space + 1, equals - space - 1)] = value;
  }
  return uids;
}

// A set of every kind of file: a level in two files (a concatenation), a streamed level, an
// overview and a label. The seed is given first when `seed` is not null.
void writeUidSet(const std::string& out, const char* seed, const char* attributes = nullptr) {
  // The seed and the attributes must come before InitDcmWriter, since they apply to the set it
  // starts. A null seed makes no call at all, so a seed the test has set beforehand still reaches
  // this set.
  if (seed != nullptr) {
    ASSERT_EQ(DcmSetUidSeed(seed), 0);
  }
  if (attributes != nullptr) {
    ASSERT_EQ(DcmSetAttributes(attributes, nullptr, 0), 0);
  }
  ASSERT_EQ(InitDcmWriter(out.c_str(), 2, kTile, kTile, 20.0f), 0);
  const Frames first = makeFrames(2, 0), second = makeFrames(1, 2), apex = makeFrames(1, 3);
  // Two calls for level 1 give the files 0-2 and 2-3, which makes the level a concatenation. Level
  // 2 goes through the begin, write and end calls instead, and stays a single file.
  ASSERT_EQ(writeLevel(first, 1), 0);
  ASSERT_EQ(writeLevel(second, 1), 0);
  ASSERT_EQ(DcmBeginLevelFile(2, 1), 0);
  const unsigned char* frame = apex.pointers[0];
  ASSERT_EQ(DcmWriteFrames(&frame, apex.sizes.data(), 1), 0);
  ASSERT_EQ(DcmEndLevelFile(), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.05, 0.02, 3 * kTile, kTile), 0);
  ASSERT_EQ(DcmWriteMapLabel(first.pointers[0], first.sizes[0], kTile, kTile, -1), 0);
  ASSERT_EQ(DcmWriteMapLabel(first.pointers[1], first.sizes[1], kTile, kTile, -2), 0);
}

// Each distinct UID value of a set, with the number of places it is written.
std::map<std::string, int> distinctUids(const SetUids& uids) {
  std::map<std::string, int> values;
  for (const auto& [file, byKeyword] : uids)
    for (const auto& [keyword, uid] : byKeyword) ++values[uid];
  return values;
}

// Comparing the nested maps checks file names, keywords and values at once, although the sets lie
// in different folders. For the other seed, no common value and an equal number of distinct values
// together mean that every UID changed while the files share UIDs among themselves as before.
TEST(UidSeed, OneSeedGivesEverySetTheSameUidsAndAnotherSeedNoneOfThem) {
  ScratchDir scratch;
  writeUidSet(scratch / "a", "slide digest 1");
  writeUidSet(scratch / "b", "slide digest 1");
  writeUidSet(scratch / "c", "slide digest 2");
  const SetUids a = uidsOf(scratch / "a"), b = uidsOf(scratch / "b"), c = uidsOf(scratch / "c");
  // Five files; every one has the UIDs of its kind (a concatenation's only in level 1's).
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.at("downsample-1-frames-0-2.dcm").size(), std::size(kUidKeywords));
  EXPECT_EQ(a.at("downsample-2-frames-0-1.dcm").size(), std::size(kUidKeywords) - 2);
  EXPECT_EQ(a, b);
  // The other seed shares no value at all with the first.
  const std::map<std::string, int> fromA = distinctUids(a);
  for (const auto& [uid, count] : distinctUids(c)) EXPECT_EQ(fromA.count(uid), 0u) << uid;
  EXPECT_EQ(distinctUids(c).size(), fromA.size());
}

TEST(UidSeed, SetsWithoutASeedShareNoUid) {
  ScratchDir scratch;
  ASSERT_EQ(DcmSetUidSeed("taken by the first set only"), 0);
  writeUidSet(scratch / "seeded", nullptr);
  writeUidSet(scratch / "a", nullptr);
  writeUidSet(scratch / "b", nullptr);
  ASSERT_EQ(DcmSetUidSeed(""), 0);  // empty: as without a seed
  writeUidSet(scratch / "c", nullptr);
  std::map<std::string, int> seen;
  // Within one set many files repeat the study and series UIDs, so each set is first reduced to
  // its distinct values. A value already in seen can then only come from an earlier set.
  for (const char* set : {"seeded", "a", "b", "c"}) {
    for (const auto& [uid, count] : distinctUids(uidsOf(scratch / set))) {
      EXPECT_EQ(seen.count(uid), 0u) << set << " repeats " << uid;
      seen[uid] = count;
    }
  }
  // Writes the seeded set once more after three others. Equal UIDs show that they depend neither
  // on the folder nor on the sets written in between.
  ScratchDir again;
  writeUidSet(again / "seeded", "taken by the first set only");
  EXPECT_EQ(uidsOf(again / "seeded"), uidsOf(scratch / "seeded"));
}

TEST(UidSeed, GivenUidsWinOverDerivedOnes) {
  ScratchDir scratch;
  writeUidSet(scratch / "derived", "seed");
  writeUidSet(scratch / "given", "seed",
              R"({"StudyInstanceUID": "1.2.3.1", "SeriesInstanceUID": "1.2.3.2",
                  "FrameOfReferenceUID": "1.2.3.3"})");
  const SetUids derived = uidsOf(scratch / "derived"), given = uidsOf(scratch / "given");
  // Guards the lookups in derived below: at() throws when a file or keyword is missing.
  ASSERT_EQ(given.size(), derived.size());
  for (const auto& [file, uids] : given) {
    SCOPED_TRACE(file);
    EXPECT_EQ(uids.at("StudyInstanceUID"), "1.2.3.1");
    EXPECT_EQ(uids.at("SeriesInstanceUID"), "1.2.3.2");
    const bool level = file.rfind("downsample-", 0) == 0;
    // The frame of reference given is the levels'; overview and label keep their own.
    if (level) {
      EXPECT_EQ(uids.at("FrameOfReferenceUID"), "1.2.3.3");
    }
    // Everything not given must match the set made from the seed alone, so giving three UIDs does
    // not disturb the derivation of the rest. For the overview and the label this includes the
    // frame of reference.
    for (const auto& [keyword, uid] : uids) {
      if (keyword == "StudyInstanceUID" || keyword == "SeriesInstanceUID" ||
          (level && keyword == "FrameOfReferenceUID"))
        continue;
      EXPECT_EQ(uid, derived.at(file).at(keyword)) << keyword;
    }
  }
}

// "2.25." and the decimal of a 128-bit UUID of version 8 and variant 10, at most 64 characters,
// no leading zero: for every UID a seeded and an unseeded set write.
TEST(UidSeed, EveryUidIsAVersion8UuidUnder225) {
  ScratchDir scratch;
  writeUidSet(scratch / "seeded", "format");
  writeUidSet(scratch / "random", nullptr);
  for (const char* set : {"seeded", "random"}) {
    const std::map<std::string, int> uids = distinctUids(uidsOf(scratch / set));
    EXPECT_GE(uids.size(), 15u);  // 5 instances, 5 organizations, study, series, 3 frames, ...
    for (const auto& [uid, count] : uids) {
      SCOPED_TRACE(uid);
      ASSERT_EQ(uid.rfind("2.25.", 0), 0u);
      const std::string digits = uid.substr(5);
      EXPECT_LE(uid.size(), 64u);
      ASSERT_FALSE(digits.empty());
      EXPECT_NE(digits[0], '0');
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
      // The value needs all 128 bits, up to 39 decimal digits, and no standard integer type holds
      // that. __extension__ keeps pedantic builds from warning about the compiler's own type.
      __extension__ typedef unsigned __int128 Uint128;
      Uint128 value = 0;
      for (const char d : digits) value = value * 10 + static_cast<Uint128>(d - '0');
      // In a UUID read as one big-endian number, the version is the top half of byte 6, bits 76 to
      // 79, and the variant the top two bits of byte 8, bits 62 and 63. Binary 10 there reads as
      // 2.
      EXPECT_EQ(static_cast<int>((value >> 76) & 0xF), 8) << "version";
      EXPECT_EQ(static_cast<int>((value >> 62) & 0x3), 2) << "variant";
    }
  }
}

// The limit is inclusive: 65536 characters are accepted and one more is refused.
TEST(UidSeed, SeedOver64KiBIsRefusedAndTheNextSetGetsRandomUids) {
  ScratchDir scratch;
  const std::string limit(64 * 1024, 's');
  ASSERT_EQ(DcmSetUidSeed(limit.c_str()), 0);
  writeUidSet(scratch / "limit", nullptr);
  writeUidSet(scratch / "again", limit.c_str());
  EXPECT_EQ(uidsOf(scratch / "limit"), uidsOf(scratch / "again"));
  // The refused call must also drop the seed already waiting. If "kept?" survived it, the set
  // "over" would get the same UIDs as the set "kept", which is written with that seed.
  ASSERT_EQ(DcmSetUidSeed("kept?"), 0);
  EXPECT_EQ(DcmSetUidSeed((limit + "s").c_str()), -1);
  writeUidSet(scratch / "over", nullptr);
  writeUidSet(scratch / "kept", "kept?");
  EXPECT_NE(uidsOf(scratch / "over"), uidsOf(scratch / "kept"));
  EXPECT_EQ(DcmSetUidSeed(nullptr), 0);
}

// The last level of a pyramid has a side within one tile: one frame, or a row of frames. Its
// file, the size rewrite and the overview's index describe exactly that level.
TEST_F(WriterApi, ApexLevelWithinOneTileOnASideIsDescribedAsItIs) {
  struct Case {
    const char* name;
    int widthPx, heightPx;  // of the base level (3 levels)
    int apexFrames;
    // Expected size of level 3, a quarter of the base on each side: 640 x 256 gives 160 x 64,
    // which needs 3 tiles in a row, and 128 x 768 gives 32 x 192, 3 tiles in a column. 250 x 200
    // gives 62 x 50, because 62.5 is rounded down.
    const char* apexColumns;
    const char* apexRows;
  } cases[] = {
      {"row of frames", 10 * kTile, 4 * kTile, 3, "160", "64"},  // 3 x 1 tiles of 64
      {"one frame", 250, 200, 1, "62", "50"},
      {"column of frames", kTile * 2, 12 * kTile, 3, "32", "192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string out = scratch / "set";
    ASSERT_EQ(InitDcmWriter(out.c_str(), 3, kTile, kTile, 20.0f), 0);
    const Frames f = makeFrames(c.apexFrames, 0);
    ASSERT_EQ(writeLevel(makeFrames(1, 10), 1), 0);
    ASSERT_EQ(writeLevel(makeFrames(1, 11), 2), 0);
    ASSERT_EQ(writeLevel(f, 3), 0);
    // 0.00025 mm per pixel in each case lets one spacing string serve them all. The case of 250
    // pixels also tells two ways of computing apart: 0.0625 mm over the 62 apex columns would be
    // 0.001008, while four times the base spacing is the expected 0.001000.
    const double widthMm = c.widthPx * 0.00025, heightMm = c.heightPx * 0.00025;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DcmRewriteSizeData(widthMm, heightMm, c.widthPx, c.heightPx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -1), 0);
    const std::string apexName = "downsample-3-frames-0-" + std::to_string(c.apexFrames) + ".dcm";
    const DcmDump apex(out + "/" + apexName), overview(out + "/1_map.dcm");
    ASSERT_TRUE(apex.ok() && overview.ok());
    EXPECT_EQ(apex.one("(0048,0006)").value, c.apexColumns);
    EXPECT_EQ(apex.one("(0048,0007)").value, c.apexRows);
    EXPECT_EQ(apex.one("(0028,0008)").value, std::to_string(c.apexFrames));
    // A quarter of the base's pixels on a side: four times its spacing, 0.001 mm.
    EXPECT_EQ(apex.one("(5200,9229)/(0028,9110)/(0028,0030)").value, "0.001000\\0.001000");
    EXPECT_EQ(apex.one("(0008,0008)").value, "DERIVED\\PRIMARY\\VOLUME\\RESAMPLED");
    const auto sizes = overview.all("(0029,1010)/(0029,1020)");
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[2].value, std::string(c.apexColumns) + "\\" + c.apexRows);
    const auto files = overview.all("(0029,1010)/(0029,1060)/(0028,0008)");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].value, std::to_string(c.apexFrames));
    // pydicom reads the apex whole, frame by frame.
    ScratchDir frames;
    EXPECT_EQ(framesAsPydicomSeesThem(out + "/" + apexName, f, frames),
              expectedPydicomView(static_cast<size_t>(c.apexFrames)));
    // The validator's error stream is folded into the output, so its messages are searched
    // wherever it prints them. Only errors fail the test; warnings pass.
    const CommandResult check =
        runCommand("dciodvfy " + shellQuote(out + "/" + apexName) + " 2>&1");
    EXPECT_EQ(check.output.find("Error"), std::string::npos) << check.output;
  }
}

TEST_F(WriterApi, InitEmptiesAnExistingFolderAndKeepsIt) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);  // creates it
  writeFile(out() + "/old.dcm", "x");
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  EXPECT_TRUE(exists(out()));
  EXPECT_EQ(listFolder(out()), std::vector<std::string>{});
}

// The rewrite reports the file it cannot read, still returns 0 and goes on to the next one: frames
// 1-2 become final while the broken file keeps its name and bytes.
TEST_F(WriterApi, UnreadableLevelFileIsLeftAsItIsNotSavedAsAnAttributeShell) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 0), 1), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 1), 1), 0);
  const std::string broken = out() + "/downsample-1-frames-0-1";
  writeFile(broken, "not a DICOM file");
  testing::internal::CaptureStdout();
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Level file " + broken + " cannot be read; it is left as it is.\n");
  EXPECT_EQ(listFolder(out()),
            (std::vector<std::string>{"downsample-1-frames-0-1", "downsample-1-frames-1-2.dcm"}));
  EXPECT_EQ(readFile(broken), "not a DICOM file");
}

// The second call passes other sizes on purpose. Were the final files opened and redone, their
// size attributes would change and the byte comparison would notice.
TEST_F(WriterApi, SecondRewriteLeavesFinalFilesAlone) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 2, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(writeLevel(makeFrames(2, 0), 1), 0);
  ASSERT_EQ(writeLevel(makeFrames(1, 2), 2), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  const std::vector<std::string> names = listFolder(out());
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(readFile(out() + "/" + name));
  testing::internal::CaptureStdout();
  ASSERT_EQ(DcmRewriteSizeData(0.2, 0.2, 800, 800), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(listFolder(out()), names);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(readFile(out() + "/" + names[i]) == before[i]) << names[i] << " changed";
}

// The rewrite changes the OpenMP default for the whole process, even here, where the set has no
// level file to save. Parallel regions that the caller runs afterwards get the same team size.
TEST_F(WriterApi, RewriteLeavesEightAsTheDefaultTeamSize) {
  ASSERT_EQ(InitDcmWriter(out().c_str(), 1, kTile, kTile, 1.0f), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
  int team = 0;
#pragma omp parallel
  {
#pragma omp single
    // The team size has to be asked inside the region, as outside it the answer is 1. One thread
    // stores it while the others wait at the end of the single block, so there is no race on team.
    team = omp_get_num_threads();
  }
  EXPECT_EQ(team, 8);
}

// An output folder that is a symbolic link or not a folder is left as it is, with what it leads
// to, and no set starts: the level and label calls then refuse.
TEST_F(WriterApi, LinkOrFileInPlaceOfTheFolderIsLeftAloneAndStartsNoSet) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get both paths as
    // arguments.
    void (*make)(const std::string& out, const std::string& outside);
    int error;  // errno of the refused level file
  } cases[] = {
      {"link to a folder",
       [](const std::string& out, const std::string& outside) {
         std::filesystem::create_directory_symlink(outside, out);
       },
       ENOTDIR},
      {"dangling link",
       [](const std::string& out, const std::string& outside) {
         std::filesystem::create_directory_symlink(outside + "/none", out);
       },
       ENOTDIR},
      {"file", [](const std::string& out, const std::string&) { writeFile(out, "log"); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string out = scratch / "set", outside = scratch / "outside";
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    writeFile(outside + "/canary", "keep");
    c.make(out, outside);
    // Examines the entry itself and not its target. A dangling link has no target to examine, and
    // a link replaced by a folder would show up as another id and kind.
    platform::FileInfo before;
    ASSERT_TRUE(platform::pathInfo(out, &before, /*followLinks=*/false));
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
    const Frames f = makeFrames(1, 0);
    // Cleared so that the check below cannot be met by an error left over from the setup.
    // InitDcmWriter itself returns 0 and prints nothing here; the reason for the missing set only
    // surfaces as errno of the level call.
    errno = 0;
    EXPECT_EQ(writeLevel(f, 1), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(DcmWriteMapLabel(f.pointers[0], f.sizes[0], kTile, kTile, -2), -1);
    EXPECT_EQ(DcmRewriteSizeData(0.1, 0.1, 400, 400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    platform::FileInfo after;
    ASSERT_TRUE(platform::pathInfo(out, &after, /*followLinks=*/false));
    EXPECT_TRUE(after.id == before.id);
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(listFolder(outside), std::vector<std::string>{"canary"});
    EXPECT_EQ(readFile(outside + "/canary"), "keep");
  }
}

// InitDcmWriter makes the last folder of the path but not its parents. Unlike a link or file in
// the folder's place, this is printed at once, and the later level call still fails with ENOENT.
TEST_F(WriterApi, FolderThatCannotBeMadeIsReportedAndStartsNoSet) {
  const std::string out = scratch_ / "absent/set";
  testing::internal::CaptureStdout();
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Path is invalid.\n");
  errno = 0;
  EXPECT_EQ(writeLevel(makeFrames(1, 0), 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(scratch_ / "absent"));
}

TEST(WriterFailures, RemovedFolderFailsTheLevelFileAndIsNotMadeAgain) {
  ScratchDir scratch;
  const std::string out = scratch / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  // remove() succeeds only on an empty folder, so this also confirms that starting a set puts
  // nothing into it.
  ASSERT_TRUE(std::filesystem::remove(out));
  errno = 0;
  EXPECT_EQ(writeLevel(makeFrames(2, 0), 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(out));
}

// The folder is held open from InitDcmWriter on: a link put in its place later does not take
// the files elsewhere.
TEST(WriterFailures, LinkPutInPlaceOfTheFolderLaterIsNotFollowed) {
  ScratchDir scratch;
  const std::string out = scratch / "set", moved = scratch / "moved", elsewhere = scratch / "else";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 1.0f), 0);
  // A rename keeps the folder itself and changes only its name, so the writer's open folder is now
  // the one called moved. The level file must appear there, although the path given to
  // InitDcmWriter leads to elsewhere by then.
  std::filesystem::rename(out, moved);
  std::filesystem::create_directory_symlink(elsewhere, out);
  ASSERT_EQ(writeLevel(makeFrames(2, 0), 1), 0);
  EXPECT_EQ(listFolder(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(listFolder(moved), std::vector<std::string>{"downsample-1-frames-0-2"});
}

}  // namespace
}  // namespace quillmere_test
