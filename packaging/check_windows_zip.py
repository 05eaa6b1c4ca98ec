#!/usr/bin/python3
"""Checks the Windows zip (cpack in a Windows build folder) as a site would receive it.

    check_windows_zip.py ZIP WINE_RUN REPO_ROOT

1. The listing is exactly the files docs/windows.md promises, under the one top folder
   (pyravert-VERSION-win64/), with no other entry.
2. Every DLL and EXE is a 64-bit (x86-64) PE file and imports only Windows system DLLs,
   msvcrt.dll and our own DLLs: no libstdc++, libgcc, winpthread, libgomp, zlib or libjpeg DLL,
   no other C runtime (x86_64-w64-mingw32-objdump -p).
3. Each DLL exports exactly the names of its .def file, and both import libraries (mingw's
   libNAME.dll.a and MSVC's NAME.lib) declare exactly those names, DATA ones without a code
   thunk (x86_64-w64-mingw32-nm).
4. An unpacked copy, moved to a folder whose name holds a space and a character beyond ASCII,
   makes a slide (mvxslide.exe synth) and converts it (pyravert.exe, modes svs and dicom)
   under wine, run from another folder, once per code page (1252 and 936, each with a
   character it can write); the outputs are read back by tifffile, OpenSlide and pydicom. A copy without Scopiora.dll fails to open the slide: the
   SDK comes from the copy's own folder, nowhere else.

Exit 0 when every check passes, 1 otherwise; each failure is named on standard error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

OBJDUMP = "x86_64-w64-mingw32-objdump"
NM = "x86_64-w64-mingw32-nm"

OUR_DLLS = {"pyravert.dll", "quillmere.dll", "scopiora.dll"}
# The one C runtime: mingw-w64's libstdc++ and the DLLs are built for it.
C_RUNTIME = "msvcrt.dll"
# DLLs every Windows installation has in System32 (compared without case). Anything else is
# either ours or a dependency that would have to travel with the zip.
SYSTEM_DLLS = {
    "kernel32.dll", "advapi32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "ws2_32.dll", "iphlpapi.dll", "netapi32.dll", "ntdll.dll", "bcrypt.dll",
    "crypt32.dll", "secur32.dll", "shlwapi.dll", "userenv.dll", "version.dll", "winmm.dll",
    "psapi.dll", "dbghelp.dll", "rpcrt4.dll", "mswsock.dll", "comdlg32.dll", "comctl32.dll",
}

DEF_FILES = {
    "Pyravert": "converter/api/Pyravert.def",
    "Quillmere": "dicomwriter/Quillmere.def",
    "Scopiora": "scopiora/Scopiora.def",
}

EXPECTED = [
    "bin/Pyravert.dll", "bin/Quillmere.dll", "bin/Scopiora.dll", "bin/pyravert.exe",
    "bin/mvxslide.exe",
    "include/pyravert/pyravert.h", "include/pyravert/pyravert_export.h",
    "include/pyravert/quillmere.h", "include/pyravert/quillmere_export.h",
    "include/scopiora/scopiora.h", "include/scopiora/scopiora_export.h",
    "lib/libPyravert.dll.a", "lib/Pyravert.lib", "lib/libQuillmere.dll.a", "lib/Quillmere.lib",
    "lib/libScopiora.dll.a", "lib/Scopiora.lib",
    "share/doc/pyravert/README.md", "share/doc/pyravert/windows.md",
]

# Folder names for the moved copy: a space and a character the code page can write (a name
# it cannot write has no narrow path; docs/windows.md says what happens then).
MOVED_FOLDERS = {"1252": "Pyravert caf\u00e9 copy", "936": "Pyravert \u4e2d\u6587 copy"}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def note(message):
    print(message, flush=True)


def run(command, timeout=None, **kwargs):
    """The finished process; one that outlives its timeout is killed (subprocess.run stops it
    by its PID) and reported as exit 124 with what it printed so far."""
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="replace", timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as expired:
        def text(data):
            if data is None:
                return ""
            return data.decode(errors="replace") if isinstance(data, bytes) else data
        return subprocess.CompletedProcess(command, 124, text(expired.stdout),
                                           text(expired.stderr) + "\n(killed after %ds)" % timeout)


def check_listing(archive, top):
    names = archive.namelist()
    files = {n for n in names if not n.endswith("/")}
    folders = {n for n in names if n.endswith("/")}
    wanted = {top + "/" + path for path in EXPECTED}
    # Folder entries may name the top folder and the folders of the wanted files, no others.
    allowed_folders = {top + "/"}
    for path in EXPECTED:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            allowed_folders.add(top + "/" + "/".join(parts[:i]) + "/")
    for missing in sorted(wanted - files):
        fail("the zip lacks " + missing)
    for extra in sorted(files - wanted):
        fail("the zip holds " + extra + ", which it should not")
    for extra in sorted(folders - allowed_folders):
        fail("the zip holds the folder " + extra + ", which it should not")
    outside = [n for n in names if not n.startswith(top + "/")]
    for name in outside:
        fail("the zip holds " + name + " outside its top folder " + top + "/")
    if not (wanted - files) and not (files - wanted) and not outside:
        note("listing: the %d files, under %s/" % (len(wanted), top))


def binaries(tree):
    return sorted(os.path.join("bin", n) for n in os.listdir(os.path.join(tree, "bin"))
                  if n.lower().endswith((".dll", ".exe")))


def check_imports(tree):
    for relative in binaries(tree):
        path = os.path.join(tree, relative)
        dump = run([OBJDUMP, "-p", path])
        if dump.returncode != 0:
            fail("%s: %s -p failed: %s" % (relative, OBJDUMP, dump.stderr.strip()))
            continue
        if "file format pei-x86-64" not in dump.stdout:
            fail(relative + " is not a 64-bit (x86-64) PE file")
        imports = re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", dump.stdout, re.MULTILINE)
        if not imports:
            fail(relative + ": no import found (objdump's output not understood)")
            continue
        wrong = []
        for dll in imports:
            lower = dll.lower()
            if lower in OUR_DLLS or lower == C_RUNTIME or lower in SYSTEM_DLLS:
                continue
            wrong.append(dll)
        if wrong:
            fail("%s imports %s: neither a Windows system DLL, %s nor ours (it would have to "
                 "travel with the zip, or is another C runtime)" %
                 (relative, ", ".join(wrong), C_RUNTIME))
        if C_RUNTIME not in (d.lower() for d in imports):
            fail("%s does not import %s (the C runtime every DLL must share)" %
                 (relative, C_RUNTIME))
        if not wrong:
            note("imports: %s: %s" % (relative, ", ".join(sorted(imports, key=str.lower))))


def some(names, shown=8):
    """The first names, sorted, and how many more."""
    ordered = sorted(names)
    text = ", ".join(ordered[:shown])
    return text + (" and %d more" % (len(ordered) - shown) if len(ordered) > shown else "")


def def_exports(def_path):
    """The names of a .def file's EXPORTS, and which of them are DATA."""
    names, data = set(), set()
    in_exports = False
    with open(def_path, encoding="utf-8") as text:
        for line in text:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.upper() == "EXPORTS":
                in_exports = True
                continue
            if re.match(r"^(LIBRARY|NAME|DESCRIPTION|VERSION|HEAPSIZE|STACKSIZE|SECTIONS)\b",
                        line, re.IGNORECASE):
                in_exports = False
                continue
            if in_exports:
                words = line.split()
                names.add(words[0])
                if "DATA" in (w.upper() for w in words[1:]):
                    data.add(words[0])
    return names, data


