// clearFolder against folder permissions, which bind a user other than root (POSIX only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "folder_housekeeping.h"
#include "folder_housekeeping_test.h"

namespace quillmere_test {
namespace {

// Needs a user whom file permissions bind: ctest runs it as "nobody" when it can.
TEST(ClearFolderUnprivileged, EntryThatCannotBeRemovedIsReportedAndTheWalkGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ScratchDir scratch;
  const std::string root = scratch / "out";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/free").c_str(), 0755), 0);
  writeFile(root + "/locked/stuck.dcm", "data");
  writeFile(root + "/free/gone.dcm", "data");
  writeFile(root + "/top.dcm", "data");
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);

  const std::string output = clearAndCapture(root);
  // The file in the locked folder stays and is named; its folder is then not empty.
  EXPECT_EQ(output, std::string("stuck.dcm had been opend by some application, can't delete.\n") +
                        kNotEmpty);
  EXPECT_EQ(listFolder(root), std::vector<std::string>{"locked"});
  EXPECT_EQ(listFolder(root + "/locked"), std::vector<std::string>{"stuck.dcm"});
}

// A set is never written beside what an earlier one left: a folder that could not be emptied
// is not given to the set (errno ENOTEMPTY), and what could not be removed stays as it was.
TEST(ClearFolderUnprivileged, AFolderThatCannotBeEmptiedIsNotTaken) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ScratchDir scratch;
  const std::string root = scratch / "out";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/locked").c_str(), 0755), 0);
  writeFile(root + "/locked/stuck.dcm", "data");
  writeFile(root + "/2.dcm", "data");
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);

  errno = 0;
  const pyravert::platform::Folder folder = quillmere::openOutputFolder(root);
  EXPECT_FALSE(folder.valid());
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(listFolder(root), std::vector<std::string>{"locked"});
  EXPECT_EQ(listFolder(root + "/locked"), std::vector<std::string>{"stuck.dcm"});
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0755), 0);  // so that the scratch folder goes
}

}  // namespace
}  // namespace quillmere_test
