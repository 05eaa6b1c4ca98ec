// The command line's own parts: the results file (its document, names as bytes, its layout,
// its salvage and its in-place updates), the text it prints, the plan of which slides a
// run or a shard converts, its arguments, the attribute files checked before a batch and the
// time left. (FIFOs under these names: tests/unit/tools/posix_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "converter/api/pyravert.h"
#include "converter/api/slide_attributes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "tests/support/links.h"
#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/cli_attributes.h"
#include "tools/pyravert/cli_options.h"
#include "tools/pyravert/cli_progress.h"
#include "tools/pyravert/slide_plan.h"

namespace pyravert::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns a scratch folder for the length of one test and removes it with its contents. Declare it
// before the objects that work inside it, so that they are destroyed first.
class TempFolder {
 public:
  TempFolder() : path_(platform::makeScratchFolder("pyravert-cli-")) {
    // A constructor cannot use the fatal ASSERT form, so after a failure the object lives on with
    // an empty path, which the destructor checks for.
    EXPECT_FALSE(path_.empty()) << "no scratch folder";
  }
  ~TempFolder() {
    std::error_code error;
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lists the folder's direct entries by name, sorted because directory order is not defined. Tests
// compare the result with the one name they expect, which also shows that no temporary file stayed
// behind.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as "", so a comparison with non-empty text fails for a
// missing file too.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One repaired and one failed slide, with numbers whose totals can be checked by hand: 3000000000
// + 11 bytes in, 5000 + 70 written, 812 + 3 milliseconds. ended is left unset and complete is not
// touched, so this is a batch still under way.
BatchResults sampleResults() {
  BatchResults r;
  r.pyravert = "0.1.0";
  r.source = "/slides";
  r.destination = "/out";
  r.mode = 5;
  r.fluorescence = true;
  // The index counts from 0, so this is the fourth of 32 parts.
  r.shard = Shard{3, 32};
  r.started = "2026-12-23T23:10:00Z";
  SlideRecord a;
  a.source = "/slides/a.mvx";
  a.name = "a.mvx";
  a.mode = 5;
  a.status = "repaired";
  a.reason = "2 tile(s) missing, written blank";
  a.outputs = {{"/out/a/downsample-1-frames-0-4.dcm", 5000}, {"/out/a/2.dcm", 70}};
  a.missingTiles = 2;
  a.bytesIn = 3000000000LL;  // past 32 bits
  a.bytesWritten = 5070;
  a.milliseconds = 812;
  SlideRecord b;
  b.source = "/slides/b.mvxf";
  b.name = "b.mvxf";
  b.mode = 4;
  b.status = "failed";
  b.code = -1;
  b.reason = "the slide SDK could not open the slide";
  b.bytesIn = 11;
  b.milliseconds = 3;
  r.slides = {a, b};
  return r;
}

TEST(ResultsDocument, HoldsEveryFieldAndTotals) {
  const json document = toJson(sampleResults());
  EXPECT_EQ(document["format"], "pyravert-batch-results");
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["shard"], json({{"index", 3}, {"count", 32}}));
  EXPECT_TRUE(document["ended"].is_null()) << "no end time until the batch is complete";
  EXPECT_EQ(document["complete"], false);
  ASSERT_EQ(document["slides"].size(), 2u);
  const json& a = document["slides"][0];
  EXPECT_EQ(a["status"], "repaired");
  EXPECT_EQ(a["outputs"][1], json({{"path", "/out/a/2.dcm"}, {"bytes", 70}}));
  // Read as 64 bits: 3000000000 is above 2147483647 and would not survive a signed 32-bit field on
  // the way.
  EXPECT_EQ(a["bytesIn"].get<int64_t>(), 3000000000LL);
  EXPECT_EQ(document["totals"], json({{"slides", 2},
                                      {"converted", 0},
                                      {"repaired", 1},
                                      {"failed", 1},
                                      {"skipped", 0},
                                      {"bytesIn", 3000000011LL},
                                      {"bytesWritten", 5070},
                                      {"milliseconds", 815}}));
  // Left at its defaults apart from the end time, to show that a batch without a shard writes null
  // and does not leave the key out.
  BatchResults unsharded;
  unsharded.ended = "2026-12-23T23:12:03Z";
  EXPECT_TRUE(toJson(unsharded)["shard"].is_null());
  EXPECT_EQ(toJson(unsharded)["ended"], "2026-12-23T23:12:03Z");
}

TEST(ResultsDocument, ReadsBackWhatItWrites) {
  const BatchResults written = sampleResults();
  BatchResults read;
  std::string error;
  // Goes through text with dump and parse, as a real file would, so a value that JSON text cannot
  // carry would show up here.
  ASSERT_TRUE(fromJson(json::parse(toJson(written).dump()), &read, &error)) << error;
  // Comparing the two documents covers each field that toJson writes without naming them one by
  // one.
  EXPECT_EQ(toJson(read), toJson(written));
  // Fatal, since the next line dereferences the optional.
  ASSERT_TRUE(read.shard.has_value());
  EXPECT_EQ(read.shard->count, 32);
  EXPECT_EQ(read.slides[0].outputs[0].path, "/out/a/downsample-1-frames-0-4.dcm");
}

// Each refused document is the good one with a single thing changed, so the refusal can come from
// nothing else. The error has to name the key at fault or, for a later format, the version found.
TEST(ResultsDocument, RefusesWhatIsNotOne) {
  const json good = toJson(sampleResults());
  struct Case {
    const char* name;
    json document;
    const char* error;
  };
  json otherFormat = good;
  otherFormat["format"] = "something-else";
  json laterVersion = good;
  laterVersion["version"] = 2;
  json badShard = good;
  badShard["shard"] = 3;
  json badSlides = good;
  badSlides["slides"] = "a.mvx";
  json badCount = good;
  badCount["slides"][0]["missingTiles"] = "many";
  json badOutput = good;
  badOutput["slides"][0]["outputs"][0] = "a.svs";
  const Case cases[] = {
      {"not an object", json::array(), "not a pyravert-batch-results"},
      {"other format", otherFormat, "not a pyravert-batch-results"},
      {"later version", laterVersion, "version 2"},
      {"shard a number", badShard, "shard"},
      {"slides not a list", badSlides, "slides"},
      {"count of the wrong type", badCount, "missingTiles"},
      {"output not an object", badOutput, "output"},
  };
  for (const Case& c : cases) {
    BatchResults read;
    std::string error;
    EXPECT_FALSE(fromJson(c.document, &read, &error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // An unknown key is no reason to refuse, so fields can be added without raising the version; a
  // changed version number, as above, is refused.
  json extra = good;
  extra["later"] = {{"key", 1}};
  BatchResults read;
  std::string error;
  EXPECT_TRUE(fromJson(extra, &read, &error)) << "keys it does not know are ignored: " << error;
}

TEST(ResultsDocument, StatusWordsAndTimes) {
  EXPECT_EQ(statusName(PYRAVERT_SLIDE_CONVERTED), "converted");
  EXPECT_EQ(statusName(PYRAVERT_SLIDE_REPAIRED), "repaired");
  EXPECT_EQ(statusName(PYRAVERT_SLIDE_FAILED), "failed");
  EXPECT_EQ(statusName(PYRAVERT_SLIDE_SKIPPED), "skipped");
  // A status number without a word of its own reads as a failure, so it cannot pass for a
  // converted slide.
  EXPECT_EQ(statusName(99), "failed");
  // 1798067400 seconds are 20810 whole days of 86400 and 83400 seconds more, which is 23 hours and
  // 10 minutes.
  EXPECT_EQ(utcTimestamp(std::chrono::system_clock::from_time_t(1798067400)),
            "2026-12-23T23:10:00Z");
}

// Both names carry the shard, so parts of one batch that share a destination keep separate logs
// and results. The index appears as it is, counted from 0.
TEST(ResultsFiles, NamesFollowTheShard) {
  EXPECT_EQ(logFileName(std::nullopt), "MVXTIFF.txt");
  EXPECT_EQ(resultsFileName(std::nullopt), "MVXTIFF.json");
  EXPECT_EQ(logFileName(Shard{3, 32}), "MVXTIFF.shard-3-of-32.txt");
  EXPECT_EQ(resultsFileName(Shard{3, 32}), "MVXTIFF.shard-3-of-32.json");
}

TEST(ResultsFiles, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempFolder folder;
  std::string error;
  ASSERT_TRUE(writeFileAtomically(folder.path(), "MVXTIFF.json", "first\n", &error)) << error;
  ASSERT_TRUE(writeFileAtomically(folder.path(), "MVXTIFF.json", "second\n", &error)) << error;
  EXPECT_EQ(readFile(folder.path() + "/MVXTIFF.json"), "second\n");
  // Replacing goes through a temporary file in the same folder; here it must be gone, with just
  // the final name left.
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"MVXTIFF.json"});
}

TEST(ResultsFiles, ALinkUnderTheNameIsReplacedNotFollowed) {
  TempFolder folder;
  const std::string target = folder.path() + "/elsewhere.txt";
  std::ofstream(target) << "keep\n";
  if (!test::makeSymlink(target, folder.path() + "/MVXTIFF.json"))
    GTEST_SKIP() << test::kNoSymlinksHere;
  std::string error;
  ASSERT_TRUE(writeFileAtomically(folder.path(), "MVXTIFF.json", "{}\n", &error)) << error;
  EXPECT_EQ(readFile(target), "keep\n");
  // symlink_status looks at the entry itself. Plain status would follow a link to its target, also
  // a regular file, and prove nothing.
  EXPECT_EQ(fs::symlink_status(folder.path() + "/MVXTIFF.json").type(), fs::file_type::regular);
}

TEST(ResultsFiles, AFailedWriteSaysWhyAndLeavesNothing) {
  TempFolder folder;
  std::string error;
  EXPECT_FALSE(writeFileAtomically(folder.path() + "/absent", "MVXTIFF.json", "{}", &error));
  EXPECT_NE(error.find("absent"), std::string::npos) << error;
  // A folder under the name: the rename fails and the temporary file goes again.
  ASSERT_TRUE(fs::create_directories(folder.path() + "/MVXTIFF.json/x"));
  // Cleared so that the text checked next can come only from the second failure.
  error.clear();
  EXPECT_FALSE(writeFileAtomically(folder.path(), "MVXTIFF.json", "{}", &error));
  EXPECT_NE(error.find("rename"), std::string::npos) << error;
  // The folder in the way is still there, and the temporary file whose rename failed is not.
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"MVXTIFF.json"});
}

