// Shared set-up of the job tests: the scriptable SDK that sits next to the test executable,
// temporary folders, and the batch log redirected to a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/progress_state.h"
#include "converter/source/scopiora_binding.h"
#include "fake_sdk/fake_scopiora.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert {

namespace fs = std::filesystem;

class FakeSdk {
 public:
  static FakeSdk& get() {
    static FakeSdk instance;
    return instance;
  }
  void configure(const FakeSlideConfig& config) { configure_(&config); }
  FakeStats stats() {
    FakeStats s;
    stats_(&s);
    return s;
  }

 private:
  FakeSdk() {
    // The binding loads the library from this executable's folder; a second load of the same
    // file is the same module.
    EXPECT_NE(scopiora().InitImageFileFunc, nullptr) << scopioraLoadError();
    static const char inThisProgram = 0;
    std::string error;
    library_ = platform::Library::load(platform::joinPath(platform::moduleFolderOf(&inThisProgram),
                                                          platform::libraryFileName("Scopiora")),
                                       &error);
    EXPECT_TRUE(library_.valid()) << error;
    configure_ = reinterpret_cast<FakeConfigureFn>(library_.symbol("FakeScopioraConfigure"));
    stats_ = reinterpret_cast<FakeStatsFn>(library_.symbol("FakeScopioraStats"));
    if (!configure_ || !stats_) {
      ADD_FAILURE() << "the job tests need the fake slide SDK next to the executable";
      std::abort();
    }
  }
  platform::Library library_;
  FakeConfigureFn configure_ = nullptr;
  FakeStatsFn stats_ = nullptr;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = platform::makeScratchFolder(
        std::string("pyravert_job_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_");
    ASSERT_FALSE(folder_.empty()) << "no scratch folder";
    batchLog.open((folder_ / "MVXTIFF.txt").string());
    progressState.tileCount = 0;
    progressState.tilesDone = 0;
  }
  void TearDown() override {
    if (batchLog.is_open()) batchLog.close();
    batchLog.clear();
    if (!HasFailure()) fs::remove_all(folder_);
  }
  // A slide file for the jobs to read as a file (the DICOM job digests it for the set's UIDs);
  // its content is the scriptable SDK's, whatever the bytes here.
  std::string slideFile() {
    const fs::path path = folder_ / "slide.mvx";
    if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << "a slide file's bytes";
    return path.string();
  }
  std::string logText() {
    batchLog.flush();
    std::ifstream in(folder_ / "MVXTIFF.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
};

}  // namespace pyravert
