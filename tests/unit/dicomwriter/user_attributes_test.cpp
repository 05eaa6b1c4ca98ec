// DcmSetAttributes: attributes given by keyword reach every file of the next set, as pydicom
// reads them back; values DCMTK's dictionary and VR checks refuse are refused with the keyword
// and the reason, and leave the next set without attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"

namespace quillmere_test {
namespace {

// Gives the writer attributes as JSON text, writes a small set and compares what a Python script
// reads from its files with what the text asked for. Accepted and refused texts sit in two tables,
// each run by its own parameterized test; single tests cover what a table row cannot show.
// Attributes are state the library holds between calls: DcmSetAttributes comes first, and the
// InitDcmWriter inside writeSet starts the set that takes them. A test that has attributes
// accepted should therefore also write a set, or they wait for the next one started in the
// process.
constexpr int kTile = 16;
// The files writeSet leaves: overview, label and level. The level's name carries its number and
// frame count, so another frame count in writeSet needs another name here.
const char* const kFiles[] = {"1_map.dcm", "2.dcm", "downsample-1-frames-0-1.dcm"};

// Writes a one-level set with overview and label into `out`.
void writeSet(const std::string& out) {
  // The last part of `out` becomes the set's default container identifier, which is why the table
  // expects "set" and its test writes to a folder of that name. A failed ASSERT here returns from
  // writeSet only; the calling test goes on to read whatever was written.
  ASSERT_EQ(InitDcmWriter(out.c_str(), 1, kTile, kTile, 20.0f), 0);
  std::vector<unsigned char> frame = makeJpeg(kTile, kTile, 1);
  ASSERT_EQ(DcmWriteLineData({frame.data()}, {static_cast<int>(frame.size())}, 1), 0);
  ASSERT_EQ(DcmRewriteSizeData(0.1, 0.1, 32, 32), 0);
  std::vector<unsigned char> image = makeJpeg(32, 16, 2);
  // One image serves twice: -1 writes it as the overview 1_map.dcm, and -2 below as the label
  // 2.dcm.
  ASSERT_EQ(DcmWriteMapLabel(image.data(), static_cast<int>(image.size()), 32, 16, -1), 0);
  ASSERT_EQ(DcmWriteMapLabel(image.data(), static_cast<int>(image.size()), 32, 16, -2), 0);
}

// pydicom's reading of `keywords` in every file of the folder: file -> keyword -> value.
std::map<std::string, std::map<std::string, std::string>> readBack(
    const std::string& folder, const std::vector<std::string>& keywords) {
  // The script is expected to print one line per file and keyword, in the form "file
  // keyword=value". The keywords are appended unquoted, so they must stay plain words and dots.
  std::string command =
      python() + " " + shellQuote(readerScript("read_attributes.py")) + " " + shellQuote(folder);
  for (const std::string& keyword : keywords) command += " " + keyword;
  const CommandResult result = runCommand(command);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one. After a failure the output is still parsed, and the
  // callers' checks on the map run too.
  EXPECT_EQ(result.exitCode, 0) << command;
  std::map<std::string, std::map<std::string, std::string>> values;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    // A last line without a newline ends at the end of the output; start then lands one past it
    // and the loop stops.
    if (end == std::string::npos) end = result.output.size();
    const std::string line = result.output.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    // The search starts at the space, so the first '=' after the file name splits keyword from
    // value, and later ones stay in the value. Without a space it starts at npos and finds
    // nothing, so the check below covers both.
    const size_t equals = line.find('=', space);
    if (space == std::string::npos || equals == std::string::npos) continue;
    // In "1_map.dcm PatientName=Doe^Jane" the space is at 9 and the '=' at 21, so the keyword is
    // the 21 - 9 - 1 = 11 characters from 10 on. A repeated file and keyword overwrites the
    // earlier value.
    values[line.substr(0, space)][line.substr(space + 1, equals - space - 1)] =
        line.substr(equals + 1);
  }
  return values;
}

struct Valid {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits only.
  const char* name;
  const char* json;
  // keyword -> value every file must show; "<absent>" for none.
  std::map<std::string, std::string> expected;
};

// Inside the raw strings a double backslash is JSON's escape for one. That one separates values in
// ConsultingPhysicianName but is plain text in PatientComments. Line breaks are expected back as
// the visible characters \r and \n, which keeps each value on one line for readBack.
// SetIdentifiers gives a frame of reference but does not list it as expected, since the files do
// not share it; GivenFrameOfReferenceIsTheLevels checks it.
const Valid kValid[] = {
    {"NoAttributes",
     "",
     {{"PatientName", ""},
      {"PatientID", ""},
      {"ContainerIdentifier", "set"},
      {"SpecimenDescriptionSequence.SpecimenIdentifier", "set"},
      {"SpecificCharacterSet", "<absent>"}}},
    {"EmptyObject", "{}", {{"PatientName", ""}, {"ContainerIdentifier", "set"}}},
    {"Identity",
     R"({"PatientName": "Doe^Jane", "PatientID": "P123", "AccessionNumber": "A42",
         "StudyDescription": "Biopsy, left", "ContainerIdentifier": "S-0001"})",
     {{"PatientName", "Doe^Jane"},
      {"PatientID", "P123"},
      {"AccessionNumber", "A42"},
      {"StudyDescription", "Biopsy, left"},
      {"ContainerIdentifier", "S-0001"},
      {"SpecimenDescriptionSequence.SpecimenIdentifier", "S-0001"},
      {"SpecificCharacterSet", "<absent>"}}},
    {"SetIdentifiers",
     R"({"StudyInstanceUID": "1.2.826.0.1.3680043.2.1125.1", "SeriesInstanceUID": "1.2.3.4.5",
         "FrameOfReferenceUID": "1.2.3.4.6"})",
     {{"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.1"}, {"SeriesInstanceUID", "1.2.3.4.5"}}},
    {"DatesTimesAndCodes",
     R"({"PatientBirthDate": "19700101", "StudyDate": "20240131", "StudyTime": "101500.25",
         "AcquisitionDateTime": "20240131101500+0100", "PatientSex": "F", "PatientAge": "042Y"})",
     {{"PatientBirthDate", "19700101"},
      {"StudyDate", "20240131"},
      {"StudyTime", "101500.25"},
      {"AcquisitionDateTime", "20240131101500+0100"},
      {"PatientSex", "F"},
      {"PatientAge", "042Y"}}},
    {"NumbersAsNumbersOrText",
     R"({"SeriesNumber": 7, "StudyID": "S7", "PatientWeight": 61.5, "PatientSize": "1.70",
         "PregnancyStatus": 4})",
     {{"SeriesNumber", "7"},
      {"StudyID", "S7"},
      {"PatientWeight", "61.5"},
      {"PatientSize", "1.70"},
      {"PregnancyStatus", "4"}}},
    {"LongTextKeepsBackslashAndLineBreaks",
     R"({"PatientComments": "line one\\line two\r\nthree", "InstitutionAddress": "1 Main St"})",
     {{"PatientComments", "line one\\line two\\r\\nthree"}, {"InstitutionAddress", "1 Main St"}}},
    {"SeveralValues",
     R"({"PatientTelephoneNumbers": ["555 0100", "555 0101"], "ConsultingPhysicianName": "A^B\\C^D"})",
     {{"PatientTelephoneNumbers", "555 0100\\555 0101"}, {"ConsultingPhysicianName", "A^B\\C^D"}}},
    {"NullIsEmpty",
     R"({"PatientID": null, "PatientName": "A^B"})",
     {{"PatientID", ""}, {"PatientName", "A^B"}}},
    {"BeyondAsciiDeclaresUtf8",
     R"({"PatientName": "Müller^Zoë", "StudyDescription": "Schnitt … Färbung"})",
     {{"PatientName", "Müller^Zoë"},
      {"StudyDescription", "Schnitt … Färbung"},
      {"SpecificCharacterSet", "ISO_IR 192"}}},
    {"LabelTextGivenReplacesEmpty",
     R"({"LabelText": "S-0001 H&E", "BarcodeValue": "0001"})",
     {{"LabelText", "S-0001 H&E"}, {"BarcodeValue", "0001"}}},
};