// ---- Names are bytes. ----
TEST(Utf8Text, EachByteThatIsNotPartOfValidUtf8BecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A refused sequence gives one replacement per byte, not one for the whole: E2 82 with its third
  // byte cut off gives two, and F4 90 80 80, past the last code point, gives four. The zero byte
  // case needs an explicit length, as a plain literal would end at the zero.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ascii", "a.mvx", "a.mvx"},
      {"utf-8 e acute", "caf\xC3\xA9.mvx", "caf\xC3\xA9.mvx"},
      {"four bytes", "\xF0\x9F\x94\xAC", "\xF0\x9F\x94\xAC"},
      {"iso-8859-1 e acute", "caf\xE9.mvx", "caf" + r + ".mvx"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut sequence", "a\xE2\x82", "a" + r + r},
      {"lone continuation", "\x80z", r + "z"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    bool changed = false;
    EXPECT_EQ(validUtf8(c.bytes, &changed), c.text) << c.name;
    // The flag must be true exactly where the text differs from the bytes, so a caller can rely on
    // it to learn whether anything was lost.
    EXPECT_EQ(changed, c.bytes != c.text) << c.name;
    // The result is what a strict reader accepts.
    EXPECT_NO_THROW((void)json(validUtf8(c.bytes)).dump()) << c.name;
  }
}

TEST(Utf8Text, Base64AsRfc4648) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text);
    std::string back;
    EXPECT_TRUE(base64Decode(text, &back)) << text;
    EXPECT_EQ(back, bytes);
  }
  // All 256 byte values, so that each of the 64 letters of the alphabet and bytes above 0x7F are
  // used as well.
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  // Cutting 0 to 3 bytes gives lengths 256, 255, 254 and 253, which leave 1, 0, 2 and 1 bytes
  // after the last group of three: each kind of padding occurs.
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string back;
    const std::string bytes = every.substr(cut);
    EXPECT_TRUE(base64Decode(base64Encode(bytes), &back));
    EXPECT_EQ(back, bytes);
  }
  // Besides wrong lengths and letters, the decoder refuses a second spelling of the same bytes:
  // "Zg==" is "f", and "Zh==" differs from it only in bits that the padding throws away. Padding
  // in the middle, as in "Zg==Zg==", is refused too.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zh==", "Zm9=", "*AAA", "Zg==Zg==", "===="}) {
    // Filled beforehand to show that a refused text leaves the output as it was.
    std::string back = "kept";
    EXPECT_FALSE(base64Decode(bad, &back)) << bad;
    EXPECT_EQ(back, "kept") << bad;
  }
}

