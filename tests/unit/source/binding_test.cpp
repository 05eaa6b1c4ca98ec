// The SDK binding's candidates: full paths beside the module that holds the binding, then the
// stand-in's own folder when the build gave it one, never a bare name that the system's loader
// would look up along its own paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// Folders in the cases are relative to a scratch root ("" for none), so the expected lists hold
// whole paths on any system.
struct CandidateCase {
  const char* name;
  const char* moduleFolder;
  const char* standinFolder;
  std::vector<const char*> expectedFolders;  // in order; each holds libScopiora.so
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class ScopioraCandidates : public testing::TestWithParam<CandidateCase> {};

TEST_P(ScopioraCandidates, AreFullPathsInOrder) {
  const CandidateCase& c = GetParam();
  test::ScratchDir scratch;
  const auto under = [&](const std::string& folder) {
    return folder.empty() ? std::string() : scratch.file(folder);
  };
  const std::vector<std::string> candidates =
      scopioraCandidates(under(c.moduleFolder), under(c.standinFolder));
  ASSERT_EQ(candidates.size(), c.expectedFolders.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(candidates[i]);
    EXPECT_TRUE(platform::isAbsolutePath(candidates[i]));
    EXPECT_EQ(platform::fileNameOf(candidates[i]), platform::libraryFileName("Scopiora"));
    EXPECT_EQ(fs::path(candidates[i]).lexically_normal().parent_path(),
              fs::path(scratch.file(c.expectedFolders[i])).lexically_normal());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScopioraCandidates,
    testing::Values(
        // A build without a stand-in folder: the module's folder, then lib/ beside it.
        CandidateCase{"ModuleFolderThenLibBesideIt", "bin", "", {"bin", "lib"}},
        // The packaged layout: a site's SDK beside the converter comes before the stand-in.
        CandidateCase{"StandinFolderLast",
                      "usr/lib/triplet",
                      "usr/lib/triplet/pyravert/sdk-standin",
                      {"usr/lib/triplet", "usr/lib/lib", "usr/lib/triplet/pyravert/sdk-standin"}},
        CandidateCase{"StandinFolderThatIsTheModulesOnce", "bin", "bin/./", {"bin", "lib"}},
        CandidateCase{"StandinFolderThatIsLibBesideBinOnce", "bin", "bin/../lib", {"bin", "lib"}},
        // Without the module's folder only a fixed full path is safe to try.
        CandidateCase{"WithoutTheModulesFolderOnlyTheStandin", "", "standin", {"standin"}},
        CandidateCase{"WithoutEitherNothing", "", "", {}}),
    [](const auto& row) { return std::string(row.param.name); });

// A relative folder would be looked up from the current folder: never taken.
TEST(ScopioraCandidatesRelativeStandin, IsNotTried) {
  test::ScratchDir scratch;
  const std::string bin = scratch.file("bin");
  EXPECT_EQ(scopioraCandidates(bin, "sdk"), scopioraCandidates(bin, ""));
  EXPECT_TRUE(scopioraCandidates("", "sdk").empty());
}

TEST(ScopioraStandinFolder, IsEmptyOrAFullPath) {
  const std::string folder = scopioraStandinFolder();
  EXPECT_TRUE(folder.empty() || platform::isAbsolutePath(folder)) << folder;
}

}  // namespace
}  // namespace pyravert
