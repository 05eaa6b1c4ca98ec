// Shared set-up of the job tests: the scriptable SDK that sits next to the test executable,
// temporary folders, and the batch log redirected to a file.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/progress_state.h"
#include "converter/source/scopiora_binding.h"
#include "fake_sdk/fake_scopiora.h"

namespace pyravert {

namespace fs = std::filesystem;

// One instance serves the whole process, because the configuration and counters it reaches are
// globals of the loaded library.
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
    // The binding loads the library from this executable's folder; take the same handle.
    EXPECT_NE(scopiora().InitImageFileFunc, nullptr) << scopioraLoadError();
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // RTLD_NOLOAD only finds a library that is already loaded, so the scopiora() call above has to
    // come first. The handle then refers to the very copy the binding uses, with the same
    // configuration and counters.
    handle_ = dlopen((self.parent_path() / kScopioraLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
    configure_ = reinterpret_cast<FakeConfigureFn>(dlsym(handle_, "FakeScopioraConfigure"));
    stats_ = reinterpret_cast<FakeStatsFn>(dlsym(handle_, "FakeScopioraStats"));
    if (!configure_ || !stats_) {
      // ADD_FAILURE only records the failure; without the abort, configure() or stats() would call
      // a null pointer.
      ADD_FAILURE() << "the job tests need the fake slide SDK next to the executable";
      std::abort();
    }
  }
  void* handle_ = nullptr;
  FakeConfigureFn configure_ = nullptr;
  FakeStatsFn stats_ = nullptr;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("pyravert_job_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    batchLog.open(folder_ / "MVXTIFF.txt");
    progressState.tileCount = 0;
    progressState.tilesDone = 0;
  }
  void TearDown() override {
    if (batchLog.is_open()) batchLog.close();
    batchLog.clear();
    // After a failure the folder stays, so its log and output can be examined.
    if (!HasFailure()) fs::remove_all(folder_);
  }
  std::string logText() {
    // The file is read through a second stream, which does not see text still waiting in the log's
    // buffer.
    batchLog.flush();
    std::ifstream in(folder_ / "MVXTIFF.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
};

}  // namespace pyravert
