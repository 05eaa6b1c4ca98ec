// clearFolder and reportRemoveError, on real folders.
#include "folder_housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dicom_test_support.h"

namespace quillmere_test {
namespace {

using quillmere::clearFolder;
using quillmere::reportRemoveError;

// Compared byte for byte, final newline included, by both the error table and the locked-folder
// test.
const char* const kNotEmpty =
    "Given path is not a directory, the directory is not empty, or the directory is either the "
    "current working directory or the root directory.\n";

// Returns what clearFolder printed to standard output; an empty string means that it reported
// nothing. gtest allows one stdout capture at a time, so calls must not be nested inside another
// capture.
std::string clearAndCapture(const std::string& path) {
  testing::internal::CaptureStdout();
  clearFolder(path);
  return testing::internal::GetCapturedStdout();
}

TEST(ClearFolder, EmptiesATreeOfFilesAndFoldersAndKeepsTheFolder) {
  ScratchDir scratch;
  const std::string root = scratch / "out";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Parents come before their children because mkdir creates one level only. The list covers
  // nesting, an empty folder and a dot name, which a walk could easily miss.
  for (const char* dir : {"a", "a/b", "a/b/c", "empty", ".hidden"})
    ASSERT_EQ(mkdir((root + "/" + dir).c_str(), 0755), 0);
  for (const char* file : {"top.dcm", "a/one", "a/b/two", "a/b/c/three", ".hidden/four"})
    writeFile(root + "/" + file, "data");
  EXPECT_EQ(clearAndCapture(root), "");
  // Checked separately because listFolder also returns an empty list for a folder that no longer
  // exists.
  EXPECT_TRUE(exists(root));
  EXPECT_EQ(listFolder(root), std::vector<std::string>{});
}

TEST(ClearFolder, LinkToAFolderOutsideIsRemovedNotWalked) {
  ScratchDir scratch;
  const std::string root = scratch / "out", outside = scratch / "keep";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  writeFile(outside + "/precious", "data");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
  EXPECT_EQ(clearAndCapture(root), "");
  EXPECT_EQ(listFolder(root), std::vector<std::string>{});
  // The link is gone by now, so the surviving file shows that the link was removed without
  // deleting through it.
  EXPECT_EQ(readFile(outside + "/precious"), "data");
}

// Here the link is the argument itself rather than an entry inside the folder. The call must print
// nothing and leave the target's content alone; whether the link remains is not checked.
TEST(ClearFolder, FolderGivenAsALinkIsNotEntered) {
  ScratchDir scratch;
  const std::string outside = scratch / "keep", link = scratch / "out";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  writeFile(outside + "/precious", "data");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(clearAndCapture(link), "");
  EXPECT_EQ(readFile(outside + "/precious"), "data");
}

TEST(OpenOutputFolder, CreatesOrEmptiesAFolderAndRefusesLinksAndFiles) {
  ScratchDir scratch;
  const std::string made = scratch / "made", existing = scratch / "existing";
  const std::string link = scratch / "link", file = scratch / "file";
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  writeFile(existing + "/old", "x");
  ASSERT_EQ(symlink(existing.c_str(), link.c_str()), 0);
  writeFile(file, "log");
  EXPECT_TRUE(quillmere::openOutputFolder(made));
  EXPECT_EQ(listFolder(made), std::vector<std::string>{});
  // The refused calls come before the one on existing, because that call deletes "old", the file
  // whose survival shows that the link was not followed.
  EXPECT_FALSE(quillmere::openOutputFolder(link));
  EXPECT_EQ(listFolder(existing), std::vector<std::string>{"old"});
  EXPECT_FALSE(quillmere::openOutputFolder(file));
  // The content is compared as well, so a refusal that had truncated or replaced the file would be
  // noticed.
  EXPECT_EQ(readFile(file), "log");
  EXPECT_TRUE(quillmere::openOutputFolder(existing));
  EXPECT_EQ(listFolder(existing), std::vector<std::string>{});
}

TEST(ClearFolder, MissingPathIsReportedAsInvalid) {
  ScratchDir scratch;
  EXPECT_EQ(clearAndCapture(scratch / "missing"), "Path is invalid.\n");
  EXPECT_TRUE(exists(scratch.path()));
}

// One row of the table below: the errno value to set and the exact output expected for it. The
// name becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
struct ErrorCase {
  const char* name;
  int error;
  const char* message;
};
class ReportRemoveError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReportRemoveError, PrintsTheMessageOfTheErrorNumber) {
  testing::internal::CaptureStdout();
  // Set after the capture starts, since starting it makes system calls that may change errno, and
  // directly before the call that depends on it.
  errno = GetParam().error;
  reportRemoveError("slide.dcm");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().message);
}

// Three errors expect an empty message, which fixes that they stay silent. Among the messages,
// only the access error includes the entry's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportRemoveError,
    testing::Values(ErrorCase{"NoSuchEntry", ENOENT, "Path is invalid.\n"},
                    ErrorCase{"AccessDenied", EACCES,
                              "slide.dcm had been opend by some application, can't delete.\n"},
                    ErrorCase{"NotEmpty", ENOTEMPTY, kNotEmpty},
                    ErrorCase{"ReadOnlyFileSystemPrintsNothing", EROFS, ""},
                    ErrorCase{"BusyPrintsNothing", EBUSY, ""},
                    ErrorCase{"NotPermittedPrintsNothing", EPERM, ""}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return row.param.name; });

// Needs a user whom file permissions bind: ctest runs it as "nobody" when it can.
TEST(ClearFolderUnprivileged, EntryThatCannotBeRemovedIsReportedAndTheWalkGoesOn) {
  // As root the removal inside the locked folder would succeed, and none of the expected messages
  // would appear.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ScratchDir scratch;
  const std::string root = scratch / "out";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/free").c_str(), 0755), 0);
  writeFile(root + "/locked/stuck.dcm", "data");
  writeFile(root + "/free/gone.dcm", "data");
  writeFile(root + "/top.dcm", "data");
  // Has to come after the files are written, since 0555 forbids adding entries as well as removing
  // them. Listing still works, so the walk can find stuck.dcm. ScratchDir restores write
  // permission when it cleans up.
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);

  // Two messages are due, in this order: the file fails first, then the folder that still holds
  // it. The root adds no third one although it is not empty either.
  const std::string output = clearAndCapture(root);
  // The file in the locked folder stays and is named; its folder is then not empty.
  EXPECT_EQ(output, std::string("stuck.dcm had been opend by some application, can't delete.\n") +
                        kNotEmpty);
  // With "free" and "top.dcm" gone, one failure did not stop the removal of the other entries, in
  // whatever order the folder lists them.
  EXPECT_EQ(listFolder(root), std::vector<std::string>{"locked"});
  EXPECT_EQ(listFolder(root + "/locked"), std::vector<std::string>{"stuck.dcm"});
}

}  // namespace
}  // namespace quillmere_test
