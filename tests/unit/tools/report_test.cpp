// pyravert report's figures over hand-made results files: which entry a slide takes, what the
// totals and the rate add up to, what a results file that cannot be used does.
#include "tools/pyravert/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tools/pyravert/report_page.h"
#include "tools/pyravert/report_thumbnail.h"

namespace pyravert::report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates or overwrites the file; binary mode keeps the bytes exactly as given. The ASSERT is
// allowed here because the function returns void, but a failure leaves only this helper: the
// calling test is marked failed and still runs on.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Builds one slide entry in which the status decides the dependent fields: "failed" gives code -1
// and a reason, "repaired" gives 3 missing and 1 repaired tiles, and other statuses leave these at
// zero or empty. The name is the last component of the source path, so "/s/a.mvx" is named
// "a.mvx".
json entry(const std::string& source, const std::string& status, int64_t bytesIn,
           int64_t bytesWritten, int64_t milliseconds) {
  const std::string name = fs::path(source).filename().string();
  return {{"source", source},
          {"name", name},
          {"mode", 1},
          {"status", status},
          {"code", status == "failed" ? -1 : 0},
          {"reason", status == "failed" ? "the slide SDK did not open it" : ""},
          {"outputs", json::array()},
          {"missingTiles", status == "repaired" ? 3 : 0},
          {"repairedTiles", status == "repaired" ? 1 : 0},
          {"bytesIn", bytesIn},
          {"bytesWritten", bytesWritten},
          {"milliseconds", milliseconds}};
}

// Builds a whole results document. An empty ended stands for a batch that did not finish: it is
// written as null with complete false. An empty started stays an empty string.
json results(const std::string& source, const std::string& started, const std::string& ended,
             std::vector<json> slides) {
  return {{"format", "pyravert-batch-results"},
          {"version", 1},
          {"source", source},
          {"destination", "/elsewhere"},
          {"started", started},
          {"ended", ended.empty() ? json(nullptr) : json(ended)},
          {"complete", !ended.empty()},
          {"slides", slides}};
}

// SOURCE with five slides (one a link, one MVXF) and things that are not slides; DEST with
// two shards and a later rerun of one slide.
class ReportFigures : public ::testing::Test {
 protected:
  // The folders come first because an output stream does not create missing parents, and the
  // "/../source" spelling below resolves only once the folder exists.
  void SetUp() override {
    fs::create_directories(source);
    fs::create_directories(destination);
    // "mvx.txt" holds the slide ending in its stem only, so it and notes.txt must stay out of the
    // report, leaving four slides from this list.
    for (const char* name : {"a.mvx", "b.mvx", "c.mvxf", "d.mvx", "notes.txt", "mvx.txt"})
      writeText(source + "/" + name, "x");
    // A folder with a slide's name still gets a row, so the listing must not filter on regular
    // files.
    fs::create_directories(source + "/folder.mvx");
    // The relative target resolves from the link's own folder. The link keeps a row of its own:
    // a.mvx being converted must not make link.mvx count as converted.
    fs::create_symlink("a.mvx", source + "/link.mvx");
    // Through another spelling of SOURCE: the slides are matched by folder, not by text.
    const std::string other = source + "/../source";
    write("MVXTIFF.shard-0-of-2.json",
          results(other, "2026-12-23T23:10:00Z", "2026-12-23T23:12:00Z",
                  {entry(other + "/a.mvx", "converted", 100, 300, 1000),
                   entry(other + "/b.mvx", "failed", 50, 0, 200)}));
    // The skip of folder.mvx is its sole entry, so its row does end up as skipped, unlike a.mvx,
    // which has an earlier conversion to keep.
    write("MVXTIFF.shard-1-of-2.json",
          results(other, "2026-12-23T23:11:00Z", "2026-12-23T23:15:00Z",
                  {entry(other + "/c.mvxf", "repaired", 400, 800, 3000),
                   entry(other + "/folder.mvx", "skipped", 0, 0, 0)}));
    // Sorted by name this file comes first, but its run is the latest: b's entry is this one.
    // Its skip of a (outputs complete already) leaves a's conversion in place.
    write("MVXTIFF.json", results(source, "2026-12-23T23:20:00Z", "2026-12-23T23:21:00Z",
                                  {entry(source + "/a.mvx", "skipped", 100, 0, 0),
                                   entry(source + "/b.mvx", "converted", 50, 150, 800)}));
    // A batch of another source folder names a slide of the same name; it is not ours.
    write("MVXTIFF.shard-9-of-10.json",
          results("/other", "2026-12-23T23:30:00Z", "2026-12-23T23:31:00Z",
                  {entry("/other/d.mvx", "converted", 1, 1, 1)}));
  }
  // Stores a document in the destination folder under the given name, replacing a file of that
  // name.
  void write(const std::string& name, const json& document) {
    writeText(destination + "/" + name, document.dump());
  }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both initialisers call scratch.file().
  test::ScratchDir scratch;
  std::string source = scratch.file("source");
  std::string destination = scratch.file("dest");
};

