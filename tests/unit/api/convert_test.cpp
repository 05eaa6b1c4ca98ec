// The options entry through the shared library's exports: the cases every system runs.
#include "tests/unit/api/convert_test.h"

#include "platform/files.h"

namespace convert_test {
namespace {

TEST_F(ConvertTest, RefusesBadOptionsBeforeTouchingAnything) {
  synth(src() + "/a.mvx");
  // A set of options that would convert a.mvx. Each case copies it and spoils one thing, so the
  // refusal cannot come from anything else, and an untouched destination means something.
  const PyravertOptions good = options(1);
  struct Case {
    const char* name;
    PyravertOptions options;
  } cases[] = {
      {"size zero",
       [&] {
         auto o = good;
         o.size = 0;
         return o;
       }()},
      {"size short of fluorescence",
       [&] {
         auto o = good;
         // Three of the four bytes of fluorescence lie within this size. A field that is partly
         // covered is not usable, and the structure is too short without it.
         o.size = offsetof(PyravertOptions, fluorescence) + 3;
         return o;
       }()},
      {"null source",
       [&] {
         auto o = good;
         o.sourceFolder = nullptr;
         return o;
       }()},
      {"null destination",
       [&] {
         auto o = good;
         o.destinationFolder = nullptr;
         return o;
       }()},
      {"log name with a folder",
       [&] {
         auto o = good;
         o.logName = "../MVXTIFF.txt";
         return o;
       }()},
      {"log name that is the folder above",
       [&] {
         auto o = good;
         // This name has no slash in it, so a check for separators alone would let it through.
         o.logName = "..";
         return o;
       }()},
      {"slide names null for a count",
       [&] {
         auto o = good;
         o.slideNameCount = 2;
         return o;
       }()},
      {"slide name with a folder",
       [&] {
         // The array is static because the options keep a pointer to it after the lambda has
         // returned. The first name is valid, so one bad name is enough to have the whole list
         // refused.
         static const char* const names[] = {"a.mvx", "../src/a.mvx"};
         auto o = good;
         o.slideNames = names;
         o.slideNameCount = 2;
         return o;
       }()},
      {"slide name empty",
       [&] {
         static const char* const names[] = {""};
         auto o = good;
         o.slideNames = names;
         o.slideNameCount = 1;
         return o;
       }()},
      {"negative count",
       [&] {
         static const char* const names[] = {"a.mvx"};
         auto o = good;
         o.slideNames = names;
         // The list itself is valid here, which leaves the sign of the count as the only reason to
         // refuse.
         o.slideNameCount = -1;
         return o;
       }()},
      {"negative threads",
       [&] {
         auto o = good;
         o.threads = -1;
         return o;
       }()},
  };
  EXPECT_EQ(PyravertConvert(nullptr), PYRAVERT_BATCH_BAD_OPTIONS) << "null options";
  for (const Case& c : cases)
    EXPECT_EQ(PyravertConvert(&c.options), PYRAVERT_BATCH_BAD_OPTIONS) << c.name;
  // No log was created and no callback ran, so the options were refused before the batch started.
  EXPECT_TRUE(destEntries().empty());
  EXPECT_TRUE(results_.empty());
}

TEST_F(ConvertTest, ReadsNoFieldBeyondTheCallersSize) {
  synth(src() + "/a.mvx");
  // A caller compiled when the options ended at fluorescence: whatever follows in its memory
  // (here bytes that would be a wild callback pointer) is not read.
  constexpr size_t kOld = offsetof(PyravertOptions, fluorescence) + sizeof(int32_t);
  // The alignment lets the bytes be read as the structure, and the 32 extra bytes stand for fields
  // that the library does not know.
  alignas(PyravertOptions) unsigned char memory[sizeof(PyravertOptions) + 32];
  std::memset(memory, 0xAB, sizeof memory);
  PyravertOptions head = options(1);
  head.size = kOld;
  // Copies the known head only. Everything after it keeps the 0xAB pattern, including the place
  // where the callback pointer would be.
  std::memcpy(memory, &head, kOld);
  EXPECT_EQ(PyravertConvert(reinterpret_cast<const PyravertOptions*>(memory)), PYRAVERT_BATCH_OK);
  EXPECT_TRUE(fs::exists(dest() + "/a.svs"));
  // The callback was set in head but lies beyond the stated size, so the slide is converted
  // without being reported.
  EXPECT_TRUE(results_.empty());

  // A caller compiled with more fields than the library knows: the known ones are used.
  fs::remove(dest() + "/a.svs");
  std::memset(memory, 0xAB, sizeof memory);
  PyravertOptions full = options(1);
  // Larger than the library's own structure. One reported result shows that the callback was read
  // this time, and the 32 unknown bytes did no harm.
  full.size = sizeof memory;
  std::memcpy(memory, &full, sizeof full);
  EXPECT_EQ(PyravertConvert(reinterpret_cast<const PyravertOptions*>(memory)), PYRAVERT_BATCH_OK);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_CONVERTED);
}

TEST_F(ConvertTest, SkipExistingLeavesCompleteOutputsAndKeepsTheirName) {
  synth(src() + "/a.mvx");
  synth(src() + "/a.mvxf");
  const PyravertOptions first = options(3);
  ASSERT_EQ(PyravertConvert(&first), PYRAVERT_BATCH_OK);  // a.mvx -> a.qptiff
  results_.clear();
  PyravertOptions o = options(3, 1);
  o.skipExisting = 1;
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_SKIPPED);
  EXPECT_EQ(results_[0].code, PYRAVERT_SLIDE_OUTPUT_EXISTS);
  EXPECT_EQ(results_[0].outputs, std::vector<std::string>{inDest("a.qptiff")});
  // The fluorescence slide of the same output name is still refused, not converted over it.
  EXPECT_EQ(results_[1].code, PYRAVERT_SLIDE_OUTPUT_TAKEN);
  EXPECT_EQ(readFile(logPath()).find("a.mvx to"), std::string::npos)
      << "a skipped slide has no log entry";
}

