// Claims of outputs: one holder at a time, the record of the slide an output was made from,
// nothing left for an output never made, and nothing written through a link or a hard link.
#include "converter/pipeline/output_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/links.h"
#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;
using Result = OutputClaim::Result;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutputClaimTest : public ::testing::Test {
 protected:
  std::string dest() const { return dir_.file("dest"); }
  fs::path claims() const { return fs::path(dest()) / kClaimFolderName; }
  void SetUp() override { fs::create_directory(dest()); }
  void makeOutput(const std::string& leaf) const { std::ofstream(dest() + "/" + leaf) << "x"; }
  test::ScratchDir dir_;
};

TEST_F(OutputClaimTest, OneHolderAtATimeAndTheMakerIsRecorded) {
  std::string reason;
  OutputClaim first;
  ASSERT_EQ(first.claim(dest(), "a.svs", "a.mvx", &reason), Result::kClaimed) << reason;
  // Another batch (a claim on a file description of its own, as another process has).
  OutputClaim second;
  EXPECT_EQ(second.claim(dest(), "a.svs", "a.mvx", &reason), Result::kBusy);
  EXPECT_EQ(reason, "its output " + platform::joinPath(dest(), "a.svs") +
                        " is being converted by another batch");
  makeOutput("a.svs");
  ASSERT_TRUE(first.recordMaker());
  first.release();
  EXPECT_EQ(readFile(claims() / "a.svs"), "slide a.mvx\n");

  // The same slide may convert again; another slide may not replace the output.
  OutputClaim again;
  EXPECT_EQ(again.claim(dest(), "a.svs", "a.mvx", &reason), Result::kClaimed) << reason;
  again.release();
  OutputClaim other;
  EXPECT_EQ(other.claim(dest(), "a.svs", "a.mvxf", &reason), Result::kOtherSlide);
  EXPECT_NE(reason.find("was made from the slide a.mvx"), std::string::npos) << reason;
  EXPECT_EQ(readFile(claims() / "a.svs"), "slide a.mvx\n") << "a refusal keeps the record";
  // Once the output is gone, its name is free for any slide.
  fs::remove(dest() + "/a.svs");
  EXPECT_EQ(other.claim(dest(), "a.svs", "a.mvxf", &reason), Result::kClaimed) << reason;
}

TEST_F(OutputClaimTest, AClaimWhoseOutputWasNeverMadeLeavesNothing) {
  std::string reason;
  {
    OutputClaim claim;
    ASSERT_EQ(claim.claim(dest(), "a", "a.mvx", &reason), Result::kClaimed) << reason;
    EXPECT_TRUE(fs::exists(claims() / "a"));
  }
  EXPECT_FALSE(fs::exists(claims())) << "no claim and no empty claims folder";
  // With another output's record beside it, only the unmade one's claim goes.
  makeOutput("b.svs");
  OutputClaim kept;
  ASSERT_EQ(kept.claim(dest(), "b.svs", "b.mvx", &reason), Result::kClaimed) << reason;
  ASSERT_TRUE(kept.recordMaker());
  kept.release();
  {
    OutputClaim claim;
    ASSERT_EQ(claim.claim(dest(), "a", "a.mvx", &reason), Result::kClaimed) << reason;
  }
  EXPECT_FALSE(fs::exists(claims() / "a"));
  EXPECT_EQ(readFile(claims() / "b.svs"), "slide b.mvx\n");
}

TEST_F(OutputClaimTest, AnyNameIsOneLineOfTheRecord) {
  std::string reason;
  makeOutput("x.svs");
  OutputClaim claim;
  ASSERT_EQ(claim.claim(dest(), "x.svs", "x\nslide b\\c.mvx", &reason), Result::kClaimed);
  ASSERT_TRUE(claim.recordMaker());
  claim.release();
  EXPECT_EQ(readFile(claims() / "x.svs"), "slide x\\x0Aslide b\\x5Cc.mvx\n");
  OutputClaim forged;
  EXPECT_EQ(forged.claim(dest(), "x.svs", "b\\c.mvx", &reason), Result::kOtherSlide);
}

TEST_F(OutputClaimTest, NothingIsWrittenThroughALinkOrAHardLink) {
  const fs::path outside = dir_.file("outside");
  fs::create_directory(outside);
  std::string reason;
  // Where no symbolic link can be made only the hard link is tried, and the case skips at its
  // end.
  bool linked = true;
  {
    // A claim file that is a hard link of a file elsewhere, or a link to one.
    std::ofstream(outside / "notes") << "someone's notes\n";
    fs::create_directory(claims());
    fs::create_hard_link(outside / "notes", claims() / "a.svs");
    std::vector<std::string> leaves{"a.svs"};
    linked = test::makeSymlink((outside / "notes").string(), (claims() / "b.svs").string());
    if (linked) leaves.push_back("b.svs");
    for (const std::string& leaf : leaves) {
      OutputClaim claim;
      EXPECT_EQ(claim.claim(dest(), leaf, "a.mvx", &reason), Result::kFailed) << leaf;
      makeOutput(leaf);
      EXPECT_FALSE(claim.recordMaker()) << leaf;
    }
    EXPECT_EQ(readFile(outside / "notes"), "someone's notes\n");
    fs::remove_all(claims());
    fs::remove(outside / "notes");
  }
  if (!linked) GTEST_SKIP() << test::kNoSymlinksHere;
  {
    // The claims folder a link to a folder elsewhere.
    ASSERT_TRUE(test::makeFolderSymlink(outside.string(), claims().string()));
    OutputClaim claim;
    EXPECT_EQ(claim.claim(dest(), "a.svs", "a.mvx", &reason), Result::kFailed);
    EXPECT_NE(reason.find("is not a folder of ours"), std::string::npos) << reason;
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(claims());
  }
}

}  // namespace
}  // namespace pyravert
