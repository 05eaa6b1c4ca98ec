// The helpers of dicom_test_support.h that are POSIX only by nature: a tmpfs mounted to fill,
// and the readers (dcmdump, pydicom) run as processes through the shell.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "dicom_test_support.h"

namespace quillmere_test {

// Each early return leaves mounted_ false and a reason in why_, without failing the test, so the
// caller can decide to skip.
SmallTmpfs::SmallTmpfs(const std::string& path, long long bytes) : path_(path) {
  if (geteuid() != 0) {
    why_ = "mounting a small tmpfs to fill needs root";
    return;
  }
  // mkdir also fails when the path already exists, so an existing folder is never mounted over.
  if (mkdir(path.c_str(), 0755) != 0) {
    why_ = "cannot make " + path + ": " + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
    // Takes back the folder made above. The reason is built first because rmdir may change errno.
    rmdir(path.c_str());
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // Nothing is left to undo here: a failed constructor has already removed any folder it made.
  if (!mounted_) return;
  if (umount2(path_.c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
  rmdir(path_.c_str());
}

// An exitCode of -1 means the command could not be started or did not exit normally. A program the
// shell cannot find gives the shell's own code, 127.
CommandResult runCommand(const std::string& command) {
  CommandResult result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
    result.output.append(buffer, got);
  // release() gives up ownership so that the pipe is closed once, here, where the wait status is
  // available.
  const int status = pclose(pipe.release());
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

DcmDump::DcmDump(const std::string& file) {
  const CommandResult dump = runCommand("dcmdump -Un +L " + shellQuote(file) + " 2>/dev/null");
  ok_ = dump.exitCode == 0;
  text_ = dump.output;
  std::istringstream lines(text_);
  std::string line;
  std::vector<std::string> openSequences;  // tag of the sequence open at each depth
  while (std::getline(lines, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] != '(') continue;
    // An element indented by 4 has depth 1. Its 11-character tag starts at column 4, its VR at
    // column 16 and its value at column 19.
    const size_t depth = indent / 4;  // each sequence level indents its items by 2, elements by 4
    const std::string tag = line.substr(indent, 11);
    if (tag == "(fffe,e000)" || tag == "(fffe,e00d)" || tag == "(fffe,e0dd)") continue;
    // An element at depth d lies in items of the sequences open at depths 0 .. d-1.
    openSequences.resize(depth);
    std::string path;
    for (const std::string& seq : openSequences) path += seq + "/";
    path += tag;
    DumpedElement element;
    element.vr = line.substr(indent + 12, 2);
    // Searches from the right, so a " #" inside the value does not cut it short.
    const size_t hash = line.rfind(" #");
    std::string value = line.substr(indent + 15, hash - (indent + 15));
    value.erase(value.find_last_not_of(' ') + 1);
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']')
      value = value.substr(1, value.size() - 2);
    else if (value == "(no value available)")
      value.clear();
    element.value = value;
    // Equal keys in a multimap keep their insertion order, which is what lets all() return
    // occurrences in file order.
    elements_.emplace(path, element);
    // Pushed after its own path is stored, so a sequence at depth d lands at index d and prefixes
    // only the elements below it.
    if (element.vr == "SQ") openSequences.push_back(tag);
  }
}

std::vector<DumpedElement> DcmDump::all(const std::string& path) const {
  std::vector<DumpedElement> found;
  const auto range = elements_.equal_range(path);
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  return found;
}

// With no match or several, the failure is recorded and an empty element returned, so the test
// goes on.
DumpedElement DcmDump::one(const std::string& path) const {
  const std::vector<DumpedElement> found = all(path);
  if (found.size() != 1) {
    ADD_FAILURE() << path << " occurs " << found.size() << " times";
    return {};
  }
  return found.front();
}

}  // namespace quillmere_test
