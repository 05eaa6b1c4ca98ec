/*
 * Turns a folder and the command line's choices into the ordered list of slides that one run
 * converts. The folder's entries become a byte-sorted list of names, that list is filtered by mode
 * and fluorescence, and the shard read from text or from the job array's variables picks its
 * share. Slides that would write the same output name travel together, so the shards of a batch
 * fit together only when they are given the same selection, mode and count. No state is kept
 * between calls.
 */
#include "tools/pyravert/slide_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace pyravert::cli {
namespace {

constexpr int kDicomMode = 5;

// Mode 4, like any number not tested here, selects no MVX slide.
bool isMvxMode(int mode) { return mode == 1 || mode == 2 || mode == 3 || mode == kDicomMode; }

// A whole non-negative decimal number that fits 32 bits.
bool parseCount(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Ten digits reach at most 9999999999, which long long holds, so strtoll cannot overflow and the
  // next test alone enforces the 2147483647 limit.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string slideEnding(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

bool isMvxName(const std::string& name) { return slideEnding(name) == "mvx"; }
bool isMvxfName(const std::string& name) { return slideEnding(name) == "mvxf"; }

bool listSlideNames(const std::string& folder, std::vector<std::string>* names, std::string* error,
                    std::vector<std::string>* unreachable) {
  // The list is emptied even when the folder then fails to open, while *unreachable is only
  // appended to.
  names->clear();
  const platform::Folder opened = platform::Folder::open(folder);
  std::vector<platform::Entry> entries;
  if (!opened.valid() || !opened.list(&entries)) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  for (const platform::Entry& entry : entries) {
    if (!isMvxName(entry.name) && !isMvxfName(entry.name)) continue;
    // A name the host's code page cannot write has no path that reaches it.
    if (!entry.hostEncodable) {
      if (unreachable != nullptr) unreachable->push_back(entry.name);
      continue;
    }
    names->push_back(entry.name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

std::vector<std::string> selectSlides(const std::vector<std::string>& names, int mode,
                                      bool fluorescence) {
  std::vector<std::string> selected;
  for (const std::string& name : names)
    if ((isMvxName(name) && isMvxMode(mode)) || (isMvxfName(name) && fluorescence))
      selected.push_back(name);
  return selected;
}

std::string outputName(const std::string& slideName, int mode) {
  const auto dot = slideName.rfind('.');
  const std::string stem = dot == std::string::npos ? slideName : slideName.substr(0, dot);
  // Tested before the mode, so a.mvxf gives a.qptiff even in mode 5, where a.mvx gives the folder
  // name a.
  if (isMvxfName(slideName)) return stem + ".qptiff";
  switch (mode) {
    case 1:
      return stem + ".svs";
    case 2:
      return stem + ".tif";
    case kDicomMode:
      // An empty stem, "." or ".." would name the destination itself or its parent, so ".mvx" and
      // "..mvx" keep their full names.
      return !stem.empty() && stem != "." && stem != ".." ? stem : slideName;
    default:
      return stem + ".qptiff";
  }
}

std::vector<std::string> shardPart(const std::vector<std::string>& selected, int mode,
                                   const Shard& shard) {
  std::vector<std::string> sorted = selected;
  std::sort(sorted.begin(), sorted.end());
  // Groups of one output name, in the order of their first slide.
  std::vector<std::vector<std::string>> groups;
  // Maps an output name to its position in groups. In mode 3, a.mvx, a.mvxf and b.mvx make two
  // groups: shard 0 of 2 takes both a slides and shard 1 takes b.mvx.
  std::map<std::string, size_t> groupOf;
  for (const std::string& name : sorted) {
    const auto [it, added] = groupOf.emplace(outputName(name, mode), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(name);
  }
  std::vector<std::string> part;
  if (shard.count <= 0) return part;
  for (size_t g = static_cast<size_t>(shard.index); g < groups.size();
       g += static_cast<size_t>(shard.count)) {
    // Byte order alone does not put MVX first: in mode 3 "mvxf" sorts before "mvxf.mvx", and both
    // name mvxf.qptiff.
    std::vector<std::string>& group = groups[g];
    // The library keeps an output for the first slide that names it: MVX slides come first.
    std::stable_partition(group.begin(), group.end(), isMvxName);
    part.insert(part.end(), group.begin(), group.end());
  }
  return part;
}

bool parseShard(const std::string& text, const std::map<std::string, std::string>& env,
                Shard* shard, std::string* error) {
  Shard s;
  if (text == "slurm") {
    const auto get = [&env](const char* name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    int32_t id = 0, count = 0, first = 0, step = 1;
    const std::string idText = get("SLURM_ARRAY_TASK_ID");
    const std::string countText = get("SLURM_ARRAY_TASK_COUNT");
    if (idText.empty() || countText.empty()) {
      *error =
          "--shard slurm needs SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT (run it as a task "
          "of a job array: sbatch --array=0-N)";
      return false;
    }
    const std::string firstText = get("SLURM_ARRAY_TASK_MIN");
    const std::string stepText = get("SLURM_ARRAY_TASK_STEP");
    // An absent first or step keeps its default of 0 or 1. A zero step is refused here because the
    // checks below divide by it.
    if (!parseCount(idText, &id) || !parseCount(countText, &count) ||
        (!firstText.empty() && !parseCount(firstText, &first)) ||
        (!stepText.empty() && !parseCount(stepText, &step)) || step == 0) {
      *error =
          "--shard slurm: the job array's variables are not whole numbers (SLURM_ARRAY_TASK_ID=" +
          idText + ", SLURM_ARRAY_TASK_COUNT=" + countText + ")";
      return false;
    }
    // Tasks first, first + step, ... are shards 0, 1, ...; any other numbering (a list of
    // task ids such as --array=1,5,9) cannot be told apart from a gap.
    if (id < first || (id - first) % step != 0 || (id - first) / step >= count) {
      *error = "--shard slurm: task " + idText + " is not one of " + countText +
               " evenly spaced tasks from " + std::to_string(first) + " (use --array=A-B or A-B:S)";
      return false;
    }
    // With --array=1-7:3, task 7 has first 1, step 3 and count 3, so it becomes shard (7 - 1) / 3
    // = 2 of 3.
    s.index = (id - first) / step;
    s.count = count;
  } else {
    const auto slash = text.find('/');
    if (slash == std::string::npos || !parseCount(text.substr(0, slash), &s.index) ||
        !parseCount(text.substr(slash + 1), &s.count)) {
      *error = "--shard needs I/N (two whole numbers, 0 <= I < N) or slurm, not \"" + text + "\"";
      return false;
    }
    // parseCount has already refused signs, so the index cannot be negative here.
    if (s.count < 1 || s.index >= s.count) {
      *error = "--shard " + text + ": I must be at least 0 and below N, and N at least 1";
      return false;
    }
  }
  *shard = s;
  return true;
}

}  // namespace pyravert::cli
