"""The Windows fault rows that wine can show, one case per row (the row's id is the case's name
after fault_). Each starts the C host under wine, stops every process by its PID, and reads
what is left on disk from the Linux side. Rows that rest on Win32 rules wine does not enforce
(mandatory locks, sharing violations, reparse points) say so where they stop."""
import os
import shutil
import subprocess

import pydicom
import tifffile

import compare
import winsupport as w

def snapshot(folder):
    """Every entry below folder with its size and modification time."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, folder)] = (st.st_size, st.st_mtime_ns)
    return seen


def outputs_of(dest):
    return sorted(n for n in os.listdir(dest) if not n.startswith((".", "MVXTIFF")))


def partials(dest):
    return sorted(p for p in snapshot(dest) if "partial" in p or ".pyravert-removed-" in p)


def log_codes(dest, name="MVXTIFF.txt"):
    """{slide file name: code in its log entry (0 when it ended with its time)}."""
    data, _ = w.log_entries(dest, name)
    codes, current = {}, None
    for line in data.split(b"\n"):
        if line.startswith(b"from  "):
            current = line[6:line.index(b" to ")].rsplit(b"\\", 1)[-1].decode("cp1252")
            codes[current] = 0
        if current is not None and b"error:" in line:
            codes[current] = int(line.split(b"error:")[1].split()[0])
    return codes


def whole_tiff(path):
    with tifffile.TiffFile(path) as t:
        w.check(len(t.pages) >= 2, f"{path}: {len(t.pages)} pages")
        for page in t.pages:
            offsets = page.tags[324].value if 324 in page.tags else page.tags[273].value
            counts = page.tags[325].value if 325 in page.tags else page.tags[279].value
            w.check(max(o + c for o, c in zip(offsets, counts)) <= os.path.getsize(path),
                    f"{path}: data past the end")


def whole_set(folder):
    files = sorted(os.listdir(folder))
    w.check(any(f.startswith("downsample-1") for f in files), f"{folder}: {files}")
    for f in files:
        ds = pydicom.dcmread(os.path.join(folder, f))
        if "PixelData" in ds:
            compare._frames(ds)
    return files


# ---- Two batches, one destination ----

def held_batch(scratch, name):
    """A batch into DEST that has converted a.mvx and waits (in its callback, on a named event)
    before b.mvx; the caller releases it with release()."""
    src, dest = scratch.folder("src"), scratch.folder("dest")
    w.synth(os.path.join(src, "a.mvx"), **w.SMALL, seed=1)
    w.synth(os.path.join(src, "b.mvx"), **w.SMALL, seed=2)
    event = f"pyravert-e2e-{name}-{os.getpid()}"
    process = w.Process(w.wine_args([w.HOST, w.win(w.DLL), "convert", w.win(src), w.win(dest),
                                     1, 0, "--hold", event]))
    return src, dest, event, process


def release(event, process):
    status, _ = w.host_tool("signal", event)
    w.check(status == 0, "the event could not be set")
    status = process.wait(120)
    w.check(status == 0, f"the held batch exited {status}:\n" +
            process.stdout().decode("latin-1"))


def fault_second_batch():
    """Row: a second batch into the same DEST while one runs (the log's lock). The options entry
    returns -6 and touches nothing; the plain entry converts nothing; the first batch ends
    whole, its log not emptied."""
    with w.Scratch("second") as s:
        src, dest, event, first = held_batch(s, "second")
        with first:
            first.wait_for(lambda l: l.startswith(b"held "))
            before = snapshot(dest)
            log_before = w.log_entries(dest)[0]
            w.check(outputs_of(dest) == ["a.svs"], outputs_of(dest))
            status, out = w.host("convert", w.win(src), w.win(dest), 1, 0)
            w.check(status == 100 + 6 and w.result_of(out) == -6,
                    f"PyravertConvert into a busy DEST: exit {status}\n{out!r}")
            w.check(w.slide_lines(out) == [], "no slide reported by the refused batch")
            status, out = w.host("plain", w.win(src), w.win(dest), 1, 0)
            w.check(w.result_of(out) == 0, "Pyravert always returns 0")
            w.check(snapshot(dest) == before and w.log_entries(dest)[0] == log_before,
                    "the refused batches changed DEST")
            release(event, first)
        w.check(outputs_of(dest) == ["a.svs", "b.svs"], outputs_of(dest))
        w.check(log_codes(dest) == {"a.mvx": 0, "b.mvx": 0}, log_codes(dest))
        for name in ("a.svs", "b.svs"):
            whole_tiff(os.path.join(dest, name))


def fault_log_read_during_batch():
    """Row: the log read by another process during a batch. A reader that shares read, write
    and delete (as a log viewer must) opens and reads it; the one-byte lock far past the data
    keeps no byte of it from being read. Also the Linux side reads it."""
    with w.Scratch("logread") as s:
        src, dest, event, first = held_batch(s, "logread")
        with first:
            first.wait_for(lambda l: l.startswith(b"held "))
            status, out = w.host_tool("read", w.win(os.path.join(dest, "MVXTIFF.txt")))
            w.check(status == 0, f"the reader could not read the log: {out!r}")
            w.check(out.startswith(b"from  ") and b"a.mvx" in out and b"Using time" in out,
                    f"the reader saw {out!r}")
            w.check(out == w.log_entries(dest)[0], "the reader saw the log's bytes")
            release(event, first)
        _, froms = w.log_entries(dest)
        w.check(len(froms) == 2, froms)


# ---- A killed run ----

def fault_killed_run():
    """Row: a run killed (SIGKILL of the wine process, by its PID: TerminateProcess) while it
    writes a slide leaves its temporary files; the next run removes them and converts."""
    for mode, output in ((1, "big.svs"), (5, "big")):
        with w.Scratch(f"killed-{mode}") as s:
            src, dest = s.folder("src"), s.folder("dest")
            # 4:4:4 tiles are re-encoded for DICOM frames: mode 5 takes long enough too.
            w.synth(os.path.join(src, "big.mvx"), **w.MEDIUM, seed=3,
                    subsampling="444" if mode == 5 else None)
            args = w.wine_args([w.HOST, w.win(w.DLL), "plain", w.win(src), w.win(dest), mode, 0])
            with w.Process(["taskset", "-c", "0"] + args) as run:
                run.wait_for(lambda l: l.startswith(b"progress 0 1 ") and
                             10 <= int(l.split()[3]) < 90)
                run.kill()
            left = partials(dest)
            print(f"mode {mode}: the killed run left {left}")
            w.check(left, f"mode {mode}: no temporary file left: the kill came too late?")
            w.check(output not in os.listdir(dest) or mode == 5,
                    f"mode {mode}: a TIFF output appears only once it is whole")
            status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
            w.check(status == 0, f"mode {mode}: the second run exited {status}: {out!r}")
            w.check(partials(dest) == [], f"mode {mode}: left over: {partials(dest)}")
            path = os.path.join(dest, output)
            whole_tiff(path) if mode == 1 else whole_set(path)


# ---- Links ----

def fault_links():
    """Row: a junction or a symbolic link as the output, as the DICOM set's folder or inside
    it: never followed. Made with mklink in wine's cmd; wine 8 makes neither."""
    with w.Scratch("links") as s:
        outside = s.folder("outside")
        with open(os.path.join(outside, "keep"), "wb") as f:
            f.write(b"outside")
        dest = s.folder("dest")
        status, out = w.run_windows(["cmd", "/c", "mklink", "/J", w.win(os.path.join(dest, "a")),
                                     w.win(outside)])
        if not os.path.lexists(os.path.join(dest, "a")):
            return ("wine cannot make a junction or a symbolic link (mklink /J exits " +
                    f"{status} and makes nothing; wine 8 has no FSCTL_SET_REPARSE_POINT), and "
                    "it shows a Linux symbolic link as the file or folder it leads to, with no "
                    "reparse attribute, so no link can be shown here")
        src = s.folder("src")
        w.synth(os.path.join(src, "a.mvx"), **w.SMALL)
        status, out = w.host("convert", w.win(src), w.win(dest), 5, 0)
        (slide,) = w.slide_lines(out)
        w.check(slide["status"] == w.FAILED, f"a junction as the set's folder: {slide}")
        w.check(snapshot(outside) == {"keep": (7, os.lstat(os.path.join(outside, "keep"))
                                               .st_mtime_ns)}, "the junction was followed")


# ---- Names Windows reads otherwise ----

DEVICE_SLIDES = ["nul.mvx", "con.mvx", "aux.mvxf"]


def device_batch(scratch, mode):
    src, dest = scratch.folder(f"src-{mode}"), scratch.folder(f"dest-{mode}")
    for i, name in enumerate(DEVICE_SLIDES + ["good.mvx"]):
        w.synth(os.path.join(src, name), width=300, height=200, seed=i,
                channels="DAPI:0,0,255" if name.endswith("mvxf") else None)
    status, out = w.host("convert", w.win(src), w.win(dest), mode, 1)
    print(out.decode("latin-1"))
    return dest, status, out


def fault_device_names():
    """Row: device names as slides (nul.mvx, con.mvx, aux.mvxf), which Win32 reads as the
    devices NUL, CON and AUX by any path: refused on their own (FAILED, -109) with the reason,
    in the log too; never opened, nothing named after them in DEST; the other slide converts."""
    for mode in (1, 5):
        with w.Scratch(f"devices-{mode}") as s:
            dest, status, out = device_batch(s, mode)
            w.check(status == 11, f"mode {mode}: the batch has failed slides: exit {status}")
            names = [n.lower() for n in snapshot(dest)]
            w.check(not any(n.split(os.sep)[-1].split(".")[0] in ("nul", "con", "aux")
                            for n in names), f"mode {mode}: {names}")
            slides = {x["source"].rsplit(b"\\", 1)[-1].decode(): x for x in w.slide_lines(out)}
            w.check(slides["good.mvx"]["status"] == w.CONVERTED, slides["good.mvx"])
            codes = log_codes(dest)
            for name in DEVICE_SLIDES:
                w.check(slides[name]["status"] == w.FAILED and slides[name]["code"] == -109 and
                        slides[name]["outputCount"] == 0 and
                        f'"{name}" names a device'.encode() in slides[name]["reason"],
                        f"mode {mode}: {slides[name]}")
                w.check(codes.get(name) == -109, f"mode {mode}: log codes {codes}")
            w.check(outputs_of(dest) == ["good.svs" if mode == 1 else "good"], outputs_of(dest))


def fault_trailing_dot_space():
    """Row: slide names whose output would end in a dot or a space ("b..mvx" and "c .mvx" in
    mode 5 name the folders "b." and "c "): refused with -108 and the reason, in the log too;
    in mode 1 their outputs ("b..svs", "c .svs") are sound names and convert."""
    names = ["b..mvx", "c .mvx"]
    for mode, expected in ((5, None), (1, ["b..svs", "c .svs"])):
        with w.Scratch(f"dots-{mode}") as s:
            src, dest = s.folder("src"), s.folder("dest")
            for i, name in enumerate(names):
                w.synth(os.path.join(src, name), width=300, height=200, seed=i)
            status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
            slides = w.slide_lines(out)
            if expected is None:
                w.check(status == 11, f"the batch fails for them: exit {status}")
                for x in slides:
                    w.check(x["status"] == w.FAILED and x["code"] == -108 and
                            b"dot or space" in x["reason"], x)
                w.check(log_codes(dest) == {n: -108 for n in names}, log_codes(dest))
                w.check(outputs_of(dest) == [], f"nothing made: {outputs_of(dest)}")
            else:
                w.check(status == 0 and outputs_of(dest) == expected, outputs_of(dest))
                for name in expected:
                    whole_tiff(os.path.join(dest, name))


def fault_case_collision():
    """Row: case-only collisions. a.mvx in mode 3 and A.mvxf both name a.qptiff on a
    case-insensitive system; A.mvx and a.mvx in mode 1 both name a.svs. The first slide keeps
    the name, the second fails with -100 and the reason, in the log too."""
    cases = [  # mode, fluorescence, slides, the output, the slide that keeps it, the refused
        (3, 1, ["a.mvx", "A.mvxf"], "a.qptiff", "a.mvx", "A.mvxf"),
        (1, 0, ["A.mvx", "a.mvx"], "A.svs", "A.mvx", "a.mvx"),
    ]
    for mode, fluorescence, slides, output, keeper, refused in cases:
        with w.Scratch(f"case-{mode}") as s:
            src, dest = s.folder("src"), s.folder("dest")
            for i, name in enumerate(slides):
                w.synth(os.path.join(src, name), width=300 + 100 * i, height=200, seed=i,
                        channels="DAPI:0,0,255" if name.endswith("mvxf") else None)
            status, out = w.host("convert", w.win(src), w.win(dest), mode, fluorescence)
            got = {x["source"].rsplit(b"\\", 1)[-1].decode(): x for x in w.slide_lines(out)}
            w.check(got[keeper]["status"] == w.CONVERTED, got[keeper])
            w.check(got[refused]["status"] == w.FAILED and got[refused]["code"] == -100 and
                    b"already the output of an earlier slide" in got[refused]["reason"],
                    got[refused])
            w.check(log_codes(dest) == {keeper: 0, refused: -100}, log_codes(dest))
            w.check(outputs_of(dest) == [output], outputs_of(dest))
            with tifffile.TiffFile(os.path.join(dest, output)) as t:
                w.check(t.pages[0].shape[1] == 300 + 100 * slides.index(keeper),
                        "the output is the keeper's")


def fault_long_paths():
    """Row: output paths of 240 to 270 characters (past MAX_PATH, 260), the source as deep: the
    host's narrow paths reach the library, which opens them in the \\\\?\\ form; outputs and
    log as for a short path, and DICOM files deeper still."""
    with w.Scratch("long") as s:
        for length in (240, 255, 259, 260, 261, 265, 270):
            # DEST\a.svs of `length` characters, made of two folders.
            base = w.win(s.path) + "\\"
            room = length - len(base) - len("\\a.svs") - 1
            first, second = f"{length}" + "x" * (room // 2 - 3), "y" * (room - room // 2)
            dest = s.folder(f"{first}", second)
            src = s.folder(f"{first}", "s" * len(second))
            w.check(len(w.win(dest) + "\\a.svs") == length, "the length meant")
            if not os.path.exists(os.path.join(src, "a.mvx")):
                w.synth(os.path.join(src, "a.mvx"), width=300, height=200)
            for mode, output in ((1, "a.svs"), (5, "a")):
                status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
                w.check(status == 0, f"{length} characters, mode {mode}: exit {status} {out!r}")
                (slide,) = w.slide_lines(out)
                w.check(slide["outputs"][0].startswith((w.win(dest) + "\\" + output).encode()),
                        slide)
                path = os.path.join(dest, output)
                whole_tiff(path) if mode == 1 else whole_set(path)
                _, froms = w.log_entries(dest)
                w.check((w.win(dest) + "\\" + output).encode() in froms[0], froms)
            print(f"{length}: DICOM file paths up to "
                  f"{max(len(w.win(os.path.join(dest, 'a', f))) for f in os.listdir(path))}")


def fault_separators_in_names():
    """Row: "..\\" and ":" in log and slide names. Given by the host (logName, slideNames) they
    are bad options (-1) and nothing is written; found in the folder (a Linux file "a:b.mvx",
    "..\\x.mvx", which wine lists as they are) the slides are refused on their own (-109) with
    the reason in the log, and nothing is written outside DEST, nor to a stream."""
    with w.Scratch("separators") as s:
        top = s.folder("top")
        src, dest = s.folder("top", "src"), s.folder("top", "dest")
        for name in ("a.mvx", "x.mvx"):
            w.synth(os.path.join(src, name), width=300, height=200)
        w.synth(os.path.join(top, "x.mvx"), width=300, height=200)  # what ..\x.mvx names
        before = snapshot(top)
        for option in (["--log", "..\\evil.txt"], ["--log", "a:b.txt"], ["--log", "sub\\x.txt"],
                       ["--slide", "..\\x.mvx"], ["--slide", "x.mvx:stream"],
                       ["--slide", "src\\x.mvx"]):
            status, out = w.host("convert", w.win(src), w.win(dest), 1, 0, *option)
            w.check(status == 101 and w.result_of(out) == -1, f"{option}: exit {status} {out!r}")
            w.check(snapshot(top) == before, f"{option}: something was written")
        os.remove(os.path.join(src, "x.mvx"))
        for name in ("a:b.mvx", "..\\x.mvx"):
            w.synth(os.path.join(src, name), width=300, height=200)
        for mode in (1, 5):
            status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
            got = {x["source"].split(b"src\\", 1)[-1].decode(): x for x in w.slide_lines(out)}
            w.check(got["a.mvx"]["status"] == w.CONVERTED, got["a.mvx"])
            for name, why in (("a:b.mvx", b'":"'), ("..\\x.mvx", b'"\\"')):
                w.check(got[name]["status"] == w.FAILED and got[name]["code"] == -109 and
                        why in got[name]["reason"], f"mode {mode}: {got[name]}")
            w.check(outputs_of(dest) == (["a.svs"] if mode == 1 else ["a", "a.svs"]),
                    outputs_of(dest))
            w.check(sorted(os.listdir(top)) == ["dest", "src", "x.mvx"], os.listdir(top))
            data, _ = w.log_entries(dest)
            w.check(data.count(b"error:-109") == 2, f"mode {mode}: {data!r}")


def fault_read_only_output():
    """Row: a read-only existing output (the read-only attribute; chmod 444 here, which wine
    shows as FILE_ATTRIBUTE_READONLY). It is replaced whole by the new output or the slide fails
    and leaves it as it was; never a partial file, nothing left behind."""
    read_only_case(1)


def fault_read_only_set_file():
    """Row: read-only files in an existing DICOM set's folder, which the set empties first
    (deleted as POSIX deletes them, also where deletion has no POSIX semantics, as under
    wine)."""
    read_only_case(5)


def read_only_case(mode):
    with w.Scratch(f"readonly-{mode}") as s:
        src = s.folder("src")
        w.synth(os.path.join(src, "a.mvx"), width=300, height=200)
        output = "a.svs" if mode == 1 else "a"
        dest = s.folder(f"dest-{mode}")
        old = os.path.join(dest, output)
        if mode == 1:
            targets = [old]
        else:
            os.makedirs(old)
            targets = [os.path.join(old, n) for n in ("1_map.dcm", "old.dcm")]
        for path in targets:
            with open(path, "wb") as f:
                f.write(b"old output")
            os.chmod(path, 0o444)
        _, shown = w.run_windows(["cmd", "/c", "attrib", w.win(targets[0])])
        w.check(b"R" in shown.split(b"Z:")[0], f"wine shows it read-only: {shown!r}")
        status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
        (slide,) = w.slide_lines(out)
        w.check(partials(dest) == [], f"mode {mode}: left over: {partials(dest)}")
        if slide["status"] == w.CONVERTED:
            if mode == 1:
                whole_tiff(old)
            else:
                w.check("old.dcm" not in os.listdir(old) and
                        not any(o.endswith(b"old.dcm") for o in slide["outputs"]),
                        f"a file of the old set stays in the new set: {os.listdir(old)}, "
                        f"listed as the slide's: {slide['outputs']}")
                whole_set(old)
            print(f"mode {mode}: the read-only output was replaced")
        else:
            w.check(slide["status"] == w.FAILED and slide["reason"], slide)
            w.check(all(open(p, "rb").read() == b"old output" for p in targets),
                    f"mode {mode}: a failed slide changed the read-only output")
            print(f"mode {mode}: the slide failed: {slide['reason']!r}")


# ---- An old output held open by a viewer ----

def viewer_case(mode, held, why):
    """DEST holds an old output (mode 1: a.svs; mode 5: the file `held` of the set a), which
    another process holds open as a viewer does (sharing reads only, not deletion). Windows
    refuses to replace or delete such a file: the slide fails with the reason (`why`), the old
    file stays as it was, nothing of the new output is left, and a DICOM set is never written
    beside it."""
    with w.Scratch(f"viewer-{mode}") as s:
        src, dest = s.folder("src"), s.folder("dest")
        w.synth(os.path.join(src, "a.mvx"), width=300, height=200)
        path = os.path.join(dest, "a.svs") if mode == 1 else os.path.join(s.folder("dest", "a"),
                                                                           held)
        with open(path, "wb") as f:
            f.write(b"old output")
        event = f"pyravert-e2e-viewer-{mode}-{os.getpid()}"
        with w.Process(w.wine_args([w.HOST, "-", "hold", w.win(path), event])) as viewer:
            viewer.wait_for(lambda l: l.startswith(b"holding "))
            status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
            w.host_tool("signal", event)
            w.check(viewer.wait(60) == 0, "the viewer held the file to the end")
        (slide,) = w.slide_lines(out)
        print(f"mode {mode}, {held} held: {slide['code']} {slide['reason']!r}")
        w.check(partials(dest) == [], f"left over: {partials(dest)}")
        with open(path, "rb") as f:
            w.check(f.read() == b"old output", "the held file stays as it was")
        w.check(slide["status"] == w.FAILED and why in slide["reason"] and
                slide["outputCount"] == 0, slide)
        w.check(status == 11 and log_codes(dest) == {"a.mvx": slide["code"]}, log_codes(dest))
        if mode == 1:
            w.check(outputs_of(dest) == ["a.svs"], outputs_of(dest))
        else:
            w.check(os.listdir(os.path.dirname(path)) == [held], snapshot(dest))


def fault_viewer_holds_output():
    """Row: the old output open in a viewer (wine enforces share modes on rename and delete):
    an SVS file; a DICOM set's file of a name the new set writes too, and one it does not."""
    viewer_case(1, "a.svs", b"busy")
    viewer_case(5, "1_map.dcm", b"could not be removed")
    viewer_case(5, "old.dcm", b"could not be removed")


# ---- A full disk ----

def full_disk_run(scratch, mode, size="300k"):
    """a.mvx (too big for the disk) then b.mvx (small) converted into a DEST on a tmpfs of
    `size` (root only). The tmpfs is mounted where every process sees it: wine's server opens
    files for its clients, in its own mount namespace. It is unmounted before this returns,
    also on failure, DEST copied out first. Returns (DEST's copy, exit status, output), or None
    when no tmpfs can be mounted."""
    if os.geteuid() != 0:
        return None
    src, mount, copy = scratch.folder("src"), scratch.folder("disk"), scratch.folder("copy")
    w.synth(os.path.join(src, "a.mvx"), width=3000, height=2000, seed=1)
    w.synth(os.path.join(src, "b.mvx"), width=300, height=200, seed=2)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mount],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    try:
        dest = os.path.join(mount, "dest")
        os.mkdir(dest)
        status, out = w.host("convert", w.win(src), w.win(dest), mode, 0)
        shutil.copytree(dest, os.path.join(copy, "dest"), symlinks=True)
    finally:
        if subprocess.run(["umount", mount]).returncode != 0:
            subprocess.run(["umount", "-l", mount], check=True)
    return os.path.join(copy, "dest"), status, out


def fault_full_disk():
    """Row: a full disk (a tmpfs too small for the first slide's output). The slide fails with
    its code, its temporary files are removed, the log and the next slide are whole."""
    for mode, output in ((1, "b.svs"), (5, "b")):
        with w.Scratch(f"full-{mode}") as s:
            run = full_disk_run(s, mode)
            if run is None:
                return "no tmpfs can be mounted here (root is needed)"
            dest, status, out = run
            got = {x["source"].rsplit(b"\\", 1)[-1].decode(): x for x in w.slide_lines(out)}
            print(f"mode {mode}: a.mvx {got['a.mvx']['code']} {got['a.mvx']['reason']!r}")
            w.check(status == 11 and got["a.mvx"]["status"] == w.FAILED and
                    got["a.mvx"]["code"] < 0 and got["a.mvx"]["outputCount"] == 0, got)
            w.check(got["b.mvx"]["status"] == w.CONVERTED, got["b.mvx"])
            w.check(partials(dest) == [], f"mode {mode}: left over: {partials(dest)}")
            w.check(outputs_of(dest) == [output], f"mode {mode}: {outputs_of(dest)}")
            whole_tiff(os.path.join(dest, output)) if mode == 1 else \
                whole_set(os.path.join(dest, output))
            w.check(log_codes(dest) == {"a.mvx": got["a.mvx"]["code"], "b.mvx": 0},
                    log_codes(dest))


# ---- The slide SDK's DLL ----

def laid_out(scratch, with_sdk):
    """A bin folder of the host and the DLLs, with or without Scopiora.dll beside them."""
    bin_folder = scratch.folder("bin")
    names = ["pyravert_win_host.exe", "Pyravert.dll", "Quillmere.dll"]
    for name in names + (["Scopiora.dll"] if with_sdk else []):
        shutil.copy2(os.path.join(w.WIN_BIN, name), bin_folder)
    return bin_folder


def run_laid_out(bin_folder, src, dest, cwd, env=None):
    args = w.wine_args([os.path.join(bin_folder, "pyravert_win_host.exe"),
                        w.win(os.path.join(bin_folder, "Pyravert.dll")), "convert", w.win(src),
                        w.win(dest), 1, 0])
    run = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=120, env=None if env is None else {**os.environ, **env})
    return run.returncode, run.stdout