TEST_F(ConvertTest, FoldersAndLogAreCheckedBeforeAnythingIsConverted) {
  synth(src() + "/a.mvx");
  fs::create_directory(root_.file("logfolder"));
  fs::create_directory(root_.file("logfolder/MVXTIFF.txt"));  // the log cannot be a file here
  std::ofstream(root_.file("plain")) << "x";
  struct Case {
    const char* name;
    std::string source, destination;
    int32_t expected;
  } cases[] = {
      {"source missing", root_.file("absent"), dest(), PYRAVERT_BATCH_NO_SOURCE},
      {"source is a file", root_.file("plain"), dest(), PYRAVERT_BATCH_NO_SOURCE},
      {"destination missing", src(), root_.file("absent"), PYRAVERT_BATCH_NO_DESTINATION},
      {"destination is a file", src(), root_.file("plain"), PYRAVERT_BATCH_NO_DESTINATION},
      {"log cannot be created", src(), root_.file("logfolder"), PYRAVERT_BATCH_NO_LOG},
  };
  for (const Case& c : cases) {
    PyravertOptions o = options(1);
    // The pointers borrow from the case, which outlives the call. The callback from options stays
    // set, so a slide converted by mistake would show up in results_.
    o.sourceFolder = c.source.c_str();
    o.destinationFolder = c.destination.c_str();
    EXPECT_EQ(PyravertConvert(&o), c.expected) << c.name;
  }
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(destEntries().empty());
  EXPECT_FALSE(fs::exists(root_.file("logfolder/a.svs")));
  // Pyravert itself converts without a log, as it always did.
  EXPECT_EQ(Pyravert(src().c_str(), root_.file("logfolder").c_str(), 1, 0), 0);
  EXPECT_TRUE(fs::exists(root_.file("logfolder/a.svs")));
}

TEST_F(ConvertTest, ADestinationLockedByAnotherBatchIsLeftAlone) {
  synth(src() + "/a.mvx");
  synth(src() + "/b.mvxf");
  std::ofstream(logPath()) << "from  the other batch's entry\n";
  // Another batch (a lock on an open file of its own, as a batch takes it) holds the log.
  pyravert::platform::File other = pyravert::platform::openFile(
      logPath(), pyravert::platform::Access::kReadWrite, pyravert::platform::Creation::kExisting);
  ASSERT_TRUE(other.valid());
  ASSERT_TRUE(other.tryLock(true));
  PyravertOptions o = options(1, 1);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_DESTINATION_BUSY);
  EXPECT_EQ(Pyravert(src().c_str(), dest().c_str(), 1, 1), 0);
  EXPECT_EQ(readFile(logPath()), "from  the other batch's entry\n");
  EXPECT_EQ(destEntries(), std::vector<std::string>{"MVXTIFF.txt"});
  EXPECT_TRUE(results_.empty());
  ASSERT_TRUE(other.close());
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK) << "free again once the other batch ends";
}

