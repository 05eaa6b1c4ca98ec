// Which slides a run of the command line converts: the slides of a folder (or one slide
// file), the ones its mode and --fluorescence select, and the part of them a shard takes.
// `pyravert report` lists a folder's slides the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/pyravert/batch_results.h"

namespace pyravert::cli {

// The text after the last "." of a name, the whole name when it has none.
std::string slideEnding(const std::string& name);
bool isMvxName(const std::string& name);   // ends "mvx": a brightfield slide
bool isMvxfName(const std::string& name);  // ends "mvxf": a fluorescence slide

// The names of folder's entries that are named like slides (any kind of entry: the library
// reports the ones that are not regular files), sorted by name byte for byte, so every task
// of a batch sees the same list. False with *error when the folder cannot be listed. A name
// that has no exact form in the host's encoding (Windows: outside its code page) cannot be
// opened by any path: it is left out, and given in *unreachable (its lossy rendering).
bool listSlideNames(const std::string& folder, std::vector<std::string>* names, std::string* error,
                    std::vector<std::string>* unreachable = nullptr);

// The names mode and fluorescence convert (MVX slides for mode 1, 2, 3, 5; MVXF slides with
// fluorescence), in the order given.
std::vector<std::string> selectSlides(const std::vector<std::string>& names, int mode,
                                      bool fluorescence);

// The name a slide's output takes in the destination, as the library names it: the slide's
// name with its extension (from the last ".") replaced by the mode's, a fluorescence slide's
// by ".qptiff"; in mode 5 the name without its extension (a folder).
std::string outputName(const std::string& slideName, int mode);

// Shard I's part of the selected slides (sorted by name). Slides whose outputs share a name
// (a.mvx in mode 3 and a.mvxf) stay in one part, MVX first as the library orders them, so
// that two tasks never write the same output; the parts take such groups in turn (the k-th
// group of the sorted list goes to part k mod N). Together the parts hold every slide once.
std::vector<std::string> shardPart(const std::vector<std::string>& selected, int mode,
                                   const Shard& shard);

// Reads "--shard" text: "I/N" with 0 <= I < N, or "slurm", which takes them from the job
// array's SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT, SLURM_ARRAY_TASK_MIN (and
// SLURM_ARRAY_TASK_STEP when given) in env. False with *error in words.
bool parseShard(const std::string& text, const std::map<std::string, std::string>& env,
                Shard* shard, std::string* error);

}  // namespace pyravert::cli
