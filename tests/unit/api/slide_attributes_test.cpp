// A slide's DICOM attributes: the batch's object with the slide's NAME.json over it.
#include "converter/api/slide_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// Checks how a slide's own JSON file is laid over the batch's attributes, and which files are
// turned down. Each fixture test starts with a fresh temporary folder, puts a.json or something
// that is no regular file there, and passes the folder and a slide name to slideDicomAttributes.
// It then judges the returned flag together with the merged text or the error text. The naming
// rule is tested on its own, without a folder.
class SlideAttributes : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "slide-attributes-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
  }
  std::string folder_;
};

// Just the last extension is replaced: a.b.mvx keeps its inner dot, and a name without a dot gets
// .json appended.
TEST(AttributeFileName, ReplacesTheSlidesExtension) {
  EXPECT_EQ(attributeFileName("a.mvx"), "a.json");
  EXPECT_EQ(attributeFileName("a.b.mvx"), "a.b.json");
  EXPECT_EQ(attributeFileName("mvx"), "mvx.json");
}

// Keys of both objects are joined and the slide's value wins where both have one; a null in the
// file counts as a value and stays null. The expected texts are compact with sorted keys, whatever
// the spacing of the input.
TEST_F(SlideAttributes, MergeTable) {
  struct Case {
    const char* name;
    const char* batch;  // nullptr: no batch attributes
    const char* file;   // nullptr: no a.json
    bool ok;
    const char* expected;  // the merged text, or a part of the error
  } cases[] = {
      {"none at all", nullptr, nullptr, true, ""},
      {"empty batch text is none", "", nullptr, true, ""},
      {"batch only", R"({"PatientID": "P1"})", nullptr, true, R"({"PatientID":"P1"})"},
      {"slide only", nullptr, R"({"PatientID": "P2"})", true, R"({"PatientID":"P2"})"},
      {"slide keys override, batch's others stay",
       R"({"PatientID": "P1", "PatientName": "Doe^Jane"})",
       R"({"PatientID": "P2", "AccessionNumber": "A42"})", true,
       R"({"AccessionNumber":"A42","PatientID":"P2","PatientName":"Doe^Jane"})"},
      {"slide null overrides with an empty value", R"({"PatientID": "P1"})",
       R"({"PatientID": null})", true, R"({"PatientID":null})"},
      {"values pass as they are, checked later", R"({"StudyDate": 5})", R"({"Bogus": [1]})", true,
       R"({"Bogus":[1],"StudyDate":5})"},
      {"batch not JSON", "{", nullptr, false,
       "the batch's DICOM attributes for slide a.mvx are not valid JSON"},
      {"batch not an object", "[]", nullptr, false, "are a JSON array, not an object"},
      {"file not JSON", nullptr, "{\"PatientID\": }", false,
       "/a.json of slide a.mvx is not valid JSON"},
      {"file not an object", R"({"PatientID": "P1"})", "\"P2\"", false,
       "of slide a.mvx is a JSON string, not an object"},
      {"empty file", nullptr, "", false, "is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so a file left by the row before would turn a no-file row into a
    // merge.
    fs::remove(folder_ + "/a.json");
    if (c.file != nullptr) write("a.json", c.file);
    // With a preset text, the rows that expect "" prove that success without attributes clears the
    // output.
    std::string merged = "stale";
    std::string error;
    ASSERT_EQ(slideDicomAttributes(c.batch, folder_, "a.mvx", &merged, &error), c.ok) << error;
    if (c.ok)
      EXPECT_EQ(merged, c.expected);
    else
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain blocking
// open would hang the test instead of failing it.
TEST_F(SlideAttributes, FileThatIsNotARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((folder_ + "/a.json").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder_ + "/b.json").c_str(), 0700), 0);
  for (const char* slide : {"a.mvx", "b.mvx"}) {
    std::string merged;
    std::string error;
    EXPECT_FALSE(slideDicomAttributes(nullptr, folder_, slide, &merged, &error)) << slide;
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  }
}

TEST_F(SlideAttributes, FileLargerThanTheLimitIsRefused) {
  // The text is valid JSON and 23 bytes longer than the limit, 21 before the run of x and 2 after
  // it, so its size is the one ground for refusal.
  write("a.json", "{\"PatientComments\": \"" +
                      std::string(static_cast<size_t>(kLargestAttributeFile), 'x') + "\"}");
  std::string merged;
  std::string error;
  EXPECT_FALSE(slideDicomAttributes(nullptr, folder_, "a.mvx", &merged, &error));
  EXPECT_NE(error.find("more than the 1048576"), std::string::npos) << error;
}

TEST_F(SlideAttributes, UnreadableFileIsRefusedNotIgnored) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("a.json", R"({"PatientID": "P2"})");
  ASSERT_EQ(chmod((folder_ + "/a.json").c_str(), 0), 0);
  std::string merged;
  std::string error;
  // The batch object alone would merge without error, so falling back to it would return true and
  // silently lose the slide's own PatientID.
  EXPECT_FALSE(slideDicomAttributes(R"({"PatientID": "P1"})", folder_, "a.mvx", &merged, &error));
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

}  // namespace
}  // namespace pyravert
