// The host's code page, long paths and error numbers on Win32.
#include "platform/win32/text_win32.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <string>

namespace pyravert::platform::win32 {

// ---- Text ----

bool toWide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.find('\0') != std::string::npos) return errno = EINVAL, false;
  if (text.size() > static_cast<size_t>(INT_MAX)) return errno = ENAMETOOLONG, false;
  const int length = static_cast<int>(text.size());
  const int needed =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return errno = EILSEQ, false;
  out->resize(static_cast<size_t>(needed));
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, out->data(),
                            needed) != needed) {
    out->clear();
    return errno = EILSEQ, false;
  }
  return true;
}

bool fromWide(const wchar_t* text, size_t length, std::string* out) {
  out->clear();
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX) / 4) {  // no name or path of the system is this long
    out->assign("?");
    return false;
  }
  const int count = static_cast<int>(length);
  const UINT codePage = ::GetACP();
  if (codePage == CP_UTF8) {
    // UTF-8 takes no default character: only a lone surrogate has no exact form, and the
    // lossy conversion renders it as U+FFFD.
    int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, count, nullptr, 0,
                                       nullptr, nullptr);
    const bool exact = needed > 0;
    const DWORD flags = exact ? WC_ERR_INVALID_CHARS : 0;
    if (!exact)
      needed = ::WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    out->resize(static_cast<size_t>(needed));
    if (::WideCharToMultiByte(CP_UTF8, flags, text, count, out->data(), needed, nullptr, nullptr) !=
        needed)
      return false;
    return exact;
  }
  BOOL usedDefault = FALSE;
  const int needed = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, count, nullptr, 0,
                                           nullptr, &usedDefault);
  if (needed <= 0) {
    out->assign("?");
    return false;
  }
  out->resize(static_cast<size_t>(needed));
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, count, out->data(), needed, nullptr,
                            &usedDefault) != needed ||
      usedDefault)
    return false;
  // The flag should already say it; a round trip that differs says it too (a code page whose
  // table maps two characters to one byte sequence).
  std::wstring back;
  return toWide(*out, &back) && back.size() == length &&
         std::wmemcmp(back.data(), text, length) == 0;
}

// ---- Paths ----

namespace {

bool startsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

bool fullPathOfWide(const std::wstring& wide, std::wstring* out) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got == 0) return failFromLastError();
    if (got < full.size()) {
      full.resize(got);
      break;
    }
    if (got > 32768) return errno = ENAMETOOLONG, false;  // past what any W call takes
    full.assign(got, L'\0');  // got counts the terminating NUL when the buffer was short
  }
  *out = std::move(full);
  return true;
}

}  // namespace

bool fullPath(const std::string& path, std::wstring* out) {
  out->clear();
  if (path.empty()) return errno = ENOENT, false;
  std::wstring wide;
  return toWide(path, &wide) && fullPathOfWide(wide, out);
}

bool hostPath(const std::string& path, std::wstring* out) {
  out->clear();
  std::wstring wide;
  if (path.empty()) return errno = ENOENT, false;
  if (!toWide(path, &wide)) return false;
  // Already the exact form: Win32 reads it without any change, and so does this.
  if (startsWith(wide, L"\\\\?\\")) {
    *out = std::move(wide);
    return true;
  }
  std::wstring full;
  if (!fullPathOfWide(wide, &full)) return false;
  if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) {
    *out = std::move(full);  // a device, as Win32 reads the path (\\.\nul)
  } else if (startsWith(full, L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else if (full.size() >= 2 && full[1] == L':') {
    *out = L"\\\\?\\" + full;
  } else {
    *out = std::move(full);
  }
  return true;
}

std::wstring withoutLongPrefix(const std::wstring& path) {
  if (startsWith(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (startsWith(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// ---- Errors ----

namespace {

// Documented codes mingw-w64's headers leave out.
constexpr DWORD kErrorStoppedOnSymlink = 681;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

}  // namespace

int errnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
      return ENOLCK;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case kErrorStoppedOnSymlink:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_NOT_A_REPARSE_POINT:
      return EINVAL;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_INVALID_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_NOACCESS:
      return EFAULT;
    default:
      // A read or write fault, a device not ready, a network name gone, or anything the
      // table does not name: the operation failed on the way to the data.
      return EIO;
  }
}

int errnoFromStatus(NTSTATUS status) {
  // The ones RtlNtStatusToDosError makes less exact than POSIX can say.
  switch (status) {
    case kStatusFileIsADirectory:
      return EISDIR;
    case kStatusNotADirectory:
      return ENOTDIR;
    case kStatusDirectoryNotEmpty:
      return ENOTEMPTY;
    case kStatusSharingViolation:
      return EBUSY;
    case kStatusObjectNameInvalid:
      return EINVAL;
    default:
      break;
  }
  using ToDosError = ULONG(NTAPI*)(NTSTATUS);
  static const ToDosError toDosError =
      procedureOf<ToDosError>(::GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError");
  return toDosError != nullptr ? errnoFromWin32(toDosError(status)) : EIO;
}

bool failFromLastError() {
  errno = errnoFromWin32(::GetLastError());
  return false;
}

// ---- ntdll ----

const Ntdll& ntdll() {
  static const Ntdll functions = [] {
    const HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
    Ntdll found;
    found.createFile = procedureOf<NtCreateFileFunction>(module, "NtCreateFile");
    found.setInformation =
        procedureOf<NtSetInformationFileFunction>(module, "NtSetInformationFile");
    found.upcase = procedureOf<RtlUpcaseUnicodeCharFunction>(module, "RtlUpcaseUnicodeChar");
    return found;
  }();
  return functions;
}

}  // namespace pyravert::platform::win32
