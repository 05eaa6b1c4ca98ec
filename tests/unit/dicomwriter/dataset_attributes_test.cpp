// The attributes of a complete set (four levels, overview, label), read back with dcmdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

// Describes one DcmWriteLineData call, which yields one file. The name holds the half-open frame
// range within the level: level 1 gets 3 frames and then 2, so its files are 0-3 and 3-5. The
// tests also rely on the order of the entries, which is the order of writing.
struct LevelCall {
  const char* file;  // final name, key of the dumps
  int level;
  int frames;
};
// Level 1 and 3 come in two calls each, levels 2 and 4 in one.
const LevelCall kCalls[] = {
    {"downsample-1-frames-0-3.dcm", 1, 3},      {"downsample-1-frames-3-5.dcm", 1, 2},
    {"downsample-2-frames-0-2.dcm", 2, 2},      {"downsample-3-frames-0-100.dcm", 3, 100},
    {"downsample-3-frames-100-128.dcm", 3, 28}, {"downsample-4-frames-0-1.dcm", 4, 1},
};
// Frames are square, so this one value serves as width and height, both for the generated JPEGs
// and for the writer's setup.
constexpr int kTile = 256;

// The ratios are compared as text, so they need the same six decimals that the files carry.
std::string formatRatio(double ratio) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", ratio);
  return text;
}

// "%Y%m%d%H%M%S" of the current UTC time, the date and time the files carry, run together.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Converts into a local struct and in UTC, so the machine's time zone has no influence on the
  // comparisons.
  gmtime_r(&now, &utc);
  char text[32];
  // strftime fills the buffer and returns its length, which the string is then built from.
  // Fourteen digits and the terminator fit easily into the 32 bytes.
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc));
}

// Builds one set for the whole suite and dumps each file once; the tests then compare the stored
// dumps. They must leave this shared state unchanged, as each of them may run after any other.
class CompleteSet : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Taken before the writer starts; together with after_ it encloses any time the writer can
    // have put into the files.
    before_ = utcNow();
    dir_ = std::make_unique<ScratchDir>();
    const std::string out = *dir_ / "set";
    // The writer's functions take no handle: the later calls belong to the set started here. The
    // tests find the 4 levels, the tile size and the scale 20 again in the files.
    ASSERT_EQ(InitDcmWriter(out.c_str(), 4, kTile, kTile, 20.0f), 0);
    // Runs on across calls, so the 136 frames use seeds 0 to 135, clear of 1000 and 1001 for the
    // overview and the label.
    int seed = 0;
    for (const LevelCall& call : kCalls) {
      std::vector<std::vector<unsigned char>> jpegs;
      std::vector<unsigned char*> frames;
      std::vector<int> sizes;
      int64_t total = 0;
      for (int i = 0; i < call.frames; ++i) jpegs.push_back(makeJpeg(kTile, kTile, seed++));
      // The writer gets bare pointers into these buffers, so jpegs has to stay alive and unchanged
      // until DcmWriteLineData has returned.
      for (auto& jpeg : jpegs) {
        frames.push_back(jpeg.data());
        sizes.push_back(static_cast<int>(jpeg.size()));
        total += static_cast<int64_t>(jpeg.size());
      }
      // Uncompressed size over compressed size, for the frames of this call only. Three frames
      // come to 256 * 3 * 256 * 3 = 589824 bytes, divided by the sum of their JPEG sizes. Files of
      // the same level can therefore have different ratios.
      ratios_.push_back(formatRatio(double(kTile) * 3 * kTile * call.frames / double(total)));
      ASSERT_EQ(DcmWriteLineData(frames, sizes, call.level), 0);
    }
    // Has to be listed before DcmRewriteSizeData, after which the files carry their .dcm names.
    provisionalNames_ = listFolder(out);
    // Physical width and height in millimetres, then the pixel size of level 1. This gives 0.1 /
    // 400 = 0.05 / 200 = 0.00025 mm per pixel in both directions, the base of the spacings in the
    // attribute table.
    ASSERT_EQ(DcmRewriteSizeData(0.1, 0.05, 400, 200), 0);
    const std::vector<unsigned char> overview = makeJpeg(128, 96, 1000);
    const std::vector<unsigned char> label = makeJpeg(64, 32, 1001);
    // The last argument selects the image: -1 writes the overview as 1_map.dcm, -2 the label as
    // 2.dcm. The cast is needed because the parameter is a pointer to non-const bytes.
    ASSERT_EQ(DcmWriteMapLabel(const_cast<unsigned char*>(overview.data()),
                               static_cast<int>(overview.size()), 128, 96, -1),
              0);
    ASSERT_EQ(DcmWriteMapLabel(const_cast<unsigned char*>(label.data()),
                               static_cast<int>(label.size()), 64, 32, -2),
              0);
    after_ = utcNow();
    finalNames_ = listFolder(out);
    // Dumped only after the last write, because the level files are completed by the rewrite and
    // the overview refers to them.
    for (const LevelCall& call : kCalls) dumps_.emplace(call.file, DcmDump(out + "/" + call.file));
    dumps_.emplace("1_map.dcm", DcmDump(out + "/1_map.dcm"));
    dumps_.emplace("2.dcm", DcmDump(out + "/2.dcm"));
  }
  static void TearDownTestSuite() {
    // Static members outlive the suite, so they are released here instead of at program exit.
    dumps_.clear();
    dir_.reset();
  }
  // at() throws for a name that was not dumped, so a mistyped file name cannot pass as an empty
  // dump.
  static const DcmDump& dump(const std::string& file) { return dumps_.at(file); }
  // Read from the label, which makes it the reference that the other files are compared with.
  static std::string series() { return dump("2.dcm").one("(0020,000e)").value; }

  static inline std::unique_ptr<ScratchDir> dir_;
  static inline std::vector<std::string> provisionalNames_, finalNames_, ratios_;
  static inline std::string before_, after_;  // UTC "%Y%m%d%H%M%S" around the writes
  static inline std::map<std::string, DcmDump> dumps_;
};