TEST_F(ConvertTest, ASecondBatchInTheProcessIsBusy) {
  synth(src() + "/a.mvx");
  struct Nested {
    PyravertOptions options;
    // A value the callback overwrites. If the callback did not run, the last check would see 99
    // and fail.
    int32_t result = 99;
  } nested;
  nested.options = options(1);
  nested.options.onSlide = nullptr;
  PyravertOptions o = options(1);
  o.context = &nested;
  // A lambda without captures converts to the plain function pointer that the option needs, so its
  // state has to travel through the context.
  o.onSlide = [](void* context, const PyravertSlideResult*) {
    auto* n = static_cast<Nested*>(context);
    // Runs while the outer batch is still in progress. The inner call has to come back at once
    // with BUSY: waiting for the outer batch would deadlock, since that batch is waiting for this
    // callback.
    n->result = PyravertConvert(&n->options);
  };
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  EXPECT_EQ(nested.result, PYRAVERT_BATCH_BUSY);
}

TEST_F(ConvertTest, EverySlideIsReportedInBatchOrder) {
  synth(src() + "/good.mvx");
  writeGarbage(src() + "/bad.mvx");
  synth(src() + "/fl.mvxf");
  writeGarbage(src() + "/badfl.mvxf");
  PyravertOptions o = options(2, 1);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 4u);
  for (size_t i = 0; i < results_.size(); ++i) {
    EXPECT_EQ(results_[i].index, static_cast<int32_t>(i));
    EXPECT_EQ(results_[i].count, 4);
    EXPECT_EQ(results_[i].mode, i < 2 ? 2 : 4) << "MVX slides first, then MVXF";
  }
  struct Case {
    const char* slide;
    int32_t status, code;
    const char* output;
  } cases[] = {
      {"good.mvx", PYRAVERT_SLIDE_CONVERTED, 0, "good.tif"},
      {"bad.mvx", PYRAVERT_SLIDE_FAILED, -1, nullptr},
      {"fl.mvxf", PYRAVERT_SLIDE_CONVERTED, 0, "fl.qptiff"},
      {"badfl.mvxf", PYRAVERT_SLIDE_FAILED, -1, nullptr},
  };
  for (const Case& c : cases) {
    const Result* r = find(c.slide);
    ASSERT_NE(r, nullptr) << c.slide;
    EXPECT_EQ(r->source, inSrc(c.slide));
    EXPECT_EQ(r->status, c.status) << c.slide;
    EXPECT_EQ(r->code, c.code) << c.slide;
    if (c.output == nullptr) {
      EXPECT_TRUE(r->outputs.empty()) << c.slide;
      EXPECT_NE(r->reason.find("open"), std::string::npos) << r->reason;
      continue;
    }
    EXPECT_EQ(r->reason, "") << c.slide;
    ASSERT_EQ(r->outputs, std::vector<std::string>{inDest(c.output)});
    EXPECT_EQ(r->bytes, static_cast<int64_t>(fs::file_size(r->outputs[0])));
    EXPECT_NE(readerOutput(PYRAVERT_TIFFINFO, r->outputs[0]).find("Tile Width: "),
              std::string::npos);
  }
  // The log shows every failure on a line of its own, the MVXF slide's too.
  const std::string log = readFile(logPath());
  EXPECT_NE(log.find("bad.tif    |     1111111111111111\nerror:-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("badfl.qptiff    |     1111111111111111\nerror:-1\n"), std::string::npos)
      << log;
}

TEST_F(ConvertTest, MissingTilesMakeARepairedSlideInEveryMode) {
  synth(src() + "/holes.mvx", {"--missing", "0.3", "--seed", "7"});
  synth(src() + "/holes.mvxf", {"--missing", "0.3", "--seed", "7"});
  expectRepaired({{1, 0, "holes.mvx", {PYRAVERT_TIFFINFO}},
                  {2, 0, "holes.mvx", {PYRAVERT_TIFFINFO}},
                  {3, 0, "holes.mvx", {PYRAVERT_TIFFINFO}},
                  {0, 1, "holes.mvxf", {PYRAVERT_TIFFINFO}}});
}

// The failed slide's error code is always a line of its own; successful entries keep their
// bytes.
TEST_F(ConvertTest, LogEntriesOfFailedAndConvertedSlides) {
  synth(src() + "/a.mvx");
  writeGarbage(src() + "/bad.mvx");
  struct Case {
    int32_t mode;
    const char* output;     // of a.mvx
    const char* badOutput;  // of bad.mvx
    const char* jobLines;   // what the job writes after the entry's head
  } cases[] = {
      {1, "a.svs", "bad.svs", "1111111111111111"},
      {2, "a.tif", "bad.tif", "1111111111111111"},
      {3, "a.qptiff", "bad.qptiff", "1111111111111111"},
      {5, "a", "bad", ""},
  };
  for (const Case& c : cases) {
    PyravertOptions o = options(c.mode);
    EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED) << c.mode;
    const std::string log = readFile(logPath());
    const std::string badHead =
        "from  " + inSrc("bad.mvx") + " to " + inDest(c.badOutput) + "    |     ";
    const auto bad = log.find(badHead);
    ASSERT_NE(bad, std::string::npos) << log;
    const std::vector<std::string> badLines = lines(log.substr(bad));
    ASSERT_GE(badLines.size(), 3u) << log;
    EXPECT_EQ(badLines[0], badHead + c.jobLines) << "mode " << c.mode;
    EXPECT_EQ(badLines[1], "error:-1") << "mode " << c.mode;
    EXPECT_TRUE(isTimedLine(badLines[2], "")) << badLines[2];
    const std::string goodHead =
        "from  " + inSrc("a.mvx") + " to " + inDest(c.output) + "    |     ";
    const auto good = log.find(goodHead);
    ASSERT_NE(good, std::string::npos) << log;
    const std::vector<std::string> goodLines = lines(log.substr(good));
    if (c.mode == 5) {
      EXPECT_TRUE(isTimedLine(goodLines[0], goodHead)) << goodLines[0];
    } else {
      ASSERT_GE(goodLines.size(), 4u);
      EXPECT_EQ(goodLines[0], goodHead + "1111111111111111");
      EXPECT_EQ(goodLines[1], "222222222222222");
      EXPECT_EQ(goodLines[2], "333333333333333333");
      EXPECT_TRUE(isTimedLine(goodLines[3], "  (600,400,0,40)  ")) << goodLines[3];
    }
    EXPECT_EQ(log.back(), '\n');
    // A fresh destination for the next case: nothing of the process holds the last one (on
    // Windows a folder held open, such as a set's, could not be removed).
    fs::remove_all(dest());
    fs::create_directory(dest());
  }
}

