# Cross-build for 64-bit Windows with Debian's mingw-w64, POSIX thread model (GCC 12's
# std::thread, std::mutex and libgomp need it). Use:
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
# Libraries are looked up only in the dependency prefix (tools/windows/build-deps.sh,
# build-win/deps unless PYRAVERT_WIN_DEPS says otherwise) and in mingw-w64's own target root;
# never in the Linux system's folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(PYRAVERT_WIN_TRIPLE x86_64-w64-mingw32)
foreach(tool IN ITEMS gcc g++ windres)
  string(TOUPPER "${tool}" var)
  set(name "${PYRAVERT_WIN_TRIPLE}-${tool}")
  if(NOT tool STREQUAL "windres")
    string(APPEND name "-posix")
  endif()
  find_program(PYRAVERT_WIN_${var} "${name}")
  if(NOT PYRAVERT_WIN_${var})
    message(FATAL_ERROR "${name} not found: install Debian's mingw-w64 (./run build --windows "
                        "does, as root)")
  endif()
endforeach()
set(CMAKE_C_COMPILER "${PYRAVERT_WIN_GCC}")
set(CMAKE_CXX_COMPILER "${PYRAVERT_WIN_G++}")
set(CMAKE_RC_COMPILER "${PYRAVERT_WIN_WINDRES}")

# mingw-w64's target root holds the Windows headers and import libraries. The compiler knows
# it already (it has no --sysroot of its own), so it is a find root, not CMAKE_SYSROOT:
# a --sysroot would move the compiler's own header search.
set(PYRAVERT_WIN_TARGET_ROOT "/usr/${PYRAVERT_WIN_TRIPLE}")

# The dependency prefix: a cache entry (or the environment) may name another one. It is
# passed on to try_compile projects, which read this file again in folders of their own.
if(NOT PYRAVERT_WIN_DEPS)
  if(DEFINED ENV{PYRAVERT_WIN_DEPS})
    set(PYRAVERT_WIN_DEPS "$ENV{PYRAVERT_WIN_DEPS}")
  else()
    set(PYRAVERT_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps")
  endif()
endif()
get_filename_component(PYRAVERT_WIN_DEPS "${PYRAVERT_WIN_DEPS}" ABSOLUTE)
set(PYRAVERT_WIN_DEPS "${PYRAVERT_WIN_DEPS}" CACHE PATH "Prefix of the Windows dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PYRAVERT_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH "${PYRAVERT_WIN_DEPS}" "${PYRAVERT_WIN_TARGET_ROOT}")
list(APPEND CMAKE_PREFIX_PATH "${PYRAVERT_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules reads only the prefix's .pc files (the host's pkg-config, pointed away
# from /usr/lib/x86_64-linux-gnu/pkgconfig).
set(ENV{PKG_CONFIG_LIBDIR}
  "${PYRAVERT_WIN_DEPS}/lib/pkgconfig:${PYRAVERT_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The C runtime is msvcrt.dll (Debian's mingw-w64 10 and its libstdc++ are built for it, not
# for UCRT). Windows' msvcrt.dll printf family knows neither %zu nor %lld, so mingw's own C99
# one is used: mingw-w64 10 picks it by itself for C99 and C++11 and later, the flag makes it
# hold in every language mode. off_t, lseek and stat are 32-bit unless _FILE_OFFSET_BITS is 64.
# The same flags reach the dependencies, so their headers agree with ours.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")

# libgcc, libstdc++, libwinpthread and libgomp are linked in statically: a host loads our
# DLLs into its own process, where a libstdc++-6.dll or libwinpthread-1.dll of another
# version may be loaded already (Windows then binds ours to that one by name) or none is on
# the DLL search path. Only system DLLs (kernel32, msvcrt, ...) stay imports. Each DLL gets
# its own copy of the C++ runtime, so nothing C++ (exceptions, std:: objects, new/delete
# pairs) may cross a DLL boundary: the exports are C.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# FindOpenMP names libgomp by full path, and find_library prefers the import library
# libgomp.dll.a, which -static does not override: it is pointed at the archive.
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=libgomp.a
  OUTPUT_VARIABLE PYRAVERT_WIN_GOMP OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OpenMP_gomp_LIBRARY "${PYRAVERT_WIN_GOMP}" CACHE FILEPATH "libgomp, linked statically")

# Tests run under wine, in the build's own prefix, through the wrapper (code page 1252 unless
# PYRAVERT_WINE_CODEPAGE says 936).
get_filename_component(PYRAVERT_WIN_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run"
  ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PYRAVERT_WIN_EMULATOR}")
