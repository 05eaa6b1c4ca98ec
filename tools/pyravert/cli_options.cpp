/*
 * Turns the command's arguments into one settled set of choices, or into a single line saying why
 * they cannot be used. Arguments are read left to right into a private copy, and the caller's
 * structure is filled only once everything has passed. The count of operands and the fit between
 * options and mode are judged after the loop, since both depend on the whole line. The texts built
 * here name modes through the same names the user types.
 */
#include "tools/pyravert/cli_options.h"

#include <cstdlib>

#include "tools/pyravert/slide_plan.h"

namespace pyravert::cli {
namespace {

// Names are tried first, then the numbers as std::to_string writes them, so "5" and "dicom" both
// give 5 while "05" or "4" matches nothing. *mode is written only on a match.
bool parseMode(const std::string& text, int* mode) {
  struct Name {
    const char* name;
    int mode;
  } names[] = {{"none", 0}, {"svs", 1}, {"tif", 2}, {"qptiff", 3}, {"dicom", 5}};
  for (const Name& n : names)
    if (text == n.name) return *mode = n.mode, true;
  for (const Name& n : names)
    if (text == std::to_string(n.mode)) return *mode = n.mode, true;
  return false;
}

// "'text'", for naming what the user gave.
std::string named(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Any number without a case of its own, not just 0, comes out as "none".
const char* modeName(int mode) {
  switch (mode) {
    case 1:
      return "svs";
    case 2:
      return "tif";
    case 3:
      return "qptiff";
    case 5:
      return "dicom";
    default:
      return "none";
  }
}

std::string usageErrorText(const std::string& command, const std::string& problem) {
  return command + ": " + printable(problem) + "\nTry '" + command +
         " --help' for more information.\n";
}

// A repeated option that takes a value overwrites the earlier one: "--mode tif --mode svs" ends as
// mode 1.
bool parseCommandLine(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, CommandLine* line,
                      std::string* problem) {
  CommandLine parsed;
  bool modeGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // "-" alone names a file, as for every tool; after "--" everything does.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" as well as "--name value".
    std::optional<std::string> attached;
    // Only long options are split, at the first "=": "--dicom-attributes=a=b.json" keeps
    // "a=b.json" as its value, while "-q=1" stays whole and is refused as unknown.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      attached = arg.substr(eq + 1);
      arg.resize(eq);
    }
    bool valueTaken = false;
    // Without an attached value the next argument is consumed whatever it looks like, and i moves
    // past it: "--mode --json" tries "--json" as a mode. "--mode=" yields an empty string, which
    // is different from having no value.
    const auto value = [&]() -> std::optional<std::string> {
      valueTaken = true;
      if (attached) return attached;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // Returning here skips the operand and mode checks, so help needs no SOURCE; a bad option
    // standing before it still fails first.
    if (arg == "--help" || arg == "-h") {
      if (attached) return *problem = arg + " takes no value", false;
      parsed.action = CommandLine::Action::kHelp;
      *line = std::move(parsed);
      return true;
    }
    if (arg == "--version" || arg == "-V") {
      if (attached) return *problem = arg + " takes no value", false;
      parsed.action = CommandLine::Action::kVersion;
      *line = std::move(parsed);
      return true;
    }
    if (arg == "--fluorescence") {
      parsed.fluorescence = true;
    } else if (arg == "--verify") {
      parsed.verify = true;
    } else if (arg == "--skip-existing") {
      parsed.skipExisting = true;
    } else if (arg == "--quiet" || arg == "-q") {
      parsed.quiet = true;
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--no-label") {
      parsed.noLabel = true;
    } else if (arg == "--dicom-attributes") {
      const auto path = value();
      if (!path || path->empty()) return *problem = "--dicom-attributes needs a FILE", false;
      parsed.dicomAttributes = *path;
    } else if (arg == "--mode") {
      const auto text = value();
      if (!text || !parseMode(*text, &parsed.mode))
        return *problem = "--mode needs one of svs, tif, qptiff, dicom, none or 1, 2, 3, 5, 0",
               false;
      modeGiven = true;
    } else if (arg == "--threads") {
      const auto text = value();
      char* end = nullptr;
      const long n = text ? std::strtol(text->c_str(), &end, 10) : 0;
      // The test of text comes first because end stays null without it. "8x" leaves end at the
      // "x", and a number too large for long is clamped by strtol, so the upper bound refuses it.
      if (!text || text->empty() || *end != '\0' || n < 1 || n > 1024)
        return *problem = "--threads needs a whole number from 1 to 1024", false;
      parsed.threads = static_cast<int32_t>(n);
    } else if (arg == "--shard") {
      const auto text = value();
      if (!text) return *problem = "--shard needs I/N or slurm", false;
      Shard s;
      if (!parseShard(*text, env, &s, problem)) return false;
      parsed.shard = s;
    } else {
      return *problem = "unknown option " + named(arg), false;
    }
    // Catches "--quiet=1": the flag's branch never called value(), so the attached text is still
    // unclaimed.
    if (attached && !valueTaken) return *problem = arg + " takes no value", false;
  }
  switch (parsed.operands.size()) {
    case 0:
      return *problem = "missing SOURCE and DEST", false;
    case 1:
      return *problem = "missing DEST after " + named(parsed.operands[0]), false;
    case 2:
      break;
    default:
      return *problem =
                 "unexpected operand " + named(parsed.operands[2]) + " after SOURCE and DEST",
             false;
  }
  // Asked after the loop because options come in any order: in "--verify --mode tif" the mode is
  // not yet known when --verify is read.
  std::string refusal = modeRefusal(parsed);
  if (!refusal.empty()) {
    // The mode the user did not name is the default one: say so.
    if (!modeGiven && refusal.ends_with("--mode svs")) refusal += " (the default)";
    return *problem = refusal, false;
  }
  *line = std::move(parsed);
  return true;
}

// The first rule broken is the one reported. Mode 0 with --fluorescence passes the first test, yet
// --verify is still refused with it.
std::string modeRefusal(const CommandLine& line) {
  const std::string mode = std::string("--mode ") + modeName(line.mode);
  if (line.mode == 0 && !line.fluorescence)
    return "--mode none without --fluorescence converts nothing";
  if (line.dicomAttributes && line.mode != 5)
    return "--dicom-attributes applies to --mode dicom only, not " + mode;
  // Only the SVS modes and DICOM pass tiles through unchanged, which is what --verify checks.
  if (line.verify && line.mode != 1 && line.mode != 2 && line.mode != 5)
    return "--verify applies to --mode svs, tif and dicom only, not " + mode;
  return "";
}

}  // namespace pyravert::cli