TEST_F(CompleteSet, ProvisionalNamesGiveWayToDcmNames) {
  EXPECT_EQ(provisionalNames_,
            (std::vector<std::string>{"downsample-1-frames-0-3", "downsample-1-frames-3-5",
                                      "downsample-2-frames-0-2", "downsample-3-frames-0-100",
                                      "downsample-3-frames-100-128", "downsample-4-frames-0-1"}));
  std::vector<std::string> expected = {"1_map.dcm", "2.dcm"};
  for (const LevelCall& call : kCalls) expected.push_back(call.file);
  // The vectors are compared element by element, so the expected names need the sorted order of
  // the listing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(finalNames_, expected);
}

TEST_F(CompleteSet, DcmftestAcceptsEveryFile) {
  for (const std::string& name : finalNames_) {
    const std::string path = *dir_ / ("set/" + name);
    const CommandResult result = runCommand("dcmftest " + shellQuote(path));
    // The whole output is compared, so an extra message fails the test as well as a "no".
    EXPECT_EQ(result.output, "yes: " + path + "\n");
  }
}

// One row of the attribute table. `value` is matched exactly, except that "$SERIES", "$STUDY",
// "$DATE" and "$TIME" stand for the set's UIDs and content date and time, and a leading "~"
// makes the rest a glob (globMatch).
// vr nullptr: the attribute must be absent.
struct Row {
  // Tags joined by "/" lead into sequences: the last one is the attribute, those before it are the
  // sequences that contain it.
  const char* path;
  const char* vr;
  std::string value;
};
// Ties a list of rows to the dump they are checked against; the name must be a key of dumps_.
struct FileRows {
  const char* file;
  std::vector<Row> rows;
};

// The value text that dcmdump prints for a sequence without items. Rows with it demand that the
// sequence is present but empty, which is not the same as absent.
constexpr const char* kEmptySequence = "(Sequence with undefined length #=0)";

