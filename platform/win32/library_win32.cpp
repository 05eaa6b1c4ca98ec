// Shared libraries over the Windows loader: always by full path, never a bare name (the DLL
// search order starts at the application's folder and may reach the current folder, where a
// planted DLL would be taken).
#include <windows.h>

#include <string>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/win32/text_win32.h"

namespace pyravert::platform {
namespace {

// The module's file name, however long.
bool moduleFileName(HMODULE module, std::wstring* out) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (got == 0) return false;
    if (got < name.size()) {  // else it was cut to the buffer
      name.resize(got);
      *out = std::move(name);
      return true;
    }
    if (name.size() >= 32768) return false;
    name.resize(name.size() * 2);
  }
}

// The system's words for an error, in the code page, without the line end it ends with.
std::string messageOf(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    std::wstring wide(text, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
      wide.pop_back();
    (void)win32::fromWide(wide, &message);  // a lossy rendering is fine for words
  }
  if (text != nullptr) ::LocalFree(text);
  return (message.empty() ? std::string("the library could not be loaded") : message) + " (error " +
         std::to_string(error) + ")";
}

}  // namespace

std::string moduleFolderOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return "";
  std::wstring path;
  if (!moduleFileName(module, &path)) return "";
  path = win32::withoutLongPrefix(path);
  const size_t last = path.rfind(L'\\');
  if (last == std::wstring::npos) return "";
  // "C:\x.dll" is in "C:\", the root keeping its separator.
  std::wstring folder = path.substr(0, last == 2 && path[1] == L':' ? 3 : last);
  std::string narrow;
  if (win32::fromWide(folder, &narrow)) return narrow;
  // A folder whose name the code page cannot hold: its short (8.3) name, where the volume
  // keeps short names, is ASCII.
  std::wstring shortName(MAX_PATH, L'\0');
  const DWORD got =
      ::GetShortPathNameW(folder.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
  if (got == 0 || got >= shortName.size()) return "";
  shortName.resize(got);
  return win32::fromWide(shortName, &narrow) ? narrow : "";
}

void Library::unload(void* handle) noexcept {
  (void)::FreeLibrary(static_cast<HMODULE>(handle));  // nothing can be done about a failure
}

Library Library::load(const std::string& fullPath, std::string* error) {
  Library library;
  if (!isAbsolutePath(fullPath)) {
    *error = "\"" + fullPath + "\" is not a full path, and a library is loaded only by one";
    return library;
  }
  // The loader documents no \\?\ form: the absolute path as it is, which Win32 reads as the
  // loader does.
  std::wstring wide;
  if (!win32::fullPath(fullPath, &wide)) {
    *error = "\"" + fullPath + "\" is not a path this system can name";
    return library;
  }
  // The DLL's own dependencies are searched in its folder first.
  library.handle_ = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library.handle_ == nullptr) *error = messageOf(::GetLastError());
  return library;
}

void* Library::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return win32::procedureOf<void*>(static_cast<HMODULE>(handle_), name);
}

void keepModuleOf(const void* address) noexcept {
  HMODULE module = nullptr;
  // Not examined: should pinning fail, the module is only as safe as the host's own calls.
  (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             static_cast<LPCWSTR>(address), &module);
}

void Library::pin() {
  if (handle_ == nullptr) return;
  HMODULE module = nullptr;
  // Pinned, the module stays until the process ends whatever FreeLibrary is called; should
  // pinning fail, the reference this object keeps (never freed now) holds it the same.
  (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             static_cast<LPCWSTR>(handle_), &module);
  pinned_ = true;
}

std::string libraryFileName(const std::string& stem) { return stem + ".dll"; }

}  // namespace pyravert::platform