// Text for a terminal: a byte that is not valid UTF-8 is shown as hex, which logText does not do.
// C2 85 and C2 9B are valid UTF-8 but encode control characters, so they become hex as well, while
// C2 A0 is an ordinary space and stays. A backslash is not doubled, so the shown text cannot
// always be turned back into the original.
TEST(PrintedText, ControlsAndInvalidBytesShowAsHexAndNothingElseChanges) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a.mvx", "a.mvx"},
      {"x\nerror:-3\n.mvx", "x\\x0Aerror:-3\\x0A.mvx"},
      {"tab\there\r", "tab\\x09here\\x0D"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"del\x7F", "del\\x7F"},
      {"next line \xC2\x85 csi \xC2\x9B", "next line \\xC2\\x85 csi \\xC2\\x9B"},
      {"no-break \xC2\xA0 space", "no-break \xC2\xA0 space"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"caf\xE9.mvx", "caf\\xE9.mvx"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

// The sample results with Latin-1 bytes, invalid as UTF-8, in the folders, the first slide and its
// first output. The second output and the second slide's names stay plain, so a test can check
// both sides; of the second slide only the reason is changed.
BatchResults latin1Results() {
  BatchResults r = sampleResults();
  r.source = "/slides/caf\xE9";
  r.destination = "/out/\xFF";
  r.slides[0].source = "/slides/caf\xE9/d\xE9j\xE0.mvx";
  r.slides[0].name = "d\xE9j\xE0.mvx";
  r.slides[0].outputs[0].path = "/out/\xFF/d\xE9j\xE0/1.dcm";
  r.slides[1].reason = "cannot open d\xE9j\xE0";
  return r;
}

TEST(ResultsDocument, NamesThatAreNotUtf8KeepTheirBytesBesideValidText) {
  const BatchResults written = latin1Results();
  json document;
  // The parser accepts nothing but valid UTF-8, so getting through it shows that no raw byte was
  // written.
  ASSERT_NO_THROW(document = json::parse(resultsText(written)));
  EXPECT_EQ(document["source"], "/slides/caf\xEF\xBF\xBD");
  // A name that had to be altered gets a second key with its exact bytes in Base64. The plain key
  // is for people to read, and the reader takes the bytes from the second.
  EXPECT_EQ(document["sourceBase64"], base64Encode("/slides/caf\xE9"));
  EXPECT_EQ(document["destinationBase64"], base64Encode("/out/\xFF"));
  const json& a = document["slides"][0];
  EXPECT_EQ(a["name"], "d\xEF\xBF\xBDj\xEF\xBF\xBD.mvx");
  EXPECT_EQ(a["nameBase64"], base64Encode("d\xE9j\xE0.mvx"));
  EXPECT_EQ(a["sourceBase64"], base64Encode(written.slides[0].source));
  EXPECT_EQ(a["outputs"][0]["pathBase64"], base64Encode(written.slides[0].outputs[0].path));
  EXPECT_FALSE(a["outputs"][1].contains("pathBase64")) << "only where it was needed";
  const json& b = document["slides"][1];
  // The reason was altered but has no Base64 key: its original bytes are given up, since nothing
  // opens a file by them.
  for (const char* key : {"sourceBase64", "nameBase64", "reasonBase64"})
    EXPECT_FALSE(b.contains(key)) << key;
  EXPECT_EQ(b["reason"], "cannot open d\xEF\xBF\xBDj\xEF\xBF\xBD") << "prose is made valid";
  EXPECT_FALSE(json::parse(resultsText(sampleResults())).contains("sourceBase64"));

  BatchResults read;
  std::string error;
  ASSERT_TRUE(fromJson(document, &read, &error)) << error;
  EXPECT_EQ(read.source, written.source);
  EXPECT_EQ(read.destination, written.destination);
  EXPECT_EQ(read.slides[0].source, written.slides[0].source);
  EXPECT_EQ(read.slides[0].name, written.slides[0].name);
  EXPECT_EQ(read.slides[0].outputs[0].path, written.slides[0].outputs[0].path);
  // This holds although the second slide's reason came back with replacement characters: the
  // original is written with the same replacements, so the two documents agree.
  EXPECT_EQ(toJson(read), toJson(written));

  json forged = document;
  // A damaged Base64 key refuses the document; falling back to the readable name would silently
  // point at a file that does not exist.
  forged["slides"][0]["nameBase64"] = "not base64!";
  EXPECT_FALSE(fromJson(forged, &read, &error));
  EXPECT_NE(error.find("nameBase64"), std::string::npos) << error;
}

// Slides stand one to a line between a header that stays the same and a last line that changes.
// This is what lets a save rewrite only the end of the file, and lets a reader recover whole
// slides from a file that was cut short.
TEST(ResultsDocument, LaidOutHeaderFirstOneSlidePerLineWhatChangesLast) {
  BatchResults results = sampleResults();
  results.ended = "2026-12-23T23:12:03Z";
  results.complete = true;
  const std::string text = resultsText(results);
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Six lines: the header, the opening of the list, two slides, the closing of the list and the
  // totals. Fatal, because the checks below index into them.
  ASSERT_EQ(lines.size(), 6u) << text;
  // rfind with position 0 can match only at the start, so a result of 0 means that the line begins
  // with this text.
  EXPECT_EQ(lines[0].rfind("{\"format\": \"pyravert-batch-results\", \"version\": 1,", 0), 0u);
  EXPECT_EQ(lines[0].find("\"ended\""), std::string::npos) << "what changes is at the end";
  EXPECT_EQ(lines[1], " \"slides\": [");
  for (int i : {2, 3}) {
    std::string line = lines[static_cast<size_t>(i)];
    // A slide line followed by another ends in a comma, which is not part of its JSON.
    if (line.back() == ',') line.pop_back();
    // With false as the last argument a bad line gives a discarded value instead of an exception,
    // and is_object then fails for it.
    const json entry = json::parse(line, nullptr, false);
    EXPECT_TRUE(entry.is_object()) << line;
  }
  EXPECT_EQ(lines[4], " ],");
  EXPECT_EQ(lines[5].rfind(" \"totals\": ", 0), 0u) << lines[5];
  EXPECT_NE(lines[5].find("\"ended\": \"2026-12-23T23:12:03Z\", \"complete\": true, "
                          "\"interrupted\": false}"),
            std::string::npos)
      << lines[5];
  EXPECT_EQ(json::parse(text), toJson(results)) << "the text is the results document";
  // A batch without slides must still write a list, empty but present.
  BatchResults none;
  EXPECT_EQ(json::parse(resultsText(none))["slides"], json::array());
}

// Every cut of a document's text: it parses whole, or its header and each slide line that
// was whole before the cut are salvaged, marked cut short and not complete.
TEST(ResultsText, ACutTailKeepsTheHeaderAndEveryWholeSlide) {
  BatchResults results = latin1Results();
  // A third slide makes a cut possible that loses one slide while two whole ones come before it.
  results.slides.push_back(results.slides[0]);
  results.slides.back().name = "third.mvx";
  const std::string text = resultsText(results);
  // The newline before the first slide line. A part that ends here holds the header and the
  // opening of the list, the least from which anything can be recovered.
  const size_t firstSlide = text.find("\n  {");
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string part = text.substr(0, cut);
    BatchResults read;
    std::string error;
    const bool ok = parseResultsText(part, &read, &error);
    if (cut < firstSlide) {
      EXPECT_FALSE(ok) << "cut at " << cut << " leaves no header line";
      EXPECT_FALSE(error.empty()) << cut;
      continue;
    }
    ASSERT_TRUE(ok) << "cut at " << cut << ": " << error;
    EXPECT_TRUE(error.empty()) << cut;
    EXPECT_EQ(read.source, results.source) << cut;
    size_t whole = 0;  // slide lines whose closing brace is inside the part
    for (size_t at = firstSlide; (at = text.find("\n  {", at)) != std::string::npos; ++at) {
      const size_t end = text.find('\n', at + 1);
      // The slide counts once its closing brace is in the part, even if the comma after it is not.
      // With the newline at 100, the comma is at 99 and the brace at 98, so a cut at 99 already
      // keeps the slide; for the last slide, which has no comma, the brace is at 99 and the cut
      // must be at 100.
      if (text[end - 1 - (text[end - 1] == ',')] == '}' && end - (text[end - 1] == ',') <= cut)
        ++whole;
    }
    // Fatal, because the loop below reads that many slides.
    ASSERT_EQ(read.slides.size(), whole) << "cut at " << cut;
    for (size_t i = 0; i < whole; ++i)
      EXPECT_EQ(toJson(read.slides[i]), toJson(results.slides[i])) << cut;
    // Losing just the final newline leaves a complete JSON document, so that cut does not count as
    // one.
    if (cut == text.size() || (cut == text.size() - 1 && text.back() == '\n')) {
      EXPECT_FALSE(read.cutShort) << "the whole text parses";
    } else {
      EXPECT_TRUE(read.cutShort) << cut;
      EXPECT_FALSE(read.complete) << cut;
    }
  }
  BatchResults read;
  std::string error;
  // Whole JSON of another kind is refused, not salvaged as a damaged results file. The text after
  // it has the opening of a slide list but no header that can be read, and is refused as well.
  EXPECT_FALSE(parseResultsText("{\"format\": \"other\"}", &read, &error));
  EXPECT_NE(error.find("pyravert-batch-results"), std::string::npos) << error;
  EXPECT_FALSE(parseResultsText("garbage\n \"slides\": [\n", &read, &error));
  EXPECT_FALSE(error.empty());
}