// Rows shared by level files, overview and label; the callers append what differs. Numbers are
// passed as text because the dump is text. Here rows and columns are the size of one frame, not of
// the whole pixel matrix.
std::vector<Row> commonRows(const char* instanceNumber, const char* frames, const char* rows,
                            const char* columns) {
  return {
      {"(0008,0016)", "UI", "1.2.840.10008.5.1.4.1.1.77.1.6"},
      {"(0008,0018)", "UI", "~2.25.#*"},
      {"(0008,0023)", "DA", "~########"},
      {"(0008,002a)", "DT", "~##############+0000"},
      {"(0008,0033)", "TM", "~######"},
      {"(0008,0060)", "CS", "SM"},
      {"(0008,2111)", "ST", ""},
      {"(0020,000d)", "UI", "$STUDY"},
      {"(0020,000e)", "UI", "$SERIES"},
      {"(0020,0011)", "IS", "1"},  // a slide is one series
      {"(0020,0013)", "IS", instanceNumber},
      {"(0020,9311)", "CS", "TILED_FULL"},
      {"(0028,0002)", "US", "3"},
      {"(0028,0004)", "CS", "YBR_FULL_422"},
      {"(0028,0006)", "US", "0"},
      {"(0028,0008)", "IS", frames},
      {"(0028,0010)", "US", rows},
      {"(0028,0011)", "US", columns},
      {"(0028,0100)", "US", "8"},
      {"(0028,0101)", "US", "8"},
      {"(0028,0102)", "US", "7"},
      {"(0028,0103)", "US", "0"},
      {"(0028,2110)", "CS", "01"},
      {"(0028,2114)", "CS", "ISO_10918_1"},
      {"(0028,6010)", "US", "1"},
      {"(0048,0102)", "DS", "0\\1\\0\\1\\0\\0"},
      {"(0020,9221)/(0020,9164)", "UI", "~2.25.#*"},
      {"(7fe0,0010)", "OB", "~*"},
      // Patient and study: present, empty.
      {"(0010,0010)", "PN", ""},
      {"(0010,0020)", "LO", ""},
      {"(0010,0030)", "DA", ""},
      {"(0010,0040)", "CS", ""},
      // The study's date and time: the set's, as no attribute gives them.
      {"(0008,0020)", "DA", "$DATE"},
      {"(0008,0030)", "TM", "$TIME"},
      {"(0008,0090)", "PN", ""},
      {"(0020,0010)", "SH", ""},
      {"(0008,0050)", "SH", ""},
      {"(0020,0060)", nullptr, ""},  // a slide has no laterality
      // The set's frame of reference, equipment and specimen.
      {"(0020,0052)", "UI", "~2.25.#*"},
      {"(0020,1040)", "LO", "SLIDE_CORNER"},
      {"(0008,0070)", "LO", "Pyravert"},
      {"(0008,1090)", "LO", "Pyravert"},
      {"(0018,1000)", "LO", "0"},
      {"(0018,1020)", "LO", "~#*.#*.#*"},
      {"(0040,0512)", "LO", "set"},
      {"(0040,0513)", "SQ", kEmptySequence},
      {"(0040,0518)/(0008,0100)", "SH", "433466003"},
      {"(0040,0518)/(0008,0102)", "SH", "SCT"},
      {"(0040,0560)/(0040,0551)", "LO", "set"},
      {"(0040,0560)/(0040,0554)", "UI", "~2.25.#*"},
      {"(0040,0560)/(0040,0562)", "SQ", kEmptySequence},
      {"(0040,0560)/(0040,0610)", "SQ", kEmptySequence},
      {"(0040,0555)", "SQ", kEmptySequence},
      // What the image is.
      {"(0008,9206)", "CS", "VOLUME"},
      {"(0048,0011)", "CS", "AUTO"},
      {"(0048,0012)", "CS", "NO"},
      {"(0048,0303)", "UL", "1"},
      {"(0048,0008)/(0040,072a)", "DS", "0"},
      {"(0048,0008)/(0040,073a)", "DS", "0"},
      // One brightfield optical path in sRGB, at the objective power of the scan scale.
      {"(0048,0302)", "UL", "1"},
      {"(0048,0105)/(0048,0106)", "SH", "1"},
      {"(0048,0105)/(0022,0016)/(0008,0100)", "SH", "111744"},
      {"(0048,0105)/(0022,0016)/(0008,0102)", "SH", "DCM"},
      {"(0048,0105)/(0048,0108)/(0008,0100)", "SH", "414298005"},
      {"(0048,0105)/(0048,0108)/(0008,0102)", "SH", "SCT"},
      {"(0048,0105)/(0028,2000)", "OB", "~00\\00\\09\\d0\\*\\6d\\6e\\74\\72\\52\\47\\42\\20*"},
      {"(0048,0105)/(0028,2002)", "CS", "SRGB"},
      {"(0048,0105)/(0048,0112)", "DS", "20"},
  };
}

std::vector<Row> levelRows(int level, const char* instanceNumber, const char* frames,
                           const char* matrixColumns, const char* matrixRows, const char* spacing) {
  // Only level 1 holds scanned pixels; the smaller levels are computed from them and have to say
  // so. The same value is expected again in the frame type within the functional groups.
  const char* type =
      level == 1 ? "ORIGINAL\\PRIMARY\\VOLUME\\NONE" : "DERIVED\\PRIMARY\\VOLUME\\RESAMPLED";
  // The frame size is the tile size at each level, even at level 4, whose matrix of 50 x 25 is
  // smaller than one tile.
  std::vector<Row> rows = commonRows(instanceNumber, frames, "256", "256");
  // The physical size does not shrink with the level, so it is the same in each file. It is stored
  // in single precision, and 0.1 and 0.05 print with nine digits as 0.100000001 and 0.0500000007.
  rows.insert(rows.end(), {
                              {"(0008,0008)", "CS", type},
                              {"(0048,0006)", "UL", matrixColumns},
                              {"(0048,0007)", "UL", matrixRows},
                              {"(0048,0001)", "FL", "0.100000001"},
                              {"(0048,0002)", "FL", "0.0500000007"},
                              {"(0048,0003)", "FL", "1"},
                              {"(5200,9229)/(0028,9110)/(0018,0050)", "DS", "0.001000"},
                              {"(0048,0010)", "CS", "NO"},
                              {"(0028,0301)", "CS", "NO"},
                              {"(0029,0010)", nullptr, ""},  // no private block
                              {"(5200,9229)/(0028,9110)/(0028,0030)", "DS", spacing},
                              {"(5200,9229)/(0040,0710)/(0008,9007)", "CS", type},
                              {"(0029,1010)", nullptr, ""},
                              {"(0029,1071)", nullptr, ""},
                          });
  return rows;
}

// For a level that is split over several files. The index counts the parts from 1, the offset
// counts frames from 0: the second file of level 3 has index 2 and offset 100, since 100 frames
// come before it.
std::vector<Row> concatenated(std::vector<Row> rows, const char* index, const char* offset) {
  rows.insert(rows.end(), {
                              {"(0020,0242)", "UI", "~2.25.#*"},
                              {"(0020,9161)", "UI", "~2.25.#*"},
                              {"(0020,9162)", "US", index},
                              {"(0020,9228)", "UL", offset},
                          });
  return rows;
}

