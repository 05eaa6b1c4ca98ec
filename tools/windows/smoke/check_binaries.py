#!/usr/bin/python3
"""Reads Windows binaries with binutils' objdump and llvm-nm, as a shipping check:
    check_binaries.py --objdump OBJDUMP --nm NM [--def DEF --lib LIB] [--objects OBJ...]
        BINARY...
Each binary may import system DLLs only, with msvcrt.dll as its C runtime (the GCC runtime is
linked in, never a DLL to ship), and must have ASLR and DEP (DYNAMIC_BASE, NX_COMPAT). The DLL
named by the .def file (its LIBRARY line) must export exactly the .def's names, and the MSVC
import library LIB must define __imp_ for each. The objects OBJ (our own code) may not call
msvcrt.dll's printf family, which lacks C99's %zu and %lld on Windows, only mingw's. Exits 0 when
all holds, 1 naming what does not."""
import argparse
import re
import subprocess
import sys
from pathlib import Path

# Windows' own DLLs the project and its dependencies may import (DCMTK's ofstd takes the
# network ones for host names; none of them is shipped).
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "ws2_32.dll", "wsock32.dll", "iphlpapi.dll", "netapi32.dll", "bcrypt.dll", "shlwapi.dll",
}


def read_def(path):
    """The DLL name and the export names of a .def file."""
    library, names, in_exports = None, set(), False
    for line in Path(path).read_text().splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper().startswith("LIBRARY"):
            library = line.split()[1]
        elif line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.add(line.split()[0])
    return library, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--def", dest="def_file")
    parser.add_argument("--lib")
    parser.add_argument("--objects", nargs="*", default=[])
    parser.add_argument("binaries", nargs="*")
    args = parser.parse_args()
    problems = []
    library, exports = read_def(args.def_file) if args.def_file else (None, set())

    for binary in args.binaries:
        name = Path(binary).name
        dump = subprocess.run([args.objdump, "-p", binary], capture_output=True, text=True,
                              check=True).stdout
        imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)}
        if library:
            imports.discard(library.lower())  # the smoke EXE linked against the smoke DLL
        for dll in sorted(imports - SYSTEM_DLLS):
            problems.append(f"{name} imports {dll}, which is not a Windows system DLL")
        if "msvcrt.dll" not in imports:
            problems.append(f"{name} does not import msvcrt.dll: another C runtime "
                            f"({sorted(imports)})")
        for flag in ("DYNAMIC_BASE", "NX_COMPAT"):
            if not re.search(rf"^\s+{flag}$", dump, re.M):
                problems.append(f"{name} lacks {flag}")
        if library and name.lower() == library.lower():
            table = dump.split("[Ordinal/Name Pointer] Table", 1)
            found = set()
            if len(table) == 2:
                found = set(re.findall(r"^\s+\[\s*\d+\] (\S+)$", table[1], re.M))
            if found != exports:
                problems.append(f"{name} exports {sorted(found)}, its .def {sorted(exports)}")
        print(f"{name}: imports {', '.join(sorted(imports))}")

    if args.lib:
        symbols = subprocess.run([args.nm, args.lib], capture_output=True, text=True,
                                 check=True).stdout
        defined = set(re.findall(r"^\S+ T __imp_(\S+)$", symbols, re.M))
        if defined != exports:
            problems.append(f"{Path(args.lib).name} defines __imp_ for {sorted(defined)}, "
                            f"the .def names {sorted(exports)}")

    msvcrt_printf = {"printf", "fprintf", "sprintf", "vprintf", "vfprintf", "vsprintf", "_snprintf",
                     "_vsnprintf"}
    for obj in args.objects:
        symbols = subprocess.run([args.nm, "--undefined-only", obj], capture_output=True,
                                 text=True, check=True).stdout
        called = {line.split()[-1] for line in symbols.splitlines() if line.strip()}
        for symbol in sorted(called & (msvcrt_printf | {f"__imp_{s}" for s in msvcrt_printf})):
            problems.append(f"{Path(obj).name} calls msvcrt.dll's {symbol}, not mingw's C99 one")

    for problem in problems:
        print(f"check_binaries: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