TEST_F(ReportFigures, EachSlideTakesItsLatestEntryAndTotalsAddUp) {
  const Report report = BuildReport(source, destination);
  // The message indexes problems[0], which is valid because it is evaluated only when the
  // assertion fails, that is when the list is not empty.
  ASSERT_TRUE(report.problems.empty())
      << report.problems[0].file << ": " << report.problems[0].problem;
  std::vector<std::string> names, statuses;
  for (const SlideRow& row : report.slides) {
    names.push_back(row.name);
    statuses.push_back(row.status);
  }
  // Entries named like slides, of any kind, as the batch lists them.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mvx", "b.mvx", "c.mvxf", "d.mvx", "folder.mvx",
                                             "link.mvx"}));
  // By row: a keeps its conversion despite the later skip, b goes from failed to converted, and d
  // stays unconverted although the batch of /other converted a d.mvx.
  EXPECT_EQ(statuses, (std::vector<std::string>{"converted", "converted", "repaired",
                                                "not-converted", "skipped", "not-converted"}));
  // The time comes from the same entry as the status: 1000 from shard 0, not the 0 of the later
  // skip. For b below it is the rerun's 800, not the 200 of the failed try.
  EXPECT_EQ(report.slides[0].milliseconds, 1000);
  EXPECT_EQ(report.slides[1].milliseconds, 800);
  EXPECT_EQ(report.slides[1].resultsFile, destination + "/MVXTIFF.json");
  EXPECT_EQ(report.slides[2].missingTiles, 3);

  const Totals& t = report.totals;
  // The status counts split the rows without overlap: 2 converted, 1 repaired, 0 failed, 1 skipped
  // and 2 not converted make 6. The failure of b is not counted, since its rerun replaced it.
  EXPECT_EQ(t.slides, 6);
  EXPECT_EQ(t.converted, 2);
  EXPECT_EQ(t.repaired, 1);
  EXPECT_EQ(t.failed, 0);
  EXPECT_EQ(t.skipped, 1);
  EXPECT_EQ(t.notConverted, 2);
  // One entry per slide goes into the sums, so a's 100 and b's 50 bytes count once although two
  // files list them.
  EXPECT_EQ(t.bytesIn, 100 + 50 + 400);
  EXPECT_EQ(t.bytesWritten, 300 + 150 + 800);
  EXPECT_EQ(t.milliseconds, 1000 + 800 + 3000);
  // 23:10:00 to 23:21:00; the other source's batch is not part of this one.
  EXPECT_EQ(report.wallSeconds, 11 * 60);
  // The 3 slides are the converted and repaired ones; skipped ones do not raise the rate. Over 660
  // seconds that is about 0.27 a minute.
  EXPECT_DOUBLE_EQ(SlidesPerMinute(report), 3.0 * 60 / (11 * 60));
  EXPECT_FALSE(BatchDone(report));

  const json document = json::parse(ReportJson(report));
  EXPECT_EQ(document["format"], "pyravert-report");
  EXPECT_EQ(document["totals"]["notConverted"], 2);
  EXPECT_EQ(document["slides"][3]["status"], "not-converted");
  // A slide without an entry has null here, which sets it apart from folder.mvx, whose skip was
  // read from a file.
  EXPECT_EQ(document["slides"][3]["resultsFile"], nullptr);
  EXPECT_EQ(document["slides"][4]["status"], "skipped");
}