// A level written in one call is complete in one file, so the attributes that link the parts of a
// concatenation must be absent, not merely empty.
std::vector<Row> single(std::vector<Row> rows) {
  rows.insert(rows.end(), {{"(0020,0242)", nullptr, ""},
                           {"(0020,9161)", nullptr, ""},
                           {"(0020,9162)", nullptr, ""},
                           {"(0020,9228)", nullptr, ""}});
  return rows;
}

// The image is a single frame, so its pixel matrix is exactly as large as the frame and the same
// two values are used for both. Mind the order of the parameters: rows come before columns.
std::vector<Row> mapLabelRows(const char* type, const char* instanceNumber, const char* rows,
                              const char* columns) {
  std::vector<Row> out = commonRows(instanceNumber, "1", rows, columns);
  out.insert(out.end(), {
                            {"(0008,0008)", "CS", type},
                            {"(0048,0006)", "UL", columns},
                            {"(0048,0007)", "UL", rows},
                            {"(0029,0010)", "LO", "QUILLMERE LEVEL INDEX"},
                            // Once IS, which "20.000000" is not: the text stays, as a DS.
                            {"(0029,1071)", "DS", "20.000000"},
                            // Both show the label, so both show what it says.
                            {"(0048,0010)", "CS", "YES"},
                            {"(0028,0301)", "CS", "YES"},
                            // No physical size: not the levels', and their own is not known.
                            {"(0048,0001)", nullptr, ""},
                            {"(0048,0002)", nullptr, ""},
                            {"(0048,0003)", nullptr, ""},
                            {"(5200,9229)/(0028,9110)", "SQ", "~*"},
                            {"(5200,9229)/(0028,9110)/(0028,0030)", nullptr, ""},
                            {"(5200,9229)/(0028,9110)/(0018,0050)", nullptr, ""},
                            {"(5200,9229)/(0040,0710)/(0008,9007)", "CS", type},
                            {"(0020,9161)", nullptr, ""},
                            {"(0020,0242)", nullptr, ""},
                        });
  return out;
}

std::vector<FileRows> attributeTable() {
  const char* q = "0.000250\\0.000250";
  std::vector<Row> overview = mapLabelRows("ORIGINAL\\PRIMARY\\OVERVIEW\\NONE", "1", "96", "128");
  // Only the overview carries the index of the levels. The barcode and label text attributes
  // belong to label images and must be absent here.
  overview.insert(
      overview.end(),
      {{"(0029,1010)", "SQ", "~*"}, {"(2200,0005)", nullptr, ""}, {"(2200,0002)", nullptr, ""}});
  std::vector<Row> label = mapLabelRows("ORIGINAL\\PRIMARY\\LABEL\\NONE", "2", "32", "64");
  // The reverse of the overview: no level index, while barcode and label text are present with
  // empty values, as nothing supplied them.
  label.insert(
      label.end(),
      {{"(0029,1010)", nullptr, ""}, {"(2200,0005)", "LT", ""}, {"(2200,0002)", "UT", ""}});
  return {
      {"downsample-1-frames-0-3.dcm",
       concatenated(levelRows(1, "3", "3", "400", "200", q), "1", "0")},
      {"downsample-1-frames-3-5.dcm",
       concatenated(levelRows(1, "3", "2", "400", "200", q), "2", "3")},
      {"downsample-2-frames-0-2.dcm",
       single(levelRows(2, "4", "2", "200", "100", "0.000500\\0.000500"))},
      {"downsample-3-frames-0-100.dcm",
       concatenated(levelRows(3, "5", "100", "100", "50", "0.001000\\0.001000"), "1", "0")},
      {"downsample-3-frames-100-128.dcm",
       concatenated(levelRows(3, "5", "28", "100", "50", "0.001000\\0.001000"), "2", "100")},
      {"downsample-4-frames-0-1.dcm",
       single(levelRows(4, "6", "1", "50", "25", "0.002000\\0.002000"))},
      {"1_map.dcm", overview},
      {"2.dcm", label},
  };
}

TEST_F(CompleteSet, EveryAttributeHasItsVrAndValue) {
  // UIDs and times differ from run to run, so they are taken from the label. For the other files
  // the table thereby checks agreement with it.
  const std::string study = dump("2.dcm").one("(0020,000d)").value;
  const std::string date = dump("2.dcm").one("(0008,0023)").value;
  const std::string time = dump("2.dcm").one("(0008,0033)").value;
  // The label would agree with itself whatever it held, so the form of both UIDs is checked
  // separately. The prefix 2.25 is the standard root for UIDs made from a UUID.
  EXPECT_TRUE(globMatch("2.25.#*", study)) << study;
  EXPECT_TRUE(globMatch("2.25.#*", series())) << series();
  for (const FileRows& file : attributeTable()) {
    const DcmDump& d = dump(file.file);
    // Stops here if the file could not be dumped; otherwise the rows that demand absence would
    // pass on an empty dump.
    ASSERT_TRUE(d.ok()) << file.file;
    for (const Row& row : file.rows) {
      SCOPED_TRACE(std::string(file.file) + " " + row.path);
      if (row.vr == nullptr) {
        EXPECT_FALSE(d.has(row.path));
        continue;
      }
      const DumpedElement e = d.one(row.path);
      EXPECT_EQ(e.vr, row.vr);
      std::string expected = row.value;
      // The first pair is typed in full because bare braces give the compiler no element type to
      // deduce. A value without any of the tokens passes through unchanged.
      for (auto [token, uid] : {std::pair<std::string, std::string>{"$SERIES", series()},
                                {"$STUDY", study},
                                {"$DATE", date},
                                {"$TIME", time}}) {
        if (size_t at = expected.find(token); at != std::string::npos)
          expected.replace(at, token.size(), uid);
      }
      // The mark is dropped before matching. Rows without it are compared literally, so characters
      // that are special in a glob have no effect there.
      if (!expected.empty() && expected[0] == '~')
        EXPECT_TRUE(globMatch(expected.substr(1), e.value)) << e.value;
      else
        EXPECT_EQ(e.value, expected);
    }
  }
}