// The fixture holds nothing; it ties the test below to rows of type Valid.
class ValidAttributes : public testing::TestWithParam<Valid> {};

TEST_P(ValidAttributes, ReachEveryFileOfTheSet) {
  const Valid& c = GetParam();
  ScratchDir dir;
  // Filled beforehand, so that the empty message expected after success can only come from the
  // call.
  char message[256] = "untouched";
  ASSERT_EQ(DcmSetAttributes(c.json, message, sizeof message), 0) << message;
  EXPECT_STREQ(message, "");
  writeSet(dir / "set");
  std::vector<std::string> keywords;
  for (const auto& [keyword, value] : c.expected) keywords.push_back(keyword);
  // Read for every row, as the checks after the table's own values need them. A row that already
  // lists one asks for it twice, which readBack folds into one entry.
  keywords.push_back("StudyInstanceUID");
  keywords.push_back("SeriesInstanceUID");
  keywords.push_back("FrameOfReferenceUID");
  const auto values = readBack(dir / "set", keywords);
  // Catches a missing file as well as an extra one. It is fatal, like the count below, because
  // at() would throw for a file that is not in the map.
  ASSERT_EQ(values.size(), std::size(kFiles));
  for (const char* file : kFiles) {
    ASSERT_EQ(values.count(file), 1u) << file;
    for (const auto& [keyword, value] : c.expected)
      EXPECT_EQ(values.at(file).at(keyword), value) << file << " " << keyword;
    // One study and series for every file of the set.
    for (const char* shared : {"StudyInstanceUID", "SeriesInstanceUID"})
      EXPECT_EQ(values.at(file).at(shared), values.at(kFiles[0]).at(shared)) << file << shared;
  }
  // Overview, label and levels: three frames of reference, whatever the attributes.
  EXPECT_NE(values.at("1_map.dcm").at("FrameOfReferenceUID"),
            values.at("2.dcm").at("FrameOfReferenceUID"));
  // With the comparison above, these two cover all three pairs of files.
  for (const char* other : {"1_map.dcm", "2.dcm"})
    EXPECT_NE(values.at(other).at("FrameOfReferenceUID"),
              values.at("downsample-1-frames-0-1.dcm").at("FrameOfReferenceUID"))
        << other;
}