// Identity of the file behind a name, to tell an update in place from a replacement. A path
// without information gives a default id, and two such ids would compare equal, so the callers
// read the file's content first.
platform::FileId idOf(const std::string& path) {
  platform::FileInfo info;
  return platform::pathInfo(path, &info, false) ? info.id : platform::FileId{};
}

TEST(ResultsFiles, EachSaveUpdatesTheFileInPlaceToTheWholeDocument) {
  TempFolder folder;
  const std::string path = folder.path() + "/MVXTIFF.json";
  ResultsFile file(folder.path(), "MVXTIFF.json");
  BatchResults results = latin1Results();
  // Copied before the list is cleared, as the loop below puts the slides back one at a time.
  const std::vector<SlideRecord> slides = results.slides;
  results.slides.clear();
  std::string error;
  // true allows the file to be written whole, which the first save needs because nothing is there
  // yet. The later saves pass false and must manage with the existing file.
  ASSERT_TRUE(file.save(results, true, &error)) << error;
  EXPECT_EQ(readFile(path), resultsText(results));
  const platform::FileId first = idOf(path);
  // Three rounds of two slides grow the list to six. After each save the file must equal the text
  // written from scratch, so the old closing lines have to be fully overwritten by the new slide
  // and the new end.
  for (int round = 0; round < 3; ++round)
    for (const SlideRecord& slide : slides) {
      results.slides.push_back(slide);
      ASSERT_TRUE(file.save(results, false, &error)) << error;
      EXPECT_EQ(readFile(path), resultsText(results)) << results.slides.size();
    }
  // The end: a longer tail ("ended"), then a shorter one ("complete" true, "ended" gone).
  results.ended = "2026-12-23T23:12:03Z";
  results.interrupted = true;
  ASSERT_TRUE(file.save(results, false, &error)) << error;
  EXPECT_EQ(readFile(path), resultsText(results));
  results.ended.clear();
  // The tail gets shorter here, with a null in place of the time. Writing over the old one without
  // cutting the file would leave its last bytes behind the document.
  results.complete = true;
  ASSERT_TRUE(file.save(results, false, &error)) << error;
  EXPECT_EQ(readFile(path), resultsText(results)) << "cut to the shorter tail";
  // A replacement through a temporary file would have given the name to a file with another id.
  EXPECT_EQ(idOf(path), first) << "one file, updated in place";
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"MVXTIFF.json"});

  const platform::Folder dir = platform::Folder::open(folder.path());
  std::string text;
  ASSERT_TRUE(readResultsFile(dir, "MVXTIFF.json", &text, &error)) << error;
  BatchResults read;
  ASSERT_TRUE(parseResultsText(text, &read, &error)) << error;
  EXPECT_EQ(toJson(read), toJson(results));
  EXPECT_EQ(read.slides[0].name, slides[0].name);
}

