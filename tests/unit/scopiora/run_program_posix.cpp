// runProgram over posix_spawn: the child's standard error and output go to files in the test's
// scratch folder, read back once it has ended. A Windows build needs its own form of this file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {

// Starts a program, waits for it to end and returns its exit code, or -1 if it could not be
// started, could not be waited for or did not exit normally. The output files are read only after
// the wait, when the child has finished writing them. Output the caller does not ask for goes to
// /dev/null, while errors are always captured in a file.
int runProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* standardError, std::string* standardOutput) {
  const std::string folder = scratchFolder("program-output");
  const std::string errorPath = folder + "/stderr.txt";
  const std::string outputPath = standardOutput != nullptr ? folder + "/stdout.txt" : "/dev/null";
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of the vector above, so it must not change or go away
  // before the spawn. The null pointer that follows ends the list.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (standardError != nullptr) {
    const auto bytes = readFile(errorPath);
    standardError->assign(bytes.begin(), bytes.end());
  }
  if (standardOutput != nullptr) {
    const auto bytes = readFile(outputPath);
    standardOutput->assign(bytes.begin(), bytes.end());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace scopiora_test
