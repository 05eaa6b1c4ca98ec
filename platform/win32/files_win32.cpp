// Files and folders over Win32 and NT: handles shared for reading, writing and deleting alike,
// every read and write at an explicit offset (OVERLAPPED: the handle's file pointer is never
// relied on), and everything below a folder opened relative to the folder's handle
// (NtCreateFile with OBJECT_ATTRIBUTES.RootDirectory) on the reparse point itself, never
// through it: symbolic links and junctions alike are refused where a link is.
//
// Names below a folder reach NTFS exactly as given, without Win32's reading of a path (no
// device names, no dropped trailing dots): a name another program made through \\?\ is found
// as it is, and a name Win32 could not give back by its path is never made (EINVAL).
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/win32/text_win32.h"

namespace pyravert::platform {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    (void)::CloseHandle(handle);  // a read-only or abandoned handle: nothing to learn
  }
};
// Never INVALID_HANDLE_VALUE: a failed open is stored as empty.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle owned(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder's handle is opened for: listing it, reaching below it, its identity.
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// One read or write asks for at most this much (the calls take a DWORD).
constexpr size_t kLargestTransfer = size_t{1} << 30;

// The lock is one byte at 2^63 - 2, past any data a file can hold: Windows locks are
// mandatory, and a lock over the data would stop the readers a lock must not stop.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

OVERLAPPED lockByte() {
  OVERLAPPED o{};
  o.Offset = kLockOffsetLow;
  o.OffsetHigh = kLockOffsetHigh;
  return o;
}

// Windows ties a byte-range lock to the handle it was taken through, and a lock outlives a
// close only while another handle of the same open file remains. So that a duplicate holds
// the lock whichever File took it (as flock's stays with the open file on Linux), the lock is
// taken through a handle of its own, made at the first lock and shared by every duplicate:
// it goes when the last of them closes or unlock() is called.
struct LockHolder {
  std::mutex guard;  // guards handle and held; held through a waiting lock()
  UniqueHandle handle;
  enum class Held { kNone, kShared, kExclusive } held = Held::kNone;
};

}  // namespace

struct File::Handle {
  UniqueHandle handle;
  bool writable = false;
  std::shared_ptr<LockHolder> lock;  // the same for every duplicate
  // The file's volume as FileInfo's device, taken at the open (0 for no disk file): a file
  // never leaves its volume while open, and wine tells 0 for a file renamed since.
  uint64_t device = 0;
};

struct Folder::Handle {
  UniqueHandle handle;
  uint64_t device = 0;  // as File::Handle's
};

namespace {

int64_t nanoseconds(const LARGE_INTEGER& time) {
  // 100 ns ticks since 1601; kept within what int64_t nanoseconds since 1970 can hold.
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  constexpr int64_t kLimit = INT64_MAX / 100;
  const int64_t ticks = std::clamp<int64_t>(time.QuadPart - kTicksTo1970, -kLimit, kLimit);
  return ticks * 100;
}

Kind kindOfAttributes(DWORD attributes, bool reparseIsLink) {
  if (reparseIsLink && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::kFolder;
  return Kind::kFile;
}

bool attributesOf(HANDLE handle, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return win32::failFromLastError();
  *attributes = info.dwFileAttributes;
  return true;
}

// What the open handle is. reparseIsLink: the handle was opened on the entry itself (a reparse
// point is then kLink); a handle opened through links reports what it reached, and a reparse
// point reached that way is one its file system serves as a file (deduplicated, cloud).
bool infoOf(HANDLE handle, FileInfo* out, bool reparseIsLink) {
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS)
    return win32::failFromLastError();
  if (type != FILE_TYPE_DISK) {  // a device (NUL, CON, COM1) or a pipe: no file data
    *out = FileInfo{};
    out->kind = Kind::kDevice;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION file{};
  if (!::GetFileInformationByHandle(handle, &file)) return win32::failFromLastError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return win32::failFromLastError();
  FileInfo info;
  info.kind = kindOfAttributes(file.dwFileAttributes, reparseIsLink);
  info.size =
      static_cast<int64_t>((static_cast<uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow);
  info.links = file.nNumberOfLinks;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    info.id.device = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof(uint64_t));
    std::memcpy(&info.id.low, id.FileId.Identifier, sizeof info.id.low);
    std::memcpy(&info.id.high, id.FileId.Identifier + sizeof info.id.low, sizeof info.id.high);
  } else {
    // Before Windows 8, or a file system without 128-bit IDs: the 64-bit file index, which
    // every handle of that volume gets alike.
    info.id.device = file.dwVolumeSerialNumber;
    info.id.low = (static_cast<uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
  }
  info.modifiedNs = nanoseconds(basic.LastWriteTime);
  // FAT keeps no change time: its creation time still shows a replaced file.
  info.changedNs =
      nanoseconds(basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime : basic.CreationTime);
  *out = info;
  return true;
}

// The volume as infoOf gives it, 0 when the handle is no disk file's or cannot tell.
uint64_t volumeOf(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return 0;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id))
    return id.VolumeSerialNumber;
  BY_HANDLE_FILE_INFORMATION file{};
  return ::GetFileInformationByHandle(handle, &file) ? file.dwVolumeSerialNumber : 0;
}