TEST_F(ReportFigures, RateFallsBackToConversionTimeWithoutBatchTimes) {
  // The fixture's files have to go, as their start and end times would supply a wall time and hide
  // the fallback.
  for (const auto& file : fs::directory_iterator(destination)) fs::remove(file.path());
  write("MVXTIFF.json", results(source, "", "",
                                {entry(source + "/a.mvx", "converted", 10, 10, 30000),
                                 entry(source + "/b.mvx", "failed", 10, 0, 30000)}));
  const Report report = BuildReport(source, destination);
  // -1 marks an unknown wall time, and the rate then has to use the summed conversion time.
  EXPECT_EQ(report.wallSeconds, -1);
  EXPECT_EQ(report.incomplete, std::vector<std::string>{destination + "/MVXTIFF.json"});
  // One slide done in a minute of conversion.
  EXPECT_DOUBLE_EQ(SlidesPerMinute(report), 1.0);
  EXPECT_EQ(report.totals.failed, 1);
  EXPECT_NE(ReportText(report).find("b.mvx: the slide SDK did not open it (code -1)"),
            std::string::npos);
}

// Calls the command as a shell would, with args[0] as the command name. The arguments are taken by
// value so that argv can point into writable strings that outlive the call. Only stdout is
// captured, so text the tests look for has to be printed there.
int runReport(std::vector<std::string> args, std::string* out) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  ::testing::internal::CaptureStdout();
  const int status = RunReport(static_cast<int>(argv.size()), argv.data());
  *out = ::testing::internal::GetCapturedStdout();
  return status;
}

TEST_F(ReportFigures, ExitStatusSaysWhetherEverySlideIsConverted) {
  std::string out;
  EXPECT_EQ(runReport({"report", source, destination}, &out), 1);
  EXPECT_NE(out.find("NOT CONVERTED  d.mvx"), std::string::npos) << out;

  // Every slide converted: the batch is done.
  write("MVXTIFF.shard-0-of-1.json", results(source, "2026-12-24T00:00:00Z", "2026-12-24T00:01:00Z",
                                             {entry(source + "/d.mvx", "converted", 1, 1, 1),
                                              entry(source + "/link.mvx", "converted", 1, 1, 1)}));
  // Exit 0 although folder.mvx is only skipped: a skipped slide does not keep the batch from being
  // done.
  EXPECT_EQ(runReport({"report", source, destination, "--json"}, &out), 0) << out;
  // These are a, b, d and link.mvx; the repaired c.mvxf is counted apart.
  EXPECT_EQ(json::parse(out)["totals"]["converted"], 4);

  // A file that is no results file: named, exit 1, the rest still reported.
  writeText(destination + "/MVXTIFF.shard-2-of-3.json", "{\"format\": \"pyravert-batch-res");
  EXPECT_EQ(runReport({"report", source, destination}, &out), 1);
  EXPECT_NE(out.find(destination + "/MVXTIFF.shard-2-of-3.json: it is not valid JSON"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("6 slide(s), 4 converted, 1 repaired, 0 failed, 1 skipped"), std::string::npos)
      << out;

  // Status 2 is for arguments that cannot be used: no destination, an unknown option, and --html
  // with nothing after it.
  EXPECT_EQ(runReport({"report", source}, &out), 2);
  EXPECT_EQ(runReport({"report", source, destination, "--colour"}, &out), 2);
  EXPECT_EQ(runReport({"report", source, destination, "--html"}, &out), 2);
  // The arguments are well formed here, so a source folder that does not exist gives 1, not 2.
  EXPECT_EQ(runReport({"report", scratch.file("nowhere"), destination}, &out), 1);
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
}

TEST(ReportResults, DocumentsThatCannotBeUsedAreRefusedWithTheirProblem) {
  const json good =
      results("/s", "2026-12-23T23:10:00Z", "", {entry("/s/a.mvx", "converted", 1, 1, 1)});
  // Each helper changes a fresh copy of the good document, so a case differs from an accepted one
  // only in the fault it names.
  auto with = [&](const char* key, json value) {
    json document = good;
    document[key] = std::move(value);
    return document.dump();
  };
  auto without = [&](const char* key) {
    json document = good;
    document.erase(key);
    return document.dump();
  };
  // Takes several keys because the nameless case needs both source and name gone from the same
  // slide.
  auto slideWithout = [&](std::initializer_list<const char*> keys) {
    json document = good;
    for (const char* key : keys) document["slides"][0].erase(key);
    return document.dump();
  };
  auto slideWith = [&](const char* key, json value) {
    json document = good;
    document["slides"][0][key] = std::move(value);
    return document.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // a part of the problem's words
  } cases[] = {
      {"empty", "", "not valid JSON"},
      {"truncated", good.dump().substr(0, 40), "not valid JSON"},
      {"list", "[1, 2]", "not a pyravert-batch-results document"},
      {"other format", with("format", "pyravert-report"), "not a pyravert-batch-results"},
      {"later version", with("version", 2), "version 2"},
      {"slides null", with("slides", nullptr), "\"slides\""},
      {"no slides", without("slides"), "no \"slides\""},
      {"slides not a list", with("slides", json::object()), "\"slides\" is not a list"},
      {"started a number", with("started", 5), "\"started\""},
      {"slide not an object", with("slides", json::array({7})), "not an object"},
      {"unknown status", slideWith("status", "done"), "unknown status \"done\""},
      {"bytes as text", slideWith("bytesIn", "12"), "\"bytesIn\""},
      {"outputs not a list", slideWith("outputs", "a.svs"), "\"outputs\" is not a list"},
      {"output without path", slideWith("outputs", json::array({{{"bytes", 3}}})), "no \"path\""},
      {"nameless slide", slideWithout({"source", "name"}), "neither"},
  };
  for (const Case& c : cases) {
    std::vector<SlideRow> rows;
    std::string started, ended, problem;
    EXPECT_FALSE(ParseResults(c.text, "f.json", &rows, &started, &ended, &problem)) << c.name;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
  }
  std::vector<SlideRow> rows;
  std::string started, ended, problem;
  // The unchanged document must parse; otherwise the refusals above could come from the shared
  // base and not from the change in each case.
  ASSERT_TRUE(ParseResults(good.dump(), "f.json", &rows, &started, &ended, &problem)) << problem;
  EXPECT_EQ(started, "2026-12-23T23:10:00Z");
  // The null of an unfinished batch comes back as an empty string.
  EXPECT_EQ(ended, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].resultsFile, "f.json");
}

