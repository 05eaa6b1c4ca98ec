/*
 * Runs a program through system() and hands its status or its output to a test. Both entry points
 * go through run(), which finds the program, has commandLine() quote the words for the system's
 * shell and has exitStatusOf() read the result. programOutput() sends both streams to one file in
 * a fresh scratch folder, reads it back once the program has ended and removes the folder.
 */
#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::test {

std::string programPath(const std::string& pathOrName) {
  if (platform::isAbsolutePath(pathOrName)) return pathOrName;
  // Only its address counts: it lies in the module this code is linked into, which is how the
  // folder is found.
  static const char inThisProgram = 0;
  const std::string folder = platform::moduleFolderOf(&inThisProgram);
  EXPECT_FALSE(folder.empty()) << "the test program's folder is unknown";
  return platform::joinPath(folder, pathOrName);
}

namespace {

int run(const std::string& program, const std::vector<std::string>& args,
        const std::string& outputPath, const std::string& errorPath, bool mergeErrors) {
  std::vector<std::string> words{programPath(program)};
  words.insert(words.end(), args.begin(), args.end());
  const std::string command = commandLine(words, outputPath, errorPath, mergeErrors);
  // An empty command means a word could not be quoted, so nothing is started.
  if (command.empty()) {
    ADD_FAILURE() << "an argument of " << program << " cannot be passed through the shell";
    return -1;
  }
  return exitStatusOf(std::system(command.c_str()));
}

}  // namespace

int runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& outputPath, const std::string& errorPath) {
  return run(program, args, outputPath, errorPath, false);
}

std::string programOutput(const std::string& program, const std::vector<std::string>& args,
                          int* status) {
  const std::string folder = platform::makeScratchFolder("pyravert-output-");
  if (folder.empty()) {
    ADD_FAILURE() << "no folder for a program's output: " << std::strerror(errno);
    if (status != nullptr) *status = -1;
    return "";
  }
  const std::string path = platform::joinPath(folder, "output.txt");
  // With the streams merged, the empty error path is not used.
  const int result = run(program, args, path, "", true);
  if (status != nullptr) *status = result;
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Closed before the folder goes, since Windows does not normally delete a file that is still
  // open.
  in.close();
  std::error_code ignored;  // a folder left behind changes no result
  std::filesystem::remove_all(folder, ignored);
  return text;
}

}  // namespace pyravert::test
