// Files and folders over POSIX: descriptors, and every call below a folder relative to its
// descriptor (openat, fstatat, unlinkat, renameat), never following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace pyravert::platform {

// Holds the descriptor without closing it: there is no destructor here, so resetting handle_ alone
// would leak the descriptor. File::close() takes the number out first and closes it.
struct File::Handle {
  int fd = -1;
};

// As with File::Handle, a bare number: Folder's destructor and move assignment close it themselves
// before the handle goes.
struct Folder::Handle {
  int fd = -1;
};

namespace {

// The seconds are widened before the multiplication so that it is done in 64 bits. A time before
// 1970 works too: tv_sec -1 with tv_nsec 500000000 gives -500000000.
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  if (S_ISFIFO(mode)) return Kind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::kDevice;
  if (S_ISSOCK(mode)) return Kind::kSocket;
  return Kind::kOther;
}

// Sets every field of *out, so nothing from an earlier use remains. The inode number fits in low,
// and high stays 0, which keeps FileId comparisons consistent between all callers here.
void fill(const struct stat& s, FileInfo* out) {
  out->kind = kindOf(s.st_mode);
  out->size = static_cast<int64_t>(s.st_size);
  out->id = FileId{static_cast<uint64_t>(s.st_dev), 0, static_cast<uint64_t>(s.st_ino)};
  out->links = static_cast<uint64_t>(s.st_nlink);
  out->modifiedNs = nanoseconds(s.st_mtim);
  out->changedNs = nanoseconds(s.st_ctim);
}

// O_CLOEXEC keeps the descriptor out of programs the process starts, and O_NOCTTY keeps a terminal
// opened by path from becoming the controlling one. kExisting adds no flag, so a missing file
// fails with ENOENT; O_EXCL makes kCreateNew fail with EEXIST when the name is taken.
int openFlags(Access access, Creation creation, bool nonBlocking) {
  int flags = (access == Access::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY;
  if (creation == Creation::kCreateOrOpen) flags |= O_CREAT;
  if (creation == Creation::kCreateNew) flags |= O_CREAT | O_EXCL;
  if (nonBlocking) flags |= O_NONBLOCK;
  return flags;
}

// A descriptor opened without blocking (a FIFO or device must not stall the caller) is made
// blocking again once it is known to be a regular file: reads and writes of files never block
// anyway, and the flag would only surprise a later user of the descriptor.
int finishOpen(int fd, bool nonBlocking) {
  if (fd < 0 || !nonBlocking) return fd;
  struct stat info {};
  // Anything but a regular file keeps O_NONBLOCK and is still returned open, so a caller that
  // passed nonBlocking has to judge the kind itself through info().
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a hint, see above
  }
  return fd;
}

// Whole-file advisory locks (flock): held by the open file, not the process, so that two opens
// in one process exclude each other as two processes do, and they stop no reader (Linux locks
// are advisory). The other programs that look at our files (hosts, scripts, older versions of
// this system) use the same lock.
bool lockFile(int fd, bool exclusive, bool wait) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0) return true;
    // A signal may interrupt the waiting form, which then starts over. With LOCK_NB a lock held
    // elsewhere ends here with EWOULDBLOCK.
    if (errno != EINTR) return false;
  }
}

}  // namespace

// ---- File ----