Folder::Handle* newFolderHandle(UniqueHandle handle) {
  auto* made = new Folder::Handle;
  made->device = volumeOf(handle.get());
  made->handle = std::move(handle);
  return made;
}

// An open file's handle, its volume taken now (see File::Handle::device).
File::Handle* newFileHandle(HANDLE handle, bool writable,
                            std::shared_ptr<LockHolder> lock = nullptr, uint64_t device = 0) {
  auto* made = new File::Handle;
  made->handle = owned(handle);
  made->writable = writable;
  made->lock = lock != nullptr ? std::move(lock) : std::make_shared<LockHolder>();
  made->device = device != 0 ? device : volumeOf(handle);
  return made;
}

// A name below a folder, in UTF-16. One component only: a separator would walk through
// folders (and their links) unchecked and ':' would open a stream of the file.
bool entryName(const std::string& name, std::wstring* out) {
  if (name.empty()) return errno = ENOENT, false;
  if (name == "." || name == "..") return errno = EINVAL, false;
  if (!win32::toWide(name, out)) return false;
  if (out->find_first_of(L"\\/:") != std::wstring::npos) return errno = EINVAL, false;
  if (out->size() > 32767) return errno = ENAMETOOLONG, false;
  return true;
}

// As entryName, for a name about to be made: also one Win32 could name by its path.
bool newEntryName(const std::string& name, std::wstring* out) {
  if (!entryName(name, out)) return false;
  if (!entryNameRefusal(name).empty()) return errno = EINVAL, false;
  return true;
}

// Opens `name` relative to the folder's handle. With FILE_OPEN_REPARSE_POINT in options the
// last component is opened as itself, never followed. An empty handle with errno, and the
// status in *status, otherwise.
UniqueHandle openRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                          ULONG disposition, ULONG options, NTSTATUS* status = nullptr) {
  const win32::NtCreateFileFunction create = win32::ntdll().createFile;
  if (create == nullptr) return errno = ENOSYS, UniqueHandle();
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());  // read only: ObjectName is an input
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));  // checked by entryName
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  // Case-insensitive as every Win32 open is.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS result =
      create(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
             kShareAll, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status != nullptr) *status = result;
  if (result < 0) return errno = win32::errnoFromStatus(result), UniqueHandle();
  return owned(handle);
}

// Whether the entry `name` of the folder is itself a reparse point (false when it cannot
// tell): a failure to open it as a file or a folder may be the link's.
bool entryIsLink(HANDLE folder, const std::wstring& name) {
  const int error = errno;
  const UniqueHandle entry =
      openRelative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  DWORD attributes = 0;
  const bool link = entry != nullptr && attributesOf(entry.get(), &attributes) &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  errno = error;
  return link;
}

// The NT information classes of a rename and a deletion, with POSIX semantics (Ex) and without.
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

// Whether a call failed only because the system or its file system lacks the class or flag
// asked for (an older Windows, FAT, a network share, wine).
bool unsupported(NTSTATUS status) {
  return status == win32::kStatusInvalidInfoClass || status == win32::kStatusInvalidParameter ||
         status == win32::kStatusNotSupported || status == win32::kStatusNotImplemented;
}

NTSTATUS setInformation(HANDLE handle, void* information, size_t size,
                        FILE_INFORMATION_CLASS kind) {
  const win32::NtSetInformationFileFunction set = win32::ntdll().setInformation;
  if (set == nullptr) return win32::kStatusNotImplemented;
  IO_STATUS_BLOCK io{};
  return set(handle, &io, information, static_cast<ULONG>(size), kind);
}

