// The options entry's cases that only Linux can make: FIFOs among the slides (Windows has no
// such file), and DICOM sets read back with Debian's dcmdump (the Windows build has no DCMTK
// programs).
#include <sys/stat.h>

#include "tests/unit/api/convert_test.h"

namespace convert_test {
namespace {

TEST_F(ConvertTest, NamedSlidesConvertInTheCallersOrderUnderItsLogName) {
  for (const char* name : {"a.mvx", "b.mvx", "c.mvx", "f.mvxf"}) synth(src() + "/" + name);
  ASSERT_EQ(::mkfifo((src() + "/pipe.mvx").c_str(), 0644), 0);
  // c.mvx is not named; f.mvxf is named but fluorescence is off; gone.mvx does not exist.
  const char* const names[] = {"b.mvx", "pipe.mvx", "a.mvx", "f.mvxf", "gone.mvx"};
  PyravertOptions o = options(1);
  o.slideNames = names;
  o.slideNameCount = 5;
  o.logName = "MVXTIFF.shard-0-of-2.txt";
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  std::vector<std::string> order;
  for (const Result& r : results_) order.push_back(fs::path(r.source).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"b.mvx", "pipe.mvx", "a.mvx", "gone.mvx"}));
  EXPECT_EQ(find("pipe.mvx")->code, PYRAVERT_SLIDE_NOT_A_FILE);
  EXPECT_EQ(find("gone.mvx")->status, PYRAVERT_SLIDE_SKIPPED);
  EXPECT_EQ(destEntries(),
            (std::vector<std::string>{"MVXTIFF.shard-0-of-2.txt", "a.svs", "b.svs"}));
  const std::string log = readFile(dest() + "/MVXTIFF.shard-0-of-2.txt");
  EXPECT_LT(log.find("/b.mvx to "), log.find("/a.mvx to ")) << log;

  // The log name is refused as an output like the usual one; an empty list converts nothing.
  results_.clear();
  synth(src() + "/MVXTIFF.shard-0-of-2.txt.mvx");
  const char* const logSlide[] = {"MVXTIFF.shard-0-of-2.txt.mvx"};
  o = options(5);
  o.slideNames = logSlide;
  o.slideNameCount = 1;
  o.logName = "MVXTIFF.shard-0-of-2.txt";
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].code, PYRAVERT_SLIDE_OUTPUT_IS_LOG);
  results_.clear();
  o = options(1);
  o.slideNames = names;
  o.slideNameCount = 0;
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_NO_SLIDES);
  EXPECT_TRUE(results_.empty());
}

TEST_F(ConvertTest, EntriesThatAreNotRegularFilesAreNeverOpened) {
  synth(src() + "/a.mvx");
  ASSERT_EQ(::mkfifo((src() + "/pipe.mvx").c_str(), 0600), 0);  // opening it would block
  fs::create_symlink(src() + "/a.mvx", src() + "/link.mvx");
  fs::create_symlink(src() + "/pipe.mvx", src() + "/link-to-pipe.mvx");
  fs::create_directory(src() + "/folder.mvx");
  PyravertOptions o = options(1);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  ASSERT_EQ(results_.size(), 5u);
  struct Case {
    const char* slide;
    int32_t status;
    const char* reasonPart;
  } cases[] = {
      {"a.mvx", PYRAVERT_SLIDE_CONVERTED, ""},
      {"link.mvx", PYRAVERT_SLIDE_CONVERTED, ""},
      {"pipe.mvx", PYRAVERT_SLIDE_SKIPPED, "a FIFO"},
      {"link-to-pipe.mvx", PYRAVERT_SLIDE_SKIPPED, "a symbolic link to a FIFO"},
      {"folder.mvx", PYRAVERT_SLIDE_SKIPPED, "a folder"},
  };
  for (const Case& c : cases) {
    const Result* r = find(c.slide);
    ASSERT_NE(r, nullptr) << c.slide;
    EXPECT_EQ(r->status, c.status) << c.slide;
    EXPECT_NE(r->reason.find(c.reasonPart), std::string::npos) << c.slide << ": " << r->reason;
    EXPECT_EQ(r->code, c.status == PYRAVERT_SLIDE_SKIPPED ? PYRAVERT_SLIDE_NOT_A_FILE : 0);
  }
  EXPECT_EQ(destEntries(), (std::vector<std::string>{"MVXTIFF.txt", "a.svs", "link.svs"}));
  const std::string log = readFile(logPath());
  EXPECT_EQ(log.find("pipe"), std::string::npos) << log;
  EXPECT_EQ(log.find("folder"), std::string::npos) << log;
  // Only entries that are not slides: nothing to convert.
  fs::remove(src() + "/a.mvx");
  fs::remove(src() + "/link.mvx");
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_NO_SLIDES);
}

