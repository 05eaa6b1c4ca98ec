// Helpers of the DICOM writer tests: real JPEG frames, scratch folders, and the independent
// readers (dcmdump, dcmftest, pydicom) run as separate processes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillmere_test {

// A baseline JPEG of width x height RGB pixels, 4:2:2, quality 80, whose pixels depend on seed
// so that frames made with different seeds have different bytes.
std::vector<unsigned char> makeJpeg(int width, int height, int seed);

// A fresh folder under the system's temporary folder, removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of `bytes` mounted on a new folder `path` for the life of the object, to fill a disk
// on purpose. Mounting needs root; when it fails, mounted() is false and why() says so, for a
// GTEST_SKIP. Unmounted (lazily, so a leftover open file cannot keep it) and removed at the end.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& path, long long bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Names in a folder, sorted, without "." and "..".
std::vector<std::string> listFolder(const std::string& path);
bool exists(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output only
};
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// dcmdump's view of a file: every element keyed by its path of tags from the top level,
// e.g. "(5200,9229)/(0028,9110)/(0028,0030)", one entry per occurrence in file order.
struct DumpedElement {
  std::string vr;
  std::string value;  // without brackets; empty for "(no value available)"
};
class DcmDump {
 public:
  explicit DcmDump(const std::string& file);
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  std::vector<DumpedElement> all(const std::string& path) const;
  // The only occurrence of path; fails the current test when there is not exactly one.
  DumpedElement one(const std::string& path) const;
  bool has(const std::string& path) const { return elements_.count(path) != 0; }

 private:
  bool ok_ = false;
  std::string text_;
  std::multimap<std::string, DumpedElement> elements_;
};

// Glob match: '*' stands for any run of characters, '#' for one decimal digit.
bool globMatch(const std::string& pattern, const std::string& text);

// Python with pydicom, and the folder holding the reader scripts.
std::string python();
std::string readerScript(const std::string& name);

}  // namespace quillmere_test
