// runProgram over the tests' own program starter (tests/support/run_program.h), for a system
// where a child inherits this process's environment as childEnvironment() leaves it (Windows,
// where no sanitizer options are added): the child's standard error and output go to files in
// the test's scratch folder, read back once it has ended.
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/run_program.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {

int runProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* standardError, std::string* standardOutput) {
  const std::string folder = scratchFolder("program-output");
  const std::string errorPath = pyravert::platform::joinPath(folder, "stderr.txt");
  const std::string outputPath =
      standardOutput != nullptr ? pyravert::platform::joinPath(folder, "stdout.txt") : "";
  const int status = pyravert::test::runProgram(program, args, outputPath, errorPath);
  if (standardError != nullptr) {
    const auto bytes = readFile(errorPath);
    standardError->assign(bytes.begin(), bytes.end());
  }
  if (standardOutput != nullptr) {
    const auto bytes = readFile(outputPath);
    standardOutput->assign(bytes.begin(), bytes.end());
  }
  return status;
}

}  // namespace scopiora_test