TEST_F(ConvertTest, ASlideReplacedByAFifoBeforeItsTurnIsNotOpened) {
  synth(src() + "/a.mvx");
  synth(src() + "/b.mvx");
  // When the first slide ends, the other one becomes a FIFO: opening it would block for ever.
  struct Swap {
    std::string folder;
    std::vector<Result>* results;
  } swap{src(), &results_};
  PyravertOptions o = options(1);
  o.context = &swap;
  o.onSlide = [](void* context, const PyravertSlideResult* r) {
    auto* s = static_cast<Swap*>(context);
    collect(s->results, r);
    if (r->index != 0) return;
    const std::string other =
        s->folder + (fs::path(r->source).filename() == "a.mvx" ? "/b.mvx" : "/a.mvx");
    fs::remove(other);
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  };
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_CONVERTED);
  EXPECT_EQ(results_[1].status, PYRAVERT_SLIDE_SKIPPED);
  EXPECT_EQ(results_[1].code, PYRAVERT_SLIDE_NOT_A_FILE);
  EXPECT_NE(results_[1].reason.find("no longer a regular file"), std::string::npos);
  EXPECT_EQ(readFile(logPath()).find(fs::path(results_[1].source).filename().string()),
            std::string::npos)
      << "a skipped entry has no log entry";
}

// Nothing of the process keeps a set's folder open once its slide has ended, converted or
// not: on Windows an open folder cannot be removed or moved by the host. Seen here through the
// process's open descriptors.
TEST_F(ConvertTest, NoSetFolderStaysOpenAfterItsSlide) {
  synth(src() + "/a.mvx");
  const auto openFolders = [] {
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && fs::is_directory(target, error)) folders.push_back(target.string());
    }
    return folders;
  };
  PyravertOptions o = options(5);
  ASSERT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  for (const std::string& folder : openFolders())
    EXPECT_NE(folder, fs::canonical(dest() + "/a").string()) << "the set's folder is held open";
}

TEST_F(ConvertTest, MissingTilesMakeARepairedDicomSet) {
  synth(src() + "/holes.mvx", {"--missing", "0.3", "--seed", "7"});
  expectRepaired({{5, 0, "holes.mvx", {PYRAVERT_DCMDUMP, "-q"}}});
}

// dcmdump's value of one top-level attribute of a file, "" when it is empty or absent.
std::string dumpedValue(const std::string& file, const std::string& keyword) {
  const std::string out =
      pyravert::test::programOutput(PYRAVERT_DCMDUMP, {"-q", "+P", keyword, file});
  const auto open = out.find('[');
  const auto close = out.find(']', open);
  return open == std::string::npos || close == std::string::npos
             ? ""
             : out.substr(open + 1, close - open - 1);
}

