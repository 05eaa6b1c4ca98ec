// The platform layer's Windows semantics, checked through Win32's own calls beside it (another
// handle with a viewer's sharing, FindFirstFileW for the names on disk, LockFileEx from a
// second handle, GetFullPathNameW for what a path means). Built for Windows only; run under
// code pages 1252 and 936.
//
// Where wine does not do what the Win32 documentation promises (mandatory locks, sharing
// checks on a rename's target, reparse points), the case says so and is skipped under wine
// rather than passing for the wrong reason.
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/published_file.h"
#include "platform/system.h"

namespace pyravert::platform {
namespace {

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return L"";
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

// The name in the code page when it has an exact form there; false otherwise.
bool narrow(const std::wstring& text, std::string* out) {
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out->assign(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                        out->data(), n, nullptr, &lossy);
  return !lossy && ::lstrcmpW(wide(*out).c_str(), text.c_str()) == 0;
}

std::wstring longForm(const std::wstring& path) { return L"\\\\?\\" + path; }

// A folder of its own, removed with everything below it (through Win32, whatever the names'
// lengths).
class Scratch {
 public:
  Scratch() : path_(makeScratchFolder("pyravert-win32-")) {
    EXPECT_FALSE(path_.empty()) << std::strerror(errno);
  }
  ~Scratch() { removeTree(longForm(wide(path_))); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return joinPath(path_, name); }
  std::wstring wideFile(const std::wstring& name) const { return wide(path_) + L"\\" + name; }

  // The names in the folder, as FindFirstFileW gives them.
  std::vector<std::wstring> names(const std::wstring& folder = L"") const {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    const std::wstring pattern = longForm(folder.empty() ? wide(path_) : folder) + L"\\*";
    const HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") found.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  static void removeTree(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      WIN32_FIND_DATAW data;
      const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = data.cFileName;
          if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
      }
      ::RemoveDirectoryW(path.c_str());  // a leftover changes no result
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::RemoveDirectoryW(path.c_str());  // a junction or folder link: the link only
    } else {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(path.c_str());
    }
  }
  std::string path_;
};

std::string readAll(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(longForm(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(h);
  return text;
}

void writeAll(const std::wstring& path, const std::string& text) {
  const HANDLE h =
      ::CreateFileW(longForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr));
  ::CloseHandle(h);
}

TEST(Win32Files, APositionedWriteLeavesOtherOffsetsAndTheStreamsPositionAlone) {
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  File file = folder.openFile("f", Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(file.valid()) << std::strerror(errno);
  const std::string base(100, 'a');
  ASSERT_TRUE(file.writeAt(0, base.data(), base.size()));
  // A stream writes at a position of its own: the positioned writes and reads between its
  // writes, through the same open file, must not move it (on Windows they move the file
  // pointer of the handle they go through).
  std::FILE* stream = file.openStream();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::fwrite("ST", 1, 2, stream), 2u);
  ASSERT_EQ(std::fflush(stream), 0);
  ASSERT_TRUE(file.writeAt(50, "xy", 2));
  char back[2];
  ASSERT_TRUE(file.readAt(90, back, 2));
  ASSERT_EQ(std::fwrite("RE", 1, 2, stream), 2u);
  ASSERT_EQ(std::fclose(stream), 0);
  FileInfo info;
  ASSERT_TRUE(file.info(&info));
  EXPECT_EQ(info.size, 100) << "nothing appended";
  std::string expected = base;
  expected.replace(0, 4, "STRE");
  expected.replace(50, 2, "xy");
  EXPECT_EQ(readAll(scratch.wideFile(L"f")), expected);
  // Far offsets stay 64-bit: a write past 4 GiB makes a sparse-looking size, read back there.
  const int64_t past4GiB = (int64_t{1} << 32) + 7;
  ASSERT_TRUE(file.writeAt(past4GiB, "z", 1));
  ASSERT_TRUE(file.info(&info));
  EXPECT_EQ(info.size, past4GiB + 1);
  char z = 0;
  ASSERT_TRUE(file.readAt(past4GiB, &z, 1));
  EXPECT_EQ(z, 'z');
  ASSERT_TRUE(file.truncate(100));
}

TEST(Win32Files, ARenameReplacesAFileAnotherHandleHoldsOpen) {
  const Scratch scratch;
  writeAll(scratch.wideFile(L"new"), "new");
  writeAll(scratch.wideFile(L"out.svs"), "old");
  const Folder folder = Folder::open(scratch.path());
  // Our own handles share deletion: a reader of ours never stops a replacement.
  File ours = folder.openFile("out.svs", Access::kRead, Creation::kExisting);
  ASSERT_TRUE(ours.valid());
  ASSERT_TRUE(folder.rename("new", "out.svs")) << std::strerror(errno);
  EXPECT_EQ(readAll(scratch.wideFile(L"out.svs")), "new");
  char text[3];
  ASSERT_TRUE(ours.readAt(0, text, 3));
  EXPECT_EQ(std::string(text, 3), "old") << "the open handle still reads the file it opened";
  // Where the system has no POSIX semantics the old file was moved aside under a hidden name,
  // which goes with its last handle.
  std::vector<std::wstring> shown;
  for (const std::wstring& name : scratch.names())
    if (name.rfind(L".pyravert-removed-", 0) != 0) shown.push_back(name);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"out.svs"}));
  ASSERT_TRUE(ours.close());
  EXPECT_EQ(scratch.names(), (std::vector<std::wstring>{L"out.svs"}));

  // A viewer that opened the old file without sharing its deletion keeps it from being
  // replaced: the rename is refused as busy and both files stay.
  writeAll(scratch.wideFile(L"newer"), "newer");
  const HANDLE viewer = ::CreateFileW(scratch.wideFile(L"out.svs").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  const bool renamed = folder.rename("newer", "out.svs");
  const int error = errno;
  ::CloseHandle(viewer);
  if (underWine() && renamed)
    GTEST_SKIP() << "wine replaces a file open without FILE_SHARE_DELETE; Windows refuses";
  EXPECT_FALSE(renamed);
  EXPECT_EQ(error, EBUSY) << std::strerror(error);
  EXPECT_EQ(readAll(scratch.wideFile(L"out.svs")), "new");
  EXPECT_EQ(readAll(scratch.wideFile(L"newer")), "newer");
}