// Renames the open entry to `name` in `folder` (the folder it is in), replacing a file of that
// name when replace; *posix says whether the system took POSIX semantics. Through
// NtSetInformationFile, whose RootDirectory takes the name relative to the folder's handle:
// SetFileInformationByHandle's is documented alike, but wine reads its name as a path from
// the current folder.
NTSTATUS renameOpenEntry(HANDLE entry, HANDLE folder, const std::wstring& name, bool replace,
                         bool* posix = nullptr) {
  // The layout of FILE_RENAME_INFORMATION (and its Ex form): the flags (ReplaceIfExists alone
  // without Ex), the root, the name's length in bytes, the name.
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, name.data(), nameBytes);
  // With POSIX semantics (Windows 10 1809 and later, NTFS) a file of the new name that
  // another program holds open, sharing its deletion, is replaced too, its name going at once;
  // else only a file nobody holds open is replaced. A read-only file of the new name is
  // replaced as POSIX replaces one, where the system takes the flag for it (1809 and later);
  // without it, the caller moves such a target aside as it does a held one.
  constexpr ULONG kIgnoreReadOnly = 0x00000040;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
  const ULONG base = (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0) |
                     FILE_RENAME_FLAG_POSIX_SEMANTICS;
  NTSTATUS status = win32::kStatusNotImplemented;
  for (const ULONG flags : {replace ? base | kIgnoreReadOnly : base, base}) {
    info->Flags = flags;
    status = setInformation(entry, info, buffer.size(), kFileRenameInformationEx);
    if (!unsupported(status)) break;
  }
  if (posix != nullptr) *posix = !unsupported(status);
  if (unsupported(status)) {
    info->Flags = 0;
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    status = setInformation(entry, info, buffer.size(), kFileRenameInformation);
  }
  return status;
}

std::wstring hiddenName() {
  std::wstring name = L".pyravert-removed-";
  unsigned char bytes[8] = {};
  if (!randomBytes(bytes, sizeof bytes)) {
    // No entropy: the clock and the process tell this name from a leftover.
    const uint64_t mix = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 40);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  for (const unsigned char b : bytes) {
    name += L"0123456789abcdef"[b >> 4];
    name += L"0123456789abcdef"[b & 15];
  }
  return name;
}

// Deletes the open entry of `folder`, its name going at once: with POSIX semantics where the
// system has them (Windows 10 1709 and later on NTFS, and a read-only file too from 1809).
// Elsewhere (FAT, many network shares, wine) a deleted file keeps its name until its last
// handle closes, which would keep the name from a new file meanwhile and let the old one be
// found under it: the entry is first renamed to a hidden name of its own, which goes when the
// file does.
bool deleteOpenEntry(HANDLE entry, HANDLE folder, const std::wstring& name) {
  for (ULONG flags : {FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                          FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE,
                      FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS}) {
    const NTSTATUS status =
        setInformation(entry, &flags, sizeof flags, kFileDispositionInformationEx);
    if (status >= 0) return true;
    if (!unsupported(status)) return errno = win32::errnoFromStatus(status), false;
  }
  // Else deleted under its own name. A read-only file is deleted as POSIX deletes one (the
  // folder's permission decides): without the flag that ignores the attribute, it is cleared
  // first, and put back should the deletion fail.
  DWORD attributes = 0;
  const bool readOnly = attributesOf(entry, &attributes) && (attributes & FILE_ATTRIBUTE_READONLY);
  const auto setAttributes = [entry](DWORD value) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = value != 0 ? value : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != 0;
  };
  const bool cleared = readOnly && setAttributes(attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  const bool renamed = renameOpenEntry(entry, folder, hiddenName(), false) >= 0;
  BOOLEAN deleteFile = TRUE;  // FILE_DISPOSITION_INFORMATION
  const NTSTATUS status =
      setInformation(entry, &deleteFile, sizeof deleteFile, kFileDispositionInformation);
  if (status < 0) {
    // Back under its own name and attributes; not examined, the failure is reported anyway.
    if (renamed) (void)renameOpenEntry(entry, folder, name, false);
    if (cleared) (void)setAttributes(attributes);
    return errno = win32::errnoFromStatus(status), false;
  }
  return true;
}