def dll_exports(path):
    dump = run([OBJDUMP, "-p", path])
    if dump.returncode != 0:
        return None
    match = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", dump.stdout,
                      re.DOTALL)
    if not match:
        return set()  # no export table
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", match.group(1), re.MULTILINE))


def import_library_symbols(path):
    """The __imp_ names an import library declares, and the names it gives code thunks."""
    listing = run([NM, path])
    if listing.returncode != 0:
        return None, None
    imports, thunks = set(), set()
    for line in listing.stdout.splitlines():
        words = line.split()
        if len(words) == 3:
            _, kind, symbol = words
            if symbol.startswith("__imp_"):
                imports.add(symbol[len("__imp_"):])
            elif kind == "T" and not symbol.startswith("."):
                thunks.add(symbol)
    return imports, thunks


def check_exports(tree, root):
    for stem, def_relative in DEF_FILES.items():
        wanted, data = def_exports(os.path.join(root, def_relative))
        if not wanted:
            fail("%s lists no export (read as a .def file)" % def_relative)
            continue
        dll = os.path.join(tree, "bin", stem + ".dll")
        got = dll_exports(dll) if os.path.exists(dll) else None
        if got is None:
            fail("bin/%s.dll: its exports could not be read" % stem)
        elif got != wanted:
            if wanted - got:
                fail("bin/%s.dll does not export %s, which %s lists" %
                     (stem, some(wanted - got), def_relative))
            if got - wanted:
                fail("bin/%s.dll exports %s, which %s does not list" %
                     (stem, some(got - wanted), def_relative))
        else:
            note("exports: bin/%s.dll: exactly the %d names of %s" %
                 (stem, len(wanted), def_relative))
        for library in ("lib%s.dll.a" % stem, "%s.lib" % stem):
            path = os.path.join(tree, "lib", library)
            if not os.path.exists(path):
                continue  # named by the listing check
            imports, thunks = import_library_symbols(path)
            if imports is None:
                fail("lib/%s: %s could not read it" % (library, NM))
                continue
            if wanted - imports:
                fail("lib/%s lacks %s, which %s lists" %
                     (library, some(wanted - imports), def_relative))
            if imports - wanted:
                fail("lib/%s declares %s, which %s does not list" %
                     (library, some(imports - wanted), def_relative))
            if data & thunks:
                fail("lib/%s gives the DATA export(s) %s a code thunk" %
                     (library, some(data & thunks)))
            if (wanted - data) - thunks:
                fail("lib/%s gives the function(s) %s no code thunk" %
                     (library, some((wanted - data) - thunks)))
            if imports == wanted and not (data & thunks) and not ((wanted - data) - thunks):
                note("import library: lib/%s: the same names, DATA ones without a thunk" %
                     library)