// A given frame of reference is the levels': the overview and label are not in their
// coordinates, so each keeps its own.
TEST(Attributes, GivenFrameOfReferenceIsTheLevels) {
  ScratchDir dir;
  // A null message of size 0 is accepted: the caller may do without the text and go by the result
  // alone.
  ASSERT_EQ(DcmSetAttributes(R"({"FrameOfReferenceUID": "1.2.3.4.6"})", nullptr, 0), 0);
  writeSet(dir / "set");
  const auto values = readBack(dir / "set", {"FrameOfReferenceUID"});
  ASSERT_EQ(values.size(), std::size(kFiles));
  EXPECT_EQ(values.at("downsample-1-frames-0-1.dcm").at("FrameOfReferenceUID"), "1.2.3.4.6");
  // Being different from each other would not be enough: one of the two could still have taken the
  // given identifier.
  EXPECT_NE(values.at("1_map.dcm").at("FrameOfReferenceUID"), "1.2.3.4.6");
  EXPECT_NE(values.at("2.dcm").at("FrameOfReferenceUID"), "1.2.3.4.6");
  EXPECT_NE(values.at("1_map.dcm").at("FrameOfReferenceUID"),
            values.at("2.dcm").at("FrameOfReferenceUID"));
}

// The row's name replaces the index in the test's name, so a failure reads
// Table/ValidAttributes.ReachEveryFileOfTheSet/Identity.
INSTANTIATE_TEST_SUITE_P(Table, ValidAttributes, testing::ValuesIn(kValid),
                         [](const auto& row) { return std::string(row.param.name); });

