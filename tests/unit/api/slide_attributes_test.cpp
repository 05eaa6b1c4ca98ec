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

// Gives each test its own empty folder, so a NAME.json written by one test cannot be picked up by
// another. The tests write into it and pass its path to slideDicomAttributes as the slide's
// folder.
class SlideAttributes : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string of its
    // own; afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "slide-attributes-XXXXXX").string();
    // folder_ is set only once the folder exists. If this fails, the test body is skipped and
    // TearDown runs with an empty path, which names nothing to delete.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // Deleting an entry needs permission on the folder, not on the entry, so this also clears the
  // FIFO, the directory and the mode 0 file that some tests leave behind.
  void TearDown() override { fs::remove_all(folder_); }
  // An existing file is replaced. The temporary stream closes at the end of the statement, so the
  // text is on file before the caller goes on to read it; binary mode keeps the bytes exactly as
  // given.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
  }
  std::string folder_;
};

// Only the last extension is replaced, so "a.b.mvx" keeps its inner dot. A name without a dot has
// no extension to replace and gets ".json" appended.
TEST(AttributeFileName, ReplacesTheSlidesExtension) {
  EXPECT_EQ(attributeFileName("a.mvx"), "a.json");
  EXPECT_EQ(attributeFileName("a.b.mvx"), "a.b.json");
  EXPECT_EQ(attributeFileName("mvx"), "mvx.json");
}

// Expected texts are compact and have their keys in alphabetical order, whatever the spacing and
// order of the input: "Bogus" from the file comes before "StudyDate" from the batch.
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
       R"({"ContainerIdentifier": "S1", "SeriesDescription": "H&E"})",
       R"({"ContainerIdentifier": "S2", "SeriesNumber": 3})", true,
       R"({"ContainerIdentifier":"S2","SeriesDescription":"H&E","SeriesNumber":3})"},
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
    // Clears the file of the previous row, so a row with a null file really runs without one.
    // Removing a file that does not exist is not an error here.
    fs::remove(folder_ + "/a.json");
    // Null and "" differ: null leaves no file, which is accepted, while "" creates an empty file,
    // which is refused as invalid JSON.
    if (c.file != nullptr) write("a.json", c.file);
    // The old content shows that a successful call replaces the output even when there is nothing
    // to merge: the first two rows expect "", not "stale".
    std::string merged = "stale";
    std::string error;
    ASSERT_EQ(slideDicomAttributes(c.batch, folder_, "a.mvx", &merged, &error), c.ok) << error;
    // A success must match in full. An error is only searched for a part, as its text can contain
    // the path of the temporary folder, which differs from run to run.
    if (c.ok)
      EXPECT_EQ(merged, c.expected);
    else
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// The Patient and General Study modules describe one patient and one study: a slide file that
// gives any attribute of one gives that module alone; every other keyword merges one by one.
TEST_F(SlideAttributes, ModuleWiseMergeTable) {
  // Holds four patient attributes, four study attributes and two that belong to neither group
  // (ContainerIdentifier, PatientAge), so each row can show which group was dropped and which
  // stayed.
  const char* batch = R"({"PatientName": "Doe^Jane", "PatientID": "P1",
      "PatientBirthDate": "19700101", "PatientSex": "F", "StudyInstanceUID": "1.2.3.4",
      "StudyID": "S7", "StudyDescription": "Biopsy", "AccessionNumber": "A1",
      "ContainerIdentifier": "C1", "PatientAge": "054Y"})";
  // In the accession number row the file gives only "A2", yet the batch's StudyInstanceUID,
  // StudyID and StudyDescription vanish with "A1", while its four patient attributes and the two
  // ungrouped ones stay. Mixing them would describe a study that neither source gave.
  const struct {
    const char* name;
    const char* file;  // nullptr: no a.json
    const char* expected;
  } cases[] = {
      {"patient's name and ID from the slide: none of the batch's patient attributes",
       R"({"PatientName": "Roe^Rick", "PatientID": "P2"})",
       R"({"AccessionNumber":"A1","ContainerIdentifier":"C1","PatientAge":"054Y",)"
       R"("PatientID":"P2","PatientName":"Roe^Rick","StudyDescription":"Biopsy","StudyID":"S7",)"
       R"("StudyInstanceUID":"1.2.3.4"})"},
      {"an accession number from the slide: none of the batch's study attributes",
       R"({"AccessionNumber": "A2"})",
       R"({"AccessionNumber":"A2","ContainerIdentifier":"C1","PatientAge":"054Y",)"
       R"("PatientBirthDate":"19700101","PatientID":"P1","PatientName":"Doe^Jane",)"
       R"("PatientSex":"F"})"},
      {"both modules from the slide",
       R"({"PatientComments": "consented", "ReferringPhysicianName": "Who^Dr"})",
       R"({"ContainerIdentifier":"C1","PatientAge":"054Y","PatientComments":"consented",)"
       R"("ReferringPhysicianName":"Who^Dr"})"},
      {"a null counts as given: the slide empties the patient", R"({"PatientID": null})",
       R"({"AccessionNumber":"A1","ContainerIdentifier":"C1","PatientAge":"054Y",)"
       R"("PatientID":null,"StudyDescription":"Biopsy","StudyID":"S7",)"
       R"("StudyInstanceUID":"1.2.3.4"})"},
      {"other keywords merge one by one (PatientAge is the Patient Study module's)",
       R"({"ContainerIdentifier": "C2", "PatientAge": "055Y", "SeriesNumber": 2})",
       R"({"AccessionNumber":"A1","ContainerIdentifier":"C2","PatientAge":"055Y",)"
       R"("PatientBirthDate":"19700101","PatientID":"P1","PatientName":"Doe^Jane",)"
       R"("PatientSex":"F","SeriesNumber":2,"StudyDescription":"Biopsy","StudyID":"S7",)"
       R"("StudyInstanceUID":"1.2.3.4"})"},
      {"an empty slide file keeps the batch's", "{}",
       R"({"AccessionNumber":"A1","ContainerIdentifier":"C1","PatientAge":"054Y",)"
       R"("PatientBirthDate":"19700101","PatientID":"P1","PatientName":"Doe^Jane",)"
       R"("PatientSex":"F","StudyDescription":"Biopsy","StudyID":"S7",)"
       R"("StudyInstanceUID":"1.2.3.4"})"},
      {"no slide file keeps the batch's", nullptr,
       R"({"AccessionNumber":"A1","ContainerIdentifier":"C1","PatientAge":"054Y",)"
       R"("PatientBirthDate":"19700101","PatientID":"P1","PatientName":"Doe^Jane",)"
       R"("PatientSex":"F","StudyDescription":"Biopsy","StudyID":"S7",)"
       R"("StudyInstanceUID":"1.2.3.4"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ + "/a.json");
    if (c.file != nullptr) write("a.json", c.file);
    std::string merged;
    std::string error;
    // Stops at the first row that is refused, since merged would then say nothing about the merge
    // rules.
    ASSERT_TRUE(slideDicomAttributes(batch, folder_, "a.mvx", &merged, &error)) << error;
    EXPECT_EQ(merged, c.expected);
  }
  // Without batch attributes the slide's are the set's, whatever modules they touch.
  write("a.json", R"({"PatientID": "P2", "StudyID": "S9"})");
  std::string merged;
  std::string error;
  ASSERT_TRUE(slideDicomAttributes(nullptr, folder_, "a.mvx", &merged, &error)) << error;
  EXPECT_EQ(merged, R"({"PatientID":"P2","StudyID":"S9"})");
}