def windows_path(path):
    # wine's Z: drive is the Unix root.
    return "Z:" + path.replace("/", "\\")


def read_back(svs, width, height):
    """A short description of the output as independent readers see it; raises when it is not
    the slide's pyramid."""
    import tifffile  # the structure: pages and the base level's size
    with tifffile.TiffFile(svs) as tiff:
        first = tiff.pages[0]
        if (first.imagewidth, first.imagelength) != (width, height):
            raise ValueError("its base level is %d x %d, not %d x %d" %
                             (first.imagewidth, first.imagelength, width, height))
        seen = "%d pages, base %d x %d (tifffile)" % (len(tiff.pages), width, height)
    try:
        import openslide
    except ImportError:
        return seen + "; OpenSlide is not installed, so no tile was decoded"
    slide = openslide.OpenSlide(svs)
    try:
        if slide.dimensions != (width, height):
            raise ValueError("OpenSlide sees %d x %d" % slide.dimensions)
        # The whole base level, decoded: every tile is a whole JPEG stream.
        region = slide.read_region((0, 0), 0, (width, height))
        return seen + "; %d levels, the base level decoded whole (OpenSlide, %s)" % (
            slide.level_count, region.mode)
    finally:
        slide.close()


def read_dicom_set(folder):
    """What pydicom sees in a set's folder; raises unless every file is a whole WSI file."""
    import pydicom
    names = sorted(n for n in os.listdir(folder) if n.endswith(".dcm"))
    if not names:
        raise ValueError("no .dcm file in " + folder)
    frames = 0
    for name in names:
        dataset = pydicom.dcmread(os.path.join(folder, name))
        if dataset.SOPClassUID != "1.2.840.10008.5.1.4.1.1.77.1.6":
            raise ValueError("%s is of SOP class %s, not VL Whole Slide Microscopy Image" %
                             (name, dataset.SOPClassUID))
        frames += int(getattr(dataset, "NumberOfFrames", 1))
        _ = dataset.PixelData  # read to its end
    return "%d files, %d frames (pydicom)" % (len(names), frames)