TEST(Win32Files, AFileRenamedAndRemovedWhileWeHoldItOpenAndLocked) {
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  PublishedFile staged;
  ASSERT_TRUE(staged.create(folder, ".a.svs.partial-", true));
  ASSERT_TRUE(staged.file().tryLock(true));
  File keeper = staged.file().duplicate();  // holds the lock on, as a staged output does
  ASSERT_TRUE(staged.file().writeAt(0, "data", 4));
  FileInfo before;
  ASSERT_TRUE(keeper.info(&before));
  ASSERT_TRUE(staged.publish("a.svs", true)) << staged.failedStep() << std::strerror(errno);
  EXPECT_TRUE(entryIsFile(folder, "a.svs", keeper)) << "the name holds the file still open";
  FileInfo after;
  ASSERT_TRUE(keeper.info(&after));
  EXPECT_TRUE(after.id == before.id);
  File other = folder.openFile("a.svs", Access::kRead, Creation::kExisting);
  ASSERT_TRUE(other.valid());
  EXPECT_FALSE(other.tryLock(false)) << "the duplicate still holds the lock after the rename";
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Writing on after the rename reaches the file under its new name.
  ASSERT_TRUE(keeper.writeAt(4, "more", 4));
  EXPECT_EQ(readAll(scratch.wideFile(L"a.svs")), "datamore");
  // Removed while open: the name goes at once and can be made anew.
  ASSERT_TRUE(folder.removeFile("a.svs")) << std::strerror(errno);
  FileInfo gone;
  EXPECT_FALSE(folder.entryInfo("a.svs", &gone));
  EXPECT_EQ(gone.kind, Kind::kMissing);
  File again = folder.openFile("a.svs", Access::kReadWrite, Creation::kCreateNew);
  EXPECT_TRUE(again.valid()) << std::strerror(errno);
  ASSERT_TRUE(keeper.writeAt(0, "x", 1)) << "the removed file is still ours to write";
  EXPECT_EQ(readAll(scratch.wideFile(L"a.svs")), "");
}