struct Invalid {
  const char* name;
  // Accepted by none of the checks as a whole: one bad member refuses the object, even beside good
  // ones as in FirstBadOneNamed.
  const char* json;
  const char* reason;  // a part of the message
};

// The reasons are matched as fragments of the library's wording, so a reworded message needs its
// rows changed too. Limits are passed closely where the value allows: 17 characters against 16 for
// SH, 13 digits against 12 for IS. 70000 is above 65535, the largest number the 16 bits of US
// hold. ControlCharacter expects the byte spelled out as \x07, not copied raw into the message.
const Invalid kInvalid[] = {
    {"NotJson", R"({"PatientID": )", "not valid JSON"},
    {"NumberBeyondDouble", R"({"PatientWeight": 1E999})",
     "not valid JSON: number overflow parsing '1E999'"},
    {"NotAnObject", R"(["PatientID", "P1"])", "must be a JSON object"},
    {"UnknownKeyword", R"({"PatientNmae": "Doe"})", "unknown keyword \"PatientNmae\""},
    {"TagInsteadOfKeyword", R"({"0010,0010": "Doe"})", "unknown keyword \"0010,0010\""},
    {"NumberForText", R"({"PatientID": 123})", "PatientID (VR LO) takes a string"},
    {"TextForNumber", R"({"PregnancyStatus": "4"})", "PregnancyStatus (VR US) takes a number"},
    {"Boolean", R"({"PatientName": true})", "PatientName (VR PN) takes a string"},
    {"Object", R"({"PatientName": {"Alphabetic": "Doe"}})", "not a JSON object"},
    {"ListInList", R"({"PatientTelephoneNumbers": [["a"]]})", "must be a string"},
    {"EmptyList", R"({"PatientTelephoneNumbers": []})", "an empty list"},
    {"FractionForInteger", R"({"SeriesNumber": 7.5})", "takes an integer"},
    {"OutOfRange", R"({"PregnancyStatus": 70000})", "out of the range of VR US"},
    {"TooLongShortString", R"({"AccessionNumber": "12345678901234567"})",
     "longer than VR SH allows (16 characters"},
    {"TooLongLongString",
     R"({"PatientID": "0123456789012345678901234567890123456789012345678901234567890123X"})",
     "longer than VR LO allows (64 characters"},
    {"TooLongCountsCharacters", R"({"AccessionNumber": "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"})",
     "longer than VR SH allows"},
    {"BadDate", R"({"StudyDate": "2024-01-31"})", "is not a valid DA value (a date YYYYMMDD)"},
    {"BadTime", R"({"StudyTime": "25:00"})", "is not a valid TM value"},
    {"BadUid", R"({"StudyInstanceUID": "1.2.abc"})", "is not a valid UI value"},
    {"BadCode", R"({"PatientSex": "female"})", "is not a valid CS value"},
    {"NameOfSixComponents", R"({"PatientName": "A^B^C^D^E^F"})", "is not a valid PN value"},
    {"NameOfFourGroups", R"({"PatientName": "A=B=C=D"})", "is not a valid PN value"},
    {"BadAge", R"({"PatientAge": "42Y"})", "is not a valid AS value"},
    {"TwoValuesForOne", R"({"PatientID": ["P1", "P2"]})", "2 value(s) where the keyword takes 1"},
    {"BackslashMakesTwo", R"({"PatientID": "P1\\P2"})", "2 value(s) where the keyword takes 1"},
    {"ControlCharacter", R"({"PatientID": "P1\u0007"})",
     "\"P1\\x07\" holds a control character, which VR LO does not allow"},
    {"LineBreakInShortText", R"({"PatientID": "P1\nP2"})", "holds a control character"},
    {"TooLongNameGroup",
     R"({"PatientName": "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa^B"})",
     "in each component group"},
    {"TooLongInteger", R"({"SeriesNumber": "1234567890123"})", "longer than VR IS allows (12"},
    {"BeyondAsciiInCode", R"({"PatientSex": "É"})", "beyond ASCII, which VR CS does not allow"},
    {"Sequence", R"({"ReferencedStudySequence": "x"})", "is a sequence"},
    {"WrittenFromTheSlide", R"({"SOPInstanceUID": "1.2.3"})", "written by the converter"},
    {"PixelDescription", R"({"Rows": 5})", "written by the converter"},
    {"SpecimenInsideItsSequence", R"({"SpecimenIdentifier": "X"})", "written by the converter"},
    {"BinaryData", R"({"EncapsulatedDocument": "x"})", "holds binary data"},
    {"EmptyStudyUid", R"({"StudyInstanceUID": ""})", "StudyInstanceUID cannot be empty"},
    {"FirstBadOneNamed", R"({"PatientID": "P1", "StudyDate": "yesterday"})", "StudyDate"},
};