def convert_in_copy(tree, scratch, wine_run, codepage):
    folder = os.path.join(scratch, MOVED_FOLDERS[codepage])
    shutil.copytree(tree, folder)
    slides = os.path.join(folder, "slides")
    out = os.path.join(folder, "out")
    os.mkdir(slides)
    os.mkdir(out)
    elsewhere = os.path.join(scratch, "cwd-" + codepage)
    os.mkdir(elsewhere)
    env = dict(os.environ)
    env.pop("WINEPATH", None)  # nothing but the copy's own folder may supply a DLL
    bin_folder = os.path.join(folder, "bin")
    label = "code page %s, in \"%s\"" % (codepage, os.path.basename(folder))
    synth = run([wine_run, "--codepage", codepage, os.path.join(bin_folder, "mvxslide.exe"),
                 "synth", windows_path(os.path.join(slides, "a.mvx")), "--width", "1500",
                 "--height", "1100", "--seed", "7"], cwd=elsewhere, env=env, timeout=600)
    if synth.returncode != 0:
        fail("%s: mvxslide.exe synth exited %d: %s" %
             (label, synth.returncode, (synth.stderr or synth.stdout).strip()[-800:]))
        return
    convert = run([wine_run, "--codepage", codepage, os.path.join(bin_folder, "pyravert.exe"),
                   windows_path(slides), windows_path(out)], cwd=elsewhere, env=env, timeout=900)
    svs = os.path.join(out, "a.svs")
    if convert.returncode != 0 or not os.path.isfile(svs):
        fail("%s: pyravert.exe exited %d%s: %s" %
             (label, convert.returncode, "" if os.path.isfile(svs) else " and made no a.svs",
              (convert.stderr + convert.stdout).strip()[-1200:]))
        return
    if not re.search(r"^\s*OK\b", convert.stderr + convert.stdout, re.MULTILINE):
        fail("%s: pyravert.exe printed no OK line: %s" %
             (label, (convert.stderr + convert.stdout).strip()[-800:]))
        return
    try:
        seen = read_back(svs, 1500, 1100)
    except Exception as error:  # any reader failure is the check's failure
        fail("%s: a.svs does not read back: %s" % (label, error))
        return
    note("wine: %s: mvxslide.exe and pyravert.exe converted a slide: a.svs %s" % (label, seen))
    # A DICOM set too: Quillmere.dll and DCMTK's data dictionary must come along in the DLL.
    out5 = os.path.join(folder, "out5")
    os.mkdir(out5)
    convert = run([wine_run, "--codepage", codepage, os.path.join(bin_folder, "pyravert.exe"),
                   windows_path(slides), windows_path(out5), "--mode", "dicom"], cwd=elsewhere,
                  env=env, timeout=900)
    if convert.returncode != 0:
        fail("%s: pyravert.exe --mode dicom exited %d: %s" %
             (label, convert.returncode, (convert.stderr + convert.stdout).strip()[-1200:]))
        return
    try:
        seen = read_dicom_set(os.path.join(out5, "a"))
    except Exception as error:  # any reader failure is the check's failure
        fail("%s: the DICOM set does not read back: %s" % (label, error))
        return
    note("wine: %s: pyravert.exe --mode dicom made %s" % (label, seen))


