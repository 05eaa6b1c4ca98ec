// mvxslide: makes, imports and describes MVX / MVXF slide files (docs/mvx-format.md).
#include <turbojpeg.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mvxslide/commands.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  mvxslide synth OUT.mvx|OUT.mvxf --width W --height H [--tile 256] [--scale 40]\n"
    "                 [--mpp 0.25] [--quality 80] [--subsampling 444|422|420]\n"
    "                 [--channels \"DAPI:0,0,255;FITC:0,255,0\"] [--missing FRACTION]\n"
    "                 [--seed N] [--threads N] [--images all|thumbnail]\n"
    "      a synthetic slide with tissue-like content; --channels makes a fluorescence\n"
    "      slide (OUT.mvxf), --missing leaves that fraction of each level's tiles out,\n"
    "      --images thumbnail stores no macro and no label\n"
    "  mvxslide import IMAGE OUT.mvx [--tile 256] [--scale S] [--mpp M] [--quality 80]\n"
    "      a brightfield slide from any image libvips reads (whole-slide formats through\n"
    "      OpenSlide); scale and mpp default to the source's, else 40 and 0.25\n"
    "  mvxslide info FILE\n"
    "      header, levels, channels and associated images of a slide file\n"
    "  mvxslide --help | --version\n";

// Returns 2 for a bad command line, which keeps it distinct from the 1 that main and runInfo
// return when the work itself fails.
int usageError(const std::string& message) {
  std::fprintf(stderr, "mvxslide: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// The size test comes first because substr would otherwise get a wrapped, huge start for a text
// shorter than the tail.
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  // The whole text must be consumed: "12x" stops at the x, so result.ptr differs from end and the
  // parse fails. Empty text, leading spaces and a leading plus sign are refused by from_chars
  // itself.
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// Integer option within [low, high].
template <typename T>
bool parseInRange(const std::string& name, std::string_view text, long long low, long long high,
                  T& out, std::string& error) {
  // Read as long long and checked against the bounds before the cast, so an oversized number is
  // reported and not silently cut to fit T. The bounds passed in must themselves fit T. On failure
  // out keeps its old value.
  long long v = 0;
  if (!parseNumber(text, v) || v < low || v > high) {
    error = "--" + name + " needs a whole number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not \"" + std::string(text) + "\"";
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// With lowInclusive false the lower bound itself is refused: --mpp 0 fails this way, while
// --missing 0 is accepted. The isfinite test matters because from_chars reads "nan" and "inf", and
// a NaN would slip through each of the comparisons.
bool parseDouble(const std::string& name, std::string_view text, double low, double high,
                 bool lowInclusive, double& out, std::string& error) {
  double v = 0;
  if (!parseNumber(text, v) || !std::isfinite(v) || v > high || v < low ||
      (!lowInclusive && v == low)) {
    error = "--" + name + " needs a number " + (lowInclusive ? "from " : "above ") +
            std::to_string(low) + " to " + std::to_string(high) + ", not \"" + std::string(text) +
            "\"";
    return false;
  }
  out = v;
  return true;
}

// "NAME:r,g,b;NAME:r,g,b"
bool parseChannels(std::string_view text, std::vector<scopiora::Channel>& channels,
                   std::string& error) {
  // Starting from an empty list means that a repeated --channels replaces the earlier one and does
  // not add to it.
  channels.clear();
  while (!text.empty()) {
    const auto semicolon = text.find(';');
    std::string_view item = text.substr(0, semicolon);
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    // Empty items are skipped, so a trailing or doubled semicolon does no harm:
    // "A:1,2,3;;B:4,5,6;" gives two channels.
    if (item.empty()) continue;
    // Searching from the right lets a name contain colons: "a:b:1,2,3" has the name "a:b". The
    // colon > 0 test below refuses an empty name.
    const auto colon = item.rfind(':');
    scopiora::Channel c;
    int* parts[3] = {&c.red, &c.green, &c.blue};
    bool ok = colon != std::string_view::npos && colon > 0;
    if (ok) {
      c.name = std::string(item.substr(0, colon));
      std::string_view rgb = item.substr(colon + 1);
      for (int k = 0; k < 3 && ok; ++k) {
        const auto comma = rgb.find(',');
        // The first two components must be followed by a comma and the third must not. "0,0"
        // therefore fails at k = 1 and "0,0,0,0" at k = 2.
        if ((k < 2) != (comma != std::string_view::npos)) ok = false;
        // For the last component comma is npos, and substr then takes all that is left.
        const std::string_view part = rgb.substr(0, comma);
        ok = ok && parseNumber(part, *parts[k]) && *parts[k] >= 0 && *parts[k] <= 255;
        if (comma != std::string_view::npos) rgb = rgb.substr(comma + 1);
      }
    }
    if (!ok) {
      error = "--channels: \"" + std::string(item) +
              "\" is not NAME:red,green,blue with components 0 to 255";
      return false;
    }
    if (c.name.size() > 1023) {
      error = "--channels: a channel name has more than 1023 bytes";
      return false;
    }
    channels.push_back(std::move(c));
  }
  if (channels.empty()) {
    error = "--channels lists no channel";
    return false;
  }
  if (channels.size() > scopiora::kMaxChannels) {
    error = "--channels lists more than " + std::to_string(scopiora::kMaxChannels) + " channels";
    return false;
  }
  return true;
}

// Splits "--name value" pairs after the positional arguments.
bool optionPairs(int argc, char** argv, int first,
                 std::vector<std::pair<std::string, std::string>>& pairs, std::string& error) {
  // Arguments are consumed two at a time, name then value. The value is taken as it stands, even
  // when it begins with dashes; judging it is left to the parser of that option.
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("--", 0) != 0) {
      error = "unexpected argument \"" + name + "\"";
      return false;
    }
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return false;
    }
    pairs.emplace_back(name.substr(2), argv[i + 1]);
  }
  return true;
}

int synth(int argc, char** argv) {
  // An option in the place of OUT is refused, so "synth --width 100" reports the missing file name
  // and does not treat "--width" as the output.
  if (argc < 3 || std::strncmp(argv[2], "--", 2) == 0) return usageError("synth needs OUT");
  mvxslide::SynthOptions o;
  o.output = argv[2];
  // Holds a TurboJPEG constant, not the digits the user types; runSynth hands it to the encoder
  // unchanged.
  o.subsampling = TJSAMP_422;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;
  if (!optionPairs(argc, argv, 3, pairs, error)) return usageError(error);
  bool haveWidth = false, haveHeight = false;
  // Options apply in the order given, so a later repeat overrides an earlier one, and the first
  // bad value ends the command before any file is opened.
  for (const auto& [name, value] : pairs) {
    bool ok = true;
    double number = 0;
    if (name == "width") {
      ok = parseInRange(name, value, 1, scopiora::kMaxDimension, o.width, error);
      haveWidth = true;
    } else if (name == "height") {
      ok = parseInRange(name, value, 1, scopiora::kMaxDimension, o.height, error);
      haveHeight = true;
    } else if (name == "tile") {
      ok = parseInRange(name, value, scopiora::kMinTileSize, scopiora::kMaxTileSize, o.tileSize,
                        error);
    } else if (name == "scale") {
      ok = parseInRange(name, value, 1, scopiora::kMaxScanScale, o.scanScale, error);
    } else if (name == "mpp") {
      ok = parseDouble(name, value, 0, 1000, false, number, error);
      o.micronsPerPixel = static_cast<float>(number);
    } else if (name == "quality") {
      ok = parseInRange(name, value, 1, 100, o.quality, error);
    } else if (name == "subsampling") {
      if (value == "444")
        o.subsampling = TJSAMP_444;
      else if (value == "422")
        o.subsampling = TJSAMP_422;
      else if (value == "420")
        o.subsampling = TJSAMP_420;
      else
        ok = false, error = "--subsampling must be 444, 422 or 420, not \"" + value + "\"";
    } else if (name == "channels") {
      ok = parseChannels(value, o.channels, error);
    } else if (name == "missing") {
      ok = parseDouble(name, value, 0, 1, true, o.missing, error);
    } else if (name == "seed") {
      // Parsed directly, without parseInRange, whose long long would end at 9223372036854775807
      // and shut out the upper half of the seeds.
      ok = parseNumber(std::string_view(value), o.seed);
      if (!ok) error = "--seed needs a whole number from 0 to 18446744073709551615";
    } else if (name == "threads") {
      ok = parseInRange(name, value, 1, 1024, o.threads, error);
    } else if (name == "images") {
      o.macroAndLabel = value == "all";
      if (value != "all" && value != "thumbnail")
        ok = false, error = "--images must be all or thumbnail, not \"" + value + "\"";
    } else {
      ok = false;
      error = "synth has no option --" + name;
    }
    if (!ok) return usageError(error);
  }
  if (!haveWidth || !haveHeight) return usageError("synth needs --width and --height");
  // Checked after the loop because --channels may stand anywhere among the options. A name ending
  // in ".mvxf" does not end in ".mvx", so the two suffix tests cannot both accept one name.
  if (!o.channels.empty() && !endsWith(o.output, ".mvxf"))
    return usageError("a fluorescence slide (--channels) must be written to a .mvxf file");
  if (o.channels.empty() && !endsWith(o.output, ".mvx"))
    return usageError(endsWith(o.output, ".mvxf")
                          ? "a .mvxf slide needs --channels"
                          : "the output must be a .mvx file (or .mvxf with --channels)");
  return mvxslide::runSynth(o);
}

int import(int argc, char** argv) {
  if (argc < 4 || std::strncmp(argv[2], "--", 2) == 0 || std::strncmp(argv[3], "--", 2) == 0)
    return usageError("import needs IMAGE and OUT.mvx");
  mvxslide::ImportOptions o;
  o.input = argv[2];
  o.output = argv[3];
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;
  if (!optionPairs(argc, argv, 4, pairs, error)) return usageError(error);
  for (const auto& [name, value] : pairs) {
    bool ok = true;
    if (name == "tile") {
      ok = parseInRange(name, value, scopiora::kMinTileSize, scopiora::kMaxTileSize, o.tileSize,
                        error);
    } else if (name == "scale") {
      // T is deduced from this local, which fixes the type parseInRange casts to; the assignment
      // then converts it to the field's own type.
      std::int32_t scale = 0;
      ok = parseInRange(name, value, 1, scopiora::kMaxScanScale, scale, error);
      o.scanScale = scale;
    } else if (name == "mpp") {
      double mpp = 0;
      ok = parseDouble(name, value, 0, 1000, false, mpp, error);
      o.micronsPerPixel = static_cast<float>(mpp);
    } else if (name == "quality") {
      ok = parseInRange(name, value, 1, 100, o.quality, error);
    } else {
      ok = false;
      error = "import has no option --" + name;
    }
    if (!ok) return usageError(error);
  }
  // A ".mvxf" name fails here too, since its last four characters are "mvxf".
  if (!endsWith(o.output, ".mvx")) return usageError("import writes a .mvx file");
  return mvxslide::runImport(o, argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Turns any std::exception that escapes a command into a message and exit code 1. The commands'
  // own return codes pass through unchanged.
  try {
    if (argc < 2) return usageError("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == "--version") {
      std::printf("mvxslide %s\n", PYRAVERT_VERSION);
      return 0;
    }
    // Looks for --help anywhere after the command and before dispatch, so "synth --help" prints
    // the usage and returns 0, where synth itself would complain about the missing OUT.
    for (int i = 2; i < argc; ++i)
      if (std::strcmp(argv[i], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
      }
    if (command == "synth") return synth(argc, argv);
    if (command == "import") return import(argc, argv);
    if (command == "info") {
      if (argc != 3) return usageError("info needs exactly one FILE");
      return mvxslide::runInfo(argv[2]);
    }
    return usageError("unknown command \"" + command + "\"");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mvxslide: %s\n", e.what());
    return 1;
  }
}
