// Paths and names, and the system's facts: as this system joins, splits and judges them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::platform {
namespace {

// Checks how paths are joined, split and judged, then the facts read from the system, library
// loading and per-thread values. Where systems differ, the tests take a backslash separator as the
// sign of Windows and choose the expected result by it. The thread slot test works through a
// release callback that runs as each thread ends, and the callback reports through counters shared
// by the whole file.
TEST(PlatformPaths, JoinAndSplit) {
  const char s = pathSeparator();
  const std::string sep(1, s);
  EXPECT_EQ(joinPath("a", "b"), "a" + sep + "b");
  EXPECT_EQ(joinPath("a" + sep, "b"), "a" + sep + "b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(fileNameOf("x" + sep + "y" + sep + "z.mvx"), "z.mvx");
  EXPECT_EQ(fileNameOf("z.mvx"), "z.mvx");
  EXPECT_EQ(folderOf("x" + sep + "y" + sep + "z.mvx"), "x" + sep + "y");
  // A bare name gives "." and not an empty string, so the result still names a folder.
  EXPECT_EQ(folderOf("z.mvx"), ".");
  // A trailing separator ends the folder part, and the file name after it is empty.
  EXPECT_EQ(folderOf("x" + sep + "y" + sep), "x");
  EXPECT_TRUE(isAbsolutePath(std::filesystem::temp_directory_path().string()));
  EXPECT_FALSE(isAbsolutePath("relative"));
}

TEST(PlatformPaths, NamesThatCannotBeEntries) {
  const struct {
    const char* name;
    bool everywhere;  // refused on every system (else on Windows only)
  } refused[] = {{"", true},       {".", true},      {"..", true},     {"a/b", true},
                 {"a\\b", false},  {"a:b", false},   {"CON", false},   {"nul.svs", false},
                 {"Com1.txt", false}, {"LPT9", false}, {"aux", false},  {"b.", false},
                 {"b ", false}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const bool windows = pathSeparator() == '\\';
    // The refusal is a text, and an empty one means the name is accepted. On Windows device names
    // are refused in either case and with an extension, as "nul.svs" and "Com1.txt" show.
    EXPECT_EQ(!entryNameRefusal(r.name).empty(), r.everywhere || windows);
  }
  // "COM10", "console.svs" and "NULL" only begin like device names, so a prefix match would
  // wrongly refuse them. The last name holds a UTF-8 letter.
  for (const char* fine : {"a.mvx", "a..mvx", "COM10", "console.svs", "NULL", "caf\xC3\xA9"})
    EXPECT_EQ(entryNameRefusal(fine), "") << fine;
}

TEST(PlatformPaths, EntryNameKeysCompareAsTheFileSystemDoes) {
  const bool windows = pathSeparator() == '\\';
  // The keys ignore letter case on Windows and keep it elsewhere.
  EXPECT_EQ(entryNameKey("a.qptiff") == entryNameKey("A.QPTIFF"), windows);
  EXPECT_NE(entryNameKey("a.qptiff"), entryNameKey("b.qptiff"));
}

TEST(PlatformSystem, Facts) {
  EXPECT_GE(usableCores(), 1);
  unsigned char bytes[16] = {};
  ASSERT_TRUE(randomBytes(bytes, sizeof bytes));
  std::tm parts{};
  ASSERT_TRUE(utcParts(1798761600, &parts));  // 2027-01-01 00:00:00 UTC
  // tm_year counts from 1900, so 2027 is 127, and tm_mon counts from 0.
  EXPECT_EQ(parts.tm_year, 127);
  EXPECT_EQ(parts.tm_mon, 0);
  EXPECT_EQ(parts.tm_mday, 1);
  EXPECT_EQ(utcSeconds(parts), 1798761600);
  EXPECT_GE(terminalColumns(), 1);
  bool found = false;
  // With a start position of 0, rfind can match only at the front, so an entry such as "OLDPATH="
  // does not count.
  for (const std::string& entry : environmentEntries()) found |= entry.rfind("PATH=", 0) == 0;
  EXPECT_TRUE(found);
  const std::string scratch = makeScratchFolder("pyravert-system-");
  ASSERT_FALSE(scratch.empty());
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  std::filesystem::remove(scratch);
}

TEST(PlatformLibrary, OwnFolderAndAMissingLibrary) {
  // The address of a function inside the module is what identifies the module.
  const std::string folder = moduleFolderOf(reinterpret_cast<const void*>(&moduleFolderOf));
  EXPECT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::string error;
  const Library missing = Library::load(folder + "/" + libraryFileName("NoSuchLibrary"), &error);
  EXPECT_FALSE(missing.valid());
  EXPECT_FALSE(error.empty());
}
}  // namespace

// Each thread's value is its own and is released exactly once, when that thread ends, while
// the memory it points to is still whole (a thread_local destructor under mingw-w64's
// emulated TLS may run on storage already freed).
namespace {
struct Held {
  // A value counts as whole only while its mark is this constant. The release sets the mark to 0,
  // so a second release, or memory already reused, is likely to count as broken.
  static constexpr uint64_t kWhole = 0x5107'5107'5107'5107;
  uint64_t mark = kWhole;
  int thread = 0;
};
std::atomic<int> releasedWhole{0};
std::atomic<int> releasedBroken{0};
}  // namespace

TEST(PlatformSystem, ThreadSlotReleasesEachThreadsValueWhenItEnds) {
  // The slot is allocated and never deleted, so it outlives every thread that may still release a
  // value through it.
  static ThreadSlot& slot = *new ThreadSlot([](void* value) {
    auto* held = static_cast<Held*>(value);
    (held->mark == Held::kWhole ? releasedWhole : releasedBroken).fetch_add(1);
    held->mark = 0;
    delete held;
  });
  // The counters are global and would otherwise carry over when the test is repeated in one
  // process.
  releasedWhole = 0;
  releasedBroken = 0;
  EXPECT_EQ(slot.get(), nullptr);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ownValues{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ownValues] {
      // A new thread must start without a value. Returning here leaves ownValues short, which
      // fails the check after the joins.
      if (slot.get() != nullptr) return;
      ASSERT_TRUE(slot.set(new Held{Held::kWhole, t}));
      // Churn the heap so that a block freed too early is reused before the release.
      for (int i = 0; i < 1000; ++i) std::make_unique<std::array<uint64_t, 8>>()->fill(~0ull);
      if (static_cast<Held*>(slot.get())->thread == t) ownValues.fetch_add(1);
    });
  }
  // A value is released as its thread ends, so the counts are complete only after all joins.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ownValues.load(), kThreads);
  EXPECT_EQ(releasedWhole.load(), kThreads);
  EXPECT_EQ(releasedBroken.load(), 0);
  EXPECT_EQ(slot.get(), nullptr);  // this thread never set one
}
}  // namespace pyravert::platform