// The second argument of save decides what happens when the name no longer leads to the file being
// updated: false reports it and creates nothing, true writes the whole document anew.
TEST(ResultsFiles, AFileRemovedOrReplacedIsWrittenWholeOnlyWhenAllowed) {
  TempFolder folder;
  const std::string path = folder.path() + "/MVXTIFF.json";
  ResultsFile file(folder.path(), "MVXTIFF.json");
  BatchResults results = sampleResults();
  std::string error;
  ASSERT_TRUE(file.save(results, true, &error)) << error;
  // Removed and replaced through the platform layer, whose names go at once as on POSIX:
  // std::filesystem's removal on Windows without POSIX deletion (wine, FAT) leaves the name to
  // the file until its last handle, the results file's own, closes.
  const platform::Folder dir = platform::Folder::open(folder.path());
  // The results file still has its handle open. Writes to it would go on succeeding on POSIX
  // although the file has no name any more, so save has to compare the name with the file it
  // holds.
  ASSERT_TRUE(dir.removeFile("MVXTIFF.json"));
  results.slides.push_back(results.slides[0]);
  EXPECT_FALSE(file.save(results, false, &error));
  EXPECT_NE(error.find("no longer"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(file.save(results, true, &error)) << error;
  EXPECT_EQ(readFile(path), resultsText(results));
  // Another file put under the name is replaced whole, never written into.
  std::ofstream(path + ".other") << "another batch's\n";
  ASSERT_TRUE(dir.rename("MVXTIFF.json.other", "MVXTIFF.json"));
  results.slides.push_back(results.slides[1]);
  // The other batch's text must be gone completely. Had the save trusted its old offsets, the new
  // tail would have landed inside or beyond that text.
  ASSERT_TRUE(file.save(results, true, &error)) << error;
  EXPECT_EQ(readFile(path), resultsText(results));
}

TEST(ResultsFiles, TheReaderTakesOnlyARegularFileOfBoundedSize) {
  TempFolder folder;
  const std::string base = folder.path() + "/";
  std::ofstream(base + "real.json", std::ios::binary) << "{}\n";
  // Where no link can be made that refusal is left out, and the case skips at its end.
  const bool linked = test::makeSymlink(base + "real.json", base + "link.json");
  ASSERT_TRUE(fs::create_directory(base + "folder.json"));
  std::ofstream(base + "huge.json").close();
  // One byte past the limit, so the refusal rests on the exact bound.
  fs::resize_file(base + "huge.json", kLargestResultsFile + 1);  // sparse: no disk taken
  const platform::Folder dir = platform::Folder::open(folder.path());
  std::string text, error;
  ASSERT_TRUE(readResultsFile(dir, "real.json", &text, &error)) << error;
  EXPECT_EQ(text, "{}\n");
  // A folder opens as a file on POSIX, whose kind then refuses it; on Windows it does not open.
  const struct {
    const char* name;
    // More than one wording is accepted for the folder, because the systems refuse it at different
    // steps.
    std::vector<std::string> whys;  // any one of them
  } refused[] = {{"link.json", {"cannot open"}},
                 {"folder.json", {"not a regular file", std::strerror(EISDIR)}},
                 {"huge.json", {"256 MiB"}},
                 {"absent.json", {"cannot open"}}};
  for (const auto& [name, whys] : refused) {
    if (!linked && std::string(name) == "link.json") continue;
    // Cleared for each case, so that an earlier refusal cannot stand in for this one.
    error.clear();
    EXPECT_FALSE(readResultsFile(dir, name, &text, &error)) << name;
    EXPECT_TRUE(
        std::any_of(whys.begin(), whys.end(),
                    [&](const std::string& why) { return error.find(why) != std::string::npos; }))
        << name << ": " << error;
  }
  if (!linked) GTEST_SKIP() << test::kNoSymlinksHere;
}

// Listing goes by name alone, which is why a folder called folder.mvx is in the result. The
// extension must match in case, so c.MVX is left out.
TEST(SlidePlan, ListsSlideNamesSortedWhateverTheirKind) {
  TempFolder folder;
  for (const char* name : {"b.mvx", "a.mvxf", "A.mvx", "c.MVX", "d.mvx.bak", "mvx", "e.b.mvx"})
    std::ofstream(folder.path() + "/" + name) << "x";
  ASSERT_TRUE(fs::create_directory(folder.path() + "/folder.mvx"));
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(listSlideNames(folder.path(), &names, &error)) << error;
  // Sorted by byte value, not as a dictionary would: capitals come before small letters, so A.mvx
  // stands ahead of a.mvxf.
  EXPECT_EQ(names,
            (std::vector<std::string>{"A.mvx", "a.mvxf", "b.mvx", "e.b.mvx", "folder.mvx", "mvx"}));
  EXPECT_FALSE(listSlideNames(folder.path() + "/absent", &names, &error));
  EXPECT_NE(error.find("absent"), std::string::npos);
}

// Two independent choices: a mode of 1, 2, 3 or 5 takes the .mvx slides, and the fluorescence flag
// takes the .mvxf slides. Mode 0 converts no .mvx slide, so without the flag nothing is left.
TEST(SlidePlan, ModeAndFluorescenceSelect) {
  const std::vector<std::string> names = {"a.mvx", "b.mvxf", "c.mvx"};
  struct Case {
    int mode;
    bool fluorescence;
    std::vector<std::string> selected;
  } cases[] = {
      {1, false, {"a.mvx", "c.mvx"}},
      {5, true, {"a.mvx", "b.mvxf", "c.mvx"}},
      {0, true, {"b.mvxf"}},
      {0, false, {}},
      {4, false, {}} /* not an MVX mode */,
  };
  for (const Case& c : cases)
    EXPECT_EQ(selectSlides(names, c.mode, c.fluorescence), c.selected)
        << "mode " << c.mode << " fluorescence " << c.fluorescence;
}

// The mode here is the one chosen for the .mvx slides; an .mvxf slide gives a .qptiff in modes 1
// and 5 alike. The results must agree with outputPathFor, including names such as "..mvx" that are
// kept whole in mode 5, or the plan would look for outputs that the conversion writes elsewhere.
TEST(SlidePlan, OutputNamesAsTheLibraryNamesThem) {
  struct Case {
    const char* slide;
    int mode;
    const char* output;
  } cases[] = {
      {"a.mvx", 1, "a.svs"},     {"a.mvx", 2, "a.tif"},     {"a.mvx", 3, "a.qptiff"},
      {"a.mvx", 5, "a"},         {"a.mvxf", 1, "a.qptiff"}, {"a.b.mvx", 1, "a.b.svs"},
      {"mvx", 1, "mvx.svs"},     {".mvx", 5, ".mvx"},       {"..mvx", 5, "..mvx"},
      {"a.mvxf", 5, "a.qptiff"},
  };
  for (const Case& c : cases) EXPECT_EQ(outputName(c.slide, c.mode), c.output) << c.slide;
}

// Every slide in exactly one part, for any number of parts.
TEST(SlidePlan, PartsCoverEverySlideOnce) {
  std::vector<std::string> slides;
  for (int i = 0; i < 12; ++i) slides.push_back("s" + std::to_string(i) + ".mvx");
  // Includes 5, which does not divide the 12 slides, and 32, which leaves parts with no slide at
  // all.
  for (int count : {1, 2, 3, 4, 5, 12, 32}) {
    // A multiset, because a plain set would hide a slide that was handed to two parts.
    std::multiset<std::string> seen;
    size_t largest = 0, smallest = slides.size();
    for (int index = 0; index < count; ++index) {
      const auto part = shardPart(slides, 1, Shard{index, count});
      largest = std::max(largest, part.size());
      smallest = std::min(smallest, part.size());
      seen.insert(part.begin(), part.end());
    }
    EXPECT_EQ(seen, std::multiset<std::string>(slides.begin(), slides.end())) << count;
    // For example, 12 slides in 5 parts have to come out as sizes 3, 3, 2, 2 and 2.
    EXPECT_LE(largest - smallest, 1u) << count << " parts differ by more than one slide";
  }
  // The split depends on the names only, not on the order they were found in.
  std::vector<std::string> reversed(slides.rbegin(), slides.rend());
  // Each shard makes its own listing and works out its part alone, so the order in which names
  // were found must not matter, or two shards could take the same slide.
  EXPECT_EQ(shardPart(reversed, 1, Shard{1, 4}), shardPart(slides, 1, Shard{1, 4}));
  // Names are sorted as text and dealt out in turn. In s0, s1, s10, s11, s2, s3, s4, s5, s6 and so
  // on, part 0 of 4 takes positions 0, 4 and 8.
  EXPECT_EQ(shardPart(slides, 1, Shard{0, 4}),
            (std::vector<std::string>{"s0.mvx", "s2.mvx", "s6.mvx"}));  // s0 s1 s10 s11 s2 ...
}

// Slides that share an output name are dealt out as one unit. In different shards they would write
// the same file, possibly at the same time, and neither run could see the clash.
TEST(SlidePlan, SlidesOfOneOutputNameStayInOnePartMvxFirst) {
  // a.mvx (mode 3) and a.mvxf both name a.qptiff; mvx and mvx.mvx both name mvx.svs.
  const std::vector<std::string> slides = {"a.mvxf", "a.mvx", "b.mvx", "c.mvxf"};
  // Mode 3 makes three units: a.mvx with a.mvxf, then b.mvx, then c.mvxf. Part 0 takes the first
  // and the third, part 1 the second.
  const auto first = shardPart(slides, 3, Shard{0, 2});
  const auto second = shardPart(slides, 3, Shard{1, 2});
  EXPECT_EQ(first, (std::vector<std::string>{"a.mvx", "a.mvxf", "c.mvxf"}));
  EXPECT_EQ(second, (std::vector<std::string>{"b.mvx"}));
  // In mode 1 a.mvx names a.svs: the two go their own ways.
  EXPECT_EQ(shardPart(slides, 1, Shard{1, 2}), (std::vector<std::string>{"a.mvxf", "c.mvxf"}));
  // "mvx" and "mvx.mvx" are one unit here, so z.mvx is the second unit and belongs to part 1.
  EXPECT_EQ(shardPart({"mvx", "mvx.mvx", "z.mvx"}, 1, Shard{0, 2}),
            (std::vector<std::string>{"mvx", "mvx.mvx"}));
}

TEST(SlidePlan, ShardText) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* text;
    // The environment is handed over as a map, so the Slurm cases need no change to the process's
    // own variables. The index is (ID - MIN) / STEP, with a step of 1 where none is given: 6 - 0
    // by 2 gives 3. With ID 9, MIN 1 and 3 tasks it would be 8, past the last part, so ids with
    // gaps are refused.
    Env env;
    bool ok;
    int index;
    int count;
    const char* error;
  } cases[] = {
      {"first of four", "0/4", {}, true, 0, 4, ""},
      {"last of four", "3/4", {}, true, 3, 4, ""},
      {"one part", "0/1", {}, true, 0, 1, ""},
      {"index past the count", "4/4", {}, false, 0, 0, "below N"},
      {"no parts", "0/0", {}, false, 0, 0, "below N"},
      {"negative", "-1/4", {}, false, 0, 0, "I/N"},
      {"no slash", "3", {}, false, 0, 0, "I/N"},
      {"not numbers", "a/b", {}, false, 0, 0, "I/N"},
      {"trailing text", "1/4x", {}, false, 0, 0, "I/N"},
      {"beyond 32 bits", "1/99999999999", {}, false, 0, 0, "I/N"},
      {"slurm array from 0",
       "slurm",
       {{"SLURM_ARRAY_TASK_ID", "5"},
        {"SLURM_ARRAY_TASK_COUNT", "32"},
        {"SLURM_ARRAY_TASK_MIN", "0"}},
       true,
       5,
       32,
       ""},
      {"slurm array from 1",
       "slurm",
       {{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "1"}},
       true,
       0,
       4,
       ""},
      {"slurm array with a step",
       "slurm",
       {{"SLURM_ARRAY_TASK_ID", "6"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       true,
       3,
       4,
       ""},
      {"slurm outside an array", "slurm", {}, false, 0, 0, "SLURM_ARRAY_TASK_ID"},
      {"slurm sparse ids",
       "slurm",
       {{"SLURM_ARRAY_TASK_ID", "9"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_MIN", "1"}},
       false,
       0,
       0,
       "evenly spaced"},
      {"slurm not numbers",
       "slurm",
       {{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       false,
       0,
       0,
       "whole numbers"},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no accepted case expects, so an index of 0 has to come from the parser.
    Shard shard{-1, -1};
    std::string error;
    EXPECT_EQ(parseShard(c.text, c.env, &shard, &error), c.ok) << c.name << ": " << error;
    if (c.ok) {
      EXPECT_EQ(shard.index, c.index) << c.name;
      EXPECT_EQ(shard.count, c.count) << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

// The messages are compared in full, so a change of wording has to be made here too. After "--" an
// argument is an operand even if it begins with a dash, and a lone "-" is an operand anywhere.
TEST(Arguments, ReadAsTheCommonToolsReadThem) {
  // Mode 4 is missing from the list on purpose of the parser's rule: it is not offered as a choice
  // on the command line, as the list of numbers skips from 3 to 5.
  constexpr const char* kModeNeeds =
      "--mode needs one of svs, tif, qptiff, dicom, none or 1, 2, 3, 5, 0";
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    const char* problem;  // "" when the arguments are accepted
  } cases[] = {
      {"two operands", {"a", "b"}, ""},
      {"no operand", {}, "missing SOURCE and DEST"},
      {"one operand", {"a"}, "missing DEST after 'a'"},
      {"three operands", {"a", "b", "c"}, "unexpected operand 'c' after SOURCE and DEST"},
      {"unknown long option", {"a", "b", "--fast"}, "unknown option '--fast'"},
      {"unknown short option", {"-x", "a", "b"}, "unknown option '-x'"},
      {"unknown option with a value", {"a", "b", "--fast=yes"}, "unknown option '--fast'"},
      {"operands beginning with - after --", {"--mode", "tif", "--", "-a", "--b"}, ""},
      {"-- itself after --", {"--", "--", "b"}, ""},
      {"- names a file", {"-", "b"}, ""},
      {"a flag given a value", {"a", "b", "--json=yes"}, "--json takes no value"},
      {"mode without value", {"a", "b", "--mode"}, kModeNeeds},
      {"mode not a name", {"a", "b", "--mode", "jpeg"}, kModeNeeds},
      {"threads zero", {"a", "b", "--threads=0"}, "--threads needs a whole number from 1 to 1024"},
      {"shard without value", {"a", "b", "--shard"}, "--shard needs I/N or slurm"},
      {"attributes without a file",
       {"a", "b", "--mode", "dicom", "--dicom-attributes="},
       "--dicom-attributes needs a FILE"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string problem;
    const bool ok = parseCommandLine(c.args, {}, &line, &problem);
    EXPECT_EQ(problem, c.problem) << c.name;
    // The return value and the message must agree: an accepted command line leaves the message
    // empty.
    EXPECT_EQ(ok, *c.problem == '\0') << c.name;
  }
  CommandLine line;
  std::string problem;
  // Both operands look like options and pass because of the "--" before them, while the options in
  // front of it still take effect.
  ASSERT_TRUE(
      parseCommandLine({"--mode=dicom", "-q", "--", "-src", "--dest"}, {}, &line, &problem));
  EXPECT_EQ(line.operands, (std::vector<std::string>{"-src", "--dest"}));
  EXPECT_EQ(line.mode, 5);
  EXPECT_TRUE(line.quiet);
}

// Asking for help or the version needs no operands. In the last case "--fast" is unknown and DEST
// is missing, yet the line is accepted, because --version settles the action before either is
// complained about.
TEST(Arguments, HelpAndVersionInEitherSpelling) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Action action;
  } cases[] = {
      {{"-V"}, CommandLine::Action::kVersion},
      {{"--version"}, CommandLine::Action::kVersion},
      {{"-h"}, CommandLine::Action::kHelp},
      {{"--help"}, CommandLine::Action::kHelp},
      {{"a", "--version", "--fast"}, CommandLine::Action::kVersion},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string problem;
    EXPECT_TRUE(parseCommandLine(c.args, {}, &line, &problem)) << c.args[0] << problem;
    EXPECT_EQ(line.action, c.action) << c.args[0];
  }
  // After "--" they are operands.
  CommandLine line;
  std::string problem;
  EXPECT_TRUE(parseCommandLine({"--", "-V", "b"}, {}, &line, &problem));
  EXPECT_EQ(line.action, CommandLine::Action::kConvert);
  EXPECT_EQ(line.operands, (std::vector<std::string>{"-V", "b"}));
}

// Runs 8 options against 5 modes. An option without effect in the chosen mode is an error, so a
// user does not believe that, say, a qptiff was verified.
TEST(Arguments, OptionsThatDoNothingInTheModeAreRefused) {
  // Each option against each mode: "" where it applies.
  const char* modes[] = {"svs", "tif", "qptiff", "dicom", "none"};
  struct Case {
    std::vector<std::string> option;
    // Matched to modes by position: a mode added there needs an entry in each row here.
    const char* refusal[5];  // per mode above
  } cases[] = {
      {{"--dicom-attributes", "f.json"},
       {"--dicom-attributes applies to --mode dicom only, not --mode svs",
        "--dicom-attributes applies to --mode dicom only, not --mode tif",
        "--dicom-attributes applies to --mode dicom only, not --mode qptiff", "",
        "--dicom-attributes applies to --mode dicom only, not --mode none"}},
      {{"--verify"},
       {"", "", "--verify applies to --mode svs, tif and dicom only, not --mode qptiff", "",
        "--verify applies to --mode svs, tif and dicom only, not --mode none"}},
      {{"--no-label"}, {"", "", "", "", ""}},
      {{"--skip-existing"}, {"", "", "", "", ""}},
      {{"--threads", "2"}, {"", "", "", "", ""}},
      {{"--shard", "0/2"}, {"", "", "", "", ""}},
      {{"--quiet"}, {"", "", "", "", ""}},
      {{"--json"}, {"", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    for (size_t m = 0; m < std::size(modes); ++m) {
      // --fluorescence too, so that mode none converts something.
      std::vector<std::string> args = {"a", "b", "--fluorescence", "--mode", modes[m]};
      args.insert(args.end(), c.option.begin(), c.option.end());
      CommandLine line;
      std::string problem;
      EXPECT_EQ(parseCommandLine(args, {}, &line, &problem), *c.refusal[m] == '\0')
          << c.option[0] << " in " << modes[m];
      EXPECT_EQ(problem, c.refusal[m]) << c.option[0] << " in " << modes[m];
    }
  }
  CommandLine line;
  std::string problem;
  EXPECT_FALSE(parseCommandLine({"a", "b", "--mode", "none"}, {}, &line, &problem));
  EXPECT_EQ(problem, "--mode none without --fluorescence converts nothing");
  // The mode nobody named is said to be the default.
  EXPECT_FALSE(parseCommandLine({"a", "b", "--dicom-attributes", "f.json"}, {}, &line, &problem));
  EXPECT_EQ(problem,
            "--dicom-attributes applies to --mode dicom only, not --mode svs (the default)");
}

// The option is quoted back from the command line and may hold a newline; shown as \x0A it cannot
// split the message. The name passed in is used for the hint as well, so a subcommand points to
// its own help.
TEST(Arguments, AUsageErrorIsOneLineAndTheHint) {
  EXPECT_EQ(usageErrorText("pyravert", "unknown option '--x\n'"),
            "pyravert: unknown option '--x\\x0A'\nTry 'pyravert --help' for more information.\n");
  EXPECT_EQ(usageErrorText("pyravert report", "missing DEST"),
            "pyravert report: missing DEST\nTry 'pyravert report --help' for more information.\n");
}

TEST(AttributeText, SyntaxErrorsAreNamedByLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // its beginning; "" when accepted
  } cases[] = {
      {"an object", "{\"PatientID\": \"P1\"}", ""},
      {"not an object is still JSON", "[1, 2]", ""},
      {"a missing colon on line 3", "{\n  \"PatientID\": \"P1\",\n  \"PatientName\" \"x\"\n}\n",
       "f.json:3:19: not valid JSON: syntax error while parsing object separator"},
      {"columns count characters, not bytes", "{\"PatientName\": \"Zo\xC3\xAB\" x}",
       "f.json:1:23: not valid JSON: syntax error while parsing object"},
      {"cut short", "{\"PatientID\": ", "f.json:1:15: not valid JSON: syntax error"},
      {"a trailing comma", "{\"PatientID\": \"P1\",\n}", "f.json:2:1: not valid JSON"},
      {"empty", "", "f.json:1:1: not valid JSON"},
      {"not UTF-8", "{\"PatientName\": \"M\xFCller\"}",
       "f.json: not UTF-8: the byte 0xFC at offset 18"},
      {"nested too deep", "{\"a\": [[[[[[[[[1]]]]]]]]]}", "f.json: nested deeper than 8 levels"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(checkAttributeText("f.json", c.text, &problem), *c.problem == '\0') << c.name;
    // Only the beginning is compared, because what follows can be the JSON library's own wording.
    EXPECT_EQ(problem.substr(0, std::strlen(c.problem)), c.problem) << c.name << ": " << problem;
  }
}

TEST(AttributeText, PositionsOfBytes) {
  const std::string text = "ab\n\xC3\xA9x\n\nz";
  struct Case {
    size_t offset;
    long long line, column;
  } cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {5, 2, 2}, {6, 2, 3}, {8, 4, 1}, {99, 4, 2}};
  for (const Case& c : cases) {
    const TextPosition at = positionOf(text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.offset;
    EXPECT_EQ(at.column, c.column) << c.offset;
  }
}

TEST(AttributeFiles, EachSlidesFileIsReadAndCheckedBeforeTheBatch) {
  TempFolder folder;
  const auto write = [&](const std::string& name, const std::string& text) {
    // Binary, so that the sizes and columns checked below are those of the text given here on any
    // platform.
    std::ofstream(fs::path(folder.path()) / name, std::ios::binary) << text;
  };
  write("a.json", "{\"PatientID\": \"P1\"}");
  write("b.json", "{\"PatientID\" \"P2\"}");
  write("c.json", "{\"PatientID\": \"P3\"");
  fs::create_directory(fs::path(folder.path()) / "d.json");
  // One byte over the limit. It holds nothing but spaces, so the message about its size shows that
  // the size is checked before the JSON.
  write("big.json", std::string(static_cast<size_t>(pyravert::kLargestAttributeFile) + 1, ' '));
  std::string problem;
  // A slide without a file has none: nothing to check.
  EXPECT_TRUE(checkSlideAttributeFiles(folder.path(), {"a.mvx", "none.mvx"}, &problem)) << problem;
  // Both b.json and c.json are broken. The first is described in full and the rest only counted,
  // so the message stays short however many files are wrong. Column 17 is the closing quote of
  // "P2", the token found where a colon belongs.
  EXPECT_FALSE(checkSlideAttributeFiles(folder.path(), {"a.mvx", "b.mvx", "c.mvx"}, &problem));
  EXPECT_EQ(problem, platform::joinPath(folder.path(), "b.json") +
                         ":1:17: not valid JSON: syntax error while parsing object separator - "
                         "unexpected string literal; expected ':' (and 1 more attribute file of "
                         "the batch)");
  EXPECT_FALSE(checkSlideAttributeFiles(folder.path(), {"d.mvx"}, &problem));
  EXPECT_EQ(problem, platform::joinPath(folder.path(), "d.json") + " is a folder, not a JSON file");
  EXPECT_FALSE(checkSlideAttributeFiles(folder.path(), {"big.mvx"}, &problem));
  EXPECT_NE(problem.find("big.json has 1048577 bytes, more than the 1048576"), std::string::npos)
      << problem;
  // A name too long to have a sibling file has none, as the library reads it.
  EXPECT_TRUE(checkSlideAttributeFiles(folder.path(), {std::string(251, 's') + ".mvx"}, &problem))
      << problem;
  // The batch's own file must exist.
  std::string text;
  // Unlike a slide's own file, which may be absent, a file named for the whole batch was asked
  // for, so its absence is an error.
  EXPECT_FALSE(readAttributeFile(platform::joinPath(folder.path(), "none.json"), &text, &problem));
  EXPECT_NE(problem.find("cannot read"), std::string::npos) << problem;
  EXPECT_TRUE(readAttributeFile(platform::joinPath(folder.path(), "a.json"), &text, &problem));
  EXPECT_EQ(text, "{\"PatientID\": \"P1\"}");
}

// The estimate is the elapsed time multiplied by the work left and divided by the work done, in
// bytes. In the first case 100 and half of the next 100 took 15 seconds, so the 250 left need 25.
// Counting slides instead would badly misjudge a batch of one small and one large slide.
TEST(TimeLeft, FromTheWorkLeftNotTheSlidesLeft) {
  // Slide sizes in bytes, what has been left out, elapsed seconds, the slide and its percent,
  // and the seconds the estimate gives (-1: none yet).
  struct Case {
    const char* name;
    std::vector<int64_t> work;
    // Positions in work, counted from 0. A slide left out adds neither to the work done nor to the
    // work left: with the first of three skipped, 50 bytes in 5 seconds leave 150, which need 15.
    std::vector<size_t> leftOut;
    double elapsed;
    // Slides before index count as done in full, and the one at index by its percent. An index
    // equal to the number of slides means the batch is at its end.
    int32_t index, percent;
    double seconds;
  } cases[] = {
      {"equal slides, half of the second", {100, 100, 100, 100}, {}, 15, 1, 50, 25},
      {"a small slide done, a large one to come", {100, 900}, {}, 10, 1, 0, 90},
      {"a large slide done, a small one to come", {900, 100}, {}, 90, 1, 0, 10},
      {"within the one large slide", {100, 900, 100}, {}, 19, 1, 10, 91},
      {"a skipped slide is no work", {100, 100, 100}, {0}, 5, 1, 50, 15},
      {"nothing done yet", {100, 100}, {}, 3, 0, 0, -1},
      {"an empty file still weighs", {0, 100}, {}, 1, 1, 0, 100},
      {"the end", {100, 100}, {}, 20, 2, 100, 0},
  };
  for (const Case& c : cases) {
    TimeLeft left(c.work);
    for (size_t position : c.leftOut) left.leaveOut(position);
    const std::optional<double> seconds = left.estimate(c.elapsed, c.index, c.percent);
    if (c.seconds < 0) {
      // With no work done there is no speed to reckon with, so there is no estimate at all. An
      // empty file still weighs 1, which is why the case that begins with one has an answer: 1
      // done in 1 second, 100 left.
      EXPECT_FALSE(seconds.has_value()) << c.name;
    } else {
      ASSERT_TRUE(seconds.has_value()) << c.name;
      EXPECT_NEAR(*seconds, c.seconds, 1e-9) << c.name;
    }
  }
}

}  // namespace
}  // namespace pyravert::cli
