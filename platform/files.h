// Files and folders as the system uses them, over POSIX or Win32 (platform/posix, platform/win32).
// Nothing outside platform/ includes an operating-system header: every file, folder, lock and
// sync goes through here.
//
// Errors: a call that fails returns false (or an invalid object) and leaves the reason in
// errno as a POSIX error number on every platform (Win32 errors are mapped to the nearest
// one: ERROR_SHARING_VIOLATION to EBUSY, ERROR_ACCESS_DENIED to EACCES, ...), so that a
// caller's message can use std::strerror(errno) alike everywhere. errno never crosses a
// library boundary: a library reports its caller's errors through its own exports.
//
// Paths and names are narrow strings in the host's encoding: bytes (UTF-8 by convention) on
// Linux, the process's ANSI code page on Windows, where they are turned into UTF-16 for the W
// calls and names found on disk are turned back (Entry::hostEncodable says when a name cannot
// be). Folders are opened once and everything below them is reached relative to the opened
// folder, never following a symbolic link or any other reparse point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pyravert::platform {

// What an entry is. kLink is a symbolic link or, on Windows, any reparse point (junctions
// included): never followed where an entry is judged.
enum class Kind { kMissing, kFile, kFolder, kLink, kFifo, kDevice, kSocket, kOther };

// A file's identity: the device (volume serial) and the file's number on it (the inode, or
// the 128-bit file ID). Two open files are the same file when their identities are equal.
struct FileId {
  uint64_t device = 0;
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  Kind kind = Kind::kMissing;
  int64_t size = 0;
  FileId id;
  uint64_t links = 0;       // names the file has (hard links)
  int64_t modifiedNs = 0;   // last change of the data, ns since 1970 UTC
  int64_t changedNs = 0;    // last change of data or attributes (the creation time on Windows
                            // when it has no such time, so that a replaced file still shows)
};

// The words for a kind ("a folder", "a FIFO", ...), as reasons show it.
const char* kindText(Kind kind);

// What a file is opened for.
enum class Access { kRead, kReadWrite };
// Whether it must exist, may be made, or must be made.
enum class Creation { kExisting, kCreateOrOpen, kCreateNew };

// An open file. Reads and writes name their offset; none moves a position another call relies
// on. Moves, never copies; closes on destruction (close() reports what a close reports).
class File {
 public:
  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const;
  explicit operator bool() const { return valid(); }

  // Reads up to length bytes at offset; *got is how many (0 at the end). false on an error.
  bool readSome(int64_t offset, void* out, size_t length, size_t* got) const;
  // Reads exactly length bytes at offset; false (errno EIO... or 0 for the end) otherwise.
  bool readAt(int64_t offset, void* out, size_t length) const;
  // Writes all of length bytes at offset (the file grows as needed).
  bool writeAt(int64_t offset, const void* data, size_t length);
  // Writes the parts one after another from offset, all of them, with as few calls as the
  // system allows (writev, then pwritev where there is no position to keep).
  struct Part {
    const void* data;
    size_t length;
  };
  bool writeGatheredAt(int64_t offset, const Part* parts, size_t count);
  bool truncate(int64_t size);
  // Sets the file's permission bits (POSIX mode bits, e.g. 0644), whatever the umask; on
  // Windows, where files carry no such bits, nothing is done and true is returned.
  bool setPermissions(unsigned mode);
  bool info(FileInfo* out) const;
  // The data (and the size) on the disk; the file's other attributes too with sync().
  bool dataSync();
  bool sync();
  // Hands [offset, offset + length) to the system's writeback now, without waiting (a hint:
  // nothing is reported, and where there is no such call it does nothing).
  void startWriteBack(int64_t offset, int64_t length);
  // The file's advisory lock, held by this open file (two opens exclude each other in one
  // process too): the whole file's flock on Linux, one byte far past any data on Windows (a
  // whole-file lock there would stop readers: Windows locks are mandatory). Exclusive or
  // shared, never waiting; false with errno EWOULDBLOCK when another holder has it. A file
  // system without locks reports ENOLCK.
  bool tryLock(bool exclusive);
  // Waits for the lock.
  bool lock(bool exclusive);
  void unlock();
  // A second handle of the same open file (one lock, one position), for a sync on another
  // thread or a stream.
  File duplicate() const;
  // A stdio stream ("wb", binary) that owns a duplicate of this file: for writers that buffer
  // through stdio. null with errno on failure.
  std::FILE* openStream() const;
  bool close();

