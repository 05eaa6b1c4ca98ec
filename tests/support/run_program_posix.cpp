// The command line as sh reads it: each word in single quotes.
#include <sys/wait.h>

#include "tests/support/run_program.h"

namespace pyravert::test {
namespace {

std::string quoted(const std::string& word) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and opens it
  // again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string commandLine(const std::vector<std::string>& words, const std::string& outputPath,
                        const std::string& errorPath, bool mergeErrors) {
  std::string command;
  for (const std::string& w : words) command += quoted(w) + " ";
  command += ">" + quoted(outputPath.empty() ? "/dev/null" : outputPath);
  // Must follow the output's redirection: 2>&1 copies where standard output points at that moment.
  if (mergeErrors)
    command += " 2>&1";
  else
    command += " 2>" + quoted(errorPath.empty() ? "/dev/null" : errorPath);
  return command;
}

int exitStatusOf(int systemResult) {
  // -1 is system()'s own failure and no wait status, so it is ruled out before the macros read it.
  if (systemResult == -1 || !WIFEXITED(systemResult)) return -1;
  return WEXITSTATUS(systemResult);
}

}  // namespace pyravert::test