TEST(ReportPage, NamesAndReasonsAreEscaped) {
  EXPECT_EQ(HtmlEscape("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  Report report;
  report.source = "/s<script>";
  SlideRow row;
  row.name = "<img src=x onerror=alert(1)>.mvx";
  row.status = "failed";
  row.reason = "it said \"<b>no</b>\" & stopped";
  report.slides.push_back(row);
  // The report is filled by hand, without BuildReport, so the totals have to be set to match the
  // single row.
  report.totals.slides = report.totals.failed = 1;
  const std::string page = RenderReportPage(report, {});
  // Checked from both sides: the raw markup must be absent and the escaped text present, so
  // dropping the text would not pass either.
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<b>no"), std::string::npos);
  // Holds for the whole page, so the page's own markup may not contain a script element either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.mvx"), std::string::npos);
  EXPECT_NE(page.find("it said &quot;&lt;b&gt;no&lt;/b&gt;&quot; &amp; stopped"),
            std::string::npos);
}

TEST(ReportThumbnail, ChannelsAddInTheirColoursAndClip) {
  const unsigned char dapi[] = {255, 100, 0};
  const unsigned char fitc[] = {255, 100, 0};
  const std::vector<unsigned char> rgb =
      CompositeChannels({{dapi, 0, 0, 255}, {fitc, 128, 255, 255}}, 3);
  // Pixel 0: blue saturates (255 + 255), red is half; pixel 1 adds up below the clip.
  EXPECT_EQ(rgb, (std::vector<unsigned char>{128, 255, 255, 50, 100, 200, 0, 0, 0}));

  unsigned char colour[3];
  ASSERT_TRUE(ChannelColour("<Name>FITC</Name>\n  <Color>0,255,12</Color>", colour));
  EXPECT_EQ(colour[0], 0);
  EXPECT_EQ(colour[1], 255);
  EXPECT_EQ(colour[2], 12);
  // 256 does not fit a byte, so the colour is refused, not wrapped or clipped.
  EXPECT_FALSE(ChannelColour("<Color>0,256,0</Color>", colour));
  EXPECT_FALSE(ChannelColour("<Color>red</Color>", colour));
  EXPECT_FALSE(ChannelColour("<Name>DAPI</Name>", colour));
}

}  // namespace
}  // namespace pyravert::report
