// Paths and names, and the system's facts: as this system joins, splits and judges them.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::platform {
namespace {

TEST(PlatformPaths, JoinAndSplit) {
  const char s = pathSeparator();
  const std::string sep(1, s);
  EXPECT_EQ(joinPath("a", "b"), "a" + sep + "b");
  EXPECT_EQ(joinPath("a" + sep, "b"), "a" + sep + "b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(fileNameOf("x" + sep + "y" + sep + "z.mvx"), "z.mvx");
  EXPECT_EQ(fileNameOf("z.mvx"), "z.mvx");
  EXPECT_EQ(folderOf("x" + sep + "y" + sep + "z.mvx"), "x" + sep + "y");
  EXPECT_EQ(folderOf("z.mvx"), ".");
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
    EXPECT_EQ(!entryNameRefusal(r.name).empty(), r.everywhere || windows);
  }
  for (const char* fine : {"a.mvx", "a..mvx", "COM10", "console.svs", "NULL", "caf\xC3\xA9"})
    EXPECT_EQ(entryNameRefusal(fine), "") << fine;
}

TEST(PlatformPaths, EntryNameKeysCompareAsTheFileSystemDoes) {
  const bool windows = pathSeparator() == '\\';
  EXPECT_EQ(entryNameKey("a.qptiff") == entryNameKey("A.QPTIFF"), windows);
  EXPECT_NE(entryNameKey("a.qptiff"), entryNameKey("b.qptiff"));
}

TEST(PlatformSystem, Facts) {
  EXPECT_GE(usableCores(), 1);
  unsigned char bytes[16] = {};
  ASSERT_TRUE(randomBytes(bytes, sizeof bytes));
  std::tm parts{};
  ASSERT_TRUE(utcParts(1798761600, &parts));  // 2027-01-01 00:00:00 UTC
  EXPECT_EQ(parts.tm_year, 127);
  EXPECT_EQ(parts.tm_mon, 0);
  EXPECT_EQ(parts.tm_mday, 1);
  EXPECT_EQ(utcSeconds(parts), 1798761600);
  EXPECT_GE(terminalColumns(), 1);
  bool found = false;
  for (const std::string& entry : environmentEntries()) found |= entry.rfind("PATH=", 0) == 0;
  EXPECT_TRUE(found);
  const std::string scratch = makeScratchFolder("pyravert-system-");
  ASSERT_FALSE(scratch.empty());
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  std::filesystem::remove(scratch);
}

TEST(PlatformLibrary, OwnFolderAndAMissingLibrary) {
  const std::string folder = moduleFolderOf(reinterpret_cast<const void*>(&moduleFolderOf));
  EXPECT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::string error;
  const Library missing = Library::load(folder + "/" + libraryFileName("NoSuchLibrary"), &error);
  EXPECT_FALSE(missing.valid());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace pyravert::platform
