// What the tests of pyravert report build on: hand-made results files and entries, a tiled
// TIFF output written by libtiff, a world of SOURCE, DEST and a folder outside both, the
// command run in-process, and the checks of a slide whose output is not whole.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tools/pyravert/report.h"
#include "tools/pyravert/report_page.h"

namespace pyravert::report {

namespace fs = std::filesystem;
using nlohmann::json;

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline json entry(const std::string& source, const std::string& status, int64_t bytesIn,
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

inline json results(const std::string& source, const std::string& started, const std::string& ended,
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

inline int runReport(std::vector<std::string> args, std::string* out) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  ::testing::internal::CaptureStdout();
  const int status = RunReport(static_cast<int>(argv.size()), argv.data());
  *out = ::testing::internal::GetCapturedStdout();
  return status;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tiled RGB TIFF written by libtiff (JPEG tiles of a gradient), the way our SVS levels are;
// with a description and a resolution (pixels per centimetre) when given.
inline void writeTiledTiff(const std::string& path, uint32_t width, uint32_t height,
                           const std::string& description = "", float pixelsPerCm = 0) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  constexpr uint32_t kTile = 256;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
  if (!description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  if (pixelsPerCm > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, pixelsPerCm);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, pixelsPerCm);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  }
  std::vector<unsigned char> tile(kTile * kTile * 3);
  for (uint32_t y = 0; y < height; y += kTile)
    for (uint32_t x = 0; x < width; x += kTile) {
      for (uint32_t i = 0; i < kTile * kTile; ++i) {
        tile[i * 3] = static_cast<unsigned char>((x + i % kTile) * 255 / width);
        tile[i * 3 + 1] = static_cast<unsigned char>((y + i / kTile) * 255 / height);
        tile[i * 3 + 2] = 128;
      }
      ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, 0), 0);
    }
  TIFFClose(tif);
}

// SOURCE with slide a.mvx, DEST with its whole output a.svs and the results file naming it,
// and a folder outside both.
struct OutputWorld {
  test::ScratchDir scratch;
  std::string source = scratch.file("source");
  std::string destination = scratch.file("dest");
  std::string outside = scratch.file("outside");
  std::string output = destination + "/a.svs";
  json outputs;

  OutputWorld() {
    fs::create_directories(source);
    fs::create_directories(destination);
    fs::create_directories(outside);
    writeText(source + "/a.mvx", "x");
    writeTiledTiff(output, 600, 400);
    outputs = json::array({{{"path", output}, {"bytes", fs::file_size(output)}}});
    save();
  }
  // Writes the results file with the current outputs.
  void save() {
    json slide = entry(source + "/a.mvx", "converted", 10, 20, 30);
    slide["outputs"] = outputs;
    writeText(destination + "/MVXTIFF.json",
              results(source, "2026-12-23T23:10:00Z", "2026-12-23T23:11:00Z", {slide}).dump());
  }
};

// What a world whose output is not whole (the problem's words include `problem`) reports, with
// and without thumbnails, in every form, and through the command with and without the page.
inline void expectIncomplete(OutputWorld& w, const char* problem) {
  for (const bool thumbnails : {false, true}) {
    ReportOptions options;
    options.thumbnails = thumbnails;
    const Report report = BuildReport(w.source, w.destination, options);
    ASSERT_EQ(report.slides.size(), 1u);
    const SlideRow& row = report.slides[0];
    EXPECT_EQ(row.status, "incomplete");
    EXPECT_EQ(row.entryStatus, "converted");
    ASSERT_EQ(row.checks.size(), 1u);
    EXPECT_NE(row.checks[0].problem.find(problem), std::string::npos) << row.checks[0].problem;
    EXPECT_TRUE(row.pictures.empty()) << "a thumbnail of an output that is not whole";
    EXPECT_EQ(report.totals.incomplete, 1);
    EXPECT_EQ(report.totals.converted, 0);
    EXPECT_FALSE(BatchDone(report));
    const json document = json::parse(ReportJson(report));
    EXPECT_EQ(document["slides"][0]["status"], "incomplete");
    EXPECT_EQ(document["slides"][0]["entryStatus"], "converted");
    EXPECT_NE(document["slides"][0]["outputs"][0]["problem"].get<std::string>().find(problem),
              std::string::npos);
    EXPECT_NE(ReportText(report).find("INCOMPLETE     a.mvx (converted): "), std::string::npos)
        << ReportText(report);
    EXPECT_NE(RenderReportPage(report).find(HtmlEscape(problem)), std::string::npos);
  }
  // The same verdict with and without the page.
  std::string out;
  EXPECT_EQ(runReport({"report", w.source, w.destination}, &out), 1) << out;
  EXPECT_EQ(
      runReport({"report", w.source, w.destination, "--html", w.scratch.file("r.html")}, &out), 1)
      << out;
}

}  // namespace pyravert::report