// A folder's handle checked to be one: not a reparse point when opened on the entry itself
// (refused with linkError).
bool checkFolderHandle(HANDLE handle, bool openedOnEntry, int linkError) {
  DWORD attributes = 0;
  if (!attributesOf(handle, &attributes)) return false;
  if (openedOnEntry && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return errno = linkError, false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return errno = ENOTDIR, false;
  return true;
}

UniqueHandle openFolderPath(const std::wstring& path, bool followLast) {
  UniqueHandle handle = owned(::CreateFileW(
      path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (handle == nullptr) return win32::failFromLastError(), UniqueHandle();
  // A link as the last component is no folder to open (ENOTDIR, as the header has it).
  if (!checkFolderHandle(handle.get(), !followLast, ENOTDIR)) return UniqueHandle();
  return handle;
}

// The handle's path as the system finally reaches it (\\?\C:\..., or \\?\Volume{...}\ for a
// volume without a drive letter).
bool finalPathOf(HANDLE handle, std::wstring* out) {
  for (const DWORD volume : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD got = ::GetFinalPathNameByHandleW(
          handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | volume);
      if (got == 0) break;
      if (got < path.size()) {
        path.resize(got);
        *out = std::move(path);
        return true;
      }
      if (got > 32768) return errno = ENAMETOOLONG, false;
      path.assign(got, L'\0');
    }
  }
  // The object's own NT name, made a Win32 path: wine's GetFinalPathNameByHandleW fails past
  // MAX_PATH. "\??\C:\x" is "\\?\C:\x"; "\Device\HarddiskVolume1\x" is reached through
  // \\?\GLOBALROOT.
  const int error = win32::errnoFromWin32(::GetLastError());
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const QueryObject query =
      win32::procedureOf<QueryObject>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  std::vector<uint64_t> buffer((sizeof(UNICODE_STRING) + 65536) / sizeof(uint64_t) + 1);
  ULONG got = 0;
  if (query == nullptr ||
      query(handle, static_cast<OBJECT_INFORMATION_CLASS>(1),  // ObjectNameInformation
            buffer.data(), static_cast<ULONG>(buffer.size() * sizeof(uint64_t)), &got) < 0)
    return errno = error, false;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  const std::wstring nt(name->Buffer, name->Length / sizeof(wchar_t));
  if (nt.compare(0, 4, L"\\??\\") == 0)
    *out = L"\\\\?\\" + nt.substr(4);
  else if (nt.compare(0, 8, L"\\Device\\") == 0)
    *out = L"\\\\?\\GLOBALROOT" + nt;
  else
    return errno = error, false;
  return true;
}

// The length of a \\?\ path's root: "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{...}\",
// "\\?\GLOBALROOT\Device\HarddiskVolume1\".
size_t longRootLength(const std::wstring& path) {
  size_t start = 4;
  int components = 1;
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    start = 8;
    components = 2;
  } else if (path.compare(0, 15, L"\\\\?\\GLOBALROOT\\") == 0) {
    start = 15;
    components = 2;
  }
  size_t at = start;
  for (int i = 0; i < components; ++i) {
    const size_t separator = path.find(L'\\', at);
    if (separator == std::wstring::npos) return path.size();
    at = separator + 1;
  }
  return at;
}

}  // namespace

// ---- File ----

File::File() = default;
File::File(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
File::~File() { close(); }
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

bool File::valid() const { return handle_ && handle_->handle != nullptr; }

bool File::readSome(int64_t offset, void* out, size_t length, size_t* got) const {
  *got = 0;
  if (!valid()) return errno = EBADF, false;
  if (offset < 0) return errno = EINVAL, false;
  OVERLAPPED where = at(offset);
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(std::min(length, kLargestTransfer));
  if (!::ReadFile(handle_->handle.get(), out, want, &read, &where)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return true;  // the end
    errno = win32::errnoFromWin32(error);
    return false;
  }
  *got = read;
  return true;
}

bool File::writeAt(int64_t offset, const void* data, size_t length) {
  if (!valid()) return errno = EBADF, false;
  if (offset < 0) return errno = EINVAL, false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    OVERLAPPED where = at(offset);
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min(length, kLargestTransfer));
    if (!::WriteFile(handle_->handle.get(), bytes, want, &written, &where))
      return win32::failFromLastError();
    if (written == 0) return errno = EIO, false;
    bytes += written;
    offset += written;
    length -= written;
  }
  return true;
}

bool File::writeGatheredAt(int64_t offset, const Part* parts, size_t count) {
  if (!valid()) return errno = EBADF, false;
  // Windows has no gathered write at an offset for buffered files (WriteFileGather wants
  // page-sized pieces of an unbuffered file): small parts are gathered into one buffer so that
  // a tile's few headers and its data still take one call, large ones are written as they are.
  constexpr size_t kGathered = size_t{256} << 10;
  constexpr size_t kSmall = size_t{64} << 10;
  std::vector<unsigned char> gathered;
  int64_t gatheredAt = offset;
  const auto flush = [&]() {
    if (gathered.empty()) return true;
    const bool written = writeAt(gatheredAt, gathered.data(), gathered.size());
    gathered.clear();
    return written;
  };
  int64_t next = offset;
  for (size_t i = 0; i < count; ++i) {
    const Part& part = parts[i];
    if (part.length == 0) continue;
    if (part.length < kSmall) {
      if (gathered.size() + part.length > kGathered && !flush()) return false;
      if (gathered.empty()) {
        gathered.reserve(kGathered);
        gatheredAt = next;
      }
      const auto* bytes = static_cast<const unsigned char*>(part.data);
      gathered.insert(gathered.end(), bytes, bytes + part.length);
    } else {
      if (!flush() || !writeAt(next, part.data, part.length)) return false;
    }
    next += static_cast<int64_t>(part.length);
  }
  return flush();
}

