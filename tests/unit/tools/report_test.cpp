// pyravert report over hand-made results files and outputs: which entry a slide takes, what the
// totals and the rate add up to, what a results file that cannot be used does, which outputs
// count as whole (and that nothing outside DEST or behind a link is read), which FILE the page
// may replace, how names from outside are shown, and what a thumbnail may decode.
#include "tools/pyravert/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/unit/tools/report_world.h"
#include "tools/pyravert/report_page.h"
#include "tools/pyravert/report_thumbnail.h"

namespace pyravert::report {
namespace {

// SOURCE with five slides (one a link, one MVXF) and things that are not slides; DEST with
// two shards and a later rerun of one slide.
class ReportFigures : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test can delete or replace these files without
  // touching the next one. Four results files are laid out: two shards and a rerun for this
  // SOURCE, and one batch of another source whose entry must not count.
  void SetUp() override {
    fs::create_directories(source);
    fs::create_directories(destination);
    // The two .txt names must stay out of the report; mvx.txt shows that the slide's ending has to
    // stand at the end of the name, not just occur in it.
    for (const char* name : {"a.mvx", "b.mvx", "c.mvxf", "d.mvx", "notes.txt", "mvx.txt"})
      writeText(source + "/" + name, "x");
    // A folder whose name ends like a slide's is still listed, since the listing goes by name and
    // not by kind.
    fs::create_directories(source + "/folder.mvx");
    // The link's target is relative, so it resolves from inside SOURCE. It is a row of its own,
    // and no results file has an entry for it.
    fs::create_symlink("a.mvx", source + "/link.mvx");
    // Through another spelling of SOURCE: the slides are matched by folder, not by text.
    const std::string other = source + "/../source";
    // The first shard gives a its conversion (1000 ms) and b a failure (200 ms). The failure is
    // superseded by the later run in MVXTIFF.json, so neither its time nor its status may reach
    // the totals.
    write("MVXTIFF.shard-0-of-2.json",
          results(other, "2026-12-23T23:10:00Z", "2026-12-23T23:12:00Z",
                  {entry(other + "/a.mvx", "converted", 100, 300, 1000),
                   entry(other + "/b.mvx", "failed", 50, 0, 200)}));
    // This shard overlaps the first one in time, 23:11 to 23:15 against 23:10 to 23:12, so the
    // batch's wall time cannot be the sum of its runs.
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
  // Puts a results document into DEST under the given name. Tests that pass a name SetUp has used
  // replace that batch's document, and a new name adds a batch to the ones already there.
  void write(const std::string& name, const json& document) {
    writeText(destination + "/" + name, document.dump());
  }

  // Declared before source and destination because their initialisers call it. Members are
  // initialised in declaration order, so moving it below them would use it before it is
  // constructed.
  test::ScratchDir scratch;
  std::string source = scratch.file("source");
  std::string destination = scratch.file("dest");
};

// Follows the merge of the three results files row by row, then the sums over the chosen entries,
// then the same values in the JSON form.
TEST_F(ReportFigures, EachSlideTakesItsLatestEntryAndTotalsAddUp) {
  const Report report = BuildReport(source, destination);
  // The message indexes problems[0], which is fine because gtest evaluates it only when the list
  // is not empty. The ASSERT also stops the test before rows are compared that a refused file
  // would have changed.
  ASSERT_TRUE(report.problems.empty())
      << report.problems[0].file << ": " << report.problems[0].problem;
  // Collected in the order of the rows, so names and statuses can be compared index by index; the
  // later slides[0] to slides[4] rely on the same order.
  std::vector<std::string> names, statuses;
  for (const SlideRow& row : report.slides) {
    names.push_back(row.name);
    statuses.push_back(row.status);
  }
  // Entries named like slides, of any kind, as the batch lists them.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mvx", "b.mvx", "c.mvxf", "d.mvx", "folder.mvx",
                                             "link.mvx"}));
  // a stays converted despite its later skip, b goes from failed to converted, and d and link.mvx
  // have no entry that counts. d.mvx would read converted if the entry for /other/d.mvx were
  // matched by name alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"converted", "converted", "repaired",
                                                "not-converted", "skipped", "not-converted"}));
  // 1000 comes from the first shard. The later skip entry has 0 ms, so a 0 here would mean that
  // the skip had replaced the conversion.
  EXPECT_EQ(report.slides[0].milliseconds, 1000);
  EXPECT_EQ(report.slides[1].milliseconds, 800);
  // The row remembers which file its entry came from, here the rerun and not the shard with the
  // failure.
  EXPECT_EQ(report.slides[1].resultsFile, destination + "/MVXTIFF.json");
  EXPECT_EQ(report.slides[2].missingTiles, 3);

  const Totals& t = report.totals;
  // Each slide falls into one group, so the groups add up to the rows: 2 converted + 1 repaired +
  // 0 failed + 1 skipped + 2 not converted = 6.
  EXPECT_EQ(t.slides, 6);
  EXPECT_EQ(t.converted, 2);
  EXPECT_EQ(t.repaired, 1);
  EXPECT_EQ(t.failed, 0);
  EXPECT_EQ(t.skipped, 1);
  EXPECT_EQ(t.notConverted, 2);
  // A slide's input counts once however many entries name it: a and b each appear in two files,
  // yet the sum is 550 and not 700.
  EXPECT_EQ(t.bytesIn, 100 + 50 + 400);
  EXPECT_EQ(t.bytesWritten, 300 + 150 + 800);
  // 4800 ms, from the chosen entries only. The 200 ms of b's failed attempt are left out.
  EXPECT_EQ(t.milliseconds, 1000 + 800 + 3000);
  // 23:10:00 to 23:21:00; the other source's batch is not part of this one.
  EXPECT_EQ(report.wallSeconds, 11 * 60);
  // Three slides count as done (a and b converted, c repaired) in 660 seconds, which is 180 / 660
  // or about 0.27 a minute. The skipped folder.mvx adds nothing to the rate.
  EXPECT_DOUBLE_EQ(SlidesPerMinute(report), 3.0 * 60 / (11 * 60));
  // d.mvx and link.mvx are still open, so the batch is not done even though nothing failed.
  EXPECT_FALSE(BatchDone(report));

  // Parsed back instead of compared as text, so the checks do not depend on key order or spacing.
  const json document = json::parse(ReportJson(report));
  EXPECT_EQ(document["format"], "pyravert-report");
  EXPECT_EQ(document["totals"]["notConverted"], 2);
  EXPECT_EQ(document["slides"][3]["status"], "not-converted");
  // A slide without an entry has a null resultsFile, so a reader of the JSON can tell it from one
  // whose entry was found.
  EXPECT_EQ(document["slides"][3]["resultsFile"], nullptr);
  EXPECT_EQ(document["slides"][4]["status"], "skipped");
}

