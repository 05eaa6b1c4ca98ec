/*
 * Checks the parts of a batch conversion one by one, without converting a slide: the percentage
 * arithmetic and the progress query, the output path for a mode, the listing of a folder's slides,
 * the verdict on a finished job, and the log. SlideListTest gives each of its tests a folder of
 * its own, and BatchLogTest builds on it, so the log tests inherit that setup and removal. The
 * progress query reads the global progressState, which its test sets by hand and puts back to
 * zero. Tables of named cases drive many of the tests, and the case name goes into the failure
 * message.
 */
#include "converter/api/batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "converter/api/slide_list.h"
#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/progress_state.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// The expected values follow done * 100 / count in whole numbers, less 1 while not finished, and
// never below 0. So 50 of 200 gives 25 - 1 = 24, and 1 of 200 gives 0 - 1, raised to 0. For 32 of
// 34 the division gives 94, shown as 93 until finished is set.
TEST(PercentDone, FollowsTheProgressFormula) {
  struct Case {
    const char* name;
    // The largest count in the table, 21474836, is the last whose product with 100 fits a signed
    // 32-bit int: 2147483600 against a limit of 2147483647.
    int done, count;
    bool finished;
    int expected;
  } cases[] = {
      {"quarter, not finished", 50, 200, false, 24},
      {"all done, not finished", 200, 200, false, 99},
      {"all done, finished", 200, 200, true, 100},
      {"first tile never negative", 1, 200, false, 0},
      {"nothing done", 0, 17, false, 0},
      {"dicom slide stops short", 32, 34, false, 93},
      {"dicom slide after a finished tiff slide", 32, 34, true, 94},
      {"largest tile count", 21474836, 21474836, true, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentDone(c.done, c.count, c.finished), c.expected) << c.name;
}

TEST(QueryProgress, AnswersNothingUntilSlideAndTilesAreCounted) {
  // progressState is shared by the whole process, so both counts are cleared here instead of
  // relying on what ran before.
  progressState.fileCount = 0;
  progressState.tileCount = 0;
  // -7 is a value no answer would hold, so finding it again proves that the query left the outputs
  // alone.
  int32_t index = -7, count = -7, percent = -7;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 0);
  // A slide count alone is not enough: with tileCount still 0 there is nothing to divide by, and
  // the query must go on answering 0.
  progressState.fileCount = 3;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 0);
  EXPECT_EQ(index, -7);  // nothing written
  progressState.fileIndex = 1;
  progressState.tileCount = 200;
  progressState.tilesDone = 50;
  progressState.finished = false;
  EXPECT_EQ(queryProgress(&index, &count, &percent), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(percent, 24);
  // The globals outlive this test, so the counters go back to zero for whatever runs next in the
  // process; finished is already false.
  progressState.fileCount = 0;
  progressState.fileIndex = 0;
  progressState.tileCount = 0;
  progressState.tilesDone = 0;
}