TEST_F(ConvertTest, DicomAttributesOfTheBatchAndOfEachSlide) {
  synth(src() + "/a.mvx");
  synth(src() + "/b.mvx");
  synth(src() + "/c.mvx");
  std::ofstream(src() + "/b.json") << R"({"PatientID": "P2"})";
  std::ofstream(src() + "/c.json") << R"({"StudyDate": "yesterday"})";
  PyravertOptions o = options(5);
  const std::string batch = R"({"PatientID": "P1", "AccessionNumber": "A42"})";
  o.dicomAttributesJson = batch.c_str();
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 3u);
  const struct {
    const char* slide;
    const char* patientId;
  } converted[] = {{"a.mvx", "P1"}, {"b.mvx", "P2"}};
  for (const auto& c : converted) {
    const Result* r = find(c.slide);
    ASSERT_NE(r, nullptr) << c.slide;
    EXPECT_EQ(r->status, PYRAVERT_SLIDE_CONVERTED) << r->reason;
    // Two levels (600 x 400 and the last, 300 x 200), the overview and the label.
    ASSERT_EQ(r->outputs.size(), 4u) << c.slide;
    for (const std::string& file : r->outputs) {
      EXPECT_EQ(dumpedValue(file, "PatientID"), c.patientId) << file;
      EXPECT_EQ(dumpedValue(file, "AccessionNumber"), "A42") << file;
    }
  }
  const Result* refused = find("c.mvx");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, PYRAVERT_SLIDE_FAILED);
  EXPECT_EQ(refused->code, -7);
  EXPECT_NE(refused->reason.find("c.mvx"), std::string::npos) << refused->reason;
  EXPECT_NE(refused->reason.find("StudyDate (VR DA)"), std::string::npos) << refused->reason;
  EXPECT_TRUE(refused->outputs.empty());
  EXPECT_FALSE(fs::exists(dest() + "/c"));
  EXPECT_NE(readFile(logPath()).find("error:-7"), std::string::npos);
}

TEST_F(ConvertTest, AGivenSeriesUidBelongsToOneSlideOfTheBatch) {
  synth(src() + "/a.mvx");
  synth(src() + "/b.mvx");
  synth(src() + "/c.mvx");
  std::ofstream(src() + "/d.mvx") << "not a slide";  // fails before its set is made
  const char* uid = "1.2.826.0.1.3680043.2.1125.77";
  // By the slides' own files: d's failure does not take the UID, a's conversion does.
  for (const char* file : {"d.json", "a.json", "b.json"})
    std::ofstream(src() + "/" + file) << "{\"SeriesInstanceUID\": \"" << uid << "\"}";
  const char* order[] = {"d.mvx", "a.mvx", "b.mvx", "c.mvx"};
  PyravertOptions o = options(5);
  o.slideNames = order;
  o.slideNameCount = 4;
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 4u);
  EXPECT_EQ(find("d.mvx")->code, -1);
  EXPECT_EQ(find("a.mvx")->status, PYRAVERT_SLIDE_CONVERTED) << find("a.mvx")->reason;
  EXPECT_EQ(dumpedValue(find("a.mvx")->outputs[0], "SeriesInstanceUID"), uid);
  const Result* b = find("b.mvx");
  EXPECT_EQ(b->status, PYRAVERT_SLIDE_FAILED);
  EXPECT_EQ(b->code, -7);
  EXPECT_NE(b->reason.find(std::string("SeriesInstanceUID ") + uid +
                           ", which is already the series of slide " + src() + "/a.mvx"),
            std::string::npos)
      << b->reason;
  EXPECT_FALSE(fs::exists(dest() + "/b"));
  EXPECT_EQ(find("c.mvx")->status, PYRAVERT_SLIDE_CONVERTED) << "a slide without the UID";

  // By the batch's attributes: the first slide takes it, every later one is refused.
  for (const char* file : {"d.json", "a.json", "b.json"}) fs::remove(src() + "/" + file);
  fs::remove(src() + "/d.mvx");
  fs::remove_all(dest());
  fs::create_directory(dest());
  results_.clear();
  o = options(5);
  const std::string batch = std::string("{\"SeriesInstanceUID\": \"") + uid + "\"}";
  o.dicomAttributesJson = batch.c_str();
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_CONVERTED);
  EXPECT_EQ(results_[1].code, -7);
  EXPECT_EQ(results_[2].code, -7);
}

TEST_F(ConvertTest, PyravertReadsNoAttributeFile) {
  synth(src() + "/a.mvx");
  std::ofstream(src() + "/a.json") << R"({"PatientID": "P1", "Bogus": 1})";
  EXPECT_EQ(Pyravert(src().c_str(), dest().c_str(), 5, 0), 0);
  const std::string level = dest() + "/a/downsample-1-frames-0-6.dcm";
  ASSERT_TRUE(fs::exists(level));
  EXPECT_EQ(dumpedValue(level, "PatientID"), "");
  EXPECT_EQ(readFile(logPath()).find("error:"), std::string::npos);
}

}  // namespace
}  // namespace convert_test