TEST_F(ReportFigures, RateFallsBackToConversionTimeWithoutBatchTimes) {
  // The fixture's files carry usable stamps, which would give a wall time and hide the fallback,
  // so they all go first.
  for (const auto& file : fs::directory_iterator(destination)) fs::remove(file.path());
  write("MVXTIFF.json", results(source, "", "",
                                {entry(source + "/a.mvx", "converted", 10, 10, 30000),
                                 entry(source + "/b.mvx", "failed", 10, 0, 30000)}));
  const Report report = BuildReport(source, destination);
  // -1 stands for an unknown wall time; 0 would read as a batch that took no time.
  EXPECT_EQ(report.wallSeconds, -1);
  // A file without its end stamp is listed as incomplete, yet its entries are still used, as the
  // counts below show.
  EXPECT_EQ(report.incomplete, std::vector<std::string>{destination + "/MVXTIFF.json"});
  // One slide done in a minute of conversion.
  EXPECT_DOUBLE_EQ(SlidesPerMinute(report), 1.0);
  EXPECT_EQ(report.totals.failed, 1);
  EXPECT_NE(ReportText(report).find("b.mvx: the slide SDK did not open it (code -1)"),
            std::string::npos);
}

// The statuses told apart are 0 for a finished batch, 1 for open slides or a file that cannot be
// used, and 2 for a command line that is not accepted. The steps build on each other, since each
// leaves its files in DEST for the next.
TEST_F(ReportFigures, ExitStatusSaysWhetherEverySlideIsConverted) {
  std::string out;
  EXPECT_EQ(runReport({"report", source, destination}, &out), 1);
  EXPECT_NE(out.find("NOT CONVERTED  d.mvx"), std::string::npos) << out;

  // Every slide converted: the batch is done.
  write("MVXTIFF.shard-0-of-1.json", results(source, "2026-12-24T00:00:00Z", "2026-12-24T00:01:00Z",
                                             {entry(source + "/d.mvx", "converted", 1, 1, 1),
                                              entry(source + "/link.mvx", "converted", 1, 1, 1)}));
  // 0 although c is repaired and folder.mvx is skipped: both count as finished, and only failed,
  // incomplete or open slides would keep the status at 1.
  EXPECT_EQ(runReport({"report", source, destination, "--json"}, &out), 0) << out;
  // a, b, d and link.mvx. The JSON total keeps the repaired c apart, so it is 4 and not 5.
  EXPECT_EQ(json::parse(out)["totals"]["converted"], 4);

  // A file that is no results file: named, exit 1, the rest still reported.
  writeText(destination + "/MVXTIFF.shard-2-of-3.json", "{\"format\": \"pyravert-batch-res");
  // The same slides gave 0 a moment ago, so the status 1 comes from the broken file alone.
  EXPECT_EQ(runReport({"report", source, destination}, &out), 1);
  EXPECT_NE(out.find(destination + "/MVXTIFF.shard-2-of-3.json: not a results document"),
            std::string::npos)
      << out;
  // The counts are those of the run before the broken file was added, which shows that the file
  // took no row away.
  EXPECT_NE(out.find("6 slide(s), 4 converted, 1 repaired, 0 failed, 1 skipped"), std::string::npos)
      << out;

  // Three command lines refused for their form: DEST is missing, an option is unknown, and --html
  // lacks its FILE.
  EXPECT_EQ(runReport({"report", source}, &out), 2);
  EXPECT_EQ(runReport({"report", source, destination, "--colour"}, &out), 2);
  EXPECT_EQ(runReport({"report", source, destination, "--html"}, &out), 2);
  // The form is right here and only the folder does not exist, so the status is 1 and not 2.
  EXPECT_EQ(runReport({"report", scratch.file("nowhere"), destination}, &out), 1);
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
}

// The summary line and the totals count differently on purpose: the summary says 3 converted,
// while report.totals.converted is 2 and repaired is 1. The same words must appear in the summary
// text, the JSON and the page.
TEST_F(ReportFigures, TheTotalsUseTheCommandsWordsAndCounts) {
  const Report report = BuildReport(source, destination);
  // a and b converted, c repaired (3 missing, 1 repaired tile), folder.mvx skipped: the command
  // counts a repaired slide as converted.
  const std::string summary =
      "3 slide(s) converted, 0 failed, 1 skipped; 3 missing and 1 repaired tile(s)";
  EXPECT_EQ(SummaryText(report), summary);
  const json document = json::parse(ReportJson(report));
  EXPECT_EQ(document["summary"], summary);
  EXPECT_EQ(document["totals"]["missingTiles"], 3);
  EXPECT_EQ(document["totals"]["repairedTiles"], 1);
  const std::string page = RenderReportPage(report);
  // The page adds the slides still open after the summary, d.mvx and link.mvx, which the summary
  // text by itself does not mention.
  EXPECT_NE(page.find("<p class=\"cli\">" + summary + "; 2 not yet converted</p>"),
            std::string::npos);
  for (const char* item :
       {"<strong>3</strong>converted", "<strong>0</strong>failed", "<strong>1</strong>skipped",
        "<strong>3</strong>missing tile(s)", "<strong>1</strong>repaired tile(s)",
        "<strong>2</strong>not yet converted"})
    EXPECT_NE(page.find(item), std::string::npos) << item;
}

TEST_F(ReportFigures, ThePageNamesTheConvertersVersionAndTheRunsDates) {
  const Report report = BuildReport(source, destination);
  // The batch's three results files of this source, by their start; not the other source's.
  ASSERT_EQ(report.runs.size(), 3u);
  // Ordered by start and not by file name: shard 0 at 23:10, shard 1 at 23:11, then MVXTIFF.json
  // at 23:20, whose name sorts before both shards.
  EXPECT_EQ(report.runs[0].started, "2026-12-23T23:10:00Z");
  EXPECT_EQ(report.runs[2].ended, "2026-12-23T23:21:00Z");
  const std::string page = RenderReportPage(report);
  // The fixture's documents carry no \"pyravert\" key, and the page says so instead of leaving the
  // version out.
  EXPECT_NE(page.find("Converted by <span class=\"version\">pyravert (version not recorded)"),
            std::string::npos);
  // The page gives one span for the whole batch, the start of the first run and the end of the
  // last, not a pair for each run.
  EXPECT_NE(page.find("<time class=\"started\" datetime=\"2026-12-23T23:10:00Z\">"),
            std::string::npos);
  EXPECT_NE(page.find("<time class=\"ended\" datetime=\"2026-12-23T23:21:00Z\">"),
            std::string::npos);
  const json document = json::parse(ReportJson(report));
  EXPECT_EQ(document["runs"].size(), 3u);
  EXPECT_EQ(document["runs"][1]["file"], destination + "/MVXTIFF.shard-1-of-2.json");

  // The lambda is called on the spot, just to add a key to the document. It replaces the rerun
  // with a run that names its version, has no end and lists no slides.
  write("MVXTIFF.json", [&] {
    json later = results(source, "2026-12-24T08:00:00Z", "", {});
    later["pyravert"] = "9.8.7";
    return later;
  }());
  const std::string unended = RenderReportPage(BuildReport(source, destination));
  // Each version is named once, in the order of the runs: the two shards share the unrecorded one,
  // and the new run adds 9.8.7.
  EXPECT_NE(unended.find("pyravert (version not recorded), pyravert 9.8.7</span>"),
            std::string::npos);
  // One run without an end is enough for the batch to read as not ended, although both shards have
  // ended.
  EXPECT_NE(unended.find("2026-12-23T23:10:00Z</time>, not ended (UTC)"), std::string::npos);
}

