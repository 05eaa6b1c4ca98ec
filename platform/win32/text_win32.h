// What the Win32 side of the platform layer shares: the host's narrow strings (the process's
// ANSI code page) to and from the UTF-16 the W calls take, host paths in the form that reaches
// past MAX_PATH, Win32 and NT errors as POSIX numbers, and the few ntdll entry points it uses.
// Private to platform/win32.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>

namespace pyravert::platform::win32 {

// ---- Text ----

// text in the ANSI code page as UTF-16 (MultiByteToWideChar with MB_ERR_INVALID_CHARS). false
// with errno EILSEQ when it is not text in the code page, EINVAL when it holds a NUL.
bool toWide(const std::string& text, std::wstring* out);

// UTF-16 from the system back into the ANSI code page. true when `out` is exact (it turns back
// into the same UTF-16); false when the text has no exact form there, and `out` is then a lossy
// rendering (the code page's default character, or U+FFFD under UTF-8, for what is missing).
bool fromWide(const wchar_t* text, size_t length, std::string* out);
inline bool fromWide(const std::wstring& text, std::string* out) {
  return fromWide(text.data(), text.size(), out);
}

// ---- Paths ----

// A host path as the W calls take it: made absolute (GetFullPathNameW: relative paths, '/',
// "." and ".." resolved, as Win32 reads a path), then in the \\?\ form (\\?\UNC\ for a share)
// so that 260 characters and more work. A path in the \\?\ form already is taken as it is; a
// device (\\.\, and what Win32 reads as one, such as "dir\nul.svs") stays a device. false with
// errno otherwise.
bool hostPath(const std::string& path, std::wstring* out);
// The absolute form alone, without \\?\ (for the loader, which documents no \\?\ support).
bool fullPath(const std::string& path, std::wstring* out);
// path without a leading \\?\ (and \\?\UNC\ back to \\), for a name the host shows or passes on.
std::wstring withoutLongPrefix(const std::wstring& path);

// ---- Errors ----

// A Win32 error (GetLastError) as the nearest POSIX error number.
int errnoFromWin32(DWORD error);
// An NTSTATUS (from an Nt call) as the nearest POSIX error number.
int errnoFromStatus(NTSTATUS status);
// errno from GetLastError(); returns false, for `return failFromLastError();`.
bool failFromLastError();

// NTSTATUS values the layer tells apart (ntstatus.h cannot be included beside windows.h).
inline constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
inline constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
inline constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
inline constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
inline constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
inline constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
inline constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056L);
inline constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
inline constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
inline constexpr NTSTATUS kStatusDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101L);
inline constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
inline constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
inline constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
inline constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);

// ---- ntdll ----

// winternl.h's functions have no import library: they are looked up in ntdll.dll (mapped into
// every process) once, as its documentation asks.
using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                              PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                              ULONG, PVOID, ULONG);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                      FILE_INFORMATION_CLASS);
using RtlUpcaseUnicodeCharFunction = WCHAR(NTAPI*)(WCHAR);
struct Ntdll {
  NtCreateFileFunction createFile = nullptr;
  NtSetInformationFileFunction setInformation = nullptr;
  RtlUpcaseUnicodeCharFunction upcase = nullptr;
};
const Ntdll& ntdll();

// A procedure of a loaded system module as a typed pointer (null when it has none).
template <typename Function>
Function procedureOf(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  const FARPROC found = ::GetProcAddress(module, name);
  Function typed = nullptr;
  static_assert(sizeof typed == sizeof found);
  __builtin_memcpy(&typed, &found, sizeof typed);  // one function pointer type to another
  return typed;
}

}  // namespace pyravert::platform::win32
