// The command line as cmd.exe reads it (the C runtime's system() runs cmd /c): each word in
// double quotes, the whole line in one pair more, which cmd /c drops. cmd expands '%' inside
// quotes too and a quote cannot be escaped: a word with either cannot be passed.
#include "tests/support/run_program.h"

namespace pyravert::test {

std::string commandLine(const std::vector<std::string>& words, const std::string& outputPath,
                        const std::string& errorPath, bool mergeErrors) {
  std::string command = "\"";
  for (const std::string& w : {outputPath, errorPath})
    if (w.find_first_of("\"%\r\n") != std::string::npos) return "";
  for (const std::string& w : words) {
    if (w.empty() || w.find_first_of("\"%\r\n") != std::string::npos) return "";
    command += "\"" + w + "\" ";
  }
  command += ">\"" + (outputPath.empty() ? std::string("NUL") : outputPath) + "\"";
  if (mergeErrors)
    command += " 2>&1";
  else
    command += " 2>\"" + (errorPath.empty() ? std::string("NUL") : errorPath) + "\"";
  return command + "\"";
}

// cmd's own status is its last command's exit code.
int exitStatusOf(int systemResult) { return systemResult; }

}  // namespace pyravert::test