// The batch's real time: a run's millisecond stamps when it has them; else its second stamps,
// the run lasting at least its slides' time (a batch under a second once showed "0 ms").
TEST(ReportTime, TheBatchTimeIsItsRealTime) {
  // The shown text is checked as a part of the page, so it can end at the closing tag where
  // nothing may follow the time, or stop at \"(about\" where the wording after it is of no
  // interest.
  struct Case {
    const char* what;
    std::vector<json> runs;
    int64_t wallMilliseconds;
    bool exact;
    const char* shown;
  };
  // Builds one run's document. A stamp of -1 is left out of it, and slideMs may hold at most two
  // values because there are only two names to give them.
  const auto run = [](const std::string& source, const char* started, const char* ended,
                      std::vector<int64_t> slideMs, int64_t startedMs, int64_t endedMs) {
    std::vector<json> slides;
    const char* names[] = {"a.mvx", "b.mvx"};
    for (size_t i = 0; i < slideMs.size(); ++i)
      slides.push_back(entry(source + "/" + names[i], "converted", 1, 1, slideMs[i]));
    json document = results(source, started, ended, slides);
    // The key is added only for a real stamp, so the cases with -1 look like files that never had
    // millisecond stamps.
    if (startedMs >= 0) document["startedEpochMs"] = startedMs;
    if (endedMs >= 0) document["endedEpochMs"] = endedMs;
    return document;
  };
  test::ScratchDir scratch;
  const std::string source = scratch.file("source"), destination = scratch.file("dest");
  fs::create_directories(source);
  writeText(source + "/a.mvx", "x");
  writeText(source + "/b.mvx", "x");
  const int64_t t = int64_t{1798067400} * 1000;  // 2026-12-23T23:10:00Z
  // The times work out as follows. Equal second stamps give 0 s, so the slides' 300 + 200 = 500 ms
  // win; stamps two seconds apart give 2000 ms, more than those 500. Millisecond stamps give 770 -
  // 120 = 650, and the two shards give 2100 - 100 = 2000, not the sum of their own 1300 and 1500.
  const std::vector<Case> cases = {
      {"one second stamp for both ends",
       {run(source, "2026-12-23T23:10:00Z", "2026-12-23T23:10:00Z", {300, 200}, -1, -1)},
       500,
       false,
       "<strong>500 ms</strong>total time (about: second stamps)"},
      {"second stamps that say more than the slides",
       {run(source, "2026-12-23T23:10:00Z", "2026-12-23T23:10:02Z", {300, 200}, -1, -1)},
       2000,
       false,
       "<strong>2.0 s</strong>total time (about"},
      {"millisecond stamps",
       {run(source, "2026-12-23T23:10:00Z", "2026-12-23T23:10:00Z", {300, 200}, t + 120, t + 770)},
       650,
       true,
       "<strong>650 ms</strong>total time</li>"},
      {"two shards, earliest start to latest end",
       {run(source, "2026-12-23T23:10:00Z", "2026-12-23T23:10:01Z", {300}, t + 100, t + 1400),
        run(source, "2026-12-23T23:10:00Z", "2026-12-23T23:10:02Z", {0, 900}, t + 600, t + 2100)},
       2000,
       true,
       "<strong>2.0 s</strong>total time</li>"},
  };
  for (const Case& c : cases) {
    // DEST is emptied for every case; otherwise a shard file left by a case with two runs would be
    // counted in one with a single run.
    fs::remove_all(destination);
    fs::create_directories(destination);
    for (size_t i = 0; i < c.runs.size(); ++i)
      writeText(destination + "/MVXTIFF.shard-" + std::to_string(i) + "-of-2.json",
                c.runs[i].dump());
    const Report report = BuildReport(source, destination);
    EXPECT_EQ(report.wallMilliseconds, c.wallMilliseconds) << c.what;
    // Exactness is checked apart from the value, because 2000 ms occurs both as an estimate from
    // second stamps and as an exact time.
    EXPECT_EQ(report.wallExact, c.exact) << c.what;
    EXPECT_EQ(json::parse(ReportJson(report))["wallMilliseconds"], c.wallMilliseconds) << c.what;
    EXPECT_NE(RenderReportPage(report).find(c.shown), std::string::npos) << c.what;
  }
}

// The results file keeps both stamps of the batch in milliseconds once the command sets them,
// and a file without them keeps its layout.
TEST(ReportTime, TheResultsFileKeepsTheStampsInMilliseconds) {
  cli::BatchResults results;
  results.source = "/s";
  results.destination = "/d";
  // The 123 ms show that the two forms of the stamp differ in precision: the text stamp drops them
  // and the epoch stamp keeps them.
  const auto start =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1798067400123));
  cli::markStarted(&results, start);
  EXPECT_EQ(results.started, "2026-12-23T23:10:00Z");
  EXPECT_EQ(results.startedEpochMs, 1798067400123);
  // Taken before markEnded, so that the text of a batch still running can be checked for having no
  // end stamp at all.
  std::string text = cli::resultsText(results);
  EXPECT_EQ(text.find("endedEpochMs"), std::string::npos) << "no end before the batch ends";
  // 123 + 877 ms makes a whole second, so the end is 1798067401000 and its text stamp moves on to
  // 23:10:01.
  cli::markEnded(&results, start + std::chrono::milliseconds(877));
  text = cli::resultsText(results);
  cli::BatchResults read;
  std::string error;
  // Reading the text back shows that the reader and the writer agree on both keys; the searches
  // further down then fix where the keys stand.
  ASSERT_TRUE(cli::parseResultsText(text, &read, &error)) << error;
  EXPECT_EQ(read.startedEpochMs, 1798067400123);
  EXPECT_EQ(read.endedEpochMs, 1798067401000);
  EXPECT_EQ(read.ended, "2026-12-23T23:10:01Z");
  // The earlier keys keep their places: the new ones end the first line and the tail.
  EXPECT_NE(
      text.find("\"started\": \"2026-12-23T23:10:00Z\", \"startedEpochMs\": 1798067400123,\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"interrupted\": false, \"endedEpochMs\": 1798067401000}\n"),
            std::string::npos)
      << text;
  // A results object that was never marked has no stamps to write, so neither key may appear, not
  // even with a zero.
  cli::BatchResults plain;
  EXPECT_EQ(cli::resultsText(plain).find("EpochMs"), std::string::npos);
}

