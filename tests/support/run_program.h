// Programs the tests start (mvxslide, pyravert, the readers), run to their end through the C
// runtime's system(): sh on POSIX, cmd.exe on Windows. Only the quoting of the command and the
// reading of its status are the system's (run_program_posix.cpp, run_program_windows.cpp,
// chosen in CMake).
#pragma once

#include <string>
#include <vector>

namespace pyravert::test {

// A program the tests run: an absolute path as it is; a bare name is the file of that name
// beside the test program, where the build puts our programs (and the Windows build the
// readers it takes from its dependency prefix).
std::string programPath(const std::string& pathOrName);

// Runs the program with args, its standard output and error into the files given ("" discards
// it). Its exit status; -1 when it could not be run, ended by a signal or an argument cannot be
// passed.
int runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& outputPath = "", const std::string& errorPath = "");

// Runs it and gives what it wrote to standard output and error, the two together; its status
// in *status when asked.
std::string programOutput(const std::string& program, const std::vector<std::string>& args,
                          int* status = nullptr);

// The system's part: the command line system() takes, "" when an argument cannot be passed;
// and the exit status in what system() returned.
std::string commandLine(const std::vector<std::string>& words, const std::string& outputPath,
                        const std::string& errorPath, bool mergeErrors);
int exitStatusOf(int systemResult);

}  // namespace pyravert::test