// Whether text is well-formed UTF-8: each character decoded to its code point, which must be
// the shortest form's, no surrogate and at most U+10FFFF.
bool isUtf8(const std::string& text) {
  // Each round takes one whole character, and i moves on by its length at the end. An empty text
  // has no round and counts as well-formed.
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xED >> 4 is
    // 14, so 3. A continuation byte (0x80 to 0xBF) or one from 0xF8 up matches nothing and gets 0.
    const int length = lead < 0x80       ? 1
                       : lead >> 5 == 6  ? 2
                       : lead >> 4 == 14 ? 3
                       : lead >> 3 == 30 ? 4
                                         : 0;
    // Must come before the loop below, which reads length - 1 further bytes. This is also what
    // catches a message cut in the middle of its last character.
    if (length == 0 || i + length > text.size()) return false;
    // The mask drops the length bits of the first byte: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    // For C3 89 this leaves 3, and the loop makes it 3 << 6 | 9 = 0xC9.
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      // A continuation byte has 10 as its top two bits; the other six are payload.
      if (byte >> 6 != 2) return false;
      point = point << 6 | (byte & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length; entry 0 is never used. C0
    // AF decodes to 0x2F, below the 0x80 for 2 bytes, so it is an overlong form. ED A0 80 decodes
    // to 0xD800, the first surrogate.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

// A fixture of its own, because a parameterized fixture has a single parameter type.
class InvalidAttributes : public testing::TestWithParam<Invalid> {};

TEST_P(InvalidAttributes, AreRefusedWithKeywordAndReason) {
  const Invalid& c = GetParam();
  // Large enough to keep the expected fragment; a message cut short before it would fail the
  // search below.
  char message[512] = "untouched";
  EXPECT_EQ(DcmSetAttributes(c.json, message, sizeof message), -1);
  EXPECT_NE(std::string(message).find(c.reason), std::string::npos) << message;
  // Messages can quote the refused value, so rows with characters beyond ASCII test the quoting as
  // well.
  EXPECT_TRUE(isUtf8(message)) << message;
}

std::string nested(int depth, const std::string& inner) {
  // nested(2, "1") gives [[1]]. Brackets are always balanced, so depth is the only thing that
  // varies.
  return std::string(static_cast<size_t>(depth), '[') + inner +
         std::string(static_cast<size_t>(depth), ']');
}

// The text is bounded before it is parsed: its size, its nesting and its encoding. Text beyond
// them is refused with what and where, never parsed (so neither a deep nesting nor a long text
// reaches the parser, the walk over the values or a message quoting them), and every message
// is UTF-8, also where a quote of valid text would cut a character.
TEST(Attributes, TextBeyondTheBoundsIsRefusedBeforeItIsParsed) {
  // Left open: the rows append the value and the closing brace. This object is itself a level, so
  // 8 arrays inside it make 9 and are refused, while 7 make 8 and reach the parser.
  const std::string keyword = R"({"PatientTelephoneNumbers": )";
  struct Case {
    const char* name;
    // Owned text, since several rows are built at run time. Bytes that are not UTF-8 stand in
    // ordinary literals between the raw ones, because a raw string would keep \xFC as four
    // characters.
    std::string json;
    // Offsets count bytes of the whole JSON text from 0: the opening up to PatientName's value
    // takes 17, "Ren" fills 17 to 19, and the bad byte is at 20. In the size row, 21 bytes before
    // the value and 2 after it add to 1048576 and give 1048599.
    const char* reason;
  } cases[] = {
      {"100,000 arrays deep", nested(100000, "1"), "more than 8 levels deep"},
      {"100,000 arrays deep in an object", keyword + nested(100000, R"("a")") + "}",
       "more than 8 levels deep"},
      {"100,000 objects deep",
       [] {
         std::string text;
         // Each round opens one more object as the value of the last, and the closing braces below
         // match the count.
         for (int i = 0; i < 100000; ++i) text += R"({"a":)";
         return text + "1" + std::string(100000, '}');
       }(),
       "more than 8 levels deep"},
      {"9 levels", keyword + nested(8, R"("a")") + "}", "more than 8 levels deep"},
      {"8 levels: parsed, and refused for what it holds", keyword + nested(7, R"("a")") + "}",
       "every value in the list must be a string, not a JSON array"},
      {"brackets inside a string do not nest", R"({"PatientID": "[[[[[[[[[[", "PatientNmae": "x"})",
       "unknown keyword \"PatientNmae\""},
      {"more than 1 MiB", R"({"PatientComments": ")" + std::string(1 << 20, 'a') + R"("})",
       "the DICOM attributes are 1048599 bytes, more than the 1048576 (1 MiB) allowed"},
      {"a byte that begins no character",
       R"({"PatientName": "Ren)"
       "\xFC"
       R"("})",
       "not UTF-8: byte 0xFC at offset 20"},
      {"byte 0xFC at offset 23", "{\"PatientComments\": \"ab\xFC\"}",
       "the DICOM attributes are not UTF-8: byte 0xFC at offset 23"},
      {"ISO-8859-1",
       R"({"PatientName": "M)"
       "\xFC"
       R"(ller"})",
       "not UTF-8: byte 0xFC at offset 18"},
      {"an overlong form",
       R"({"PatientID": ")"
       "\xC0\xAF"
       R"("})",
       "byte 0xC0 at offset 15"},
      {"a surrogate",
       R"({"PatientID": ")"
       "\xED\xA0\x80"
       R"("})",
       "byte 0xED at offset 15"},
      {"a character cut at the end",
       R"({"PatientID": "a)"
       "\xC3",
       "byte 0xC3 at offset 16"},
      {"a quote of the text cut inside a character",
       R"({"PatientID": tru)"
       "\xC3\xA9}",
       "not valid JSON"},
      {"a value shown cut inside a character",
       R"({"PatientID": ")" + std::string(79, 'a') + "\xC3\x89" + R"("})",
       "longer than VR LO allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char message[512] = "untouched";
    // The text is passed as a C string, so a row cannot hold a NUL: the call would see only what
    // comes before it.
    EXPECT_EQ(DcmSetAttributes(c.json.c_str(), message, sizeof message), -1);
    EXPECT_NE(std::string(message).find(c.reason), std::string::npos) << message;
    // Matters most for the last two rows. In the very last, 79 one-byte letters are followed by a
    // character of 2 bytes, so a quote cut at 80 bytes would split it.
    EXPECT_TRUE(isUtf8(message)) << message;
  }
}

