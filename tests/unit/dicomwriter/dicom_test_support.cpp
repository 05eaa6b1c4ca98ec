/*
 * Supplies the DICOM writer tests with input frames, throwaway folders and mounts, and a
 * searchable view of a written file. Folder objects clean up in their destructors, so a test that
 * returns early leaves no tree behind. DcmDump quotes the file name, runs dcmdump through
 * runCommand, and turns the indented text into a multimap keyed by tag path, which all() and one()
 * then query. Many helpers answer a failure with an empty result, and several also record a gtest
 * failure, so the calling test keeps running.
 */
#include "dicom_test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace quillmere_test {
namespace {

// Turns a C release function into a stateless deleter type; unique_ptr skips it for a null
// pointer, so F is not called after a failed open or init.
template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;

void removeTree(const std::string& path) {
  // lstat judges a symbolic link as the link itself, so it is unlinked below and the tree it
  // points to is not entered.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    chmod(path.c_str(), 0700);  // tests lock folders; unlock them to clean up
    // listFolder has read and closed the directory before the first removal, so deleting does not
    // disturb the reading. The children must go first because rmdir takes only an empty folder.
    for (const std::string& name : listFolder(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

SmallTmpfs::SmallTmpfs(const std::string& path, long long bytes) : path_(path) {
  if (geteuid() != 0) {
    why_ = "mounting a small tmpfs to fill needs root";
    return;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    why_ = "cannot make " + path + ": " + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
    // The destructor does nothing unless mounted_ is set, so the folder just made has to be
    // removed here.
    rmdir(path.c_str());
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if (!mounted_) return;
  if (umount2(path_.c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
  // Must follow the unmount: a folder that is still a mount point cannot be removed.
  rmdir(path_.c_str());
}

std::vector<unsigned char> makeJpeg(int width, int height, int seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The casts keep the value modulo 256. Pixel (0,0) is (0,0,0) for seed 0 and (37,11,71) for
      // seed 1; seeds 256 apart give the same picture.
      p[0] = static_cast<unsigned char>(x * 3 + seed * 37);
      p[1] = static_cast<unsigned char>(y * 5 + seed * 11);
      p[2] = static_cast<unsigned char>((x ^ y) + seed * 71);
    }
  }
  TjHandle handle(tjInitCompress());
  if (!handle) {
    ADD_FAILURE() << "tjInitCompress failed";
    return {};
  }
  // A null buffer makes the library allocate the output itself, which is why tjFree has to release
  // it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The 0 after width is the row pitch and means tightly packed rows of width * 3 bytes, as rgb is
  // laid out.
  const int rc = tjCompress2(handle.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size,
                             TJSAMP_422, 80, 0);
  // Takes ownership before rc is checked, so the error return frees the buffer too.
  TjBuffer owned(out);
  if (rc != 0) {
    ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(handle.get());
    return {};
  }
  return std::vector<unsigned char>(owned.get(), owned.get() + size);
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-test-XXXXXX";
  // mkdtemp writes the final name over the X characters in place, so pattern must be writable and
  // afterwards holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() { removeTree(path_); }

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  // A folder that is missing or cannot be opened gives the same empty list as an empty one; use
  // exists() to tell them apart.
  std::unique_ptr<DIR, CDeleter<closedir>> dir(opendir(path.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat info {};
  // With lstat, a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  std::unique_ptr<FILE, CDeleter<pclose>> pipe(popen(command.c_str(), "r"));
  if (!pipe) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
    result.output.append(buffer, got);
  // release() gives up ownership first, so the deleter does not close the pipe a second time; the
  // explicit call is needed for the exit status.
  const int status = pclose(pipe.release());
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

DcmDump::DcmDump(const std::string& file) {
  // +L prints long values in full and -Un leaves UIDs as numbers, so values can be compared
  // exactly.
  const CommandResult dump = runCommand("dcmdump -Un +L " + shellQuote(file) + " 2>/dev/null");
  ok_ = dump.exitCode == 0;
  text_ = dump.output;
  std::istringstream lines(text_);
  std::string line;
  std::vector<std::string> openSequences;  // tag of the sequence open at each depth
  while (std::getline(lines, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] != '(') continue;
    const size_t depth = indent / 4;  // each sequence level indents its items by 2, elements by 4
    const std::string tag = line.substr(indent, 11);
    if (tag == "(fffe,e000)" || tag == "(fffe,e00d)" || tag == "(fffe,e0dd)") continue;
    // An element at depth d lies in items of the sequences open at depths 0 .. d-1.
    openSequences.resize(depth);
    std::string path;
    for (const std::string& seq : openSequences) path += seq + "/";
    path += tag;
    DumpedElement element;
    // The tag fills 11 characters, so after one space the VR is at offset 12 and the value starts
    // at offset 15.
    element.vr = line.substr(indent + 12, 2);
    // Searches from the right because a value may itself contain " #"; the last one starts
    // dcmdump's trailing length and name.
    const size_t hash = line.rfind(" #");
    std::string value = line.substr(indent + 15, hash - (indent + 15));
    value.erase(value.find_last_not_of(' ') + 1);
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']')
      value = value.substr(1, value.size() - 2);
    else if (value == "(no value available)")
      value.clear();
    element.value = value;
    // Item numbers are not part of the path, so the same element in several items shares one key;
    // the multimap keeps equal keys in insertion order.
    elements_.emplace(path, element);
    // Pushed only after its own path is stored. The list was cut to depth entries, so this tag
    // lands at index depth.
    if (element.vr == "SQ") openSequences.push_back(tag);
  }
}

std::vector<DumpedElement> DcmDump::all(const std::string& path) const {
  std::vector<DumpedElement> found;
  const auto range = elements_.equal_range(path);
  for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  return found;
}

DumpedElement DcmDump::one(const std::string& path) const {
  const std::vector<DumpedElement> found = all(path);
  if (found.size() != 1) {
    ADD_FAILURE() << path << " occurs " << found.size() << " times";
    return {};
  }
  return found.front();
}

bool globMatch(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // Lets '*' take zero characters first, then one more each time up to the whole text. Several
    // stars multiply the attempts, so keep patterns short.
    for (size_t skip = 0; skip <= text.size(); ++skip)
      if (globMatch(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  if (text.empty()) return false;
  // '#' takes exactly one digit: "f#" matches "f1" but not "f12", where text is left when the
  // pattern runs out.
  const bool same = pattern[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : pattern[0] == text[0];
  return same && globMatch(pattern.substr(1), text.substr(1));
}

std::string python() { return QUILLMERE_TEST_PYTHON; }
std::string readerScript(const std::string& name) {
  return std::string(QUILLMERE_TEST_SCRIPTS) + "/" + name;
}

}  // namespace quillmere_test