  struct Handle;  // the platform's own; kept opaque here

 private:
  friend class Folder;
  friend File openFile(const std::string&, Access, Creation, bool);
  friend bool copyBytes(const File&, int64_t, File&, int64_t, int64_t);
  friend std::string readerPathOf(const File&);
  explicit File(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// One entry of a folder's listing.
struct Entry {
  std::string name;
  Kind kind = Kind::kOther;  // as the listing tells it, without following a link; kOther when it
                             // does not tell (then ask entryInfo)
  bool hostEncodable = true;  // false: the name has no exact form in the host's encoding (a
                              // Windows name outside the code page); `name` is then a lossy
                              // rendering that must not be opened
};

// An open folder: the place everything below it is reached from.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at path, following links on the way (as a host's path is meant); with
  // followLast false a link or reparse point as the last component is refused with ENOTDIR,
  // as an entry that is no folder is.
  static Folder open(const std::string& path, bool followLast = true);

  bool valid() const;
  explicit operator bool() const { return valid(); }
  const std::string& path() const { return path_; }  // as it was opened, for messages

  // The child folder `name`, never through a link (ELOOP for a link, ENOTDIR for a file).
  Folder openFolder(const std::string& name) const;
  // The parent, through "..": the real parent whatever the path went through.
  Folder parent() const;
  // The file `name`, never through a link (ELOOP), and never blocking on a FIFO or device
  // (nonBlocking: opened without waiting, refused unless a regular file when checked).
  // A file it makes gets createMode (less the umask) on POSIX; Windows ignores it.
  File openFile(const std::string& name, Access access, Creation creation,
                bool nonBlocking = false, unsigned createMode = 0666) const;
  bool makeFolder(const std::string& name) const;  // EEXIST when it exists
  // What the entry is, the entry itself (a link is kLink), or with followLinks what it leads to.
  bool entryInfo(const std::string& name, FileInfo* out, bool followLinks = false) const;
  bool removeFile(const std::string& name) const;    // a file or a link, never a folder
  bool removeFolder(const std::string& name) const;  // an empty folder
  // Renames within this folder, replacing a file of the new name (atomically, and written
  // through to the disk where the system offers it).
  bool rename(const std::string& from, const std::string& to) const;
  // The folder's entries to the disk, so that a rename survives a power loss; true where the
  // system syncs entries itself or cannot sync a folder (EINVAL on Linux).
  bool sync() const;
  bool info(FileInfo* out) const;
  // Every entry but "." and "..", in the order the system gives them.
  bool list(std::vector<Entry>* out) const;

  struct Handle;

 private:
  explicit Folder(std::unique_ptr<Handle> handle, std::string path);
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

// A file by path, following links on the way (the host's own path): for slides, attribute
// files and the command line's files.
File openFile(const std::string& path, Access access, Creation creation,
              bool nonBlocking = false);
// Makes the folder at path (one level; its parent must exist). EEXIST when there is an entry of
// that name.
bool makeFolderAt(const std::string& path);
// What path is; followLinks false judges the last component itself.
bool pathInfo(const std::string& path, FileInfo* out, bool followLinks = true);

// Whether the entry `name` of folder still is the file open as `file` (nobody removed or
// replaced it meanwhile), judged without following a link.
bool entryIsFile(const Folder& folder, const std::string& name, const File& file);

// Copies length bytes of `from` at fromOffset to `to` at toOffset, in the kernel where the
// system can (copy_file_range), else through a buffer. false with errno (EIO when `from` ended
// first).
bool copyBytes(const File& from, int64_t fromOffset, File& to, int64_t toOffset, int64_t length);

// A path by which another library (libtiff, libvips, DCMTK) opens this same open file, so that
// no path is looked up again between a check of the file and its reading: /proc/self/fd/N on
// Linux (valid while `file` stays open), the file's final path on Windows. "" when there is none.
std::string readerPathOf(const File& file);

// Whether `folder` is the folder at `path` or one of its parents (walking up through the real
// parents). false with errno when it cannot be told.
bool isSameOrAncestor(const Folder& folder, const std::string& path, bool* answer);

}  // namespace pyravert::platform