// The prefix Table can be used again because the suite's name differs.
INSTANTIATE_TEST_SUITE_P(Table, InvalidAttributes, testing::ValuesIn(kInvalid),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Attributes, RefusedOnesLeaveTheNextSetWithoutAny) {
  ScratchDir dir;
  ASSERT_EQ(DcmSetAttributes(R"({"PatientID": "P1"})", nullptr, 0), 0);
  // PatientID alone would be accepted here. The refusal must drop it together with the bad date,
  // and also drop the P1 accepted by the call before.
  ASSERT_EQ(DcmSetAttributes(R"({"PatientID": "P2", "StudyDate": "x"})", nullptr, 0), -1);
  writeSet(dir / "set");
  const auto values = readBack(dir / "set", {"PatientID", "StudyDate", "ContentDate"});
  ASSERT_EQ(values.size(), std::size(kFiles));
  for (const auto& [file, value] : values) {
    // Neither P1 nor P2 may show up.
    EXPECT_EQ(value.at("PatientID"), "") << file;
    // ContentDate was never given, so it holds the date the writer chose. Comparing the two within
    // one file avoids reading the clock, which could pass midnight meanwhile.
    EXPECT_EQ(value.at("StudyDate"), value.at("ContentDate")) << file;  // the set's own
  }
}