bool File::truncate(int64_t size) {
  if (!valid()) return errno = EBADF, false;
  if (size < 0) return errno = EINVAL, false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handle_->handle.get(), FileEndOfFileInfo, &end, sizeof end))
    return win32::failFromLastError();
  return true;
}

bool File::setPermissions(unsigned) {
  if (!valid()) return errno = EBADF, false;
  return true;  // Windows files carry no mode bits (their access is the folder's ACL's)
}

bool File::info(FileInfo* out) const {
  if (!valid()) return errno = EBADF, false;
  if (!infoOf(handle_->handle.get(), out, false)) return false;
  if (out->kind != Kind::kDevice && handle_->device != 0) out->id.device = handle_->device;
  return true;
}

bool File::dataSync() {
  if (!valid()) return errno = EBADF, false;
  // Windows has no data-only flush: FlushFileBuffers writes the data and the metadata.
  if (!::FlushFileBuffers(handle_->handle.get())) return win32::failFromLastError();
  return true;
}

bool File::sync() { return dataSync(); }

void File::startWriteBack(int64_t, int64_t) {
  // Windows has no call that starts the writeback of a range without waiting for it; its
  // lazy writer starts it within seconds anyway.
}

namespace {

bool takeLock(File::Handle& file, bool exclusive, bool wait) {
  LockHolder& holder = *file.lock;
  std::lock_guard<std::mutex> hold(holder.guard);
  const LockHolder::Held wanted =
      exclusive ? LockHolder::Held::kExclusive : LockHolder::Held::kShared;
  if (holder.held == wanted) return true;
  if (holder.handle == nullptr) {
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), file.handle.get(), ::GetCurrentProcess(), &own, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
      return win32::failFromLastError();
    holder.handle = owned(own);
  }
  if (holder.held != LockHolder::Held::kNone) {
    // Windows cannot turn a lock into the other kind: the old one goes first, as flock's
    // conversion does (not atomically).
    OVERLAPPED byte = lockByte();
    (void)::UnlockFileEx(holder.handle.get(), 0, 1, 0, &byte);  // held: it cannot fail
    holder.held = LockHolder::Held::kNone;
  }
  OVERLAPPED byte = lockByte();
  const DWORD flags =
      (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(holder.handle.get(), flags, 0, 1, 0, &byte)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
      errno = EWOULDBLOCK;
    else if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED)
      errno = ENOLCK;  // a file system without byte-range locks
    else
      errno = win32::errnoFromWin32(error);
    return false;
  }
  holder.held = wanted;
  return true;
}

}  // namespace

bool File::tryLock(bool exclusive) {
  if (!valid()) return errno = EBADF, false;
  return takeLock(*handle_, exclusive, false);
}

bool File::lock(bool exclusive) {
  if (!valid()) return errno = EBADF, false;
  return takeLock(*handle_, exclusive, true);
}

void File::unlock() {
  if (!valid()) return;
  LockHolder& holder = *handle_->lock;
  std::lock_guard<std::mutex> hold(holder.guard);
  if (holder.held == LockHolder::Held::kNone) return;
  OVERLAPPED byte = lockByte();
  (void)::UnlockFileEx(holder.handle.get(), 0, 1, 0, &byte);  // held: it cannot fail
  holder.held = LockHolder::Held::kNone;
}

File File::duplicate() const {
  if (!valid()) return errno = EBADF, File();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_->handle.get(), ::GetCurrentProcess(), &copy,
                         0, FALSE, DUPLICATE_SAME_ACCESS))
    return win32::failFromLastError(), File();
  return File(std::unique_ptr<Handle>(
      newFileHandle(copy, handle_->writable, handle_->lock, handle_->device)));
}

std::FILE* File::openStream() const {
  if (!valid()) return errno = EBADF, nullptr;
  if (!handle_->writable) return errno = EBADF, nullptr;  // as fdopen(fd, "wb") of a read-only fd
  // A handle of its own (ReOpenFile: the same file, a file pointer of its own): a stream
  // writes at its position, and on Windows every positioned read or write through a handle
  // of this open file would move a shared position. The stream starts at 0.
  HANDLE own = ::ReOpenFile(handle_->handle.get(), GENERIC_READ | GENERIC_WRITE, kShareAll, 0);
  if (own == INVALID_HANDLE_VALUE) return win32::failFromLastError(), nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(own), _O_BINARY);
  if (fd < 0) {
    const int error = errno;
    (void)::CloseHandle(own);  // nothing written through it
    errno = error != 0 ? error : EMFILE;
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    (void)::_close(fd);  // nothing written through it; closes the handle too
    errno = error;
  }
  return stream;
}

