// The conversion command's arguments: options and operands read the way git, vips and the DCMTK
// tools read theirs ("--" ends the options, "--name=value" or "--name value", short forms -h,
// -V and -q), then the rule of which options do something in which mode. Every problem is
// one line of words, for a usage error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/pyravert/batch_results.h"

namespace pyravert::cli {

struct CommandLine {
  enum class Action { kConvert, kHelp, kVersion };
  Action action = Action::kConvert;
  std::vector<std::string> operands;  // SOURCE and DEST once checked
  int mode = 1;
  bool fluorescence = false;
  bool verify = false;
  bool skipExisting = false;
  bool quiet = false;
  bool json = false;
  bool noLabel = false;
  std::optional<std::string> dicomAttributes;  // the FILE of --dicom-attributes
  int32_t threads = 0;
  std::optional<Shard> shard;
};

// Reads args (without the program's name). --help and --version end the reading where they
// stand, as the first thing that decides the run. False with *problem, one line naming what
// is wrong, for a usage error: an unknown option, a missing or bad value, a value given to a
// flag, operands other than SOURCE and DEST, or an option that does nothing in the mode
// (modeRefusal). env gives the job array's variables for --shard slurm.
bool parseCommandLine(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, CommandLine* line,
                      std::string* problem);

// Why the options given do nothing in the chosen mode, or "" when each of them applies:
// --dicom-attributes needs mode dicom (5); --verify checks the tiles that pass through
// unchanged, which only svs, tif and dicom do (qptiff decodes and re-encodes every tile, and
// a fluorescence slide's tiles too); mode none converts MVX slides not at all, so it needs
// --fluorescence. The other options apply to every mode.
std::string modeRefusal(const CommandLine& line);

// The mode's name as --mode takes it ("svs", "tif", "qptiff", "dicom", "none").
const char* modeName(int mode);

// A usage error as the command prints it on standard error: "COMMAND: PROBLEM" on one line,
// the problem shown by printable(), then the line that points at the help. Both commands,
// "pyravert" and "pyravert report", say it the same way.
std::string usageErrorText(const std::string& command, const std::string& problem);

}  // namespace pyravert::cli