// Each case makes one change to a document that is otherwise good, so the problem found must come
// from that change.
TEST(ReportResults, DocumentsThatCannotBeUsedAreRefusedWithTheirProblem) {
  const json good =
      results("/s", "2026-12-23T23:10:00Z", "", {entry("/s/a.mvx", "converted", 1, 1, 1)});
  // The helpers work on a copy of the good document, so no case sees the change of another. This
  // one sets a key of the document itself.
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
  // Removes keys from the one slide. It takes a list because a slide is nameless only when both
  // \"source\" and \"name\" are gone.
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
  // The cases run from text that is no JSON, through the wrong kind or version of document, to
  // single fields of the wrong type. A field of the wrong type is refused and not converted:
  // \"12\" as text is no byte count.
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // a part of the problem's words
  } cases[] = {
      {"empty", "", "does not parse"},
      {"truncated", good.dump().substr(0, 40), "does not parse"},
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
    // Declared inside the loop, so a problem left by one case cannot satisfy the next.
    std::vector<SlideRow> rows;
    std::string started, ended, problem;
    EXPECT_FALSE(ParseResults(c.text, "f.json", &rows, &started, &ended, &problem)) << c.name;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
  }
  std::vector<SlideRow> rows;
  std::string started, ended, problem;
  // The unchanged document has to parse. Without this check, a parser that refused everything
  // would pass the loop above.
  ASSERT_TRUE(ParseResults(good.dump(), "f.json", &rows, &started, &ended, &problem)) << problem;
  EXPECT_EQ(started, "2026-12-23T23:10:00Z");
  // An empty end stamp is accepted, since a batch that is still running has none.
  EXPECT_EQ(ended, "");
  ASSERT_EQ(rows.size(), 1u);
  // The row takes the file name from the argument, not from the document, and the report later
  // names that file as the entry's origin.
  EXPECT_EQ(rows[0].resultsFile, "f.json");
}

// The text comes from cli::resultsText and not from the JSON helpers, because what survives a cut
// depends on the layout the batch really writes.
TEST(ReportResults, AResultsFileCutInItsTailGivesTheSlidesBeforeTheCut) {
  test::ScratchDir scratch;
  const std::string source = scratch.file("source"), destination = scratch.file("dest");
  fs::create_directories(source);
  fs::create_directories(destination);
  for (const char* name : {"a.mvx", "b.mvx"}) writeText(source + "/" + name, "x");
  cli::BatchResults results;
  results.source = source;
  results.destination = destination;
  results.mode = 1;
  results.started = "2026-12-23T23:10:00Z";
  for (const char* name : {"a.mvx", "b.mvx"}) {
    cli::SlideRecord slide;
    slide.source = source + "/" + name;
    slide.name = name;
    slide.mode = 1;
    slide.status = "failed";
    slide.code = -1;
    slide.reason = "not opened";
    results.slides.push_back(slide);
  }
  const std::string text = cli::resultsText(results);
  // Cut inside b's line: a batch stopped while it added b.
  const size_t b = text.find("\"name\": \"b.mvx\"");
  // Checked before substr, since with npos the whole text would be written and no cut would be
  // tested.
  ASSERT_NE(b, std::string::npos) << text;
  writeText(destination + "/MVXTIFF.json", text.substr(0, b));
  const Report report = BuildReport(source, destination);
  EXPECT_TRUE(report.problems.empty());
  // a's entry lies wholly before the cut and is kept with its own status. b's was cut, so b counts
  // as a slide without an entry and not as a failed one.
  EXPECT_EQ(report.slides[0].status, "failed");
  EXPECT_EQ(report.slides[1].status, "not-converted");
  // The file goes into cutShort and not into problems, because its entries could still be used.
  EXPECT_EQ(report.cutShort, std::vector<std::string>{destination + "/MVXTIFF.json"});
  EXPECT_NE(ReportText(report).find("MVXTIFF.json: its tail was cut"), std::string::npos)
      << ReportText(report);
}