def convert_without_sdk(tree, scratch, wine_run):
    folder = os.path.join(scratch, "no sdk copy")
    shutil.copytree(tree, folder)
    os.remove(os.path.join(folder, "bin", "Scopiora.dll"))
    slides = os.path.join(folder, "slides")
    out = os.path.join(folder, "out")
    os.mkdir(slides)
    os.mkdir(out)
    # The slide is made by the complete copy's maker: only the converter's copy lacks the SDK.
    maker = os.path.join(scratch, MOVED_FOLDERS["1252"], "bin", "mvxslide.exe")
    env = dict(os.environ)
    env.pop("WINEPATH", None)
    synth = run([wine_run, maker, "synth", windows_path(os.path.join(slides, "a.mvx")),
                 "--width", "600", "--height", "500"], cwd=scratch, env=env, timeout=600)
    if synth.returncode != 0:
        fail("copy without Scopiora.dll: the slide could not be made (mvxslide.exe exited %d)" %
             synth.returncode)
        return
    convert = run([wine_run, os.path.join(folder, "bin", "pyravert.exe"), windows_path(slides),
                   windows_path(out)], cwd=scratch, env=env, timeout=600)
    text = convert.stderr + convert.stdout
    if convert.returncode == 1 and not os.path.exists(os.path.join(out, "a.svs")) and \
            re.search(r"FAILED", text):
        note("wine: a copy without Scopiora.dll fails its slide (exit 1, no a.svs): the SDK "
             "is taken from the copy's own folder only")
    else:
        fail("copy without Scopiora.dll: expected the slide to fail (exit 1, no a.svs), got "
             "exit %d%s: %s" % (convert.returncode,
                                " and a.svs" if os.path.exists(os.path.join(out, "a.svs"))
                                else "", text.strip()[-800:]))


def main():
    if len(sys.argv) != 4:
        print("usage: check_windows_zip.py ZIP WINE_RUN REPO_ROOT", file=sys.stderr)
        return 1
    zip_path, wine_run, root = (os.path.abspath(a) for a in sys.argv[1:])
    if not os.path.isfile(zip_path):
        print("FAIL: %s does not exist (make it with cpack --config CPackConfig.cmake in the "
              "Windows build folder, or ./run package --windows)" % zip_path, file=sys.stderr)
        return 1
    for tool in (OBJDUMP, NM):
        if shutil.which(tool) is None:
            print("FAIL: %s is missing (Debian's binutils-mingw-w64-x86-64)" % tool,
                  file=sys.stderr)
            return 1
    if not os.access(wine_run, os.X_OK):
        print("FAIL: %s is not an executable wine-run" % wine_run, file=sys.stderr)
        return 1
    top = os.path.basename(zip_path)
    if top.endswith(".zip"):
        top = top[:-len(".zip")]
    with zipfile.ZipFile(zip_path) as archive:
        bad = archive.testzip()
        if bad is not None:
            print("FAIL: %s: %s fails its CRC" % (zip_path, bad), file=sys.stderr)
            return 1
        check_listing(archive, top)
        with tempfile.TemporaryDirectory(prefix="pyravert-zip-") as scratch:
            unpacked = os.path.join(scratch, "unpacked")
            archive.extractall(unpacked)
            tree = os.path.join(unpacked, top)
            if not os.path.isdir(os.path.join(tree, "bin")):
                fail("the zip has no %s/bin/ to run" % top)
            else:
                check_imports(tree)
                check_exports(tree, root)
                for codepage in ("1252", "936"):
                    convert_in_copy(tree, scratch, wine_run, codepage)
                convert_without_sdk(tree, scratch, wine_run)
    if failures:
        print("%s: %d check(s) failed" % (zip_path, len(failures)), file=sys.stderr)
        return 1
    print("%s: every check passed" % zip_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
