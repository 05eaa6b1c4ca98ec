// clearFolder, openOutputFolder and reportRemoveError, on real folders.
#include "folder_housekeeping.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "dicom_test_support.h"
#include "folder_housekeeping_test.h"
#include "tests/support/links.h"

namespace quillmere_test {
namespace {

namespace fs = std::filesystem;
using quillmere::reportRemoveError;

TEST(ClearFolder, EmptiesATreeOfFilesAndFoldersAndKeepsTheFolder) {
  ScratchDir scratch;
  const std::string root = scratch / "out";
  ASSERT_TRUE(fs::create_directory(root));
  // Parents come before their children because create_directory makes a single level.
  for (const char* dir : {"a", "a/b", "a/b/c", "empty", ".hidden"})
    ASSERT_TRUE(fs::create_directory(root + "/" + dir));
  for (const char* file : {"top.dcm", "a/one", "a/b/two", "a/b/c/three", ".hidden/four"})
    writeFile(root + "/" + file, "data");
  EXPECT_EQ(clearAndCapture(root), "");
  EXPECT_TRUE(exists(root));
  EXPECT_EQ(listFolder(root), std::vector<std::string>{});
}

// The target lies beside the emptied folder, so a walk that followed the link would delete
// "precious". Both the missing link and the surviving file are checked.
TEST(ClearFolder, LinkToAFolderOutsideIsRemovedNotWalked) {
  ScratchDir scratch;
  const std::string root = scratch / "out", outside = scratch / "keep";
  ASSERT_TRUE(fs::create_directory(root));
  ASSERT_TRUE(fs::create_directory(outside));
  writeFile(outside + "/precious", "data");
  if (!pyravert::test::makeFolderSymlink(outside, root + "/link"))
    GTEST_SKIP() << pyravert::test::kNoSymlinksHere;
  EXPECT_EQ(clearAndCapture(root), "");
  EXPECT_EQ(listFolder(root), std::vector<std::string>{});
  EXPECT_EQ(readFile(outside + "/precious"), "data");
}

// Here the path given is itself a link. The call prints nothing and the target keeps its file.
TEST(ClearFolder, FolderGivenAsALinkIsNotEntered) {
  ScratchDir scratch;
  const std::string outside = scratch / "keep", link = scratch / "out";
  ASSERT_TRUE(fs::create_directory(outside));
  writeFile(outside + "/precious", "data");
  if (!pyravert::test::makeFolderSymlink(outside, link))
    GTEST_SKIP() << pyravert::test::kNoSymlinksHere;
  EXPECT_EQ(clearAndCapture(link), "");
  EXPECT_EQ(readFile(outside + "/precious"), "data");
}

// The order matters: the link points at "existing", whose old file must still be there to show
// that the refused call removed nothing. That folder is therefore opened directly, and emptied,
// only at the end.
TEST(OpenOutputFolder, CreatesOrEmptiesAFolderAndRefusesLinksAndFiles) {
  ScratchDir scratch;
  const std::string made = scratch / "made", existing = scratch / "existing";
  const std::string link = scratch / "link", file = scratch / "file";
  ASSERT_TRUE(fs::create_directory(existing));
  writeFile(existing + "/old", "x");
  // Where no link can be made that refusal is left out, and the case skips at its end.
  const bool linked = pyravert::test::makeFolderSymlink(existing, link);
  writeFile(file, "log");
  EXPECT_TRUE(quillmere::openOutputFolder(made));
  EXPECT_EQ(listFolder(made), std::vector<std::string>{});
  // Refused with errno saying why, once the message (none for these) is out.
  if (linked) {
    // Cleared first so that the ENOTDIR checked below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(quillmere::openOutputFolder(link));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(listFolder(existing), std::vector<std::string>{"old"});
  }
  errno = 0;
  EXPECT_FALSE(quillmere::openOutputFolder(file));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(readFile(file), "log");
  // Capture starts here, so the message compared below comes from this one call.
  testing::internal::CaptureStdout();
  errno = 0;
  // The parent "absent" does not exist, so the folder cannot be created: the call reports the
  // invalid path and still leaves ENOENT in errno.
  EXPECT_FALSE(quillmere::openOutputFolder(scratch / "absent/set"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Path is invalid.\n");
  EXPECT_TRUE(quillmere::openOutputFolder(existing));
  EXPECT_EQ(listFolder(existing), std::vector<std::string>{});
  if (!linked) GTEST_SKIP() << pyravert::test::kNoSymlinksHere;
}

// A missing path gives a message instead of being created, unlike openOutputFolder, and the parent
// folder stays.
TEST(ClearFolder, MissingPathIsReportedAsInvalid) {
  ScratchDir scratch;
  EXPECT_EQ(clearAndCapture(scratch / "missing"), "Path is invalid.\n");
  EXPECT_TRUE(exists(scratch.path()));
}

// One row of the table below: the errno value to set and the exact text expected on standard
// output, empty when nothing should be printed. The name becomes part of the test name, so it must
// be unique and use only letters, digits and underscores.
struct ErrorCase {
  const char* name;
  int error;
  const char* message;
};
class ReportRemoveError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReportRemoveError, PrintsTheMessageOfTheErrorNumber) {
  testing::internal::CaptureStdout();
  // reportRemoveError takes its error from errno, so errno is set after the capture starts, as
  // opening the capture may itself change it.
  errno = GetParam().error;
  reportRemoveError("slide.dcm");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().message);
}

// The last three rows fix which errors stay silent; EPERM prints nothing although EACCES has a
// message. The lambda names each case after its row, so EBUSY runs as
// Cases/ReportRemoveError.PrintsTheMessageOfTheErrorNumber/BusyPrintsNothing.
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

}  // namespace
}  // namespace quillmere_test