// In mode 5 the output is a folder named after the slide without its extension. For ".mvx",
// "..mvx" and "...mvx" that would leave "", "." and "..", which under /out mean the destination
// itself or its parent, so those names are kept whole.
TEST(OutputPathFor, ReplacesTheExtensionByMode) {
  struct Case {
    const char* name;
    // The "/o.d" cases put a dot in the folder and none in the slide name: looking for the last
    // dot in the joined path would cut the folder's name instead.
    const char* dest;
    const char* slide;
    int mode;
    const char* expected;
  } cases[] = {
      {"svs", "/out", "a.mvx", 1, "/out/a.svs"},
      {"tif", "/out", "a.mvx", 2, "/out/a.tif"},
      {"brightfield qptiff", "/out", "a.mvx", 3, "/out/a.qptiff"},
      {"fluorescence qptiff", "/out", "b.mvxf", 4, "/out/b.qptiff"},
      {"dicom folder of its own", "/out", "a.mvx", 5, "/out/a"},
      {"inner dots kept", "/out", "a.b.mvx", 1, "/out/a.b.svs"},
      {"trailing separator doubled", "/out/", "a.mvx", 1, "/out//a.svs"},
      {"name without a dot gets the extension", "/o.d", "mvx", 1, "/o.d/mvx.svs"},
      {"dotless dicom name is its folder", "/o.d", "mvxf", 5, "/o.d/mvxf"},
      {"dicom never the destination itself", "/out", ".mvx", 5, "/out/.mvx"},
      {"dicom never the destination as dot", "/out", "..mvx", 5, "/out/..mvx"},
      {"dicom never the parent", "/out", "...mvx", 5, "/out/...mvx"},
      {"a hidden name keeps its dot", "/out", ".a.mvx", 5, "/out/.a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outputPathFor(c.dest, c.slide, c.mode), c.expected) << c.name;
}

// Gives each test an empty folder under the system's temp folder and removes it afterwards, also
// when an ASSERT ended the test early.
class SlideListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run side by side out of
    // each other's folders.
    folder_ = fs::temp_directory_path() /
              ("slide_list_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so a run that died before TearDown may have left a folder of
    // this very name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The stream is a temporary that closes at the end of the statement, so the one-byte file is
  // complete when touch returns.
  void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  std::vector<std::string> sortedList(const char* extension) {
    std::vector<std::string> names;
    for (const SlideEntry& entry : listSlideFiles(folder_.string(), extension))
      names.push_back(entry.name);
    // A folder is read in no particular order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path folder_;
};

TEST_F(SlideListTest, MatchesTheExtensionExactlyAndCaseSensitively) {
  for (const char* name :
       {"A.MVX", "a.Mvx", "a.mvx.bak", "a.b.mvx", "c.mvx", "a.mvxf", "mvx", "notes.txt", "xmvx"})
    touch(name);
  fs::create_directory(folder_ / "folder.mvx");  // listed like a file
  // A file called just "mvx" counts as a slide although it has no dot, while "xmvx" does not: the
  // extension must be the whole name or follow a dot.
  EXPECT_EQ(sortedList("mvx"), (std::vector<std::string>{"a.b.mvx", "c.mvx", "folder.mvx", "mvx"}));
  EXPECT_EQ(sortedList("mvxf"), (std::vector<std::string>{"a.mvxf"}));
}

// Entries that are not slides still appear in the list, with regular false and a kind in words. A
// link is judged by what it leads to, so a link to a plain file is as good as the file.
TEST_F(SlideListTest, OnlyRegularFilesAndLinksToThemAreSlides) {
  touch("plain.mvx");
  // Opening a FIFO to read waits for a writer, so a listing that opened entries to learn their
  // kind would hang on this one.
  ASSERT_EQ(::mkfifo((folder_ / "pipe.mvx").c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder.mvx");
  fs::create_symlink(folder_ / "plain.mvx", folder_ / "link.mvx");
  fs::create_symlink(folder_ / "pipe.mvx", folder_ / "link-to-pipe.mvx");
  fs::create_symlink(folder_ / "folder.mvx", folder_ / "link-to-folder.mvx");
  fs::create_symlink(folder_ / "absent", folder_ / "dangling.mvx");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (folder_ / "socket.mvx").string();
  // sun_path is a fixed array. The strict comparison leaves room for the closing zero, which the
  // {} above has already put there, and a temp folder with a very long path fails here instead of
  // being copied past the end.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  // Binding is what creates the socket's entry in the folder; it stays there after the descriptor
  // is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  struct Case {
    const char* name;
    bool regular;
    const char* kind;
  } cases[] = {
      {"plain.mvx", true, ""},
      {"link.mvx", true, ""},
      {"pipe.mvx", false, "a FIFO"},
      {"folder.mvx", false, "a folder"},
      {"socket.mvx", false, "a socket"},
      {"link-to-pipe.mvx", false, "a symbolic link to a FIFO"},
      {"link-to-folder.mvx", false, "a symbolic link to a folder"},
      {"dangling.mvx", false, "a symbolic link that leads nowhere"},
  };
  const std::vector<SlideEntry> entries = listSlideFiles(folder_.string(), "mvx");
  // With the lookups below, the equal count shows that nothing extra was listed and no entry came
  // twice.
  EXPECT_EQ(entries.size(), std::size(cases));
  for (const Case& c : cases) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const SlideEntry& e) { return e.name == c.name; });
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(found, entries.end()) << c.name;
    EXPECT_EQ(found->regular, c.regular) << c.name;
    EXPECT_EQ(found->kind, c.kind) << c.name;
  }
}

TEST_F(SlideListTest, MissingFolderGivesAnEmptyList) {
  EXPECT_TRUE(listSlideFiles((folder_ / "absent").string(), "mvx").empty());
}

// The same code means different things by mode: -5 is the header for TIFF but the set's folder or
// files for DICOM, and -3 is the header for DICOM but the channel count in mode 4. The job's own
// reason goes before these built-in words, and a failing code outweighs counts of missing or
// damaged tiles.
TEST(SlideOutcome, StatusAndReasonFollowTheJob) {
  struct Case {
    const char* name;
    int mode, code;
    // With one of each, the expected part "missing, written blank; 1 dam" spans the place where
    // the two sentences join, so it proves that both are there, in that order.
    int64_t missing, repaired;
    const char* jobReason;
    int32_t status;
    const char* reasonPart;  // expected inside the reason; "" means the reason is empty
  } cases[] = {
      {"clean", 1, 0, 0, 0, "", PYRAVERT_SLIDE_CONVERTED, ""},
      {"missing tiles repair the slide", 3, 0, 4, 0, "", PYRAVERT_SLIDE_REPAIRED,
       "4 tile(s) missing"},
      {"damaged tiles repair the slide", 5, 0, 0, 2, "", PYRAVERT_SLIDE_REPAIRED,
       "2 damaged tile(s)"},
      {"both counted", 1, 0, 1, 1, "", PYRAVERT_SLIDE_REPAIRED, "missing, written blank; 1 dam"},
      {"the job's own words win", 1, -6, 0, 0, "disk full writing a.svs", PYRAVERT_SLIDE_FAILED,
       "disk full writing a.svs"},
      {"tiff code in words", 2, -1, 0, 0, "", PYRAVERT_SLIDE_FAILED, "could not open the slide"},
      {"tiff -5 is the header", 1, -5, 0, 0, "", PYRAVERT_SLIDE_FAILED, "header gives a width"},
      {"dicom -5 is the set's folder or files", 5, -5, 0, 0, "", PYRAVERT_SLIDE_FAILED,
       "DICOM set's folder"},
      {"dicom -6 is a fluorescence slide", 5, -6, 0, 0, "", PYRAVERT_SLIDE_FAILED,
       "a fluorescence slide"},
      {"tiff -7 in mode 3 is a fluorescence slide", 3, -7, 0, 0, "", PYRAVERT_SLIDE_FAILED,
       "a fluorescence slide"},
      {"tiff -7 in mode 4 is a brightfield slide", 4, -7, 0, 0, "", PYRAVERT_SLIDE_FAILED,
       "a brightfield slide"},
      {"dicom -3 is the header", 5, -3, 0, 0, "", PYRAVERT_SLIDE_FAILED, "header gives a width"},
      {"fluorescence -3 is the channel count", 4, -3, 0, 0, "", PYRAVERT_SLIDE_FAILED,
       "channel count"},
      {"unknown code named", 1, -9, 0, 0, "", PYRAVERT_SLIDE_FAILED, "code -9"},
      {"a failure is never repaired", 1, -6, 3, 0, "", PYRAVERT_SLIDE_FAILED, "output file"},
  };
  for (const Case& c : cases) {
    JobReport report;
    report.missingTiles = c.missing;
    report.repairedTiles = c.repaired;
    report.reason = c.jobReason;
    // Filled beforehand so that the clean case also shows the reason being emptied, not just left
    // as it was.
    std::string reason = "stale";
    EXPECT_EQ(slideOutcome(c.mode, c.code, report, &reason), c.status) << c.name;
    // An empty string is found in any text, so the cases that expect no reason need a comparison
    // of their own.
    if (*c.reasonPart == '\0')
      EXPECT_EQ(reason, "") << c.name;
    else
      EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.name << ": " << reason;
  }
}

class BatchLogTest : public SlideListTest {
 protected:
  // Opens the file afresh, so it sees what has reached the file and not what a log still holds
  // back. A missing file reads as "", the same as an empty one.
  std::string read(const std::string& name) {
    std::ifstream in(folder_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(BatchLogTest, EveryLineIsInTheFileWhenItEnds) {
  BatchLog log;
  ASSERT_TRUE(log.open((folder_ / "log.txt").string()));
  log << "from  a to b    |     ";
  EXPECT_EQ(read("log.txt"), "") << "an unfinished line waits for its end or a flush";
  log << "1111\n";
  EXPECT_EQ(read("log.txt"), "from  a to b    |     1111\n");
  log << "  (1,2,3,4)  ";
  log.flush();
  EXPECT_EQ(read("log.txt"), "from  a to b    |     1111\n  (1,2,3,4)  ");
  // The flushed text left the line open, so this adds the newline that the last comparison expects
  // after "(1,2,3,4)  ".
  log.endLine();
  log << "error:-6" << '\n';
  log.endLine();  // already at a line start: nothing added
  log << "Using time : 5\n";
  EXPECT_EQ(read("log.txt"),
            "from  a to b    |     1111\n  (1,2,3,4)  \nerror:-6\nUsing time : 5\n");
  EXPECT_TRUE(log.close());
}

// A file that takes at most `room` bytes until more room is made, as a full disk refuses
// writes (ENOSPC) until space is freed.
class TightSink : public LineSink {
 public:
  explicit TightSink(std::string* received) : received_(received) {}
  // Takes as much as fits and reports it through written, so a short write still returns true;
  // false means that not one byte was taken.
  bool write(const char* data, size_t length, size_t* written) override {
    *written = std::min(length, room);
    if (*written == 0) return false;
    received_->append(data, *written);
    room -= *written;
    return true;
  }
  bool close() override { return true; }
  size_t room = 0;

 private:
  // Not owned: the string belongs to the test and must outlive the sink.
  std::string* received_;
};

TEST_F(BatchLogTest, ARefusedWriteIsRetriedInOrderAndNeverSilencesTheStream) {
  std::string received;
  auto owned = std::make_unique<TightSink>(&received);
  // Ownership moves into the buffer below; this pointer stays behind so that the test can change
  // the room while the buffer holds the sink.
  TightSink* sink = owned.get();
  sink->room = 3000;
  LineWriteBuf buffer;
  buffer.attach(std::move(owned));
  std::ostream out(&buffer);
  std::string expected;
  const std::string line(999, 'x');
  // Each text is 1 digit, 999 letters and a newline, 1001 bytes, so the loop ends after six texts
  // with 6006 bytes. The sink has room for 3000 of them: two whole texts and 998 bytes of the
  // third.
  for (int i = 0; expected.size() < 6000; ++i) {
    const std::string text = std::to_string(i) + line + "\n";
    out << text << std::flush;
    expected += text;
  }
  // A refusal must not reach the stream as an error, since an ostream in a failed state drops all
  // that is written to it later.
  EXPECT_TRUE(out.good());
  EXPECT_LT(received.size(), expected.size()) << "the file took everything; nothing was refused";
  while (received.size() < expected.size()) {
    sink->room = 1000;
    const size_t before = received.size();
    out << "" << std::flush;  // each flush retries what is pending
    // Fatal, because without progress the loop would never end.
    ASSERT_GT(received.size(), before) << "the pending text was not retried";
  }
  sink->room = 100;
  out << "last\n";
  EXPECT_TRUE(buffer.closeFile());
  EXPECT_EQ(received, expected + "last\n");
}

// Both logs live in one process and still exclude each other, which a lock owned by the process as
// a whole would not achieve. The second open must also find the lock before it empties the file,
// or the first batch's line would be gone.
TEST_F(BatchLogTest, SecondOpenOfALockedLogIsBusyAndLeavesItAlone) {
  const std::string path = (folder_ / "MVXTIFF.txt").string();
  BatchLog first;
  ASSERT_EQ(first.openExclusive(path), BatchLog::OpenResult::kOpened);
  first << "from  a to b    |     \n";
  BatchLog second;
  EXPECT_EQ(second.openExclusive(path), BatchLog::OpenResult::kBusy);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(read("MVXTIFF.txt"), "from  a to b    |     \n");
  EXPECT_TRUE(first.close());
  EXPECT_EQ(second.openExclusive(path), BatchLog::OpenResult::kOpened) << "the lock is released";
  EXPECT_EQ(read("MVXTIFF.txt"), "") << "emptied once locked";
  second.close();
}

TEST_F(BatchLogTest, OnlyARegularFileBecomesTheLog) {
  touch("target.txt");
  fs::create_symlink(folder_ / "target.txt", folder_ / "link.txt");
  // Opening a FIFO to write waits for a reader, and none comes here, so a plain blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.txt").c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder.txt");
  for (const char* name : {"link.txt", "fifo.txt", "folder.txt", "absent/log.txt"}) {
    BatchLog log;
    EXPECT_EQ(log.openExclusive((folder_ / name).string()), BatchLog::OpenResult::kFailed) << name;
    log << "dropped\n";  // a log that is not open takes text and drops it
    EXPECT_TRUE(log.good()) << name;
  }
  EXPECT_EQ(read("target.txt"), "x") << "never written through the link";
}

TEST_F(BatchLogTest, OnlyALogOfOursIsEmptied) {
  // What a log name may find in the destination, and whether the batch may empty it.
  const struct {
    const char* name;
    // A std::string with an explicit length, because the TIFF header holds zero bytes at which a
    // plain literal would end.
    std::string text;
    bool log;
  } cases[] = {
      {"absent", "", true},
      {"an empty file", "", true},
      {"an earlier batch's log", "from  /s/a.mvx to /d/a.svs    |     1111\n", true},
      {"a log of a mode that converts no MVX slide", "mode 4 is not a conversion mode\n", true},
      {"a log cut inside its first word", "fro", true},
      {"a finished output", std::string("II*\0\x10\0\0\0", 8) + "tiles", false},
      {"a slide", "MVXSLIDE\x01\0\0\0", false},
      {"a text of someone else's", "meeting notes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "log.txt";
    // The cases share one name, so what the case before left there has to go first.
    fs::remove(path);
    if (std::string(c.name) != "absent") std::ofstream(path, std::ios::binary) << c.text;
    BatchLog log;
    EXPECT_EQ(log.openExclusive(path.string()),
              c.log ? BatchLog::OpenResult::kOpened : BatchLog::OpenResult::kFailed);
    log.close();
    // A refused file must still hold its former text, so the refusal has to come before anything
    // is cut or written.
    EXPECT_EQ(read("log.txt"), c.log ? "" : c.text);
  }
}

TEST_F(BatchLogTest, AHardLinkIsNeverEmptiedOrWrittenThrough) {
  const fs::path elsewhere = folder_ / "elsewhere.txt";
  // The text begins as a batch log does and the file is regular, so neither its content nor its
  // kind speaks against it; what remains is that it has a second name.
  std::ofstream(elsewhere) << "from  someone else's file\n";
  fs::create_hard_link(elsewhere, folder_ / "MVXTIFF.txt");
  BatchLog log;
  EXPECT_EQ(log.openExclusive((folder_ / "MVXTIFF.txt").string()), BatchLog::OpenResult::kFailed);
  log << "dropped\n";
  EXPECT_EQ(read("elsewhere.txt"), "from  someone else's file\n");
}

TEST(LogText, ControlCharactersCannotEndOrForgeALine) {
  // Written raw, this name would put a line "error:-3" into the log that looks like a real result.
  EXPECT_EQ(logText("/s/x\nerror:-3\n.mvx"), "/s/x\\x0Aerror:-3\\x0A.mvx");
  EXPECT_EQ(logText(std::string("a\r\t\x1b[2J\x7f", 8) + std::string(1, '\0')),
            "a\\x0D\\x09\\x1B[2J\\x7F\\x00");
  // Everything else stays as the host named it: backslashes, spaces, bytes of its own encoding.
  EXPECT_EQ(logText("C:\\slides\\caf\xE9 1.mvx"), "C:\\slides\\caf\xE9 1.mvx");
}

}  // namespace
}  // namespace pyravert