TEST(Attributes, BelongToOneSetOnly) {
  ScratchDir dir;
  ASSERT_EQ(DcmSetAttributes(R"({"PatientID": "P1", "StudyInstanceUID": "1.2.3"})", nullptr, 0), 0);
  writeSet(dir / "first");
  // No attributes are set between the two calls, so anything of the first set found here was
  // carried over.
  writeSet(dir / "second");
  const auto first = readBack(dir / "first", {"PatientID", "StudyInstanceUID"});
  const auto second = readBack(dir / "second", {"PatientID", "StudyInstanceUID"});
  // With an empty map the loops below would check nothing and pass.
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const auto& [file, values] : first) {
    EXPECT_EQ(values.at("PatientID"), "P1") << file;
    EXPECT_EQ(values.at("StudyInstanceUID"), "1.2.3") << file;
  }
  for (const auto& [file, values] : second) {
    EXPECT_EQ(values.at("PatientID"), "") << file;
    // The second set must have a study identifier of its own, not merely lack the patient's.
    EXPECT_NE(values.at("StudyInstanceUID"), "1.2.3") << file;
  }
}

TEST(Attributes, MessageIsCutToTheCallersBuffer) {
  char message[8];
  // Leaves no NUL in the buffer, so the one that ends the text must come from the call: 7
  // characters of "unknown" and the NUL fill the 8 bytes.
  std::memset(message, 'z', sizeof message);
  EXPECT_EQ(DcmSetAttributes(R"({"PatientNmae": "x"})", message, sizeof message), -1);
  EXPECT_EQ(std::string(message), "unknown");
  // A cut between characters, never inside one: 17 bytes of "unknown keyword \"", then a
  // character of 2 bytes that fits in 20 bytes (with the NUL) but not in 19.
  char cut[20];
  // A keyword of three characters, 2 bytes each. It is unknown, so the message quotes it and the
  // cut falls within the quote.
  const char* twoByteKeyword = "{\"\xC3\x89\xC3\x89\xC3\x89\": 1}";
  EXPECT_EQ(DcmSetAttributes(twoByteKeyword, cut, 19), -1);
  EXPECT_EQ(std::string(cut), "unknown keyword \"");
  // 20 bytes hold 19 of text: the 17 before the keyword and its first character. The other two
  // characters are dropped.
  EXPECT_EQ(DcmSetAttributes(twoByteKeyword, cut, sizeof cut), -1);
  EXPECT_EQ(std::string(cut), "unknown keyword \"\xC3\x89");
  // With size 0 there is no room even for the NUL, so nothing may be written although the pointer
  // is valid. The call still returns -1.
  char untouched = 'z';
  EXPECT_EQ(DcmSetAttributes(R"({"PatientNmae": "x"})", &untouched, 0), -1);
  EXPECT_EQ(untouched, 'z');
}

}  // namespace
}  // namespace quillmere_test