TEST_F(ConvertTest, TwoSlidesNeverShareAnOutput) {
  synth(src() + "/a.mvx");
  synth(src() + "/a.mvxf");
  PyravertOptions o = options(3, 1);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  const Result* bright = find("a.mvx");
  const Result* fluo = find("a.mvxf");
  ASSERT_TRUE(bright && fluo);
  EXPECT_EQ(bright->status, PYRAVERT_SLIDE_CONVERTED);
  EXPECT_EQ(fluo->status, PYRAVERT_SLIDE_FAILED);
  EXPECT_EQ(fluo->code, PYRAVERT_SLIDE_OUTPUT_TAKEN);
  EXPECT_NE(fluo->reason.find("earlier slide"), std::string::npos) << fluo->reason;
  // The file is still the brightfield slide's: libtiff sees RGB, not a grey channel.
  const std::string info = readerOutput(PYRAVERT_TIFFINFO, dest() + "/a.qptiff");
  EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
  EXPECT_EQ(info.find("min-is-black"), std::string::npos) << info;
  const std::string log = readFile(logPath());
  EXPECT_NE(log.find("a.mvxf to " + inDest("a.qptiff") + "    |     \nerror:-100\nUsing time : "),
            std::string::npos)
      << log;

  // A dotless name and its dotted twin name the same file in every mode.
  for (const int mode : {1, 5}) {
    fs::remove_all(src());
    fs::remove_all(dest());
    fs::create_directory(src());
    fs::create_directory(dest());
    results_.clear();
    synth(src() + "/mvx.mvx");
    fs::copy_file(src() + "/mvx.mvx", src() + "/mvx");
    PyravertOptions twin = options(mode);
    EXPECT_EQ(PyravertConvert(&twin), PYRAVERT_BATCH_SLIDES_FAILED) << mode;
    ASSERT_EQ(results_.size(), 2u);
    EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_CONVERTED) << mode;
    EXPECT_EQ(results_[1].code, PYRAVERT_SLIDE_OUTPUT_TAKEN) << mode;
  }
}

