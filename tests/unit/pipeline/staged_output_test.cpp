// The staged output on its own: which final names it refuses, names at the length limit, and
// what the clean-up of dead runs' files leaves alone.
#include "converter/pipeline/staged_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// The names are sorted because a directory iterator gives no fixed order, and the tests compare
// whole lists. A link or folder counts as one entry under its own name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes as the TIFF writer does: through a stream of its own over the staged file.
bool writeAll(const platform::File& file, const std::string& text) {
  std::FILE* stream = file.openStream();
  if (stream == nullptr) return false;
  // A short write is remembered rather than returned at once, so the stream is still closed.
  // Closing flushes what stdio buffered, so its result counts too: a full disk may show only
  // there.
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fclose(stream) == 0 && ok;
}

TEST(StagedOutput, RefusesNamesThatAreNotAFileItMayReplace) {
  struct Case {
    const char* name;
    const char* finalName;  // relative to the scratch folder
    const char* reason;
  } cases[] = {
      {"no name after the slash", "sub/", "not a file name"},
      {"dot", "sub/.", "not a file name"},
      {"dot dot", "sub/..", "not a file name"},
      {"folder", "sub", "exists and is not a regular file"},
      {"symbolic link", "link.svs", "exists and is not a regular file"},
      {"named pipe", "pipe.svs", "exists and is not a regular file"},
      {"missing folder", "absent/a.svs", "opening folder"},
      {"folder that is a file", "file.txt/a.svs", "Not a directory"},
  };
  test::ScratchDir scratch;
  const fs::path root = scratch.file("");
  fs::create_directory(root / "sub");
  { std::ofstream(root / "file.txt") << "text"; }
  fs::create_symlink(root / "file.txt", root / "link.svs");
  ASSERT_EQ(::mkfifo((root / "pipe.svs").c_str(), 0600), 0);
  // Listed once all fixtures exist, so a temporary file left behind by a refused create would show
  // as an extra entry.
  const std::vector<std::string> before = entries(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedOutput output;
    std::string reason;
    EXPECT_FALSE(output.create((root / c.finalName).string(), &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(entries(root), before);
    EXPECT_TRUE(entries(root / "sub").empty());
  }
  // The 4 bytes are "text": link.svs points at this file, so a create that followed the link and
  // truncated its target would change the size.
  EXPECT_EQ(fs::file_size(root / "file.txt"), 4u);
}

TEST(StagedOutput, NameAtTheLengthLimitStillGetsATemporaryName) {
  test::ScratchDir scratch;
  const fs::path root = scratch.file("");
  // In the shape the clean-up test uses, a dot, the name, ".partial-" and six characters, a
  // temporary name is 16 longer than the final one. NAME_MAX - 16 is thus the longest name that
  // fits whole; at NAME_MAX the name itself has to be cut.
  for (const size_t length : {size_t{1}, size_t{NAME_MAX} - 16, size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    StagedOutput output;
    std::string reason;
    ASSERT_TRUE(output.create((root / name).string(), &reason)) << reason;
    EXPECT_LE(output.temporaryName().size(), size_t{NAME_MAX});
    // The temporary name must start with what partialPrefix gives for the same final name,
    // shortened or not, or a search by that prefix would miss it.
    EXPECT_EQ(output.temporaryName().compare(0, partialPrefix(name).size(), partialPrefix(name)),
              0);
    ASSERT_TRUE(writeAll(output.file(), "whole"));
    int64_t bytes = 0;
    ASSERT_TRUE(output.commit(&reason, &bytes)) << reason;
    EXPECT_EQ(bytes, 5);
    EXPECT_EQ(fs::file_size(root / name), 5u);
    fs::remove(root / name);
    EXPECT_TRUE(entries(root).empty());
  }
}

TEST(StagedOutput, AbandonedOrUncommittedOutputLeavesTheEarlierFile) {
  test::ScratchDir scratch;
  const fs::path out = fs::path(scratch.file("a.svs"));
  { std::ofstream(out) << "earlier"; }
  {
    StagedOutput output;
    std::string reason;
    ASSERT_TRUE(output.create(out.string(), &reason)) << reason;
    ASSERT_TRUE(writeAll(output.file(), "half"));
    // The earlier file and the temporary one stand side by side in the same folder until a commit
    // or the end of the object.
    EXPECT_EQ(entries(out.parent_path()).size(), 2u);
  }  // goes without a commit
  EXPECT_EQ(entries(out.parent_path()), std::vector<std::string>{"a.svs"});
  // Still the 7 bytes of "earlier", not the 4 of "half".
  EXPECT_EQ(fs::file_size(out), 7u);

  // Someone removed the temporary file: the commit says so and leaves the earlier file.
  StagedOutput output;
  std::string reason;
  ASSERT_TRUE(output.create(out.string(), &reason)) << reason;
  fs::remove(out.parent_path() / output.temporaryName());
  // A value no commit would report, so the check below shows that a failed commit leaves the count
  // untouched.
  int64_t bytes = -1;
  EXPECT_FALSE(output.commit(&reason, &bytes));
  EXPECT_EQ(reason, "renaming into " + out.string() + ": No such file or directory");
  EXPECT_EQ(bytes, -1);
  EXPECT_EQ(fs::file_size(out), 7u);
}

TEST(StagedOutput, CleanUpFollowsNoLinkAndRemovesNoFolder) {
  test::ScratchDir scratch;
  const fs::path root = scratch.file("");
  { std::ofstream(root / "precious") << "keep"; }
  fs::create_symlink(root / "precious", root / ".a.svs.partial-link01");
  fs::create_directory(root / ".a.svs.partial-dir001");
  { std::ofstream(root / ".a.svs.partial-dead01") << "half"; }
  const platform::Folder folder = platform::Folder::open(root.string());
  ASSERT_TRUE(folder.valid());
  // Of the three names with the prefix, one is a regular file, and it alone is counted and
  // removed. The link and the folder stay, and so does the link's target.
  EXPECT_EQ(removeStalePartials(folder, "a.svs"), 1);
  EXPECT_EQ(entries(root), (std::vector<std::string>{".a.svs.partial-dir001",
                                                     ".a.svs.partial-link01", "precious"}));
  EXPECT_EQ(fs::file_size(root / "precious"), 4u);
}

}  // namespace
}  // namespace pyravert
