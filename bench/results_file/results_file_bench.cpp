// What the batch's results file costs per slide as the batch grows: the results document rewritten
// whole after every slide (through a temporary file, synced and renamed, as the command did
// before) against ResultsFile's update of the tail in place (one pwrite and an fdatasync).
// Prints figures; it never passes or fails.
//
//   results_file_bench FOLDER [COUNT...]     (default counts: 10 150 3000 10000 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pyravert/batch_results.h"

namespace {

namespace cli = pyravert::cli;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

cli::SlideRecord slideNumber(int64_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "s%07lld.mvx", static_cast<long long>(i));
  cli::SlideRecord s;
  s.source = std::string("/data/slides/batch-2026-12/") + name;
  s.name = name;
  s.mode = 1;
  s.status = "converted";
  s.outputs = {{"/data/out/batch-2026-12/" + s.name.substr(0, 8) + ".svs", 123456789}};
  s.bytesIn = 98765432;
  s.bytesWritten = 123456789;
  s.milliseconds = 8123;
  return s;
}

// The results document as the command wrote it before, key for key.
json wholeDocument(const cli::BatchResults& results) {
  json slides = json::array();
  for (const cli::SlideRecord& s : results.slides) {
    json outputs = json::array();
    for (const cli::OutputFile& o : s.outputs)
      outputs.push_back({{"path", o.path}, {"bytes", o.bytes}});
    slides.push_back({{"source", s.source},
                      {"name", s.name},
                      {"mode", s.mode},
                      {"status", s.status},
                      {"code", s.code},
                      {"reason", s.reason},
                      {"outputs", std::move(outputs)},
                      {"missingTiles", s.missingTiles},
                      {"repairedTiles", s.repairedTiles},
                      {"bytesIn", s.bytesIn},
                      {"bytesWritten", s.bytesWritten},
                      {"milliseconds", s.milliseconds}});
  }
  json document = {{"format", cli::kResultsFormat},        {"version", cli::kResultsVersion},
                   {"pyravert", results.pyravert},         {"source", results.source},
                   {"destination", results.destination},   {"mode", results.mode},
                   {"fluorescence", results.fluorescence}, {"shard", nullptr},
                   {"started", results.started},           {"ended", nullptr},
                   {"complete", results.complete}};
  document["slides"] = std::move(slides);
  document["totals"] = cli::toJson(cli::totalsOf(results.slides));
  return document;
}

cli::BatchResults batchOf(int64_t slides) {
  cli::BatchResults r;
  r.pyravert = "0.1.0";
  r.source = "/data/slides/batch-2026-12";
  r.destination = "/data/out/batch-2026-12";
  r.mode = 1;
  r.started = "2026-12-23T23:10:00Z";
  for (int64_t i = 0; i < slides; ++i) r.slides.push_back(slideNumber(i));
  return r;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: results_file_bench FOLDER [COUNT...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<int64_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
  if (counts.empty()) counts = {10, 150, 3000, 10000, 100000};
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::printf(
      "| slides in the batch | rewritten whole, ms per slide | in place, ms per slide | "
      "the file grows per slide, bytes | file size |\n|--:|--:|--:|--:|--:|\n");
  for (const int64_t count : counts) {
    // The slides timed are the last ones of a batch of `count`: 100, fewer for large batches
    // (300,000 slide entries rewritten in all), 3 at least, the whole batch at most.
    const int64_t timed =
        std::min(count, std::max<int64_t>(3, std::min<int64_t>(100, 300000 / count)));
    cli::BatchResults results = batchOf(count - timed);
    std::string problem;
    const auto wholeStart = Clock::now();
    for (int64_t i = count - timed; i < count; ++i) {
      results.slides.push_back(slideNumber(i));
      if (!cli::writeFileAtomically(folder, "whole.json", wholeDocument(results).dump(2) + "\n",
                                    &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
      }
    }
    const double whole = millisecondsSince(wholeStart) / static_cast<double>(timed);

    results.slides.resize(static_cast<size_t>(count - timed));
    cli::ResultsFile file(folder, "in-place.json");
    if (!file.save(results, true, &problem)) {  // the first save writes it whole: not timed
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
    const auto before = std::filesystem::file_size(folder + "/in-place.json", error);
    const auto inPlaceStart = Clock::now();
    for (int64_t i = count - timed; i < count; ++i) {
      results.slides.push_back(slideNumber(i));
      if (!file.save(results, false, &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
      }
    }
    const double inPlace = millisecondsSince(inPlaceStart) / static_cast<double>(timed);
    const auto after = std::filesystem::file_size(folder + "/in-place.json", error);
    std::printf("| %lld | %.3f | %.3f | %.0f | %.1f MB |\n", static_cast<long long>(count), whole,
                inPlace, static_cast<double>(after - before) / static_cast<double>(timed),
                static_cast<double>(after) / 1e6);
    std::fflush(stdout);
  }
  std::filesystem::remove(folder + "/whole.json", error);
  std::filesystem::remove(folder + "/in-place.json", error);
  return 0;
}
