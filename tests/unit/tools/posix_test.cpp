// The command line's and the report's cases that only POSIX systems can make: FIFOs under the
// names of results files, slides and outputs (never opened, so nothing blocks), and the page's
// mode whatever the umask. A Windows build leaves this file out (tests/unit/tools/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/unit/tools/report_world.h"
#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/slide_plan.h"

namespace pyravert::report {
namespace {

TEST(PosixOutputs, AFifoAsAnOutputIsNeverOpened) {
  struct Case {
    const char* name;
    void (*make)(OutputWorld& w);
    const char* problem;
  } cases[] = {
      {"a link to a FIFO outside",
       [](OutputWorld& w) {
         fs::remove(w.output);
         ASSERT_EQ(::mkfifo((w.outside + "/fifo").c_str(), 0600), 0);
         fs::create_symlink(w.outside + "/fifo", w.output);
       },
       "symbolic link (not followed)"},
      {"a FIFO in its place",
       [](OutputWorld& w) {
         fs::remove(w.output);
         ASSERT_EQ(::mkfifo(w.output.c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputWorld w;
    c.make(w);
    w.save();
    // Opening a FIFO for reading would block the test here.
    expectIncomplete(w, c.problem);
  }
}

// The umask restored however the test ends.
struct Umask {
  explicit Umask(mode_t mask) : before(::umask(mask)) {}
  ~Umask() { ::umask(before); }
  mode_t before;
};

TEST(PosixPage, ThePageIsReadableByEveryoneWhateverTheUmask) {
  OutputWorld w;
  const std::string page = w.scratch.file("page.html");
  std::string out;
  {
    const Umask strict(077);
    ASSERT_EQ(runReport({"report", w.source, w.destination, "--html", page}, &out), 0) << out;
  }
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

}  // namespace
}  // namespace pyravert::report

namespace pyravert::cli {
namespace {

namespace fs = std::filesystem;

TEST(PosixResultsFiles, TheReaderRefusesAFifoWithoutWaitingForAWriter) {
  test::ScratchDir scratch;
  ASSERT_EQ(::mkfifo(scratch.file("MVXTIFF.json").c_str(), 0644), 0);
  const platform::Folder folder = platform::Folder::open(scratch.file(""));
  ASSERT_TRUE(folder.valid());
  std::string text, error;
  EXPECT_FALSE(readResultsFile(folder, "MVXTIFF.json", &text, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(PosixSlidePlan, AFifoNamedLikeASlideIsListed) {
  test::ScratchDir scratch;
  std::ofstream(scratch.file("a.mvx")) << "x";
  ASSERT_EQ(::mkfifo(scratch.file("pipe.mvx").c_str(), 0644), 0);
  std::vector<std::string> names;
  std::string error;
  // The library reports an entry that is not a regular file as skipped: it must reach it.
  ASSERT_TRUE(listSlideNames(scratch.file(""), &names, &error)) << error;
  EXPECT_EQ(names, (std::vector<std::string>{"a.mvx", "pipe.mvx"}));
}

}  // namespace
}  // namespace pyravert::cli
