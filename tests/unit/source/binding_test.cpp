// The SDK binding's candidates: full paths beside the module that holds the binding, never a
// bare name that the system's loader would look up along its own paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

TEST(ScopioraBinding, TriesTheModulesFolderThenLibBesideItByFullPath) {
  test::ScratchDir scratch;
  const std::string bin = scratch.file("bin");
  const std::vector<std::string> candidates = scopioraCandidates(bin);
  ASSERT_EQ(candidates.size(), 2u);
  const std::filesystem::path sibling = std::filesystem::path(scratch.file("lib")).lexically_normal();
  const std::filesystem::path folders[] = {std::filesystem::path(bin).lexically_normal(), sibling};
  for (size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(candidates[i]);
    EXPECT_TRUE(platform::isAbsolutePath(candidates[i]));
    EXPECT_EQ(platform::fileNameOf(candidates[i]), platform::libraryFileName("Scopiora"));
    EXPECT_EQ(std::filesystem::path(candidates[i]).lexically_normal().parent_path(), folders[i]);
  }
}

TEST(ScopioraBinding, WithoutTheModulesFolderTriesNothing) {
  EXPECT_TRUE(scopioraCandidates("").empty()) << "a bare name would search the loader's paths";
}

}  // namespace
}  // namespace pyravert
