// The options entry as a host sees it: libPyravert's exports only, over slides made by mvxslide
// and outputs read back with libtiff's tiffinfo (and, on Linux, DCMTK's dcmdump). What the
// cases of convert_test.cpp and convert_posix_test.cpp share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "converter/api/pyravert.h"
#include "platform/paths.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace convert_test {

namespace fs = std::filesystem;
using pyravert::test::ScratchDir;

struct Result {
  int32_t index, count, mode, status, code;
  std::string source, reason;
  std::vector<std::string> outputs;
  int64_t missing, repaired, bytes, ms;
};

// Copies every result: the library's strings live only during the callback.
inline void collect(void* context, const PyravertSlideResult* r) {
  Result copy{r->index,        r->count,         r->mode,         r->status,
              r->code,         r->source,        r->reason,       {},
              r->missingTiles, r->repairedTiles, r->bytesWritten, r->milliseconds};
  for (int32_t i = 0; i < r->outputCount; ++i) copy.outputs.push_back(r->outputs[i]);
  static_cast<std::vector<Result>*>(context)->push_back(copy);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a reader (tiffinfo) prints about a file, its errors included.
inline std::string readerOutput(const std::string& reader, const std::string& file) {
  return pyravert::test::programOutput(reader, {file});
}

inline void synth(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"synth", path};
  args.insert(args.end(), extra.begin(), extra.end());
  if (path.ends_with(".mvxf")) args.insert(args.end(), {"--channels", "DAPI:0,0,255;FITC:0,255,0"});
  args.insert(args.end(), {"--width", "600", "--height", "400"});
  ASSERT_EQ(pyravert::test::runProgram(MVXSLIDE_NAME, args), 0) << path;
}

// True when line is prefix followed by "Using time : " and a number of milliseconds (std::regex
// is avoided: g++ 12 warns inside it under the sanitizers).
inline bool isTimedLine(const std::string& line, const std::string& prefix) {
  const std::string head = prefix + "Using time : ";
  if (line.size() <= head.size() || line.compare(0, head.size(), head) != 0) return false;
  return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(head.size()), line.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

inline void writeGarbage(const std::string& path) { std::ofstream(path) << "not a slide"; }

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(src());
    fs::create_directory(dest());
  }
  std::string src() const { return root_.file("src"); }
  std::string dest() const { return root_.file("dest"); }
  std::string logPath() const { return dest() + "/MVXTIFF.txt"; }
  // Paths as the library gives them (results, log entries): joined with the host's separator.
  std::string inSrc(const std::string& name) const {
    return pyravert::platform::joinPath(src(), name);
  }
  std::string inDest(const std::string& name) const {
    return pyravert::platform::joinPath(dest(), name);
  }
  PyravertOptions options(int32_t mode, int32_t fluorescence = 0) {
    PyravertOptions o{};
    o.size = sizeof o;
    source_ = src();
    destination_ = dest();
    o.sourceFolder = source_.c_str();
    o.destinationFolder = destination_.c_str();
    o.mode = mode;
    o.fluorescence = fluorescence;
    o.onSlide = collect;
    o.context = &results_;
    return o;
  }
  // The destination's entries but the claims folder, which the claim tests look at.
  std::vector<std::string> destEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest()))
      if (e.path().filename() != ".pyravert-claims") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const Result* find(const std::string& name) const {
    for (const Result& r : results_)
      if (fs::path(r.source).filename() == name) return &r;
    return nullptr;
  }

  // Converts in each case's mode and checks the slide is repaired, with every output accepted
  // by the case's independent reader.
  struct RepairCase {
    int32_t mode, fluorescence;
    const char* slide;
    std::vector<std::string> reader;  // program and arguments before the file
  };
  void expectRepaired(const std::vector<RepairCase>& cases) {
    for (const RepairCase& c : cases) {
      results_.clear();
      // holes.mvx and holes.mvxf both make holes.qptiff: each case in a destination of its own.
      fs::remove_all(dest());
      fs::create_directory(dest());
      PyravertOptions o = options(c.mode, c.fluorescence);
      EXPECT_EQ(PyravertConvert(&o), PYRAVERT_BATCH_OK) << c.mode;
      const Result* r = find(c.slide);
      ASSERT_NE(r, nullptr) << c.mode;
      EXPECT_EQ(r->status, PYRAVERT_SLIDE_REPAIRED) << c.mode;
      EXPECT_GT(r->missing, 0) << c.mode;
      EXPECT_NE(r->reason.find(std::to_string(r->missing) + " tile(s) missing"), std::string::npos)
          << c.mode << ": " << r->reason;
      ASSERT_FALSE(r->outputs.empty()) << c.mode;
      int64_t bytes = 0;
      for (const std::string& output : r->outputs) {
        bytes += static_cast<int64_t>(fs::file_size(output));
        std::vector<std::string> args(c.reader.begin() + 1, c.reader.end());
        args.push_back(output);
        EXPECT_EQ(pyravert::test::runProgram(c.reader[0], args), 0) << c.reader[0] << " " << output;
      }
      EXPECT_EQ(r->bytes, bytes) << c.mode;
    }
  }

  ScratchDir root_;
  std::string source_, destination_;
  std::vector<Result> results_;
};

}  // namespace convert_test
