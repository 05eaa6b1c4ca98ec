// The smoke DLL: the C++ runtime (threads, exceptions), OpenMP, and the Win32 calls the
// libraries' platform layer will make to find and pin themselves, all inside one DLL.
#include "smoke_lib.h"

#include <omp.h>
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" int SmokeAdd(int a, int b) noexcept { return a + b; }

extern "C" int64_t SmokeParallelSum(int64_t n) noexcept {
  int64_t team = 0;
#pragma omp parallel for reduction(+ : team) num_threads(4)
  for (int64_t i = 1; i <= n; ++i) team += i;

  try {
    constexpr int kThreads = 4;
    std::vector<int64_t> parts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&parts, t, n] {
        for (int64_t i = 1 + t; i <= n; i += kThreads) parts[static_cast<size_t>(t)] += i;
      });
    }
    for (std::thread& thread : threads) thread.join();
    int64_t total = 0;
    for (int64_t part : parts) total += part;
    return total == team ? team : -1;
  } catch (...) {  // std::thread's failure to start: a C caller gets -1, never an exception
    return -1;
  }
}

extern "C" int SmokeCatchInside() noexcept {
  try {
    throw std::runtime_error("inside the DLL");
  } catch (const std::runtime_error&) {
    return 1;
  }
}

namespace {
// The module that holds this function, found from its address (never by name: a DLL of the
// same name elsewhere on the search path must not be the one found). Not pinned, not counted.
HMODULE ownModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ownModule), &module)) {
    return nullptr;
  }
  return module;
}
}  // namespace

extern "C" uint32_t SmokeOwnPath(wchar_t* buffer, uint32_t size) noexcept {
  HMODULE module = ownModule();
  if (module == nullptr || buffer == nullptr || size == 0) return 0;
  DWORD length = GetModuleFileNameW(module, buffer, size);
  // A full buffer means the path was cut.
  if (length == 0 || length >= size) return 0;
  return length;
}

extern "C" int SmokePin() noexcept {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&ownModule), &module)
             ? 1
             : 0;
}