TEST_F(ConvertTest, NoSlideWritesOverTheLogOrItself) {
  synth(src() + "/MVXTIFF.txt.mvx");
  synth(src() + "/b.mvx");
  PyravertOptions o = options(5);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_SLIDES_FAILED);
  const Result* r = find("MVXTIFF.txt.mvx");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, PYRAVERT_SLIDE_OUTPUT_IS_LOG);
  EXPECT_NE(r->reason.find("batch log"), std::string::npos) << r->reason;
  EXPECT_TRUE(fs::is_regular_file(logPath()));
  const std::string log = readFile(logPath());
  EXPECT_NE(log.find(inDest("MVXTIFF.txt") + "    |     \nerror:-101\n"), std::string::npos) << log;
  EXPECT_NE(log.find(inDest("b") + "    |     Using time : "), std::string::npos) << log;

  // Source and destination the same folder: ".mvx" would name its own file as its set.
  results_.clear();
  synth(dest() + "/.mvx");
  const auto size = fs::file_size(dest() + "/.mvx");
  PyravertOptions same = options(5);
  same.sourceFolder = same.destinationFolder;
  EXPECT_EQ(PyravertConvert(&same), PYRAVERT_BATCH_SLIDES_FAILED);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].code, PYRAVERT_SLIDE_OUTPUT_IS_SLIDE);
  ASSERT_TRUE(fs::is_regular_file(dest() + "/.mvx"));
  EXPECT_EQ(fs::file_size(dest() + "/.mvx"), size);
}