// Complements the table, which cannot notice an attribute it has no row for. Only the top level is
// covered; what sequences contain is left to the other tests.
TEST_F(CompleteSet, NothingOutsideTheTableIsWritten) {
  // An attribute newly added to the writer has to be entered here too. Some entries have no row in
  // the table because a test of their own checks them, such as the compression ratio (0028,2112)
  // and the dimension index (0020,9222).
  const std::set<std::string> allowed = {
      "(0008,0008)", "(0008,0016)", "(0008,0018)", "(0008,0023)", "(0008,002a)", "(0008,0033)",
      "(0008,0060)", "(0008,2111)", "(0020,000d)", "(0020,000e)", "(0020,0011)", "(0020,0013)",
      "(0020,0052)", "(0020,0242)", "(0020,9161)", "(0020,9162)", "(0020,9228)", "(0020,9221)",
      "(0020,9222)", "(0020,9311)", "(0028,0002)", "(0028,0004)", "(0028,0006)", "(0028,0008)",
      "(0028,0010)", "(0028,0011)", "(0028,0100)", "(0028,0101)", "(0028,0102)", "(0028,0103)",
      "(0028,2110)", "(0028,2112)", "(0028,2114)", "(0028,6010)", "(0029,1010)", "(0029,1071)",
      "(0048,0001)", "(0048,0002)", "(0048,0006)", "(0048,0007)", "(0048,0012)", "(0048,0102)",
      "(5200,9229)", "(7fe0,0010)",
      // Added for the archive's validator: patient, study, equipment, specimen, optics.
      "(0008,0020)", "(0008,0030)", "(0008,0050)", "(0008,0070)", "(0008,0090)", "(0008,1090)",
      "(0008,9206)", "(0010,0010)", "(0010,0020)", "(0010,0030)", "(0010,0040)", "(0018,1000)",
      "(0018,1020)", "(0020,0010)", "(0020,1040)", "(0028,0301)", "(0029,0010)", "(0040,0512)",
      "(0040,0513)", "(0040,0518)", "(0040,0555)", "(0040,0560)", "(0048,0003)", "(0048,0008)",
      "(0048,0010)", "(0048,0011)", "(0048,0105)", "(0048,0302)", "(0048,0303)", "(2200,0002)",
      "(2200,0005)"};
  for (const auto& [file, d] : dumps_) {
    std::istringstream lines(d.text());
    std::string line;
    bool inDataset = false;
    while (std::getline(lines, line)) {
      // The dump begins with the file meta header, whose elements are not part of this list. The
      // flag stays set from the data set's heading to the end.
      if (line.rfind("# Dicom-Data-Set", 0) == 0) inDataset = true;
      // dcmdump indents the content of sequences, so a line that starts with "(" is an element of
      // the top level.
      if (!inDataset || line.empty() || line[0] != '(') continue;  // top level only
      // A printed tag such as "(0008,0008)" is 11 characters long.
      const std::string tag = line.substr(0, 11);
      // The delimiter that closes a sequence of undefined length is printed unindented too, but it
      // is not an attribute.
      if (tag == "(fffe,e0dd)") continue;
      EXPECT_TRUE(allowed.count(tag)) << file << " carries " << tag;
    }
  }
}

TEST_F(CompleteSet, ContentDateAndTimeAreUtcAtBuildTime) {
  for (const auto& [file, d] : dumps_) {
    // Date and time joined give the same 14 digits that utcNow returns.
    const std::string stamp = d.one("(0008,0023)").value + d.one("(0008,0033)").value;
    // Strings of digits of equal length sort in time order. Equality is allowed because the stamps
    // have whole seconds and the set may be built within one.
    EXPECT_LE(before_, stamp) << file;
    EXPECT_LE(stamp, after_) << file;
  }
}

TEST_F(CompleteSet, CompressionRatioIsUncompressedOverFrameBytes) {
  for (size_t i = 0; i < std::size(kCalls); ++i) {
    // ratios_ was filled in the order of kCalls, so the same index names the same file.
    EXPECT_EQ(dump(kCalls[i].file).one("(0028,2112)").value, ratios_[i]) << kCalls[i].file;
  }
}