// The report is put together by hand, so hostile names can be tested without a file system that
// has to accept them.
TEST(ReportPage, NamesAndReasonsAreEscaped) {
  EXPECT_EQ(HtmlEscape("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  Report report;
  report.source = "/s<script>";
  SlideRow row;
  row.name = "<img src=x onerror=alert(1)>.mvx";
  row.status = "failed";
  row.reason = "it said \"<b>no</b>\" & stopped";
  report.slides.push_back(row);
  // Set by hand because BuildReport, which adds up the totals, does not run here.
  report.totals.slides = report.totals.failed = 1;
  const std::string page = RenderReportPage(report);
  // The raw forms must be absent and the escaped ones present. Absence alone would also hold for a
  // page that left the name out.
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<b>no"), std::string::npos);
  // This covers the source path, which is the only text here with a script tag in it.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.mvx"), std::string::npos);
  EXPECT_NE(page.find("it said &quot;&lt;b&gt;no&lt;/b&gt;&quot; &amp; stopped"),
            std::string::npos);
}

TEST(ReportThumbnail, ChannelsAddInTheirColoursAndClip) {
  const unsigned char dapi[] = {255, 100, 0};
  const unsigned char fitc[] = {255, 100, 0};
  // The last argument is the number of pixels. Pixel 1 has the value 100 in both channels: red is
  // 100 * 128 / 255 = 50, green 100 and blue 100 + 100 = 200. In pixel 0 blue would be 510 and
  // stops at 255, where a plain byte sum would wrap to 254.
  const std::vector<unsigned char> rgb =
      CompositeChannels({{dapi, 0, 0, 255}, {fitc, 128, 255, 255}}, 3);
  // Pixel 0: blue saturates (255 + 255), red is half; pixel 1 adds up below the clip.
  EXPECT_EQ(rgb, (std::vector<unsigned char>{128, 255, 255, 50, 100, 200, 0, 0, 0}));

  unsigned char colour[3];
  ASSERT_TRUE(ChannelColour("<Name>FITC</Name>\n  <Color>0,255,12</Color>", colour));
  EXPECT_EQ(colour[0], 0);
  EXPECT_EQ(colour[1], 255);
  EXPECT_EQ(colour[2], 12);
  // One past the largest byte value. It is refused as a whole and not cut down to 255 or wrapped
  // to 0.
  EXPECT_FALSE(ChannelColour("<Color>0,256,0</Color>", colour));
  EXPECT_FALSE(ChannelColour("<Color>red</Color>", colour));
  EXPECT_FALSE(ChannelColour("<Name>DAPI</Name>", colour));
}

// The plain case that the tests of damaged outputs start from: OutputWorld as it stands, with one
// slide and one output, already counts as converted.
TEST(ReportOutputs, AWholeOutputOfItsListedSizeMakesTheSlideConverted) {
  OutputWorld w;
  ReportOptions options;
  options.thumbnails = true;
  const Report report = BuildReport(w.source, w.destination, options);
  ASSERT_EQ(report.slides.size(), 1u);
  const SlideRow& row = report.slides[0];
  EXPECT_EQ(row.status, "converted");
  ASSERT_EQ(row.checks.size(), 1u);
  // An empty problem means that the output passed. The check is listed all the same, so a row
  // shows what was looked at.
  EXPECT_EQ(row.checks[0].problem, "");
  EXPECT_EQ(row.checks[0].shown, "a.svs");
  EXPECT_TRUE(BatchDone(report));
  ASSERT_EQ(row.pictures.size(), 1u);
  EXPECT_TRUE(row.pictures[0].thumbnail.readable) << row.pictures[0].thumbnail.problem;
  // The level of 600 x 400 is scaled by 0.4 to fit a width of 240, which gives the height 160 and
  // keeps the shape.
  EXPECT_EQ(row.pictures[0].thumbnail.width, 240);
  EXPECT_EQ(row.pictures[0].thumbnail.height, 160);
  std::string out;
  EXPECT_EQ(runReport({"report", w.source, w.destination}, &out), 0) << out;
  EXPECT_EQ(
      runReport({"report", w.source, w.destination, "--html", w.scratch.file("r.html")}, &out), 0)
      << out;
}

// A field that is absent or cannot be used reads as 0, so callers need no second result to tell
// that there is no value.
TEST(ReportFacts, TheDescriptionsFieldsAreRead) {
  struct Case {
    const char* description;
    double mpp, appMag, objective;
  };
  // The refused values are a magnification that does not start with a digit (x40), a negative
  // pixel size and an objective in words. The AppMag inside an XML tag is not read either, as it
  // does not follow a \"|\" separator.
  const Case cases[] = {
      {"Aperio Format\n3000x2000 [0,0 3000x2000] (256x256), JPEG/RGB Q=30|AppMag = 40|MPP = "
       "0.250000",
       0.25, 40, 0},
      {"Aperio|MPP = 0.5|AppMag = 20|Date = 12/23/26", 0.5, 20, 0},
      {"Aperio|AppMag = x40|MPP = -1", 0, 0, 0},
      {"<Objective>12.5x</Objective>", 0, 0, 12.5},
      {"<Objective>40x</Objective><AppMag = 3>", 0, 0, 40},
      {"<Objective>fast</Objective>", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(SvsField(c.description, "MPP"), c.mpp) << c.description;
    EXPECT_DOUBLE_EQ(SvsField(c.description, "AppMag"), c.appMag) << c.description;
    EXPECT_DOUBLE_EQ(QptiffObjective(c.description), c.objective) << c.description;
  }
}

// Size, pixel size and magnification come from the whole output: its largest tiled page and
// its description or resolution; an output that is not whole gives none.
TEST(ReportFacts, TheOutputSaysWhatItShows) {
  // A zero in pixelsPerCm, mpp or magnification stands for a value that is not there.
  struct Case {
    const char* what;
    std::string description;
    float pixelsPerCm;
    double mpp, magnification;
    const char* shown;
  };
  // The second case gets its pixel size from the resolution: a centimetre is 10000 microns, so
  // 40000 pixels per centimetre are 10000 / 40000 = 0.25 microns each. The last case ends right
  // after the size, so no empty scale may be shown.
  const std::vector<Case> cases = {
      {"SVS", "Aperio Format|AppMag = 20|MPP = 0.500000", 0, 0.5, 20,
       "600 &times; 400 px</span> &middot; <span class=\"mpp\">0.5 &micro;m/px</span> &middot; "
       "<span class=\"magnification\">20&times;"},
      {"QPTIFF", "<Objective>40x</Objective>", 40000, 0.25, 40,
       "<span class=\"mpp\">0.25 &micro;m/px</span> &middot; <span "
       "class=\"magnification\">40&times;"},
      {"no scale", "", 0, 0, 0, "600 &times; 400 px</span></div>"},
  };
  for (const Case& c : cases) {
    OutputWorld w;
    writeTiledTiff(w.output, 600, 400, c.description, c.pixelsPerCm);
    writeTiledTiff(w.destination + "/small.tif", 100, 50);  // not the largest: not read
    // The output was just rewritten, so its size has to be listed anew; with the old size the
    // slide would be incomplete and its facts would not be read.
    w.outputs = json::array({{{"path", w.output}, {"bytes", fs::file_size(w.output)}}});
    w.save();
    const Report report = BuildReport(w.source, w.destination);
    ASSERT_EQ(report.slides.size(), 1u);
    const SlideFacts& f = report.slides[0].facts;
    EXPECT_TRUE(f.read) << c.what;
    EXPECT_EQ(f.width, 600u) << c.what;
    EXPECT_EQ(f.height, 400u) << c.what;
    // Compared with a tolerance because the resolution passes through a float on its way into the
    // file and back.
    EXPECT_NEAR(f.micronsPerPixel, c.mpp, 1e-6) << c.what;
    EXPECT_DOUBLE_EQ(f.magnification, c.magnification) << c.what;
    EXPECT_NE(RenderReportPage(report).find(c.shown), std::string::npos) << c.what;
    const json slide = json::parse(ReportJson(report))["slides"][0];
    EXPECT_EQ(slide["width"], 600) << c.what;
    // An unknown pixel size becomes null in the JSON. A 0 there could be taken for a measured
    // value.
    EXPECT_EQ(slide["micronsPerPixel"].is_null(), c.mpp == 0) << c.what;
    EXPECT_TRUE(slide["patientName"].is_null()) << "a TIFF output has no patient";
  }
  OutputWorld cut;
  fs::resize_file(cut.output, fs::file_size(cut.output) - 100);
  // The listed size follows the cut, so the size comparison passes and only a look into the file
  // itself can tell that it is not whole.
  cut.outputs[0]["bytes"] = fs::file_size(cut.output);
  cut.save();
  const Report report = BuildReport(cut.source, cut.destination);
  EXPECT_FALSE(report.slides[0].facts.read) << "an output that is not whole is not read for them";
}

TEST(ReportPage, ASkippedSlidesTimeIsNoConversionsAndUnderAMillisecondIsSaid) {
  Report report;
  // Neither row sets its milliseconds, so both have the same time and only the status decides
  // between a dash and \"< 1 ms\".
  SlideRow skipped, quick;
  skipped.name = "s.mvx";
  skipped.status = skipped.entryStatus = "skipped";
  skipped.reason = "its output is complete already";
  quick.name = "q.mvx";
  quick.status = quick.entryStatus = "failed";
  quick.reason = "the slide SDK did not open it";
  report.slides = {skipped, quick};
  const std::string page = RenderReportPage(report);
  EXPECT_NE(page.find("<td class=\"time\" data-label=\"Time\">&mdash;</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"time\" data-label=\"Time\">&lt; 1 ms</td>"), std::string::npos);
  EXPECT_EQ(page.find(">0 ms<"), std::string::npos);
}

// Each way a listed output can fail to be the whole file its entry lists, and the words that
// say so. None of them may be read outside DEST or through a link (FIFOs, which must not even be
// opened: report_posix_test.cpp).
TEST(ReportOutputs, AnOutputThatIsNotWholeOrNotInsideDestMakesItsSlideIncomplete) {
  // make changes the world after a good one was built, through the file system, the listed outputs
  // or both. Every case therefore starts from an output that would pass.
  struct Case {
    const char* name;
    std::function<void(OutputWorld&)> make;
    const char* problem;  // a part of the output's problem
  } cases[] = {
      {"cut short", [](OutputWorld& w) { fs::resize_file(w.output, fs::file_size(w.output) / 2); },
       "bytes where its entry records"},
      {"cut short, the entry's size edited to match",
       [](OutputWorld& w) {
         // With the size edited to match, the entry no longer gives the cut away, so this reaches
         // the check of the file's own structure, which the case before it does not.
         fs::resize_file(w.output, fs::file_size(w.output) / 2);
         w.outputs[0]["bytes"] = fs::file_size(w.output);
       },
       "it is not whole: "},
      {"grown, the entry's size edited to match",
       [](OutputWorld& w) {
         // The mirror of the cut file: everything the TIFF needs is still there, yet extra bytes
         // at the end also make it not whole.
         std::ofstream(w.output, std::ios::app | std::ios::binary) << "more";
         w.outputs[0]["bytes"] = fs::file_size(w.output);
       },
       "it is not whole: "},
      {"deleted", [](OutputWorld& w) { fs::remove(w.output); }, "it is missing"},
      {"a link to the output moved outside",
       [](OutputWorld& w) {
         // The file behind the link is complete and has the listed size. Only the link can be the
         // reason for the refusal.
         fs::rename(w.output, w.outside + "/a.svs");
         fs::create_symlink(w.outside + "/a.svs", w.output);
       },
       "symbolic link (not followed)"},
      {"a folder in its place",
       [](OutputWorld& w) {
         fs::remove(w.output);
         fs::create_directory(w.output);
       },
       "not a regular file"},
      {"its folder a link to a folder outside",
       [](OutputWorld& w) {
         // Here the output itself is a regular file and the link is its parent folder, so checking
         // only the last component of the path would let it through.
         fs::create_directories(w.outside + "/set");
         fs::rename(w.output, w.outside + "/set/a.svs");
         fs::create_directory_symlink(w.outside + "/set", w.destination + "/set");
         w.outputs[0]["path"] = w.destination + "/set/a.svs";
       },
       "its folder set is a symbolic link (not followed)"},
      {"listed outside DEST",
       [](OutputWorld& w) {
         // The file exists at the listed path with the listed size, so the refusal rests on where
         // it lies and not on its state.
         fs::rename(w.output, w.outside + "/a.svs");
         w.outputs[0]["path"] = w.outside + "/a.svs";
       },
       "it lies outside DEST (not read)"},
      {"listed through ..",
       [](OutputWorld& w) {
         // The path begins with DEST as text and leaves it through \"..\", so a comparison of
         // prefixes would accept it.
         fs::rename(w.output, w.outside + "/a.svs");
         w.outputs[0]["path"] = w.destination + "/../outside/a.svs";
       },
       "its path has a \"..\" component (not read)"},
      {"listed by a relative path", [](OutputWorld& w) { w.outputs[0]["path"] = "a.svs"; },
       "its path is not absolute"},
      {"listed as a file pyravert does not write",
       [](OutputWorld& w) {
         fs::rename(w.output, w.destination + "/a.txt");
         w.outputs[0]["path"] = w.destination + "/a.txt";
       },
       "not an output pyravert writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputWorld w;
    c.make(w);
    // Saved only after make, because several cases edit w.outputs and the results file has to list
    // the edited values.
    w.save();
    expectIncomplete(w, c.problem);
  }
}

// What counts is the folder that a path leads to. A results document may name DEST by another
// spelling, but it cannot declare another folder to be DEST.
TEST(ReportOutputs, OutputsListedUnderAnotherSpellingOfDestAreInsideIt) {
  OutputWorld w;
  // The batch wrote through a link to DEST; the report is given DEST itself, and the reverse.
  const std::string alias = w.scratch.file("alias");
  fs::create_directory_symlink(w.destination, alias);
  w.outputs[0]["path"] = alias + "/a.svs";
  // The document is built by hand here because its \"destination\" has to be the alias.
  json slide = entry(w.source + "/a.mvx", "converted", 1, 1, 1);
  slide["outputs"] = w.outputs;
  json document = results(w.source, "2026-12-23T23:10:00Z", "2026-12-23T23:11:00Z", {slide});
  document["destination"] = alias;
  writeText(w.destination + "/MVXTIFF.json", document.dump());
  EXPECT_EQ(BuildReport(w.source, w.destination).slides[0].status, "converted");
  w.outputs[0]["path"] = w.output;
  w.save();
  // Now the document names the real folder and the report is given the link, so both directions
  // are covered.
  EXPECT_EQ(BuildReport(w.source, alias).slides[0].status, "converted");
  // A "destination" that is another folder makes nothing of it DEST's.
  w.outputs[0]["path"] = w.outside + "/a.svs";
  // An exact copy, so the listed size still fits and only the place of the file can make the slide
  // incomplete.
  fs::copy_file(w.output, w.outside + "/a.svs");
  // slide holds its own copy of the outputs from before, so the changed path has to be assigned
  // again.
  slide["outputs"] = w.outputs;
  document = results(w.source, "2026-12-23T23:10:00Z", "2026-12-23T23:11:00Z", {slide});
  // The document claims the outside folder as its destination. The report must judge by the DEST
  // it was given.
  document["destination"] = w.outside;
  writeText(w.destination + "/MVXTIFF.json", document.dump());
  const Report report = BuildReport(w.source, w.destination);
  EXPECT_EQ(report.slides[0].status, "incomplete");
  EXPECT_EQ(report.slides[0].checks[0].problem, "it lies outside DEST (not read)");
}

TEST(ReportOutputs, AResultsFileThatIsALinkIsNotRead) {
  OutputWorld w;
  // The document moves unchanged and would be accepted at its own place, so the link is the sole
  // reason that it is not read.
  fs::rename(w.destination + "/MVXTIFF.json", w.outside + "/MVXTIFF.json");
  fs::create_symlink(w.outside + "/MVXTIFF.json", w.destination + "/MVXTIFF.json");
  const Report report = BuildReport(w.source, w.destination);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].file, w.destination + "/MVXTIFF.json");
  EXPECT_EQ(report.problems[0].problem, "it is a symbolic link (not followed)");
  // Without a results file that can be used the slide has no entry, so it is not converted. It is
  // not incomplete, which would need a listed output.
  EXPECT_EQ(report.slides[0].status, "not-converted");
}

// Checking an output and reading its thumbnail must concern the same file. The test opens the
// output, puts another file under its name and then reads through the handle that it already has.
TEST(ReportOutputs, TheThumbnailIsReadFromTheFileThatWasOpened) {
  OutputWorld w;
  DestinationFolder dest;
  std::string problem;
  ASSERT_TRUE(dest.open(w.destination, &problem)) << problem;
  platform::FileInfo info;
  const platform::File file = dest.openFile(w.output, &info, &problem);
  ASSERT_TRUE(file.valid()) << problem;
  // The size comes with the opened file, so a caller need not ask for it by name again.
  EXPECT_EQ(info.size, static_cast<int64_t>(fs::file_size(w.output)));
  // The name now leads to something else: what was opened is still what is read.
  fs::rename(w.output, w.outside + "/moved.svs");
  writeText(w.output, "not a TIFF");
  // This test calls ReadTiffThumbnail directly, so it starts the readers itself first.
  ASSERT_TRUE(StartThumbnailReaders("tools_tests"));
  const Thumbnail thumbnail = ReadTiffThumbnail(file, 100);
  EXPECT_TRUE(thumbnail.readable) << thumbnail.problem;
  // 100 is the limit passed in, and the level is 600 wide. Text that is not a TIFF now stands
  // under the name, so a picture at all proves that the handle was read.
  EXPECT_EQ(thumbnail.width, 100);
  EXPECT_EQ(thumbnail.what, "level 600 x 400");
}

TEST(ReportOutputs, PathsAreTakenApartAgainstDest) {
  test::ScratchDir scratch;
  // Made canonical because the temporary folder may itself be reached through a link. The cases
  // compare against the resolved spelling of DEST, which would then not match.
  const std::string root = fs::canonical(scratch.file("")).string();
  fs::create_directories(root + "/dest/sub");
  fs::create_directory_symlink(root + "/dest", root + "/link");
  DestinationFolder dest;
  std::string problem;
  // Opened through the link and with a slash at the end. Both this spelling and the resolved one
  // have to be recognised in the cases.
  ASSERT_TRUE(dest.open(root + "/link/", &problem)) << problem;
  // Paths are compared component by component: repeated slashes and \".\" drop out, and
  // \"/destination\" is not inside \"/dest\" although its text starts the same. A \"..\" is
  // refused even where it would stay inside DEST.
  const struct {
    std::string path;
    std::vector<std::string> components;  // empty: refused
    const char* problem;
  } cases[] = {
      {root + "/link/a.svs", {"a.svs"}, ""},
      {root + "/dest/a.svs", {"a.svs"}, ""},  // DEST resolved
      {root + "/dest//sub/./b.dcm", {"sub", "b.dcm"}, ""},
      {root + "/dest", {}, "it lies outside DEST"},  // DEST itself is no output
      {root + "/destination/a.svs", {}, "it lies outside DEST"},
      {root + "/other/a.svs", {}, "it lies outside DEST"},
      {root + "/dest/sub/../a.svs", {}, "its path has a \"..\" component"},
      {"dest/a.svs", {}, "its path is not absolute"},
      {"", {}, "its path is not absolute"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> components;
    // The variable is shared by all cases, so an earlier message would otherwise stand in an
    // accepted one, where an empty problem is expected.
    problem.clear();
    const bool inside = dest.componentsOf(c.path, &components, &problem);
    EXPECT_EQ(inside, !c.components.empty()) << c.path;
    // For a refused path the list has to be empty as well, so that no half-parsed path is left for
    // a caller to open.
    EXPECT_EQ(components, c.components) << c.path;
    EXPECT_EQ(problem, c.problem) << c.path;
  }
}

TEST(ReportText, NamesShowControlCharactersAndInvalidBytesAsHex) {
  // Valid UTF-8 stays as it is, unless it encodes a control character: the bytes C2 9B are well
  // formed but stand for U+009B, so both are shown as hex. A lone E9 and a three-byte sequence cut
  // after E2 82 are invalid and shown byte by byte.
  const struct {
    std::string name, text, page;  // the name, as the text shows it, as the page shows it
  } cases[] = {
      {"plain.mvx", "plain.mvx", "plain.mvx"},
      {"tab\tnew\nline.mvx", "tab\\x09new\\x0Aline.mvx", "tab\\x09new\\x0Aline.mvx"},
      {"esc\x1b[31m<b>.mvx", "esc\\x1B[31m<b>.mvx", "esc\\x1B[31m&lt;b&gt;.mvx"},
      {"caf\xc3\xa9 \xf0\x9f\x94\xac.mvx", "caf\xc3\xa9 \xf0\x9f\x94\xac.mvx",
       "caf\xc3\xa9 \xf0\x9f\x94\xac.mvx"},
      {"latin1 caf\xe9.mvx", "latin1 caf\\xE9.mvx", "latin1 caf\\xE9.mvx"},
      {"C1 \xc2\x9b.mvx", "C1 \\xC2\\x9B.mvx", "C1 \\xC2\\x9B.mvx"},
      {"cut \xe2\x82.mvx", "cut \\xE2\\x82.mvx", "cut \\xE2\\x82.mvx"},
  };
  for (const auto& c : cases) {
    Report report;
    report.source = "/s";
    SlideRow row;
    row.name = c.name;
    row.status = "failed";
    // The reason gets the same treatment as the name. A raw line break in it would split the
    // slide's line in the text report.
    row.reason = "line\nbreak in \xff";
    report.slides.push_back(row);
    report.totals.slides = report.totals.failed = 1;
    // The status is padded to a column of 15 characters, the width of \"NOT CONVERTED\" and two
    // spaces.
    EXPECT_NE(ReportText(report).find("FAILED         " + c.text + ": line\\x0Abreak in \\xFF"),
              std::string::npos)
        << ReportText(report);
    const std::string page = RenderReportPage(report);
    EXPECT_NE(page.find("<td class=\"name\">" + c.page + "</td>"), std::string::npos) << c.page;
    EXPECT_NE(page.find("line\\x0Abreak in \\xFF"), std::string::npos);
    // When a name needs no change its raw form is rightly on the page, so a byte that never
    // belongs there is searched for instead. For every other name the raw form itself must be
    // absent.
    EXPECT_EQ(page.find(c.name == c.page ? std::string("\x01") : c.name), std::string::npos)
        << "the name as it is, on the page";
  }
  // Both steps apply to the same text: the invalid byte becomes hex and the bracket an entity.
  EXPECT_EQ(PageText("a\xff<"), "a\\xFF&lt;");
}

// Which FILE the page may replace: nothing but a page of its own with a single name.
TEST(ReportPage, OnlyAPageOfItsOwnIsReplaced) {
  OutputWorld w;
  const std::string ours = w.scratch.file("ours.html");
  const std::string earlier = w.scratch.file("earlier.html");
  writeText(ours, "<!DOCTYPE html>\n<html><head>" + std::string(kPageMark) + "</head></html>\n");
  writeText(earlier,
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<meta "
            "name=\"viewport\">\n<title>Pyravert batch report</title>");
  writeText(w.scratch.file("notes.html"), "<p>someone's notes</p>");
  // It leads to a page that could be replaced under its own name, so the refusal is due to the
  // link alone.
  fs::create_symlink(ours, w.scratch.file("link.html"));
  fs::copy_file(ours, w.scratch.file("shared.html"));
  // A copy is linked and not ours.html itself, because a second link would make ours.html refused
  // too.
  fs::create_hard_link(w.scratch.file("shared.html"), w.outside + "/shared.html");
  fs::create_directories(w.scratch.file("folder.html"));
  // A slide and an output that carry the mark are still a slide and an output.
  writeText(w.source + "/a.mvx", std::string(kPageMark));
  std::string marked = std::string(kPageMark);
  // PageTargetAllowed takes the slides and the listed outputs from this report, which is how it
  // refuses a.mvx although that file now carries the mark.
  const Report report = BuildReport(w.source, w.destination);
  // The order of the checks shows in the reasons: a slide or an output is named as such and not
  // merely called a page that is not pyravert's. A name not yet taken is allowed only when its
  // folder can be opened.
  const struct {
    std::string file;
    bool allowed;
    const char* reason;  // a part of it
  } cases[] = {
      {w.scratch.file("new.html"), true, ""},
      {ours, true, ""},
      {earlier, true, ""},
      {w.scratch.file("notes.html"), false, "exists and is not a page pyravert report wrote"},
      {w.scratch.file("link.html"), false, "is a symbolic link"},
      {w.scratch.file("shared.html"), false, "has 2 hard links"},
      {w.scratch.file("folder.html"), false, "is not a regular file"},
      {w.source + "/a.mvx", false, "is the slide a.mvx of SOURCE"},
      {w.output, false, "is an output of a.mvx listed in"},
      {w.destination + "/MVXTIFF.json", false, "not a page pyravert report wrote"},
      {w.scratch.file("nowhere/new.html"), false, "cannot be opened"},
      {w.scratch.file("."), false, "names no file"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(PageTargetAllowed(c.file, &report, &reason), c.allowed) << c.file << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.file << ": " << reason;
    // The reason is printed as a single line, so it must not contain a break.
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  // The output listed under FILE's name is refused by its path too, before it exists.
  fs::remove(w.output);
  std::string reason;
  EXPECT_FALSE(PageTargetAllowed(w.output, &report, &reason));
  EXPECT_NE(reason.find("is an output of a.mvx"), std::string::npos) << reason;

  // Through the command: exit 2, one line, nothing written or changed.
  const std::string notes = readText(w.scratch.file("notes.html"));
  // The function's answer was tested above; from here on the command itself has to obey it and
  // leave the files alone.
  std::string out;
  EXPECT_EQ(
      runReport({"report", w.source, w.destination, "--html", w.scratch.file("notes.html")}, &out),
      2);
  // Nothing goes to the normal output, so a script that reads it does not mistake a refusal for a
  // report.
  EXPECT_EQ(out, "");
  EXPECT_EQ(readText(w.scratch.file("notes.html")), notes);
  EXPECT_EQ(runReport({"report", w.source, w.destination, "--html", w.source + "/a.mvx"}, &out), 2);
  // The slide has the mark as its whole content, so an equal text shows that it was not replaced
  // by a page.
  EXPECT_EQ(readText(w.source + "/a.mvx"), marked);
  for (const auto& entry : fs::directory_iterator(w.scratch.file("")))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

// A page is replaced by putting a new file under its name and not by writing into the old one,
// which other names may still lead to.
TEST(ReportPage, ThePageReplacesOnlyItsOwnNameAndLeavesNoTemporaryFile) {
  OutputWorld w;
  const std::string page = w.scratch.file("page.html");
  std::string out;
  ASSERT_EQ(runReport({"report", w.source, w.destination, "--html", page}, &out), 0) << out;
  const std::string first = readText(page);
  // The mark has to stand near the start of the page. The comparison also fails when it is
  // missing, because npos is larger than any limit.
  EXPECT_LT(first.find(kPageMark), 200u);
  // Pictures are embedded in the page, so it needs no files beside it.
  EXPECT_NE(first.find("data:image/jpeg;base64,"), std::string::npos);
  // Written again over its own page: a new file under the name, the page before unchanged
  // under another name it had.
  const std::string kept = w.outside + "/kept.html";
  // The three steps leave the first page under kept.html and an equal but separate file under
  // page.html. The link, once removed, brings the count back to one; with two links the command
  // would refuse to replace the page.
  fs::create_hard_link(page, kept);
  fs::remove(page);
  fs::copy_file(kept, page);
  ASSERT_EQ(runReport({"report", w.source, w.destination, "--html", page}, &out), 0) << out;
  // kept.html has to hold the first page byte for byte after the second run.
  EXPECT_EQ(readText(kept), first);
  for (const auto& entry : fs::directory_iterator(w.scratch.file("")))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

TEST(ReportThumbnail, ALevelIsDecodedOnlyWithinTheLimits) {
  // 16777216 pixels, which is 4096 x 4096, so the second case lies exactly on the limit and 4097 x
  // 4096 = 16781312 just past it.
  const uint64_t limit = static_cast<uint64_t>(kMaxThumbnailPixels);
  // The sizes are 64 bits wide as a file may claim any: 2^33 would become 0 in 32 bits and pass as
  // small. The coded bytes set a limit too: 4000 x 4000 pixels at 256 a byte need 62500 bytes,
  // which the last allowed case has exactly, while 10000 bytes would mean 1600 pixels each. The
  // thin level fits the pixel limit but would need 4096 tiles of 4096 x 4096, far more than it
  // shows.
  const struct {
    const char* name;
    uint64_t width, height, tileWidth, tileHeight, codedBytes;
    const char* refusal;  // empty: allowed
  } cases[] = {
      {"a pyramid's smallest level", 650, 450, 256, 256, 20000, ""},
      {"at the pixel limit", 4096, 4096, 256, 256, limit / 256, ""},
      {"one pixel past it", 4097, 4096, 256, 256, limit, "more than the 16777216"},
      {"60,000 square", 60000, 60000, 256, 256, 1 << 30, "claims 60000 x 60000 pixels"},
      {"a side past 32 bits", 1ull << 33, 1, 256, 256, 1 << 30, "claims 8589934592 x 1"},
      {"a tile past the limit", 100, 100, 8192, 4096, 1 << 20, "its tile claims 8192 x 4096"},
      {"a thin level in huge tiles", 1, limit, 4096, 4096, limit, "more than 4 times"},
      {"too few bytes for its pixels", 4000, 4000, 256, 256, 10000, "more than 256 pixels per"},
      {"just enough bytes", 4000, 4000, 256, 256, 62500, ""},
      {"no size", 0, 10, 256, 256, 100, "no size"},
      {"no tile size", 10, 10, 0, 256, 100, "no size"},
  };
  for (const auto& c : cases) {
    std::string reason;
    const bool allowed =
        DecodeAllowed(c.width, c.height, c.tileWidth, c.tileHeight, c.codedBytes, &reason);
    // An empty refusal marks the allowed cases. For them the search below finds the empty text in
    // any reason, so this comparison is the one that decides.
    EXPECT_EQ(allowed, c.refusal[0] == '\0') << c.name << ": " << reason;
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.name << ": " << reason;
  }
}

}  // namespace
}  // namespace pyravert::report