def fault_sdk_missing():
    """Row: the SDK DLL missing beside Pyravert.dll. Each slide fails with the reason, the log
    says so, nothing is written; a Scopiora.dll in the current folder or on PATH is never
    loaded in its place (the DLL is loaded by full path only)."""
    with w.Scratch("sdk-missing") as s:
        bin_folder = laid_out(s, with_sdk=False)
        src = s.folder("src")
        w.synth(os.path.join(src, "a.mvx"), width=300, height=200)
        planted = s.folder("cwd")
        on_path = s.folder("path")
        for folder in (planted, on_path):
            shutil.copy2(os.path.join(w.WIN_BIN, "Scopiora.dll"), folder)
        for case, env in (("none", None), ("current folder", None),
                          ("PATH", {"WINEPATH": w.win(on_path)})):
            dest = s.folder("dest-" + case.replace(" ", "-"))
            status, out = run_laid_out(bin_folder, src, dest,
                                       planted if case == "current folder" else s.path, env)
            (slide,) = w.slide_lines(out)
            w.check(status == 11 and slide["status"] == w.FAILED and slide["code"] == -1 and
                    b"SDK" in slide["reason"], f"{case}: {status} {slide}")
            w.check(outputs_of(dest) == [], f"{case}: {outputs_of(dest)}")
            w.check(log_codes(dest) == {"a.mvx": -1}, f"{case}: {log_codes(dest)}")


def fault_sdk_planted():
    """Row: a Scopiora.dll planted in the current folder beside a good one next to
    Pyravert.dll: the planted file (not a DLL at all) is never loaded, the slide converts."""
    with w.Scratch("sdk-planted") as s:
        bin_folder = laid_out(s, with_sdk=True)
        src, dest, cwd = s.folder("src"), s.folder("dest"), s.folder("cwd")
        w.synth(os.path.join(src, "a.mvx"), width=300, height=200)
        with open(os.path.join(cwd, "Scopiora.dll"), "wb") as f:
            f.write(b"MZ planted: a loader that took this file would fail")
        status, out = run_laid_out(bin_folder, src, dest, cwd)
        w.check(status == 0, f"exit {status}: {out!r}")
        whole_tiff(os.path.join(dest, "a.svs"))


if __name__ == "__main__":
    w.main({name: f for name, f in globals().items() if name.startswith("fault_")})