TEST_F(CompleteSet, ConcatenationsShareTheirSourceAndConcatenationUidPerLevel) {
  // The first tag is the UID of the source instance that was split, the second that of the
  // concatenation. Both follow the same rule, so both go through the same checks.
  for (const char* tag : {"(0020,0242)", "(0020,9161)"}) {
    SCOPED_TRACE(tag);
    const auto uid = [&](const char* file) { return dump(file).one(tag).value; };
    EXPECT_EQ(uid("downsample-1-frames-0-3.dcm"), uid("downsample-1-frames-3-5.dcm"));
    EXPECT_EQ(uid("downsample-3-frames-0-100.dcm"), uid("downsample-3-frames-100-128.dcm"));
    // Sharing must end at the level: one UID for the whole set would pass the two checks before
    // this one, yet join levels 1 and 3 into one image.
    EXPECT_NE(uid("downsample-1-frames-0-3.dcm"), uid("downsample-3-frames-0-100.dcm"));
  }
  // The two UIDs name different things, so one value must not serve for both.
  EXPECT_NE(dump("downsample-1-frames-0-3.dcm").one("(0020,0242)").value,
            dump("downsample-1-frames-0-3.dcm").one("(0020,9161)").value);
}

// Both items once pointed at the column position, so no reader could tell rows apart.
TEST_F(CompleteSet, DimensionIndexPointsAtColumnThenRowPosition) {
  for (const auto& [file, d] : dumps_) {
    SCOPED_TRACE(file);
    // Both index items have to name the dimension organization that this very file declares.
    const std::string uid = d.one("(0020,9221)/(0020,9164)").value;
    const auto uids = d.all("(0020,9222)/(0020,9164)");
    const auto groups = d.all("(0020,9222)/(0020,9167)");
    const auto indexes = d.all("(0020,9222)/(0020,9165)");
    // The sizes are checked first because the loop and the checks after it use fixed positions.
    ASSERT_EQ(uids.size(), 2u);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(indexes.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(uids[i].value, uid);
      // Both dimensions lie in the same functional group, the plane position on the slide; only
      // the attribute within it tells them apart.
      EXPECT_EQ(groups[i].vr + " " + groups[i].value, "AT (0048,021a)");
    }
    // The order matters, as the first item is the first dimension: column position, then row
    // position.
    EXPECT_EQ(indexes[0].vr + " " + indexes[0].value, "AT (0048,021e)");
    EXPECT_EQ(indexes[1].vr + " " + indexes[1].value, "AT (0048,021f)");
  }
}

// One specimen, series number, and content, study and acquisition times for all files of a set
// (taken once, when it starts); the next set gets fresh UIDs (every slide once shared one
// constant frame of reference and 2014 date).
TEST_F(CompleteSet, SetWideValuesAreSharedWithinTheSetOnly) {
  // The frame of reference is missing from this list because the overview and the label each have
  // their own.
  const char* shared[] = {"(0040,0560)/(0040,0554)",
                          "(0008,002a)",
                          "(0008,0023)",
                          "(0008,0033)",
                          "(0008,0020)",
                          "(0008,0030)",
                          "(0020,0011)"};
  std::map<std::string, std::string> first;
  for (const char* path : shared) first[path] = dump("2.dcm").one(path).value;
  for (const auto& [file, d] : dumps_) {
    for (const char* path : shared) EXPECT_EQ(d.one(path).value, first[path]) << file << path;
  }
  // The acquisition time ends in the offset "+0000"; its first 14 characters are the date and time
  // in the form of before_ and after_.
  const std::string stamp = first["(0008,002a)"].substr(0, 14);
  EXPECT_LE(before_, stamp);
  EXPECT_LE(stamp, after_);
  // Acquisition and content times come from one reading of the clock. Two readings could differ
  // whenever a second passes between them.
  EXPECT_EQ(stamp, first["(0008,0023)"] + first["(0008,0033)"]);

  // A smallest possible second set: one level with one frame. Starting it does not disturb the
  // fixture, whose files were dumped beforehand.
  ScratchDir other;
  const std::string out = other / "next";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 20.0f), 0);
  std::vector<unsigned char> jpeg = makeJpeg(kTile, kTile, 7);
  ASSERT_EQ(DcmWriteLineData({jpeg.data()}, {static_cast<int>(jpeg.size())}, 1), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.05, 400, 200), 0);
  // The single frame gives the range 0-1 in the name, and the .dcm name exists because the rewrite
  // has run.
  const DcmDump next(out + "/downsample-1-frames-0-1.dcm");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.one("(0020,0052)").value, dump(kCalls[0].file).one("(0020,0052)").value);
  EXPECT_NE(next.one("(0040,0560)/(0040,0554)").value, first["(0040,0560)/(0040,0554)"]);
  EXPECT_EQ(next.one("(0040,0512)").value, "next");  // the container is named after the folder
}

// The levels share one frame of reference; the overview and the label, whose place and scale on
// the slide are not known, each have their own.
TEST_F(CompleteSet, LevelsOverviewAndLabelHaveThreeFramesOfReference) {
  const std::string levels = dump(kCalls[0].file).one("(0020,0052)").value;
  for (const LevelCall& call : kCalls)
    EXPECT_EQ(dump(call.file).one("(0020,0052)").value, levels) << call.file;
  // A set drops duplicates, so any two images that shared a frame of reference would leave fewer
  // than three entries.
  const std::set<std::string> frames = {levels, dump("1_map.dcm").one("(0020,0052)").value,
                                        dump("2.dcm").one("(0020,0052)").value};
  EXPECT_EQ(frames.size(), 3u);
}