// A host reading the log while a slide converts sees the slide's entry: it is not held back
// until the job ends (a job that fills the disk would take it along).
TEST_F(ConvertTest, TheEntryIsInTheLogWhileItsSlideConverts) {
  synth(src() + "/a.mvx", {"--width", "6000", "--height", "6000", "--tile", "256"});
  PyravertOptions o = options(5);
  std::atomic<bool> done{false};
  std::string seen;
  bool sawProgress = false;
  std::thread host([&] {
    while (!done.load()) {
      int32_t index = 0, count = 0, percent = 0;
      if (GetProgress(&index, &count, &percent) == 1 && !sawProgress) {
        sawProgress = true;
        seen = readFile(logPath());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int32_t result = PyravertConvert(&o);
  done.store(true);
  host.join();
  EXPECT_EQ(result, PYRAVERT_BATCH_OK);
  ASSERT_TRUE(sawProgress) << "the slide converted before the host could look";
  EXPECT_EQ(seen, "from  " + inSrc("a.mvx") + " to " + inDest("a") + "    |     ");
}

// Between two slides a host must not see the finished slide's tiles under the next slide's
// index: a progress line read "slide 2 of 2 99%" before slide 2 had started.
TEST_F(ConvertTest, ProgressBetweenSlidesNeverPairsOneSlidesIndexWithAnothersTiles) {
  for (const char* name : {"a.mvx", "b.mvx", "c.mvx"}) synth(src() + "/" + name);
  struct Seen {
    std::vector<int32_t> answers, indexes;
  } seen;
  PyravertOptions o = options(2);
  // onSlide runs on the batch's thread once a slide has ended and before the next begins.
  o.onSlide = [](void* context, const PyravertSlideResult*) {
    // -1 is not a possible figure, so it shows whether GetProgress wrote to its arguments when it
    // had nothing to tell.
    int32_t index = -1, count = -1, percent = -1;
    auto* s = static_cast<Seen*>(context);
    s->answers.push_back(GetProgress(&index, &count, &percent));
    s->indexes.push_back(index);
  };
  o.context = &seen;
  ASSERT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  // After the last slide the batch shows as ended, at its last slide's figures.
  EXPECT_EQ(seen.answers, (std::vector<int32_t>{0, 0, 1})) << "no tiles known between slides";
  // When the answer is 0 the arguments are left as they were, so a host has to look at the return
  // value before it uses them.
  EXPECT_EQ(seen.indexes, (std::vector<int32_t>{-1, -1, 3})) << "and nothing written";
  int32_t index = -1, count = -1, percent = -1;
  ASSERT_EQ(GetProgress(&index, &count, &percent), 1);
  // Progress counts slides from 1, so the last of three is 3, while the index in a slide's result
  // starts at 0.
  EXPECT_EQ(index, 3);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(percent, 100);
}

// Cancels the batch once the callback has seen `after` slides.
struct CancelAfter {
  std::vector<Result>* results;
  size_t after;
  int32_t answer = -1;  // PyravertCancel's
};
void collectThenCancel(void* context, const PyravertSlideResult* r) {
  auto* c = static_cast<CancelAfter*>(context);
  collect(c->results, r);
  if (c->results->size() == c->after) c->answer = PyravertCancel();
}

TEST_F(ConvertTest, ACancelFromTheCallbackStartsNoLaterSlide) {
  for (const char* name : {"a.mvx", "b.mvx", "c.mvx"}) synth(src() + "/" + name);
  EXPECT_EQ(PyravertCancel(), 0) << "no batch runs";
  CancelAfter cancel{&results_, 1};
  PyravertOptions o = options(1);
  o.onSlide = collectThenCancel;
  o.context = &cancel;
  const char* order[] = {"a.mvx", "b.mvx", "c.mvx"};
  o.slideNames = order;
  o.slideNameCount = 3;
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_INTERRUPTED);
  EXPECT_EQ(cancel.answer, 1);
  ASSERT_EQ(results_.size(), 1u) << "no callback for the slides never started";
  EXPECT_EQ(results_[0].status, PYRAVERT_SLIDE_CONVERTED);
  EXPECT_EQ(destEntries(), (std::vector<std::string>{"MVXTIFF.txt", "a.svs"}));
  EXPECT_EQ(readFile(logPath()).find("b.mvx"), std::string::npos);
  // The request ended with its batch: the next one converts every slide.
  results_.clear();
  o = options(1);
  EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK);
  EXPECT_EQ(results_.size(), 3u);
}

TEST_F(ConvertTest, ACancelDuringASlideStopsItAndRemovesItsFiles) {
  // Large, with 4:4:4 tiles that are all re-encoded, so that the slide takes long enough to be
  // stopped in its middle on any machine.
  ASSERT_EQ(
      pyravert::test::runProgram(MVXSLIDE_NAME, {"synth", src() + "/big.mvx", "--width", "12000",
                                                 "--height", "10000", "--subsampling", "444"}),
      0);
  synth(src() + "/small.mvx");
  for (const int32_t mode : {1, 3, 5}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dest());
    fs::create_directory(dest());
    results_.clear();
    PyravertOptions o = options(mode);
    const char* order[] = {"big.mvx", "small.mvx"};
    o.slideNames = order;
    o.slideNameCount = 2;
    o.threads = 1;  // slower still: the slide must be in its middle when the cancel comes
    std::atomic<int32_t> answer{-1};
    // GetProgress has no notification to wait for: the test samples it every millisecond.
    std::thread canceller([&] {
      int32_t index = 0, count = 0, percent = 0;
      while (GetProgress(&index, &count, &percent) == 0 || percent < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answer = PyravertCancel();
    });
    EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_INTERRUPTED);
    canceller.join();
    EXPECT_EQ(answer.load(), 1);
    ASSERT_EQ(results_.size(), 1u);
    const Result& r = results_[0];
    EXPECT_EQ(r.status, PYRAVERT_SLIDE_FAILED);
    EXPECT_EQ(r.code, PYRAVERT_SLIDE_INTERRUPTED);
    EXPECT_EQ(r.reason, "interrupted");
    EXPECT_TRUE(r.outputs.empty());
    // Nothing left, not even a removed set's folder under a hidden name (which is what stays
    // on Windows while the writer holds the folder open).
    EXPECT_EQ(destEntries(), std::vector<std::string>{"MVXTIFF.txt"})
        << "no partial file, no output, no set folder left";
    const std::string log = readFile(logPath());
    EXPECT_NE(log.find("\nerror:-105\nUsing time : "), std::string::npos) << log;
    EXPECT_EQ(log.find("small.mvx"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace convert_test