File::File() = default;
File::File(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A failure of this close is lost, so a writer that needs to know calls close() first; the
// destructor then finds nothing to do.
File::~File() { close(); }
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before its number is overwritten. The self-assignment
    // test above keeps this from closing the very file being moved.
    close();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

// False after default construction, a move away or close(), when handle_ is null, and also for fd
// -1, which openStream() leaves in its copy once the stream has taken over.
bool File::valid() const { return handle_ && handle_->fd >= 0; }

bool File::readSome(int64_t offset, void* out, size_t length, size_t* got) const {
  *got = 0;
  // The comma expression sets errno and yields false in one statement; the other methods use the
  // same form for an invalid object.
  if (!valid()) return errno = EBADF, false;
  for (;;) {
    // pread takes its offset as an argument and leaves the descriptor's position alone, so
    // duplicates that share the position do not disturb each other. It may return less than
    // length; readAt() loops for the rest.
    const ssize_t n = ::pread(handle_->fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    *got = static_cast<size_t>(n);
    return true;
  }
}

bool File::writeAt(int64_t offset, const void* data, size_t length) {
  if (!valid()) return errno = EBADF, false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(handle_->fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Without this a call that writes nothing would repeat for ever, since length would not
    // shrink. On any failure the bytes written by earlier rounds stay in the file.
    if (n == 0) return errno = EIO, false;
    bytes += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Works on its own list of parts, because a short write has to move the start of a part forward
// and the caller's array is const. Empty parts are left out, so that a result of 0 bytes always
// means no progress and never a batch with nothing in it.
bool File::writeGatheredAt(int64_t offset, const Part* parts, size_t count) {
  if (!valid()) return errno = EBADF, false;
  std::vector<iovec> rest;
  rest.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (parts[i].length > 0)
      rest.push_back({const_cast<void*>(parts[i].data), parts[i].length});
  size_t first = 0;
  while (first < rest.size()) {
    // One call takes at most IOV_MAX parts. With a limit of 1024, 2500 parts go out as 1024, 1024
    // and 452 if each call writes its whole batch.
    const int batch = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(handle_->fd, rest.data() + first, batch, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return errno = EIO, false;
    // Example: parts of 10, 20 and 5 bytes, and n is 15. The offset moves by 15, the first part is
    // passed whole and leaves done at 5, and the second then starts 5 bytes in with 15 left, so
    // the next call offers 20 bytes.
    offset += n;
    // Past the parts written whole; into the one written in part.
    size_t done = static_cast<size_t>(n);
    while (first < rest.size() && done >= rest[first].iov_len) done -= rest[first++].iov_len;
    if (first < rest.size()) {
      rest[first].iov_base = static_cast<unsigned char*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
    }
  }
  return true;
}

bool File::truncate(int64_t size) {
  if (!valid()) return errno = EBADF, false;
  // Works both ways: a larger size extends the file, and the added range reads as zeros.
  return ::ftruncate(handle_->fd, static_cast<off_t>(size)) == 0;
}

bool File::setPermissions(unsigned mode) {
  if (!valid()) return errno = EBADF, false;
  // fchmod sets the bits exactly, unlike the mode given at creation: 0666 under umask 027 makes a
  // 0640 file, and setPermissions(0644) then makes it 0644.
  return ::fchmod(handle_->fd, static_cast<mode_t>(mode)) == 0;
}

bool File::info(FileInfo* out) const {
  if (!valid()) return errno = EBADF, false;
  struct stat s {};
  // Asks the descriptor, not a name, so the answer is about the open file even after its name was
  // removed or given to another file.
  if (::fstat(handle_->fd, &s) != 0) return false;
  fill(s, out);
  return true;
}

bool File::dataSync() {
  if (!valid()) return errno = EBADF, false;
  return ::fdatasync(handle_->fd) == 0;
}

bool File::sync() {
  if (!valid()) return errno = EBADF, false;
  return ::fsync(handle_->fd) == 0;
}

// Gives no durability by itself: sync_file_range writes neither the file's metadata nor the disk's
// own cache, so dataSync() or sync() is still needed.
void File::startWriteBack(int64_t offset, int64_t length) {
  if (!valid()) return;
  // Only a hint: the result is not examined, since the sync that makes the file durable
  // reports any failure.
  (void)::sync_file_range(handle_->fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

bool File::tryLock(bool exclusive) {
  if (!valid()) return errno = EBADF, false;
  return lockFile(handle_->fd, exclusive, false);
}

bool File::lock(bool exclusive) {
  if (!valid()) return errno = EBADF, false;
  return lockFile(handle_->fd, exclusive, true);
}

void File::unlock() {
  if (valid()) (void)::flock(handle_->fd, LOCK_UN);  // releasing what is not held is no harm
}

// The duplicate shares the flock: unlock() through either handle releases it for both, while
// closing one leaves it held until the last is closed. BackgroundSync keeps such a duplicate for
// its whole life, so closing the original alone does not free the lock.
File File::duplicate() const {
  if (!valid()) return errno = EBADF, File();
  const int fd = ::fcntl(handle_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return File();
  return File(std::unique_ptr<Handle>(new Handle{fd}));
}

std::FILE* File::openStream() const {
  File copy = duplicate();
  if (!copy.valid()) return nullptr;
  std::FILE* stream = ::fdopen(copy.handle_->fd, "wb");
  // Both would otherwise close the same descriptor, once in fclose and once in copy's destructor.
  // When fdopen fails the number stays in copy, which closes it.
  if (stream != nullptr) copy.handle_->fd = -1;  // the stream owns it now
  return stream;
}

bool File::close() {
  if (!valid()) {
    handle_.reset();
    return true;
  }
  const int fd = handle_->fd;
  // Forgetting the handle before the system call makes a second close() or the destructor
  // harmless; otherwise it could close a number the system has since given to another file.
  handle_.reset();
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  return ::close(fd) == 0;
}

File openFile(const std::string& path, Access access, Creation creation, bool nonBlocking) {
  const int fd = finishOpen(::open(path.c_str(), openFlags(access, creation, nonBlocking), 0666),
                            nonBlocking);
  if (fd < 0) return File();
  return File(std::unique_ptr<File::Handle>(new File::Handle{fd}));
}

bool makeFolderAt(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool pathInfo(const std::string& path, FileInfo* out, bool followLinks) {
  struct stat s {};
  if ((followLinks ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s)) != 0) {
    // A missing entry still returns false, but *out then reads kMissing. Other errors, such as
    // EACCES, leave *out as it was, so the caller tells the two apart by errno.
    if (errno == ENOENT) *out = FileInfo{};
    return false;
  }
  fill(s, out);
  return true;
}

// ---- Folder ----

Folder::Folder() = default;
Folder::Folder(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Folder::~Folder() {
  if (handle_ && handle_->fd >= 0) ::close(handle_->fd);  // read only: nothing to learn
}
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ && handle_->fd >= 0) ::close(handle_->fd);  // read only, as above
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool Folder::valid() const { return handle_ && handle_->fd >= 0; }

Folder Folder::open(const std::string& path, bool followLast) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
  if (fd < 0) return Folder();
  return Folder(std::unique_ptr<Handle>(new Handle{fd}), path);
}

// Expects a bare name (see isBareName): O_NOFOLLOW judges only the last component, and an absolute
// name would ignore this folder's descriptor. The joined path is for messages and is not opened
// again.
Folder Folder::openFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, Folder();
  const int fd = ::openat(handle_->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Folder();
  return Folder(std::unique_ptr<Handle>(new Handle{fd}), path_ + "/" + name);
}

Folder Folder::parent() const {
  if (!valid()) return errno = EBADF, Folder();
  const int fd = ::openat(handle_->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Folder();
  return Folder(std::unique_ptr<Handle>(new Handle{fd}), path_ + "/..");
}

File Folder::openFile(const std::string& name, Access access, Creation creation,
                      bool nonBlocking, unsigned createMode) const {
  if (!valid()) return errno = EBADF, File();
  const int fd = finishOpen(
      ::openat(handle_->fd, name.c_str(), openFlags(access, creation, nonBlocking) | O_NOFOLLOW,
               static_cast<mode_t>(createMode)),
      nonBlocking);
  if (fd < 0) return File();
  return File(std::unique_ptr<File::Handle>(new File::Handle{fd}));
}

bool Folder::makeFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  return ::mkdirat(handle_->fd, name.c_str(), 0777) == 0;
}

bool Folder::entryInfo(const std::string& name, FileInfo* out, bool followLinks) const {
  if (!valid()) return errno = EBADF, false;
  struct stat s {};
  if (::fstatat(handle_->fd, name.c_str(), &s, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) *out = FileInfo{};
    return false;
  }
  fill(s, out);
  return true;
}

bool Folder::removeFile(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  return ::unlinkat(handle_->fd, name.c_str(), 0) == 0;
}

bool Folder::removeFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  return ::unlinkat(handle_->fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool Folder::rename(const std::string& from, const std::string& to) const {
  if (!valid()) return errno = EBADF, false;
  // Atomic for anyone looking the name up, but not yet on the disk: that takes sync() on this
  // folder afterwards.
  return ::renameat(handle_->fd, from.c_str(), handle_->fd, to.c_str()) == 0;
}

bool Folder::sync() const {
  if (!valid()) return errno = EBADF, false;
  // A file system that cannot sync a folder (EINVAL) has nothing more to offer.
  return ::fsync(handle_->fd) == 0 || errno == EINVAL;
}

bool Folder::info(FileInfo* out) const {
  if (!valid()) return errno = EBADF, false;
  struct stat s {};
  if (::fstat(handle_->fd, &s) != 0) return false;
  fill(s, out);
  return true;
}

bool Folder::list(std::vector<Entry>* out) const {
  out->clear();
  if (!valid()) return errno = EBADF, false;
  // A descriptor of its own: the listing's position must not be this folder's.
  const int fd = ::openat(handle_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // fdopendir took over fd, so closedir is what closes it on each return below.
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells them apart; after an error *out keeps the entries
    // read so far.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno == 0;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Entry e;
    e.name = entry->d_name;
    switch (entry->d_type) {
      case DT_REG:
        e.kind = Kind::kFile;
        break;
      case DT_DIR:
        e.kind = Kind::kFolder;
        break;
      case DT_LNK:
        e.kind = Kind::kLink;
        break;
      case DT_FIFO:
        e.kind = Kind::kFifo;
        break;
      case DT_CHR:
      case DT_BLK:
        e.kind = Kind::kDevice;
        break;
      case DT_SOCK:
        e.kind = Kind::kSocket;
        break;
      default:
        e.kind = Kind::kOther;
        break;
    }
    out->push_back(std::move(e));
  }
}

// Copies in rounds, in the kernel first and through a buffer once the system refuses. A length of
// 0 succeeds without touching either file.
bool copyBytes(const File& from, int64_t fromOffset, File& to, int64_t toOffset, int64_t length) {
  if (!from.valid() || !to.valid()) return errno = EBADF, false;
  loff_t in = static_cast<loff_t>(fromOffset);
  loff_t out = static_cast<loff_t>(toOffset);
  bool kernel = true;  // until the system says it cannot copy between these two files
  std::vector<unsigned char> chunk;
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 30));
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(from.handle_->fd, &in, to.handle_->fd, &out, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // in, out and length already count what was copied, so the buffer path carries on from
        // there instead of starting again.
        kernel = false;
        continue;
      }
      if (n < 0) return false;
    } else {
      if (chunk.empty()) chunk.resize(size_t{1} << 20);
      size_t got = 0;
      if (!from.readSome(in, chunk.data(), std::min(want, chunk.size()), &got)) return false;
      if (got > 0 && !to.writeAt(out, chunk.data(), got)) return false;
      n = static_cast<ssize_t>(got);
      in += n;
      // Only this branch moves the offsets by hand; copy_file_range advances in and out itself
      // through the pointers.
      out += n;
    }
    if (n == 0) return errno = EIO, false;  // the source ended first
    length -= n;
  }
  return true;
}

std::string readerPathOf(const File& file) {
  if (!file.valid()) return "";
  return "/proc/self/fd/" + std::to_string(file.handle_->fd);
}

// Compares identities, not path text, going up from path. For folder /a and path /a/b/c it checks
// c, b, then a, and answers true; for /x it checks x and the root and answers false. The return
// value only says whether the walk could be completed.
bool isSameOrAncestor(const Folder& folder, const std::string& path, bool* answer) {
  *answer = false;
  FileInfo target;
  if (!folder.info(&target)) return false;
  Folder current = Folder::open(path);
  FileInfo info;
  if (!current.valid() || !current.info(&info)) return false;
  for (;;) {
    if (info.id == target.id) return *answer = true, true;
    Folder up = current.parent();
    FileInfo upInfo;
    if (!up.valid() || !up.info(&upInfo)) return false;
    if (upInfo.id == info.id) return true;  // the root is its own parent
    // The move closes the folder just left, so the walk holds no more than two descriptors of its
    // own however deep the path is.
    current = std::move(up);
    info = upInfo;
  }
}

}  // namespace pyravert::platform