TEST_F(CompleteSet, OverviewIndexesEveryLevelAndFile) {
  const DcmDump& d = dump("1_map.dcm");
  // Collects the matches in the order of the dump, each as VR and value, so one comparison checks
  // number, order, type and content of the entries.
  const auto values = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const DumpedElement& e : d.all(path)) out.push_back(e.vr + " " + e.value);
    return out;
  };
  EXPECT_EQ(values("(0029,1010)/(0029,1050)"), std::vector<std::string>{"UL 1"});
  EXPECT_EQ(values("(0029,1010)/(0029,1070)"),
            std::vector<std::string>{"OB 63\\60\\80\\00\\65\\20\\96\\80\\b2\\01"});
  // One entry per level, not per file, as columns and rows, from the largest matrix to the
  // smallest.
  EXPECT_EQ(values("(0029,1010)/(0029,1020)"),
            (std::vector<std::string>{"UL 400\\200", "UL 200\\100", "UL 100\\50", "UL 50\\25"}));
  EXPECT_EQ(values("(0029,1010)/(0029,1060)").size(), 4u);
  std::vector<std::string> uids, frames;
  // The references go by file, so the split levels 1 and 3 appear twice and there are six in all.
  // They are expected in the order of writing, with the frame count of the file rather than of the
  // level.
  for (const LevelCall& call : kCalls) {
    uids.push_back("UI " + dump(call.file).one("(0008,0018)").value);
    frames.push_back("IS " + std::to_string(call.frames));
  }
  EXPECT_EQ(values("(0029,1010)/(0029,1060)/(0008,1155)"), uids);
  EXPECT_EQ(values("(0029,1010)/(0029,1060)/(0028,0008)"), frames);
}

// dciodvfy (dicom3tools) checks every file of a set whose frames match its pixel matrices
// (2 x 1 tiles, then 1) against the whole-slide image definition: no error. Its DICOMDIR
// warnings name exactly the keys the host did not give (the set has all others), and the
// overview's private level index and both images' scan scale, which it has no dictionary for,
// warn as unrecognized tags.
TEST(ConsistentSet, DciodvfyFindsNoErrorAndWarnsOnlyOfWhatWasNotGiven) {
  // The part of the message before the name of the key. What follows it on the line is compared
  // with the expected keys.
  const std::string dicomdir =
      "Warning - Missing attribute or value that would be needed to build DICOMDIR - ";
  struct Case {
    const char* name;
    const char* attributes;
    std::set<std::string> warnings;  // the DICOMDIR keys warned of, in every file
  } cases[] = {
      {"no attributes", nullptr, {"Patient ID", "Study ID"}},
      {"patient and study identified", R"({"PatientID": "P1", "StudyID": "S1"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string out = dir / "slide";
    // The attributes are handed over before the set starts, so that they are in place when
    // InitDcmWriter runs.
    if (c.attributes != nullptr) {
      ASSERT_EQ(DcmSetAttributes(c.attributes, nullptr, 0), 0);
    }
    ASSERT_EQ(InitDcmWriter(out.c_str(), 2, 16, 16, 40.0f), 0);
    // Two tiles of 16 x 16 cover the 32 x 16 matrix of level 1. Level 2 is 16 x 8 and needs one
    // tile, for which the first JPEG is used again.
    std::vector<unsigned char> a = makeJpeg(16, 16, 1), b = makeJpeg(16, 16, 2);
    ASSERT_EQ(DcmWriteLineData({a.data(), b.data()},
                               {static_cast<int>(a.size()), static_cast<int>(b.size())}, 1),
              0);
    ASSERT_EQ(DcmWriteLineData({a.data()}, {static_cast<int>(a.size())}, 2), 0);
    // 0.008 / 32 and 0.004 / 16 both give 0.00025 mm, so the pixels are square.
    ASSERT_EQ(DcmRewriteSizeData(0.008, 0.004, 32, 16), 0);
    std::vector<unsigned char> overview = makeJpeg(48, 16, 3), label = makeJpeg(16, 16, 4);
    ASSERT_EQ(DcmWriteMapLabel(overview.data(), static_cast<int>(overview.size()), 48, 16, -1), 0);
    ASSERT_EQ(DcmWriteMapLabel(label.data(), static_cast<int>(label.size()), 16, 16, -2), 0);
    const std::vector<std::string> names = listFolder(out);
    // Two level files, the overview and the label. A missing file would otherwise just mean fewer
    // checks.
    ASSERT_EQ(names.size(), 4u);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // Merges the error stream into the output, so messages on either stream are examined.
      const CommandResult result = runCommand("dciodvfy " + shellQuote(out + "/" + name) + " 2>&1");
      // Shows that the tool ran and recognized the kind of image. Without this, empty output would
      // pass in the case that expects no warnings.
      EXPECT_NE(result.output.find("VLWholeSlideMicroscopyImage"), std::string::npos)
          << result.output;
      std::istringstream lines(result.output);
      // Each key is kept once, however often the tool repeats its warning.
      std::set<std::string> warned;
      for (std::string line; std::getline(lines, line);) {
        // From here each line has to be accounted for: the name of the definition, a DICOMDIR key
        // or a private tag. Anything else, error messages included, reaches the expectation at the
        // end of the loop and fails.
        if (line == "VLWholeSlideMicroscopyImage") continue;
        if (line.rfind(dicomdir, 0) == 0) {
          warned.insert(line.substr(dicomdir.size()));
          continue;
        }
        // Only the files that carry private elements warn of them: never a level file.
        const bool privateTag = line.rfind("(0x0029,0x10", 0) == 0 &&
                                line.find("Warning - Unrecognized tag") != std::string::npos;
        EXPECT_TRUE(privateTag && name.rfind("downsample-", 0) != 0) << line;
      }
      // Compared as a whole, so a warning that fails to appear is reported just like one too many.
      EXPECT_EQ(warned, c.warnings);
    }
  }
}

