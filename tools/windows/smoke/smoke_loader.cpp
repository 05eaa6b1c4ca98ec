// Loads Smoke.dll by its full path, the way a host loads our DLLs and our DLLs load the slide
// SDK, and calls each export through GetProcAddress.
//   smoke_loader [--no-pin] [FOLDER]
// FOLDER (this program's own folder when absent) may be named outside the ANSI code page: the
// arguments are read as UTF-16. Without --no-pin the DLL pins itself and must stay loaded
// after FreeLibrary; with it, it must be gone (so the check can tell the two apart).
// Exits 0 when every check passed, 1 naming the first that failed.
// windows.h comes before the other Win32 headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "smoke_lib.h"

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return "(not convertible)";
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr) != size) {
    return "(not convertible)";
  }
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "smoke_loader: %s (error %lu)\n", what, GetLastError());
  return 1;
}

struct LocalFreer {
  void operator()(LPWSTR* p) const { LocalFree(p); }
};

std::wstring ownFolder() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

template <typename F>
F symbol(HMODULE module, const char* name) {
  // GetProcAddress gives a generic function pointer; the export's real type is the header's.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main() {
  int argc = 0;
  std::unique_ptr<LPWSTR, LocalFreer> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) return fail("the command line cannot be read");
  bool pin = true;
  std::wstring folder;
  for (int i = 1; i < argc; ++i) {
    std::wstring_view arg = argv.get()[i];
    if (arg == L"--no-pin") {
      pin = false;
    } else {
      folder = arg;
    }
  }
  if (folder.empty()) folder = ownFolder();
  std::wstring path = folder + L"\\Smoke.dll";
  // A full path (drive or UNC), so that the search path is never consulted.
  bool full = (path.size() > 2 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
              path.rfind(L"\\\\", 0) == 0;
  if (!full) return fail("the DLL's path is not a full path");
  std::printf("loading %s\n", utf8(path).c_str());

  // LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own imports are looked for in its folder first.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return fail("LoadLibraryExW failed");

  auto add = symbol<decltype(&SmokeAdd)>(module, "SmokeAdd");
  auto sum = symbol<decltype(&SmokeParallelSum)>(module, "SmokeParallelSum");
  auto caught = symbol<decltype(&SmokeCatchInside)>(module, "SmokeCatchInside");
  auto format = symbol<decltype(&SmokeFormat)>(module, "SmokeFormat");
  auto ownPath = symbol<decltype(&SmokeOwnPath)>(module, "SmokeOwnPath");
  auto pinSelf = symbol<decltype(&SmokePin)>(module, "SmokePin");
  if (!add || !sum || !caught || !format || !ownPath || !pinSelf) {
    return fail("an export is missing");
  }
  if (add(2, 3) != 5) return fail("SmokeAdd(2, 3) is not 5");
  if (caught() != 1) return fail("an exception thrown inside the DLL was not caught there");
  char text[64];
  const std::string_view expected = "18446744073709551615 -9223372036854775808";
  if (format(text, sizeof text) != static_cast<int>(expected.size()) || text != expected) {
    std::fprintf(stderr, "smoke_loader: SmokeFormat wrote \"%s\"\n", text);
    return fail("%zu or %lld was not formatted");
  }
  wchar_t own[MAX_PATH * 4];
  uint32_t ownLength = ownPath(own, static_cast<uint32_t>(std::size(own)));
  if (ownLength == 0) return fail("the DLL cannot find its own path");
  // Paths compare case-insensitively, as the file system does.
  if (CompareStringOrdinal(own, static_cast<int>(ownLength), path.c_str(),
                           static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
    std::fprintf(stderr, "smoke_loader: the DLL says it is %s\n",
                 utf8(std::wstring_view(own, ownLength)).c_str());
    return fail("the DLL's own path is not the path it was loaded from");
  }

  if (!pin) {
    // No OpenMP team here: its idle threads would outlive an unloaded DLL.
    if (!FreeLibrary(module)) return fail("FreeLibrary failed");
    if (GetModuleHandleW(path.c_str()) != nullptr) return fail("the unpinned DLL stayed loaded");
    std::printf("unpinned: unloaded by FreeLibrary\n");
    return 0;
  }
  if (sum(100000) != 5000050000LL) return fail("SmokeParallelSum(100000) is wrong");
  if (pinSelf() != 1) return fail("the DLL cannot pin itself");
  if (!FreeLibrary(module)) return fail("FreeLibrary failed");
  if (GetModuleHandleW(path.c_str()) != module) return fail("the pinned DLL was unloaded");
  // The OpenMP team's threads run the DLL's code again: it must still be there.
  if (sum(1000) != 500500) return fail("SmokeParallelSum after FreeLibrary is wrong");
  std::printf("pinned: still loaded after FreeLibrary; every export answered\n");
  return 0;
}