// Opening a FIFO for reading normally waits until something opens it for writing, and nothing here
// does. An implementation that opened it plainly would hang the test instead of failing it.
TEST_F(SlideAttributes, FileThatIsNotARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((folder_ + "/a.json").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder_ + "/b.json").c_str(), 0700), 0);
  // a.mvx leads to the FIFO a.json and b.mvx to the directory b.json; both must end in the same
  // kind of error.
  for (const char* slide : {"a.mvx", "b.mvx"}) {
    std::string merged;
    std::string error;
    EXPECT_FALSE(slideDicomAttributes(nullptr, folder_, slide, &merged, &error)) << slide;
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  }
}

// The value alone fills the limit, and the key, quotes and braces add 23 bytes. The text is
// otherwise valid JSON, so its size is the only ground for refusing it.
TEST_F(SlideAttributes, FileLargerThanTheLimitIsRefused) {
  write("a.json", "{\"PatientComments\": \"" +
                      std::string(static_cast<size_t>(kLargestAttributeFile), 'x') + "\"}");
  std::string merged;
  std::string error;
  EXPECT_FALSE(slideDicomAttributes(nullptr, folder_, "a.mvx", &merged, &error));
  EXPECT_NE(error.find("more than the 1048576"), std::string::npos) << error;
}