TEST(Win32Files, TheLockIsOneByteFarPastTheDataSoReadersStillRead) {
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  File log = folder.openFile("log.txt", Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(log.writeAt(0, "line one\n", 9));
  ASSERT_TRUE(log.tryLock(true));
  // A host reads the log the lock guards, through a handle of its own, and so do we.
  EXPECT_EQ(readAll(scratch.wideFile(L"log.txt")), "line one\n");
  const File reader = folder.openFile("log.txt", Access::kRead, Creation::kExisting);
  char line[9];
  ASSERT_TRUE(reader.readAt(0, line, sizeof line)) << std::strerror(errno);
  EXPECT_EQ(std::string(line, sizeof line), "line one\n");
  const HANDLE host = ::CreateFileW(
      scratch.wideFile(L"log.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(host, INVALID_HANDLE_VALUE);
  const struct {
    const char* what;
    DWORD low, high;
    bool free;
  } bytes[] = {{"the first byte", 0, 0, true},
               {"the byte 2^32", 0, 1, true},
               {"the byte before the lock", 0xFFFFFFFDu, 0x7FFFFFFFu, true},
               {"the lock's byte, 2^63 - 2", 0xFFFFFFFEu, 0x7FFFFFFFu, false},
               {"the last byte, 2^63 - 1", 0xFFFFFFFFu, 0x7FFFFFFFu, true}};
  for (const auto& b : bytes) {
    SCOPED_TRACE(b.what);
    OVERLAPPED at{};
    at.Offset = b.low;
    at.OffsetHigh = b.high;
    const BOOL locked =
        ::LockFileEx(host, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    EXPECT_EQ(locked != FALSE, b.free) << ::GetLastError();
    if (locked) ::UnlockFileEx(host, 0, 1, 0, &at);
  }
  log.unlock();
  File second = folder.openFile("log.txt", Access::kRead, Creation::kExisting);
  EXPECT_TRUE(second.tryLock(false)) << "unlocked: anyone may lock again";
  // Why the byte lies past the data: Windows locks are mandatory, and a read of a locked range
  // through another handle is refused (as EWOULDBLOCK here).
  OVERLAPPED first{};
  ASSERT_TRUE(
      ::LockFileEx(host, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first));
  char byte = 0;
  errno = 0;
  const bool read = second.readAt(0, &byte, 1);
  const int error = errno;
  ::UnlockFileEx(host, 0, 1, 0, &first);
  ::CloseHandle(host);
  if (underWine() && read)
    GTEST_SKIP() << "wine does not enforce byte-range locks on reads; Windows does";
  EXPECT_FALSE(read);
  EXPECT_EQ(error, EWOULDBLOCK) << std::strerror(error);
}

TEST(Win32Names, DeviceNamesAreNoEntriesAndNulSvsIsNoFile) {
  // COM and LPT with a superscript digit are devices too; the names are built in the code
  // page where it has those characters.
  std::vector<std::string> devices = {"CON",    "prn",      "Aux",      "nul",       "nul.svs",
                                      "COM1",   "com9.mvx", "LPT1",     "lpt9.txt",  "COM0",
                                      "CONIN$", "conout$",  "NUL .svs", "nul.tar.gz"};
  for (const wchar_t* superscript : {L"COM\u00B9", L"LPT\u00B2.svs", L"com\u00B3"}) {
    std::string name;
    if (narrow(superscript, &name)) devices.push_back(name);
  }
  for (const std::string& name : devices) {
    SCOPED_TRACE(name);
    EXPECT_NE(entryNameRefusal(name), "");
  }
  for (const char* fine : {"CONSOLE", "nul_", "COM10", "LPT", "auxiliary.svs", "a.nul", "null.svs"})
    EXPECT_EQ(entryNameRefusal(fine), "") << fine;

  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  // Below a folder nothing of such a name is made...
  EXPECT_FALSE(folder.openFile("nul.svs", Access::kReadWrite, Creation::kCreateNew).valid());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(folder.makeFolder("con"));
  // ...and nothing of it is found as a device: the name is looked up as it is.
  FileInfo info;
  EXPECT_FALSE(folder.entryInfo("nul", &info));
  EXPECT_EQ(info.kind, Kind::kMissing);
  // A named pipe (Windows' FIFO) opened by its path does not wait, and is no file.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\pyravert-test-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE server = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE,
                                           1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string pipePath;
  ASSERT_TRUE(narrow(pipeName, &pipePath));
  {
    const File pipe = openFile(pipePath, Access::kRead, Creation::kExisting, true);
    ASSERT_TRUE(pipe.valid()) << std::strerror(errno);
    ASSERT_TRUE(pipe.info(&info));
    EXPECT_EQ(info.kind, Kind::kDevice);
  }
  ::CloseHandle(server);
  // A host's path is what Win32 reads it as: where "dir\nul.svs" is the NUL device, opening it
  // gives the device, never a file of that name.
  wchar_t full[MAX_PATH];
  ASSERT_GT(::GetFullPathNameW(scratch.wideFile(L"nul.svs").c_str(), MAX_PATH, full, nullptr), 0u);
  if (std::wstring(full) != L"\\\\.\\nul")
    GTEST_SKIP() << "this Windows reads a device name with an extension as a file name";
  File device = openFile(scratch.file("nul.svs"), Access::kReadWrite, Creation::kCreateOrOpen);
  ASSERT_TRUE(device.valid()) << std::strerror(errno);
  ASSERT_TRUE(device.info(&info));
  EXPECT_EQ(info.kind, Kind::kDevice);
  ASSERT_TRUE(pathInfo(scratch.file("nul.svs"), &info));
  EXPECT_EQ(info.kind, Kind::kDevice);
  EXPECT_TRUE(scratch.names().empty());
}

TEST(Win32Names, ATrailingDotOrSpaceIsNoName) {
  for (const char* name : {"b.", "b ", "a.mvx.", "a.mvx  ", "..."})
    EXPECT_NE(entryNameRefusal(name), "") << name;
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  ASSERT_TRUE(folder.openFile("x", Access::kReadWrite, Creation::kCreateNew).valid());
  EXPECT_FALSE(folder.openFile("b.", Access::kReadWrite, Creation::kCreateNew).valid());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(folder.rename("x", "x."));
  EXPECT_EQ(errno, EINVAL);
  // Why: by its path, Win32 drops the dot, and "b." is "b".
  File byPath = openFile(scratch.file("b."), Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(byPath.valid()) << std::strerror(errno);
  EXPECT_EQ(scratch.names(), (std::vector<std::wstring>{L"b", L"x"}));
  FileInfo a, b;
  ASSERT_TRUE(pathInfo(scratch.file("b"), &a));
  ASSERT_TRUE(byPath.info(&b));
  EXPECT_TRUE(a.id == b.id);
}

TEST(Win32Names, NamesThatDifferOnlyInCaseAreOneEntry) {
  struct Pair {
    std::wstring lower, upper;
  };
  // Letters of both code pages and beyond ASCII: ÿ's capital is in 1252 at 0x9F, past4GiB from
  // its small letter; the full-width letters are in 936.
  std::vector<Pair> pairs = {{L"a.mvx", L"A.MVX"},
                             {L"caf\u00E9.svs", L"CAF\u00C9.SVS"},
                             {L"\u00FFa.svs", L"\u0178A.svs"},
                             {L"\uFF41.svs", L"\uFF21.SVS"}};
  const Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  int tried = 0;
  for (const Pair& p : pairs) {
    std::string lower, upper;
    if (!narrow(p.lower, &lower) || !narrow(p.upper, &upper)) continue;  // not in this code page
    SCOPED_TRACE(lower);
    ++tried;
    EXPECT_EQ(entryNameKey(lower), entryNameKey(upper));
    // The file system agrees: the second name is the first's entry.
    ASSERT_TRUE(folder.openFile(lower, Access::kReadWrite, Creation::kCreateNew).valid());
    EXPECT_FALSE(folder.openFile(upper, Access::kReadWrite, Creation::kCreateNew).valid());
    EXPECT_EQ(errno, EEXIST);
    FileInfo first, second;
    ASSERT_TRUE(folder.entryInfo(lower, &first));
    ASSERT_TRUE(folder.entryInfo(upper, &second));
    EXPECT_TRUE(first.id == second.id);
  }
  EXPECT_GE(tried, 2);
  EXPECT_NE(entryNameKey("a.mvx"), entryNameKey("b.mvx"));
  EXPECT_NE(entryNameKey("a.mvx"), entryNameKey("a.mvxf"));
}

TEST(Win32Names, NamesOutsideTheCodePageComeBackAsNotEncodable) {
  const Scratch scratch;
  // Outside both 1252 and 936: Devanagari, an emoji (a surrogate pair), a full-width letter
  // that a best-fit conversion would turn into "A" (in 1252); and one inside each.
  const std::wstring outside[] = {L"\u0905.mvx", L"x\U0001F600.mvx", L"\uFF21.mvx"};
  std::vector<std::wstring> made;
  for (const std::wstring& name : outside) {
    std::string exact;
    if (narrow(name, &exact)) continue;  // this code page has it
    writeAll(scratch.wideFile(name), "slide");
    made.push_back(name);
  }
  std::string inside;
  ASSERT_TRUE(narrow(::GetACP() == 936 ? L"\u4E2D.mvx" : L"caf\u00E9.mvx", &inside));
  writeAll(scratch.wideFile(wide(inside)), "slide");
  ASSERT_GE(made.size(), 2u);

  const Folder folder = Folder::open(scratch.path());
  std::vector<Entry> entries;
  ASSERT_TRUE(folder.list(&entries));
  ASSERT_EQ(entries.size(), made.size() + 1);
  size_t notEncodable = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    if (e.name == inside) {
      EXPECT_TRUE(e.hostEncodable);
      EXPECT_TRUE(folder.openFile(e.name, Access::kRead, Creation::kExisting).valid());
      continue;
    }
    EXPECT_FALSE(e.hostEncodable);
    ++notEncodable;
    // The lossy rendering opens nothing (its default character is no name's).
    EXPECT_FALSE(folder.openFile(e.name, Access::kRead, Creation::kExisting).valid());
  }
  EXPECT_EQ(notEncodable, made.size());
}

TEST(Win32Paths, PathsOf240To270Characters) {
  const Scratch scratch;
  const size_t base = scratch.path().size();
  const Folder root = Folder::open(scratch.path());
  // One folder whose path, with a separator and a name of 12, gives each length asked for.
  for (const size_t length : {240u, 259u, 260u, 261u, 270u, 300u}) {
    SCOPED_TRACE(length);
    const size_t folderNameLength = length - base - 1 - 1 - 12;
    ASSERT_LT(folderNameLength, 255u);
    const std::string folderName(folderNameLength, 'd');
    ASSERT_TRUE(root.makeFolder(folderName) || errno == EEXIST);
    const std::string path = joinPath(joinPath(scratch.path(), folderName), "slide-12.mvx");
    ASSERT_EQ(path.size(), length);
    File file = openFile(path, Access::kReadWrite, Creation::kCreateNew);
    ASSERT_TRUE(file.valid()) << std::strerror(errno);
    ASSERT_TRUE(file.writeAt(0, "long", 4));
    ASSERT_TRUE(file.close());
    FileInfo info;
    ASSERT_TRUE(pathInfo(path, &info)) << std::strerror(errno);
    EXPECT_EQ(info.size, 4);
    const Folder folder = Folder::open(folderOf(path));
    ASSERT_TRUE(folder.valid()) << std::strerror(errno);
    std::vector<Entry> entries;
    ASSERT_TRUE(folder.list(&entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "slide-12.mvx");
    // '/' and "." read as Win32 reads them, past MAX_PATH as well.
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_TRUE(openFile(slashed, Access::kRead, Creation::kExisting).valid()) << slashed;
    const std::string dotted =
        joinPath(joinPath(scratch.path(), "."), folderName + "\\slide-12.mvx");
    EXPECT_TRUE(openFile(dotted, Access::kRead, Creation::kExisting).valid()) << dotted;
    // The reader's path reaches the file too (the \\?\ form, whatever its length).
    {
      const File opened = openFile(path, Access::kRead, Creation::kExisting);
      const std::string reader = readerPathOf(opened);
      ASSERT_EQ(reader.rfind("\\\\?\\", 0), 0u) << reader;
      EXPECT_EQ(readAll(wide(reader.substr(4))), "long");
      // A reader through the C runtime (CreateFileA) takes the \\?\ form up to MAX_PATH, as
      // documented; past it only the W calls reach the file.
      if (reader.size() < MAX_PATH) {
        std::FILE* in = std::fopen(reader.c_str(), "rb");
        ASSERT_NE(in, nullptr) << reader;
        char text[8] = {};
        EXPECT_EQ(std::fread(text, 1, sizeof text, in), 4u);
        std::fclose(in);
        EXPECT_EQ(std::string(text), "long");
      }
    }
    EXPECT_TRUE(folder.removeFile("slide-12.mvx"));
    EXPECT_TRUE(root.removeFolder(folderName));
  }
}

TEST(Win32Paths, SeparatorsRootsAndDoubleByteCodePages) {
  const struct {
    const char* path;
    const char* name;
    const char* folder;
    bool absolute;
  } cases[] = {
      {"C:\\a\\b.mvx", "b.mvx", "C:\\a", true},
      {"C:/a/b.mvx", "b.mvx", "C:/a", true},
      {"C:\\b.mvx", "b.mvx", "C:\\", true},
      {"C:b.mvx", "b.mvx", "C:", false},
      {"\\b.mvx", "b.mvx", "\\", false},
      {"\\\\server\\share\\b.mvx", "b.mvx", "\\\\server\\share\\", true},
      {"\\\\?\\C:\\a\\b.mvx", "b.mvx", "\\\\?\\C:\\a", true},
      {"\\\\?\\UNC\\server\\share\\b.mvx", "b.mvx", "\\\\?\\UNC\\server\\share\\", true},
      {"a\\\\b.mvx", "b.mvx", "a", false},
      {"a\\b\\", "", "a", false},
      {"b.mvx", "b.mvx", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileNameOf(c.path), c.name);
    EXPECT_EQ(folderOf(c.path), c.folder);
    EXPECT_EQ(isAbsolutePath(c.path), c.absolute);
  }
  EXPECT_EQ(joinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:/a/", "b"), "C:/a/b");
  // In 936 (GBK) 0x5C is also the second byte of characters such as U+4E2A "\x81\x5C": no
  // separator there.
  const std::string gbk = "\x81\x5C";
  if (::GetACP() == 936) {
    EXPECT_EQ(fileNameOf("d\\" + gbk + ".mvx"), gbk + ".mvx");
    EXPECT_EQ(folderOf("d\\" + gbk + "\\x"), "d\\" + gbk);
    EXPECT_EQ(joinPath("d\\" + gbk, "x"), "d\\" + gbk + "\\x");
    EXPECT_EQ(entryNameRefusal(gbk + ".mvx"), "");
    const Scratch scratch;
    const Folder folder = Folder::open(scratch.path());
    ASSERT_TRUE(folder.makeFolder(gbk)) << std::strerror(errno);
    File file = openFile(joinPath(joinPath(scratch.path(), gbk), "x"), Access::kReadWrite,
                         Creation::kCreateNew);
    ASSERT_TRUE(file.valid()) << std::strerror(errno);
    EXPECT_EQ(scratch.names(scratch.wideFile(wide(gbk))), (std::vector<std::wstring>{L"x"}));
  } else {
    EXPECT_EQ(fileNameOf("d\\" + gbk + ".mvx"), ".mvx") << "a separator in a single-byte page";
    EXPECT_NE(entryNameRefusal(gbk + ".mvx"), "");
  }
}

// A junction (a mount point reparse point), as mklink /J makes one.
bool makeJunction(const std::wstring& link, const std::wstring& target, DWORD* error) {
  if (!::CreateDirectoryW(longForm(link).c_str(), nullptr)) return *error = ::GetLastError(), false;
  const HANDLE h =
      ::CreateFileW(longForm(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return *error = ::GetLastError(), false;
  const std::wstring substitute = L"\\??\\" + target;
  const size_t names = (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(16 + names, 0);
  const auto put16 = [&buffer](size_t at, size_t v) {
    buffer[at] = static_cast<unsigned char>(v);
    buffer[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, buffer.size() - 8);                           // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, target.size() * sizeof(wchar_t));            // PrintNameLength
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &got, nullptr);
  *error = made ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!made) ::RemoveDirectoryW(longForm(link).c_str());
  return made;
}

TEST(Win32Links, JunctionsAndSymbolicLinksAreRefusedAsLinks) {
  const Scratch scratch;
  const Scratch outside;
  writeAll(outside.wideFile(L"secret"), "outside");
  DWORD error = 0;
  if (!makeJunction(scratch.wideFile(L"junction"), wide(outside.path()), &error))
    GTEST_SKIP() << "no junction could be made (error " << error
                 << "): wine 8 has no reparse points (FSCTL_SET_REPARSE_POINT is not supported)";
  // A symbolic link too where the system lets this process make one (developer mode or the
  // privilege); it must exist afterwards.
  const bool fileLink =
      ::CreateSymbolicLinkW(scratch.wideFile(L"filelink").c_str(),
                            outside.wideFile(L"secret").c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesW(scratch.wideFile(L"filelink").c_str()) != INVALID_FILE_ATTRIBUTES;
  writeAll(scratch.wideFile(L"file"), "data");
  const Folder folder = Folder::open(scratch.path());
  ASSERT_TRUE(folder.valid());

  struct Case {
    const char* name;
    Kind followed;
  };
  std::vector<Case> links = {{"junction", Kind::kFolder}};
  if (fileLink) links.push_back({"filelink", Kind::kFile});
  for (const Case& c : links) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    ASSERT_TRUE(folder.entryInfo(c.name, &info));
    EXPECT_EQ(info.kind, Kind::kLink);
    ASSERT_TRUE(folder.entryInfo(c.name, &info, true));
    EXPECT_EQ(info.kind, c.followed);
    ASSERT_TRUE(pathInfo(scratch.file(c.name), &info, false));
    EXPECT_EQ(info.kind, Kind::kLink);
    EXPECT_FALSE(folder.openFolder(c.name).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(folder.openFile(c.name, Access::kRead, Creation::kExisting).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(folder.openFile(c.name, Access::kReadWrite, Creation::kCreateOrOpen).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(Folder::open(scratch.file(c.name), false).valid());
    EXPECT_EQ(errno, ENOTDIR);
  }
  EXPECT_TRUE(Folder::open(scratch.file("junction"), true).valid()) << "a host's path may";
  std::vector<Entry> entries;
  ASSERT_TRUE(folder.list(&entries));
  for (const Entry& e : entries)
    EXPECT_EQ(e.kind, e.name == "file" ? Kind::kFile : Kind::kLink) << e.name;
  // Same-or-ancestor walks the real parents: through the junction, outside is reached, not
  // the scratch folder.
  bool answer = true;
  ASSERT_TRUE(isSameOrAncestor(folder, scratch.file("junction"), &answer));
  EXPECT_FALSE(answer);
  // A published file's fixed temporary name where a link was left: the link goes, as a link,
  // and the file is made new in its place; nothing is written through it.
  ASSERT_TRUE(makeJunction(scratch.wideFile(L".set.partial"), wide(outside.path()), &error));
  {
    PublishedFile published;
    ASSERT_TRUE(published.create(folder, ".set.partial", false)) << std::strerror(errno);
    ASSERT_TRUE(published.file().writeAt(0, "mine", 4));
    FileInfo info;
    ASSERT_TRUE(folder.entryInfo(".set.partial", &info));
    EXPECT_EQ(info.kind, Kind::kFile);
  }
  EXPECT_EQ(outside.names(), (std::vector<std::wstring>{L"secret"}));
  // Removing a link removes the link, never what it leads to; removeFolder refuses a link.
  EXPECT_FALSE(folder.removeFolder("junction"));
  EXPECT_EQ(errno, ENOTDIR);
  for (const Case& c : links) EXPECT_TRUE(folder.removeFile(c.name)) << c.name;
  EXPECT_EQ(readAll(outside.wideFile(L"secret")), "outside");
  EXPECT_EQ(scratch.names(), (std::vector<std::wstring>{L"file"}));
}

TEST(Win32Folders, SameOrAncestorAndParentsUpToTheRoot) {
  const Scratch scratch;
  const Folder top = Folder::open(scratch.path());
  ASSERT_TRUE(makeFolderAt(scratch.file("a"))) << std::strerror(errno);
  const Folder a = top.openFolder("a");
  ASSERT_TRUE(a.makeFolder("b"));
  const Folder b = a.openFolder("b");
  const struct {
    const Folder* folder;
    std::string path;
    bool answer;
  } cases[] = {{&a, joinPath(scratch.path(), "a"), true},
               {&a, joinPath(scratch.path(), "a\\b"), true},
               {&a, joinPath(scratch.path(), "a/b/../b"), true},
               {&top, joinPath(scratch.path(), "a\\b"), true},
               {&b, joinPath(scratch.path(), "a"), false},
               {&b, scratch.path(), false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    bool answer = !k.answer;
    ASSERT_TRUE(isSameOrAncestor(*k.folder, k.path, &answer));
    EXPECT_EQ(answer, k.answer);
  }
  // The parents end at the drive's root, which is its own parent.
  Folder current = b.parent();
  FileInfo info, up;
  int steps = 0;
  for (; steps < 64; ++steps) {
    ASSERT_TRUE(current.info(&info));
    Folder next = current.parent();
    ASSERT_TRUE(next.valid()) << std::strerror(errno);
    ASSERT_TRUE(next.info(&up));
    if (up.id == info.id) break;
    current = std::move(next);
  }
  EXPECT_LT(steps, 64);
  FileInfo aInfo, parentInfo;
  ASSERT_TRUE(a.info(&aInfo));
  ASSERT_TRUE(b.parent().info(&parentInfo));
  EXPECT_TRUE(aInfo.id == parentInfo.id);
  // A folder renamed while open is still the same folder, by its identity.
  ASSERT_TRUE(top.rename("a", "renamed")) << std::strerror(errno);
  FileInfo renamed, held;
  ASSERT_TRUE(top.entryInfo("renamed", &renamed));
  ASSERT_TRUE(a.info(&held));
  EXPECT_TRUE(renamed.id == held.id);
  bool answer = false;
  ASSERT_TRUE(isSameOrAncestor(a, joinPath(scratch.path(), "renamed\\b"), &answer));
  EXPECT_TRUE(answer);
}

TEST(Win32Errors, FailuresSayWhatPosixWouldSay) {
  const Scratch scratch;
  writeAll(scratch.wideFile(L"file"), "x");
  const Folder folder = Folder::open(scratch.path());
  ASSERT_TRUE(folder.makeFolder("sub"));
  ASSERT_TRUE(
      folder.openFolder("sub").openFile("inner", Access::kReadWrite, Creation::kCreateNew).valid());
  const struct {
    const char* what;
    std::function<bool()> call;
    int error;
  } cases[] = {
      {"a missing file",
       [&] { return folder.openFile("absent", Access::kRead, Creation::kExisting).valid(); },
       ENOENT},
      {"a missing path",
       [&] {
         return openFile(scratch.file("no\\such\\file"), Access::kRead, Creation::kExisting)
             .valid();
       },
       ENOENT},
      {"a file made twice",
       [&] { return folder.openFile("file", Access::kReadWrite, Creation::kCreateNew).valid(); },
       EEXIST},
      {"a folder opened as a file",
       [&] { return folder.openFile("sub", Access::kRead, Creation::kExisting).valid(); }, EISDIR},
      {"a folder opened as a file by path",
       [&] { return openFile(scratch.file("sub"), Access::kRead, Creation::kExisting).valid(); },
       EISDIR},
      {"a file opened as a folder", [&] { return folder.openFolder("file").valid(); }, ENOTDIR},
      {"a file opened as a folder by path",
       [&] { return Folder::open(scratch.file("file")).valid(); }, ENOTDIR},
      {"a folder that is not empty", [&] { return folder.removeFolder("sub"); }, ENOTEMPTY},
      {"a folder removed as a file", [&] { return folder.removeFile("sub"); }, EISDIR},
      {"a name with a separator",
       [&] { return folder.openFile("sub\\inner", Access::kRead, Creation::kExisting).valid(); },
       EINVAL},
      {"a stream of a file",
       [&] {
         return folder.openFile("file:stream", Access::kReadWrite, Creation::kCreateOrOpen).valid();
       },
       EINVAL},
      {"a name Windows cannot hold",
       [&] { return folder.openFile("a?b", Access::kReadWrite, Creation::kCreateNew).valid(); },
       EINVAL},
      {"a folder made twice", [&] { return folder.makeFolder("sub"); }, EEXIST},
      {"a folder made twice by path", [&] { return makeFolderAt(scratch.file("sub")); }, EEXIST},
      {"a folder in a missing folder", [&] { return makeFolderAt(scratch.file("no\\such")); },
       ENOENT},
      {"a rename of a missing file", [&] { return folder.rename("absent", "other"); }, ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    const bool result = c.call();
    const int error = errno;
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
  }
}

TEST(Win32Library, LoadsOnlyByFullPathAndFindsItsOwnFolder) {
  std::string error;
  // A bare name would be searched for (the current folder among the places): refused even
  // though the system has the DLL.
  EXPECT_FALSE(Library::load("kernel32.dll", &error).valid());
  EXPECT_NE(error, "");
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string systemFolder;
  ASSERT_TRUE(narrow(std::wstring(system, length), &systemFolder));
  error.clear();
  Library kernel = Library::load(joinPath(systemFolder, libraryFileName("kernel32")), &error);
  ASSERT_TRUE(kernel.valid()) << error;
  EXPECT_NE(kernel.symbol("GetCurrentProcessId"), nullptr);
  EXPECT_EQ(kernel.symbol("NoSuchExportAnywhere"), nullptr);
  kernel.pin();
  EXPECT_EQ(libraryFileName("Scopiora"), "Scopiora.dll");
  wchar_t own[MAX_PATH];
  const DWORD ownLength = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  ASSERT_GT(ownLength, 0u);
  std::string ownPath;
  ASSERT_TRUE(narrow(std::wstring(own, ownLength), &ownPath));
  EXPECT_EQ(moduleFolderOf(reinterpret_cast<const void*>(&underWine)), folderOf(ownPath));
}

TEST(Win32System, FactsAndAWakeThatEndsAWait) {
  EXPECT_GE(usableCores(), 1);
  EXPECT_LE(usableCores(), static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
  // The environment as the system keeps it, names without case.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PYRAVERT_WIN32_TEST", L"value"));
  bool found = false;
  for (const std::string& entry : environmentEntries()) {
    EXPECT_NE(entry.front(), '=') << "the drives' current folders are no variables";
    found |= entry == "PYRAVERT_WIN32_TEST=value";
  }
  EXPECT_TRUE(found);
  std::tm parts{};
  ASSERT_TRUE(utcParts(4102444800, &parts));  // 2100-01-01, past 2038
  EXPECT_EQ(parts.tm_year, 200);
  EXPECT_EQ(utcSeconds(parts), 4102444800);
  // A wake ends one wait; none is left over for the next takePending.
  Interrupts::takeOver();
  std::thread waker([] { Interrupts::wake(); });
  EXPECT_EQ(Interrupts::wait(), kNoInterrupt);
  waker.join();
  EXPECT_EQ(Interrupts::takePending(), kNoInterrupt);
  std::thread named([] { nameCurrentThread("pyravert-test"); });
  nameThread(named, "pyravert-named");
  named.join();
}

// Runs this test program again as a child, in a process group and console of its own, with
// PYRAVERT_WIN32_CHILD set to `role` and only the test `test`; stopped by its handle whatever
// happens. Its exit status, or -1 when it did not end within a minute.
class Child {
 public:
  Child(const char* role, const char* test) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_GT(length, 0u);
    std::wstring command =
        L"\"" + std::wstring(self, length) + L"\" --gtest_filter=" + wide(std::string(test));
    ::SetEnvironmentVariableW(L"PYRAVERT_WIN32_CHILD", wide(std::string(role)).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE, nullptr, nullptr,
                                &startup, &process_) != 0;
    ::SetEnvironmentVariableW(L"PYRAVERT_WIN32_CHILD", nullptr);
    EXPECT_TRUE(started_) << ::GetLastError();
  }
  ~Child() {
    if (!started_) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
      ::TerminateProcess(process_.hProcess, 99);
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  long status() {
    if (!started_ || ::WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

std::string childRole() {
  wchar_t role[32] = {};
  const DWORD got = ::GetEnvironmentVariableW(L"PYRAVERT_WIN32_CHILD", role, 32);
  std::string narrowRole;
  if (got == 0 || got >= 32 || !narrow(std::wstring(role, got), &narrowRole)) return "";
  return narrowRole;
}

// The marker an atexit handler of the child writes (which exitNow must not run): named by the
// parent, passed on in the environment.
std::wstring exitMarker() {
  wchar_t path[MAX_PATH] = {};
  const DWORD got = ::GetEnvironmentVariableW(L"PYRAVERT_WIN32_MARKER", path, MAX_PATH);
  if (got > 0 && got < MAX_PATH) return std::wstring(path, got);
  const DWORD length = ::GetTempPathW(MAX_PATH, path);
  return std::wstring(path, length) + L"pyravert-exit-marker-" +
         std::to_wstring(::GetCurrentProcessId());
}

TEST(Win32Process, CtrlBreakComesAsAnInterruptToTheWaitingThread) {
  if (childRole() == "interrupt") {
    Interrupts::takeOver();
    // Ctrl-Break to this process's own group, alone on its console.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) exitNow(3);
    exitNow(Interrupts::wait() == kInterruptSignal ? 42 : 1);
  }
  Child child("interrupt", "Win32Process.CtrlBreakComesAsAnInterruptToTheWaitingThread");
  const long status = child.status();
  if (status == 3) GTEST_SKIP() << "the child has no console to send Ctrl-Break on";
  EXPECT_EQ(status, 42) << "the interrupt reached wait() as SIGINT and ended nothing by itself";
}

TEST(Win32Process, ExitNowEndsAtOnceWithItsStatus) {
  if (childRole() == "exit") {
    std::atexit([] { writeAll(exitMarker(), "ran"); });
    exitNow(7);
  }
  const std::wstring marker = exitMarker();
  ::DeleteFileW(marker.c_str());  // a leftover of an earlier run
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PYRAVERT_WIN32_MARKER", marker.c_str()));
  Child child("exit", "Win32Process.ExitNowEndsAtOnceWithItsStatus");
  ::SetEnvironmentVariableW(L"PYRAVERT_WIN32_MARKER", nullptr);
  EXPECT_EQ(child.status(), 7);
  EXPECT_EQ(::GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES)
      << "no atexit handler ran";
  ::DeleteFileW(marker.c_str());
}

}  // namespace
}  // namespace pyravert::platform