// Each case writes one one-frame file per level of three and rewrites with its own sizes.
struct GeometryCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  double widthMm, heightMm;
  int widthPx, heightPx;
  // One entry per level, starting with level 1. A spacing gives the distance between rows first,
  // so it comes from the height: 0.2 mm over 400 rows gives 0.000500, then 0.1 mm over 400 columns
  // gives 0.000250.
  std::vector<std::string> columns, rows, spacings;
  // Whether the physical width and height are written. This depends on the millimetres alone: a
  // zero pixel size still leaves them in the file.
  bool imagedVolume;
};

class RewriteGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(RewriteGeometry, LevelsGetTheirMatrixSizeAndSpacing) {
  const GeometryCase& c = GetParam();
  ScratchDir dir;
  const std::string out = dir / "set";
  ASSERT_EQ(InitDcmWriter(out.c_str(), 3, 16, 16, 1.0f), 0);
  // The same JPEG serves for each level. The frame count does not fit the matrix sizes, which is
  // fine here because only the rewritten numbers are examined.
  std::vector<unsigned char> jpeg = makeJpeg(16, 16, 3);
  for (int level = 1; level <= 3; ++level)
    ASSERT_EQ(DcmWriteLineData({jpeg.data()}, {static_cast<int>(jpeg.size())}, level), 0);
  // The rewrite must not print to standard output; the capture has to start before the call to
  // catch anything.
  testing::internal::CaptureStdout();
  ASSERT_EQ(DcmRewriteSizeData(c.widthMm, c.heightMm, c.widthPx, c.heightPx), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const DcmDump d(out + "/downsample-" + std::to_string(level) + "-frames-0-1.dcm");
    ASSERT_TRUE(d.ok());
    // Levels count from 1, the vectors from 0.
    EXPECT_EQ(d.one("(0048,0006)").value, c.columns[level - 1]);
    EXPECT_EQ(d.one("(0048,0007)").value, c.rows[level - 1]);
    EXPECT_EQ(d.one("(5200,9229)/(0028,9110)/(0028,0030)").value, c.spacings[level - 1]);
    // Must be absent, not zero, when the physical size is unknown, so presence is compared with
    // the flag in both directions.
    EXPECT_EQ(d.has("(0048,0001)"), c.imagedVolume);
    EXPECT_EQ(d.has("(0048,0002)"), c.imagedVolume);
  }
}

// In the odd case the matrix is halved with integer division, 1001 to 500 to 250, while the
// spacing is doubled from level 1: 1.001 / 1001 = 0.001, then 0.002 and 0.004. Dividing 1.001 by
// the 500 columns of level 2 would give 0.002002 instead. With a zero pixel size the division is
// not possible, and the spacing has to come out as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteGeometry,
    testing::Values(GeometryCase{"OddWidthHalvesTowardZero",
                                 1.001,
                                 0.601,
                                 1001,
                                 601,
                                 {"1001", "500", "250"},
                                 {"601", "300", "150"},
                                 {"0.001000\\0.001000", "0.002000\\0.002000", "0.004000\\0.004000"},
                                 true},
                    GeometryCase{"QuarterMicronSpacing",
                                 0.1,
                                 0.2,
                                 400,
                                 400,
                                 {"400", "200", "100"},
                                 {"400", "200", "100"},
                                 {"0.000500\\0.000250", "0.001000\\0.000500", "0.002000\\0.001000"},
                                 true},
                    GeometryCase{"ZeroPhysicalSizeWritesNoImagedVolume",
                                 0.0,
                                 0.0,
                                 400,
                                 200,
                                 {"400", "200", "100"},
                                 {"200", "100", "50"},
                                 {"0.000000\\0.000000", "0.000000\\0.000000", "0.000000\\0.000000"},
                                 false},
                    GeometryCase{"ZeroPixelSizeWritesZeroSpacingNotInfinity",
                                 0.1,
                                 0.05,
                                 0,
                                 0,
                                 {"0", "0", "0"},
                                 {"0", "0", "0"},
                                 {"0.000000\\0.000000", "0.000000\\0.000000", "0.000000\\0.000000"},
                                 true}),
    [](const testing::TestParamInfo<GeometryCase>& row) { return row.param.name; });

}  // namespace
}  // namespace quillmere_test