bool File::close() {
  if (!valid()) {
    handle_.reset();
    return true;
  }
  HANDLE handle = handle_->handle.release();
  handle_.reset();
  if (!::CloseHandle(handle)) return win32::failFromLastError();
  return true;
}

File openFile(const std::string& path, Access access, Creation creation, bool) {
  // nonBlocking needs nothing here: opening a device or a pipe never waits on Windows (a busy
  // pipe fails with ERROR_PIPE_BUSY), and info() tells such a file by its kind.
  std::wstring wide;
  if (!win32::hostPath(path, &wide)) return File();
  const bool writable = access == Access::kReadWrite;
  const DWORD disposition = creation == Creation::kExisting       ? OPEN_EXISTING
                            : creation == Creation::kCreateOrOpen ? OPEN_ALWAYS
                                                                  : CREATE_NEW;
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                                kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = win32::errnoFromWin32(error);
    // A folder opened as a file is refused with ERROR_ACCESS_DENIED; POSIX says EISDIR.
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        errno = EISDIR;
    }
    return File();
  }
  return File(std::unique_ptr<File::Handle>(newFileHandle(handle, writable)));
}

bool makeFolderAt(const std::string& path) {
  std::wstring wide;
  if (!win32::hostPath(path, &wide)) return false;
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) return win32::failFromLastError();
  return true;
}

bool pathInfo(const std::string& path, FileInfo* out, bool followLinks) {
  std::wstring wide;
  if (!win32::hostPath(path, &wide)) {
    if (errno == ENOENT) *out = FileInfo{};
    return false;
  }
  // FILE_READ_ATTRIBUTES takes no part in sharing: a file another program holds without
  // sharing is still judged.
  const UniqueHandle handle = owned(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (handle == nullptr) {
    win32::failFromLastError();
    if (errno == ENOENT) *out = FileInfo{};
    return false;
  }
  return infoOf(handle.get(), out, !followLinks);
}

// ---- Folder ----

Folder::Folder() = default;
Folder::Folder(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Folder::~Folder() = default;  // read only: closing it has nothing to report
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;

bool Folder::valid() const { return handle_ && handle_->handle != nullptr; }

Folder Folder::open(const std::string& path, bool followLast) {
  std::wstring wide;
  if (!win32::hostPath(path, &wide)) return Folder();
  UniqueHandle handle = openFolderPath(wide, followLast);
  if (handle == nullptr) return Folder();
  return Folder(std::unique_ptr<Handle>(newFolderHandle(std::move(handle))), path);
}

Folder Folder::openFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, Folder();
  std::wstring wide;
  if (!entryName(name, &wide)) return Folder();
  NTSTATUS status = 0;
  UniqueHandle handle = openRelative(handle_->handle.get(), wide, kFolderAccess, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &status);
  if (handle == nullptr) {
    // A link to a file is not a folder either, but a link first.
    if (status == win32::kStatusNotADirectory && entryIsLink(handle_->handle.get(), wide))
      errno = ELOOP;
    return Folder();
  }
  if (!checkFolderHandle(handle.get(), true, ELOOP)) return Folder();
  return Folder(std::unique_ptr<Handle>(newFolderHandle(std::move(handle))), joinPath(path_, name));
}

Folder Folder::parent() const {
  if (!valid()) return errno = EBADF, Folder();
  // NT has no ".." below a handle: the parent is the final path's, which holds no link.
  std::wstring self;
  if (!finalPathOf(handle_->handle.get(), &self)) return Folder();
  const size_t root = longRootLength(self);
  while (self.size() > root && self.back() == L'\\') self.pop_back();
  const size_t last = self.rfind(L'\\');
  const std::wstring up =
      last == std::wstring::npos || last + 1 <= root ? self.substr(0, root) : self.substr(0, last);
  UniqueHandle handle = openFolderPath(up, true);
  if (handle == nullptr) return Folder();
  return Folder(std::unique_ptr<Handle>(newFolderHandle(std::move(handle))), joinPath(path_, ".."));
}

File Folder::openFile(const std::string& name, Access access, Creation creation, bool,
                      unsigned) const {
  // nonBlocking: nothing to do, see platform::openFile; no mode bits to give a file.
  if (!valid()) return errno = EBADF, File();
  std::wstring wide;
  if (!(creation == Creation::kExisting ? entryName(name, &wide) : newEntryName(name, &wide)))
    return File();
  const bool writable = access == Access::kReadWrite;
  const ULONG disposition = creation == Creation::kExisting       ? FILE_OPEN
                            : creation == Creation::kCreateOrOpen ? FILE_OPEN_IF
                                                                  : FILE_CREATE;
  NTSTATUS status = 0;
  UniqueHandle handle =
      openRelative(handle_->handle.get(), wide, GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                   disposition, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &status);
  if (handle == nullptr) {
    // A link to a folder is a folder to NT, but a link first.
    if (status == win32::kStatusFileIsADirectory && entryIsLink(handle_->handle.get(), wide))
      errno = ELOOP;
    return File();
  }
  DWORD attributes = 0;
  if (!attributesOf(handle.get(), &attributes)) return File();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return errno = ELOOP, File();
  return File(std::unique_ptr<File::Handle>(newFileHandle(handle.release(), writable)));
}

bool Folder::makeFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  std::wstring wide;
  if (!newEntryName(name, &wide)) return false;
  return openRelative(handle_->handle.get(), wide, FILE_LIST_DIRECTORY, FILE_CREATE,
                      FILE_DIRECTORY_FILE) != nullptr;
}

