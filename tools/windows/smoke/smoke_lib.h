// The smoke DLL's exports: C functions only (each DLL has its own C++ runtime, so nothing C++
// may cross its boundary), none of which throws.
#ifndef PYRAVERT_TOOLS_WINDOWS_SMOKE_SMOKE_LIB_H_
#define PYRAVERT_TOOLS_WINDOWS_SMOKE_SMOKE_LIB_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// The .def file fixes the export list; the attribute lets a linked user call through the
// import table directly instead of through a stub.
#if defined(SMOKE_BUILDING_DLL)
#define SMOKE_API __declspec(dllexport)
#else
#define SMOKE_API __declspec(dllimport)
#endif

#ifdef __cplusplus
#define SMOKE_NOEXCEPT noexcept
extern "C" {
#else
#define SMOKE_NOEXCEPT
#endif

SMOKE_API int SmokeAdd(int a, int b) SMOKE_NOEXCEPT;
// 1 + 2 + ... + n, summed by an OpenMP team and checked by four std::threads; -1 on a mismatch.
SMOKE_API int64_t SmokeParallelSum(int64_t n) SMOKE_NOEXCEPT;
// Throws and catches a C++ exception inside the DLL: 1 when the handler ran.
SMOKE_API int SmokeCatchInside(void) SMOKE_NOEXCEPT;
// Writes "SIZE_MAX LLONG_MIN" through C's sprintf with %zu and %lld into at least 64 bytes;
// the length or -1.
SMOKE_API int SmokeFormat(char* buffer, size_t size) SMOKE_NOEXCEPT;
// The DLL's own full path, found from an address inside it; its length or 0.
SMOKE_API uint32_t SmokeOwnPath(wchar_t* buffer, uint32_t size) SMOKE_NOEXCEPT;
// Keeps the DLL loaded until the process ends, whatever FreeLibrary calls follow: 1 on success.
SMOKE_API int SmokePin(void) SMOKE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif  // PYRAVERT_TOOLS_WINDOWS_SMOKE_SMOKE_LIB_H_