TEST_F(SlideAttributes, UnreadableFileIsRefusedNotIgnored) {
  // Permission bits do not stop root from reading, so the call would succeed and the test would
  // fail for no reason in the code.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("a.json", R"({"PatientID": "P2"})");
  ASSERT_EQ(chmod((folder_ + "/a.json").c_str(), 0), 0);
  std::string merged;
  std::string error;
  // The batch's attributes are valid on purpose: code that treated an unreadable file as a missing
  // one would return true with P1 and so give the slide the wrong patient.
  EXPECT_FALSE(slideDicomAttributes(R"({"PatientID": "P1"})", folder_, "a.mvx", &merged, &error));
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

// Whether text is UTF-8 as the results file's writer will need every reason to be.
bool validUtf8(const std::string& text) {
  std::string why;
  // The quotes turn the text into a JSON string, the form the check expects. A refusal on other
  // grounds still counts as UTF-8, because only the encoding is asked about here.
  return attributeTextAcceptable("\"" + text + "\"", &why) ||
         why.find("not UTF-8") == std::string::npos;
}

TEST(AttributeText, BoundsAndEncodingTable) {
  // Balanced brackets, so only the depth is at fault. A parser that recursed once per level
  // without a bound could exhaust its stack on this.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer object counts as a level: one object and seven arrays make eight, the deepest
  // nesting accepted.
  const std::string eight = "{\"a\":" + std::string(7, '[') + std::string(7, ']') + "}";
  // The prefix takes offsets 0 to 4, so the eight brackets stand at offsets 5 to 12. The last one
  // opens level nine, hence offset 12 in the refusal.
  const std::string nine = "{\"a\":" + std::string(8, '[') + std::string(8, ']') + "}";
  struct Case {
    const char* name;
    // A std::string, since several rows are computed. In the encoding rows the offset counts bytes
    // from 0 and points at the first byte of the bad sequence: the text before the value in {"a":
    // " takes offsets 0 to 6, so the value starts at 7.
    std::string text;
    bool ok;
    const char* why;  // a part of the refusal
  } cases[] = {
      {"plain ASCII", R"({"PatientName": "Doe^Jane"})", true, ""},
      {"UTF-8 names, 2 to 4 bytes",
       "{\"PatientName\": \"M\xC3\xBCller^\xE5\xAD\x90\xF0\x9F\x94\xAC\"}", true, ""},
      {"ISO-8859-1", "{\"PatientName\": \"M\xFCller\"}", false,
       "not UTF-8: the byte 0xFC at offset 18"},
      {"overlong NUL", "{\"a\": \"\xC0\x80\"}", false, "the byte 0xC0 at offset 7"},
      {"a surrogate", "{\"a\": \"\xED\xA0\x80\"}", false, "the byte 0xED at offset 7"},
      {"beyond U+10FFFF", "{\"a\": \"\xF4\x90\x80\x80\"}", false, "the byte 0xF4 at offset 7"},
      {"cut inside a sequence", "{\"a\": \"\xE5\xAD", false, "the byte 0xE5 at offset 7"},
      {"nested 8 deep", eight, true, ""},
      {"nested 9 deep", nine, false, "nested deeper than 8 levels at offset 12"},
      {"nested 100,000 deep", deep, false, "nested deeper than 8 levels"},
      {"brackets inside strings do not nest", "{\"a\": \"" + std::string(50, '[') + "\\\"{\"}",
       true, ""},
      {"over 1 MiB",
       "{\"a\": \"" + std::string(static_cast<size_t>(kLargestAttributeFile), 'x') + "\"}", false,
       "more than the 1048576 attributes may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(attributeTextAcceptable(c.text, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

TEST_F(SlideAttributes, BadTextInAFileFailsTheSlideWithAReasonInUtf8) {
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } files[] = {
      {"ISO-8859-1", "{\"PatientName\": \"M\xFCller\"}", "not UTF-8: the byte 0xFC at offset 18"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 8"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // Each round overwrites a.json, so nothing has to be removed in between.
    write("a.json", f.text);
    std::string merged;
    std::string error;
    // The batch's text is valid here, so the refusal can only come from the file.
    EXPECT_FALSE(slideDicomAttributes(R"({"PatientID": "P1"})", folder_, "a.mvx", &merged, &error));
    EXPECT_NE(error.find(f.why), std::string::npos) << error;
    EXPECT_NE(error.find("/a.json of slide a.mvx"), std::string::npos) << error;
    // The reason has to describe the bad byte, as in "0xFC", rather than quote it, or the message
    // itself would stop being UTF-8.
    EXPECT_TRUE(validUtf8(error)) << error;
    // The batch's own text is held to the same rules.
    EXPECT_FALSE(slideDicomAttributes(f.text.c_str(), folder_, "b.mvx", &merged, &error));
    // b.mvx has no b.json in the folder, so this reason comes from the batch's text alone.
    EXPECT_NE(error.find(f.why), std::string::npos) << error;
  }
}

TEST_F(SlideAttributes, ANameTooLongForItsAttributeFileHasNone) {
  // 251 to 255 bytes: the slide's name fits a folder entry, its ".json" sibling does not.
  for (size_t length : {251u, 253u, 255u}) {
    SCOPED_TRACE(length);
    // The extension takes the last four bytes, so the name is exactly length bytes long. At 255
    // the ".json" name has 256 bytes, one over the usual limit for a folder entry; the failed
    // lookup must count as no file, not as an error.
    const std::string slide = std::string(length - 4, 's') + ".mvx";
    std::string merged;
    std::string error;
    EXPECT_TRUE(slideDicomAttributes(R"({"PatientID": "P1"})", folder_, slide, &merged, &error))
        << error;
    EXPECT_EQ(merged, R"({"PatientID":"P1"})");
  }
}

}  // namespace
}  // namespace pyravert
