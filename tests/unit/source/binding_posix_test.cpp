// Where the binding takes the slide SDK from, seen from a program of its own (binding_probe)
// copied with the SDK into folders laid out for each case: only beside the program or in lib/
// beside its bin/, never from the loader's search path (LD_LIBRARY_PATH) or the current
// folder, also when the program was started through PATH. Linux only: the loader's path and
// the program start are POSIX's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

extern char** environ;

namespace pyravert {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs program in folder cwd with argv[0] as given (a shell that finds a program along PATH
// passes its bare name), with the test's environment plus extra entries; its standard output is
// the outcome's.
Outcome run(const std::string& program, std::string argv0, const std::string& cwd,
            const std::vector<std::string>& extra, const std::string& outputPath) {
  std::vector<std::string> environment(extra);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {argv0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // getenv's first match wins, so the extra entries (first in envp) decide.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outputPath);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

enum class Where { kBesideProgram, kLibBesideBin, kLoaderPath, kCurrentFolder };

struct PlacementCase {
  const char* name;
  Where sdk;
  bool throughPath;  // started by its bare name, found along PATH
  bool loads;
};

class SdkPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(SdkPlacement, LoadsOnlyBesideTheProgram) {
  const PlacementCase& c = GetParam();
  test::ScratchDir scratch;
  const fs::path root = scratch.file("tree");
  const fs::path bin = root / "bin";
  const fs::path elsewhere = root / "elsewhere";
  const fs::path cwd = root / "cwd";
  for (const fs::path& folder : {bin, elsewhere, cwd}) fs::create_directories(folder);
  fs::copy_file(BINDING_PROBE_PATH, bin / "binding_probe");
  const fs::path sdkFolder = c.sdk == Where::kBesideProgram  ? bin
                             : c.sdk == Where::kLibBesideBin ? root / "lib"
                             : c.sdk == Where::kLoaderPath   ? elsewhere
                                                             : cwd;
  fs::create_directories(sdkFolder);
  fs::copy_file(SCOPIORA_SDK_PATH, sdkFolder / "libScopiora.so");

  std::vector<std::string> extra;
  if (c.sdk == Where::kLoaderPath) extra.push_back("LD_LIBRARY_PATH=" + elsewhere.string());
  if (c.throughPath) extra.push_back("PATH=" + bin.string());
  const std::string program = (bin / "binding_probe").string();
  const Outcome outcome = run(program, c.throughPath ? "binding_probe" : program, cwd.string(),
                              extra, (root / "output.txt").string());
  EXPECT_EQ(outcome.status, c.loads ? 0 : 1) << outcome.output;
  EXPECT_EQ(outcome.output.rfind(c.loads ? "loaded" : "not loaded", 0), 0u) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdkPlacement,
    testing::Values(PlacementCase{"BesideTheProgram", Where::kBesideProgram, false, true},
                    PlacementCase{"InLibBesideBin", Where::kLibBesideBin, false, true},
                    PlacementCase{"OnlyOnTheLoadersPath", Where::kLoaderPath, false, false},
                    PlacementCase{"OnlyOnTheLoadersPathStartedThroughPath", Where::kLoaderPath,
                                  true, false},
                    PlacementCase{"OnlyInTheCurrentFolder", Where::kCurrentFolder, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pyravert