bool Folder::entryInfo(const std::string& name, FileInfo* out, bool followLinks) const {
  if (!valid()) return errno = EBADF, false;
  std::wstring wide;
  const UniqueHandle handle =
      entryName(name, &wide) ? openRelative(handle_->handle.get(), wide, FILE_READ_ATTRIBUTES,
                                            FILE_OPEN, followLinks ? 0 : FILE_OPEN_REPARSE_POINT)
                             : UniqueHandle();
  if (handle == nullptr) {
    if (errno == ENOENT) *out = FileInfo{};
    return false;
  }
  return infoOf(handle.get(), out, !followLinks);
}

bool Folder::removeFile(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  std::wstring wide;
  if (!entryName(name, &wide)) return false;
  const UniqueHandle handle =
      openRelative(handle_->handle.get(), wide,
                   DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT);
  if (handle == nullptr) return false;
  DWORD attributes = 0;
  if (!attributesOf(handle.get(), &attributes)) return false;
  // A link to a folder (or a junction) is removed as a link; a folder never.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return errno = EISDIR, false;
  return deleteOpenEntry(handle.get(), handle_->handle.get(), wide);
}

bool Folder::removeFolder(const std::string& name) const {
  if (!valid()) return errno = EBADF, false;
  std::wstring wide;
  if (!entryName(name, &wide)) return false;
  const UniqueHandle handle =
      openRelative(handle_->handle.get(), wide, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (handle == nullptr) return false;
  DWORD attributes = 0;
  if (!attributesOf(handle.get(), &attributes)) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return errno = ENOTDIR, false;
  return deleteOpenEntry(handle.get(), handle_->handle.get(), wide);
}

namespace {

// Why a rename onto `to` was refused with EACCES, as POSIX would say it: another program holds
// the old file open without sharing its deletion (EBUSY), or it is a folder (EISDIR).
void explainRefusedRename(HANDLE folder, const std::wstring& to) {
  NTSTATUS status = 0;
  const UniqueHandle target = openRelative(folder, to, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                           FILE_OPEN_REPARSE_POINT, &status);
  DWORD attributes = 0;
  if (target == nullptr && status == win32::kStatusSharingViolation)
    errno = EBUSY;
  else if (target != nullptr && attributesOf(target.get(), &attributes) &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    errno = EISDIR;
  else
    errno = EACCES;
}

// Without POSIX semantics a file that another handle holds open cannot be replaced, even when
// every holder shares its deletion (ours do, and many readers): the old file is renamed to a
// hidden name first, the new one takes the name, and the old one is deleted, to go with its
// last handle. Between the two renames the name holds no file; should the second fail, the
// old file gets its name back. A holder that does not share deletion keeps it (EBUSY).
bool replaceHeldFile(HANDLE entry, HANDLE folder, const std::wstring& target) {
  NTSTATUS status = 0;
  const UniqueHandle old = openRelative(folder, target, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT, &status);
  if (old == nullptr) {
    // The target was not what refused the rename (it is gone, or never was): the source was.
    if (status == win32::kStatusObjectNameNotFound) errno = EACCES;
    return false;
  }
  DWORD attributes = 0;
  if (!attributesOf(old.get(), &attributes)) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return errno = EISDIR, false;
  status = renameOpenEntry(old.get(), folder, hiddenName(), false);
  if (status < 0) return errno = win32::errnoFromStatus(status), false;
  status = renameOpenEntry(entry, folder, target, false);
  if (status < 0) {
    (void)renameOpenEntry(old.get(), folder, target, false);  // back; the failure is reported
    return errno = win32::errnoFromStatus(status), false;
  }
  BOOLEAN deleteFile = TRUE;  // FILE_DISPOSITION_INFORMATION
  // Not examined: the replacement is done; an old file that cannot be deleted stays hidden.
  (void)setInformation(old.get(), &deleteFile, sizeof deleteFile, kFileDispositionInformation);
  return true;
}

}  // namespace

bool Folder::rename(const std::string& from, const std::string& to) const {
  if (!valid()) return errno = EBADF, false;
  std::wstring source;
  std::wstring target;
  if (!entryName(from, &source) || !newEntryName(to, &target)) return false;
  // The entry itself (a link is renamed as a link), through the folder's handle; opened
  // write-through, as MoveFileEx does for MOVEFILE_WRITE_THROUGH, so that the rename is on
  // the disk when the call returns (a folder has no sync of its own on Windows).
  const UniqueHandle handle =
      openRelative(handle_->handle.get(), source, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT | FILE_WRITE_THROUGH);
  if (handle == nullptr) return false;
  // One metadata change, journaled by NTFS: the name holds the old file or the new one,
  // never neither.
  bool posix = false;
  const NTSTATUS status =
      renameOpenEntry(handle.get(), handle_->handle.get(), target, true, &posix);
  if (status >= 0) return true;
  if (!posix && status == win32::kStatusAccessDenied)
    return replaceHeldFile(handle.get(), handle_->handle.get(), target);
  errno = win32::errnoFromStatus(status);
  if (errno == EACCES) explainRefusedRename(handle_->handle.get(), target);
  return false;
}

bool Folder::sync() const {
  if (!valid()) return errno = EBADF, false;
  // Nothing to do: NTFS journals its entries itself, and Windows offers no flush of one
  // folder's entries (FlushFileBuffers wants a writable handle, and a volume's is an
  // administrator's).
  return true;
}

bool Folder::info(FileInfo* out) const {
  if (!valid()) return errno = EBADF, false;
  if (!infoOf(handle_->handle.get(), out, false)) return false;
  if (handle_->device != 0) out->id.device = handle_->device;
  return true;
}

bool Folder::list(std::vector<Entry>* out) const {
  out->clear();
  if (!valid()) return errno = EBADF, false;
  // A handle of its own (the empty name below the folder is the folder): a listing's
  // position belongs to the handle, and this folder's must not move.
  const UniqueHandle listing = openRelative(handle_->handle.get(), std::wstring(),
                                            FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (listing == nullptr) return false;
  std::vector<uint64_t> buffer((size_t{64} << 10) / sizeof(uint64_t));  // aligned for the records
  const DWORD bufferBytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
  for (;;) {
    if (!::GetFileInformationByHandleEx(listing.get(), FileIdBothDirectoryInfo, buffer.data(),
                                        bufferBytes)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return true;
      return win32::failFromLastError();
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    size_t offset = 0;
    for (;;) {
      // Each record and its name must lie inside what the call filled.
      if (offset + sizeof(FILE_ID_BOTH_DIR_INFO) > bufferBytes) return errno = EIO, false;
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      const size_t nameOffset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
      if (offset + nameOffset + record->FileNameLength > bufferBytes) return errno = EIO, false;
      const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Entry entry;
        entry.hostEncodable = win32::fromWide(name, &entry.name);
        entry.kind = kindOfAttributes(record->FileAttributes, true);
        out->push_back(std::move(entry));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
}

bool copyBytes(const File& from, int64_t fromOffset, File& to, int64_t toOffset, int64_t length) {
  if (!from.valid() || !to.valid()) return errno = EBADF, false;
  // No kernel copy of a range between two handles on Windows (FSCTL_DUPLICATE_EXTENTS is
  // ReFS's alone): through a buffer.
  std::vector<unsigned char> chunk(
      static_cast<size_t>(std::clamp<int64_t>(length, 1, int64_t{1} << 20)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, chunk.size()));
    size_t got = 0;
    if (!from.readSome(fromOffset, chunk.data(), want, &got)) return false;
    if (got == 0) return errno = EIO, false;  // the source ended first
    if (!to.writeAt(toOffset, chunk.data(), got)) return false;
    fromOffset += static_cast<int64_t>(got);
    toOffset += static_cast<int64_t>(got);
    length -= static_cast<int64_t>(got);
  }
  return true;
}

std::string readerPathOf(const File& file) {
  if (!file.valid()) return "";
  // The final path in the \\?\ form: exact (no device name or trailing dot read into it) and
  // of any length; another library's CreateFileA or fopen takes it as it is.
  std::wstring path;
  std::string narrow;
  if (!finalPathOf(file.handle_->handle.get(), &path) || !win32::fromWide(path, &narrow)) return "";
  return narrow;
}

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
    current = std::move(up);
    info = upInfo;
  }
}

}  // namespace pyravert::platform
