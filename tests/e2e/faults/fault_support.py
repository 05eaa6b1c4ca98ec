"""What the fault table's rows share: processes started and stopped by their PID, the
command-line host and the options entry, slides made and operated on, the independent readers,
scratch worlds, and the checks every row uses. Imported by test_faults.py and its row modules."""
import hashlib
import io
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import numpy as np
import openslide
import pydicom
import tifffile
from PIL import Image
from pydicom.encaps import generate_pixel_data_frame

BIN = os.environ["PYRAVERT_BIN"]
E2E_BIN = os.environ.get("PYRAVERT_E2E_BIN", BIN)
LIBRARY = os.environ["PYRAVERT_LIBRARY"]
SANITIZED = bool(os.environ.get("PYRAVERT_SANITIZE"))
RUN_PENDING = os.environ.get("PYRAVERT_FAULTS_PENDING") == "1"
IS_ROOT = os.geteuid() == 0

CONVERTED, REPAIRED, FAILED, SKIPPED = 0, 1, 2, 3
BATCH_OK, BATCH_SLIDES_FAILED, BATCH_NO_LOG = 0, 1, -5

SMALL = dict(width=1300, height=900, tile=256)  # 6 x 4 tiles at the base; (1, 1) is whole
# Big enough that a conversion pinned to one CPU takes seconds, so a test can act mid-run.
MEDIUM = dict(width=12000, height=10000, tile=256)
# 4:4:4 tiles never pass through into DICOM frames: every one is re-encoded, so mode 5 takes as
# long as the TIFF modes and shows its progress.
SLOW = ("--subsampling", "444")
CHANNELS = "DAPI:0,0,255;FITC:0,255,0"

# ---- Processes: every one is started here and stopped by its PID, also on failure. ----
class Process:
    """A child in a session of its own, killed (by PID) when the `with` block ends early. A
    thread collects its standard error line by line, so that a test can act on progress."""

    def __init__(self, args, cpu=None, limit_as=None, user=None, env=None):
        prefix = []
        if limit_as is not None:
            prefix += ["prlimit", f"--as={limit_as}", "--"]
        if user is not None:
            prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"]
        self.args = prefix + [str(a) for a in args]
        self.cpu = cpu
        self.env = None if env is None else {**os.environ, **env}  # added to this process's
        self.proc = None
        self.stdout_file = None
        self.stderr_lines = []
        self.lines = queue.Queue()
        self.reader = None

    def __enter__(self):
        self.stdout_file = tempfile.TemporaryFile()
        preexec = (lambda: os.sched_setaffinity(0, {self.cpu})) if self.cpu is not None else None
        self.proc = subprocess.Popen(self.args, stdout=self.stdout_file, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=preexec, env=self.env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            self.stderr_lines.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def progress_lines(self, timeout=120):
        """Yields the host's progress percentages as it prints them on standard error."""
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                return
            m = re.search(r"slide \d+ of \d+ .*?(\d+)%", line)
            if m:
                yield int(m.group(1))

    def wait(self, timeout):
        """Waits for the end; returns (returncode, stdout, stderr), or None after the timeout."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join()
        self.stdout_file.seek(0)
        return (self.proc.returncode, self.stdout_file.read().decode("utf-8", "replace"),
                "".join(self.stderr_lines))

    def signal(self, number):
        os.kill(self.proc.pid, number)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.reader.join()
        self.proc.stderr.close()
        self.stdout_file.close()
        return False


def one_cpu():
    return min(os.sched_getaffinity(0))


def run(*args, timeout=300, **kw):
    with Process(args, **kw) as p:
        done = p.wait(timeout)
        if done is None:
            raise AssertionError(f"{args} did not finish within {timeout} s")
        return done


class Cli:
    """One finished batch of the command-line host."""

    def __init__(self, rc, stdout, stderr, dest):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.log_path = os.path.join(dest, "MVXTIFF.txt")
        self.log = (open(self.log_path, encoding="utf-8", errors="replace").read()
                    if os.path.isfile(self.log_path) else None)

    def entries(self):
        """The log's entries: [(slide, output, text up to the next entry)]."""
        found = []
        for m in re.finditer(r"^from  (.*?) to (.*?)    \|     (.*?)(?=^from  |\Z)", self.log or "",
                             re.M | re.S):
            found.append((m.group(1), m.group(2), m.group(3)))
        return found

    def entry_for(self, slide):
        matches = [e for e in self.entries() if e[0] == slide]
        assert len(matches) == 1, f"log entries for {slide}: {matches}\n{self.log}"
        return matches[0]

    def lines_naming(self, text):
        """Lines of the host's standard error that name text (a.mvx, not a.mvxf)."""
        pattern = re.compile(re.escape(text) + r"(?![\w.])")
        return [line for line in self.stderr.splitlines() if pattern.search(line)]


def pyravert(src, dest, *args, timeout=300, **kw):
    rc, out, err = run(os.path.join(BIN, "pyravert"), src, dest, *args, timeout=timeout, **kw)
    return Cli(rc, out, err, dest)


def entry(src, dest, mode, fluorescence=0, verify=0, timeout=300, **kw):
    """One batch through PyravertConvert: (batch result, [slide results as dicts])."""
    rc, out, err = run(os.path.join(E2E_BIN, "entry_host"), LIBRARY, src, dest, mode, fluorescence,
                       verify, timeout=timeout, **kw)
    assert rc == 0, f"entry_host exited {rc}:\n{out}\n{err}"
    records = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    batch = [r["batch"] for r in records if "batch" in r]
    assert len(batch) == 1, out
    return batch[0], [r for r in records if "batch" not in r]


CACHE = None  # a folder for the slides made once per run; set by the table's main
SLIDES = {}  # slides made once per run: (geometry, options, extension) -> path


def synth(path, geometry, *extra):
    """Makes the slide at path; the same arguments give the same bytes, so it is made once."""
    key = (tuple(sorted(geometry.items())), extra, os.path.splitext(path)[1])
    if key not in SLIDES:
        made = os.path.join(CACHE, f"slide{len(SLIDES)}{key[2]}")
        rc, out, err = run(os.path.join(BIN, "mvxslide"), "synth", made, "--width",
                           geometry["width"], "--height", geometry["height"], "--tile",
                           geometry["tile"], *extra)
        assert rc == 0, err
        SLIDES[key] = made
    shutil.copyfile(SLIDES[key], path)


# ---- Slide surgery, after docs/mvx-format.md. ----
HEADER = struct.Struct("<8sIIIIIifIIIQQ")


def slide_layout(path):
    with open(path, "rb") as f:
        (magic, _, kind, width, height, tile, _, _, level_count, channels, _, dir_offset,
         _) = HEADER.unpack(f.read(HEADER.size))
        assert magic == b"MVXSLIDE"
        f.seek(dir_offset + channels * 1036 + 3 * 24)
        levels = [struct.unpack("<IIII", f.read(16)) for _ in range(level_count)]
    index = dir_offset + channels * 1036 + 3 * 24 + level_count * 16
    return dict(kind=kind, width=width, height=height, tile=tile, levels=levels,
                planes=max(1, channels) if kind == 1 else 1, index=index)


def tile_entry_position(path, level, col, row, plane=0):
    lay = slide_layout(path)
    first = sum(c * r for _, _, c, r in lay["levels"][:level]) * lay["planes"]
    columns = lay["levels"][level][2]
    return lay["index"] + (first + (row * columns + col) * lay["planes"] + plane) * 16


def read_tile(path, level, col, row):
    pos = tile_entry_position(path, level, col, row)
    with open(path, "rb") as f:
        f.seek(pos)
        offset, length, _ = struct.unpack("<QII", f.read(16))
        f.seek(offset)
        return pos, offset, f.read(length)


def replace_tile(path, level, col, row, stream):
    """Appends a new stream for the tile and points its index entry at it."""
    pos = tile_entry_position(path, level, col, row)
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        offset = f.tell()
        f.write(stream)
        f.seek(pos)
        f.write(struct.pack("<QII", offset, len(stream), 0))


def damage_tile(path, level, col, row, how):
    _, _, stream = read_tile(path, level, col, row)
    sos = stream.index(b"\xff\xda")
    scan = sos + 2 + struct.unpack(">H", stream[sos + 2:sos + 4])[0]
    body = len(stream) - 2 - scan
    if how == "truncated":  # the second half of the scan and the end marker are gone
        damaged = stream[:scan + body // 2]
    elif how == "zeroed":  # a stretch of the scan data zeroed
        cut = scan + body // 4
        damaged = stream[:cut] + bytes(body // 2) + stream[cut + body // 2:]
    elif how == "random":  # a stretch of the scan data replaced by noise
        noise = np.random.default_rng(7).integers(0, 256, body // 2, dtype=np.uint8).tobytes()
        cut = scan + body // 4
        damaged = stream[:cut] + noise + stream[cut + body // 2:]
    else:
        raise ValueError(how)
    replace_tile(path, level, col, row, damaged)


def claim_size(path, level, col, row, width, height):
    """Rewrites the frame header of the tile's stream in place to claim another size."""
    _, offset, stream = read_tile(path, level, col, row)
    sof = stream.index(b"\xff\xc0")
    with open(path, "r+b") as f:
        f.seek(offset + sof + 5)
        f.write(struct.pack(">HH", height, width))


def jpeg(image, **kw):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=80, **kw)
    return out.getvalue()


# ---- What the readers say. ----
def strict_jpeg(data, where):
    """libvips decodes the stream with every libjpeg warning taken as an error."""
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "t.jpg"), os.path.join(tmp, "t.v")
        with open(src, "wb") as f:
            f.write(data)
        rc, _, err = run("vips", "copy", f"{src}[fail_on=warning]", dst, timeout=60)
        assert rc == 0, f"{where}: libvips refuses the stream: {err.strip()}"


def tiff_levels(geometry):
    """The sizes of a TIFF output's levels: halved while both sides exceed the tile, and the
    level where that stops."""
    w, h, t = geometry["width"], geometry["height"], geometry["tile"]
    levels = []
    while w > t and h > t:
        levels.append((w, h))
        w, h = w // 2, h // 2
    levels.append((w, h))
    return levels


def openslide_reads_fully(path, geometry, pixels=False):
    """OpenSlide opens the file and reads every pixel of every level; returns the base level's
    pixels when asked."""
    slide = openslide.OpenSlide(path)
    try:
        expected = tiff_levels(geometry)
        assert list(slide.level_dimensions) == expected, (path, slide.level_dimensions)
        for level, (lw, lh) in enumerate(expected):
            step = 4096
            for y in range(0, lh, step):
                for x in range(0, lw, step):
                    scale = round(slide.level_downsamples[level])
                    slide.read_region((x * scale, y * scale), level,
                                      (min(step, lw - x), min(step, lh - y)))
        if pixels:
            return np.asarray(slide.read_region((0, 0), 0, expected[0]).convert("RGB"))
        return None
    finally:
        slide.close()


def svs_complete(path, geometry):
    """For outputs too large to decode whole in every test: tifffile finds every tile of every
    page inside the file, OpenSlide opens it with the expected levels, decodes its smallest
    level whole and a tile-sized region in each corner of every other level."""
    size = os.path.getsize(path)
    with tifffile.TiffFile(path) as tif:
        for page in tif.pages:
            for offset, count in zip(page.dataoffsets, page.databytecounts):
                assert count > 0 and offset + count <= size, f"{path}: a tile outside the file"
    slide = openslide.OpenSlide(path)
    try:
        expected = tiff_levels(geometry)
        assert list(slide.level_dimensions) == expected, (path, slide.level_dimensions)
        for level, (lw, lh) in enumerate(expected):
            scale = round(slide.level_downsamples[level])
            if level == len(expected) - 1:
                slide.read_region((0, 0), level, (lw, lh))
                continue
            t = geometry["tile"]
            for x, y in ((0, 0), (lw - t, 0), (0, lh - t), (lw - t, lh - t)):
                slide.read_region((x * scale, y * scale), level, (t, t))
    finally:
        slide.close()


def qptiff_mode(path):
    """tifffile reads the pages; every tile of every tiled page decodes. Returns the scan mode."""
    with tifffile.TiffFile(path) as tif:
        for page in tif.pages:
            if page.is_tiled:
                fh = page.parent.filehandle
                for offset, count in zip(page.dataoffsets, page.databytecounts):
                    fh.seek(offset)
                    with Image.open(io.BytesIO(fh.read(count))) as image:
                        image.load()
        return ET.fromstring(tif.pages[0].description).findtext("ScanProfile/Mode")


def dicom_set_reads_fully(folder, strict=()):
    """pydicom reads every level file; every frame is there and decodes (PIL), and the frames
    named in strict, (file name prefix, frame index), decode without a libjpeg warning (libvips).
    Returns {file: frames}."""
    frames = {}
    checked = 0
    names = sorted(os.listdir(folder))
    assert names, f"{folder} is empty"
    for name in names:
        path = os.path.join(folder, name)
        assert name.endswith(".dcm") and os.path.isfile(path), f"{path} is not a DICOM file"
        ds = pydicom.dcmread(path)
        count = int(ds.NumberOfFrames)
        across = -(-int(ds.TotalPixelMatrixColumns) // int(ds.Columns))
        down = -(-int(ds.TotalPixelMatrixRows) // int(ds.Rows))
        assert count == across * down, f"{path}: {count} frames for a {across} x {down} grid"
        got = list(generate_pixel_data_frame(ds.PixelData, count))
        assert len(got) == count, f"{path}: {len(got)} of {count} frames"
        for i, data in enumerate(got):
            with Image.open(io.BytesIO(data)) as image:
                image.load()
            if any(name.startswith(prefix) and i == index for prefix, index in strict):
                strict_jpeg(bytes(data).rstrip(b"\0"), f"{path} frame {i}")
                checked += 1
        frames[name] = count
    assert checked == len(strict), f"{checked} of the frames {strict} found in {folder}"
    return frames


def tree(root, skip=()):
    """Everything under root, links not followed: {relative path: what it is}."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if any(path == s or path.startswith(s + os.sep) for s in skip):
                continue
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir", os.stat(path).st_mode)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[rel] = ("file", hashlib.sha1(f.read()).hexdigest())
            else:
                found[rel] = ("other", os.lstat(path).st_mode)
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return found


class World:
    """A scratch root holding src/, dest/ and outside/ (a folder nobody should touch)."""

    def __init__(self, case):
        self.root = tempfile.mkdtemp(prefix="pyravert_fault_")
        os.chmod(self.root, 0o755)
        self.src = os.path.join(self.root, "src")
        self.dest = os.path.join(self.root, "dest")
        self.outside = os.path.join(self.root, "outside")
        for d in (self.src, self.dest, self.outside):
            os.makedirs(d)
        with open(os.path.join(self.outside, "canary.txt"), "w") as f:
            f.write("must survive\n")
        case.addCleanup(self.remove)
        self.before = None

    def slide(self, name, geometry=SMALL, *extra):
        path = os.path.join(self.src, name)
        synth(path, geometry, *extra)
        return path

    def freeze(self):
        self.before = tree(self.root, skip=[self.dest])

    def outside_unchanged(self, case):
        case.assertEqual(tree(self.root, skip=[self.dest]), self.before,
                         "something outside DEST changed")

    def remove(self):
        for folder, dirs, _ in os.walk(self.root):
            for d in dirs:
                p = os.path.join(folder, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)


CLAIMS = ".pyravert-claims"  # the destination's record of which slide made each output


def dest_names(world):
    # Without the command line's results file, which tests/unit/api/cli_test.py checks, and the
    # claims folder, which rows_batch.py checks.
    return sorted(n for n in os.listdir(world.dest) if n not in ("MVXTIFF.json", CLAIMS))



class FaultChecks:
    """Checks the rows share; mixed into the table's test case."""


    # Shared checks.
    def assert_logged(self, cli, world, slide, failed):
        """The slide's log entry is whole: its time line, and an error line only on failure."""
        _, _, text = cli.entry_for(os.path.join(world.src, slide))
        self.assertRegex(text, r"(?m)Using time : \d+$", cli.log)
        if failed:
            self.assertRegex(text, r"(?m)^error:-?\d+$", "error:CODE on a line of its own")
        else:
            self.assertNotIn("error:", text, cli.log)

    def assert_slide_failed(self, cli, world, slide):
        """Exit 1, the log's entry with error:CODE on a line of its own, a FAILED line for the
        slide on the host's standard error."""
        self.assertEqual(cli.rc, 1, cli.stderr)
        self.assert_logged(cli, world, slide, failed=True)
        self.assertTrue([l for l in cli.lines_naming("/" + slide) if "FAILED" in l], cli.stderr)

    def assert_entry_failed(self, results, slide, cli, world):
        """Through the entry: status FAILED with a code and a reason, no output; the host's
        FAILED line gives that reason."""
        mine = [r for r in results if r["source"].endswith("/" + slide)]
        self.assertEqual(len(mine), 1, results)
        r = mine[0]
        self.assertEqual(r["status"], FAILED, r)
        self.assertNotEqual(r["code"], 0, r)
        self.assertTrue(r["reason"].strip(), r)
        self.assertEqual(r["outputs"], [], r)
        # The entry ran in a world of its own: its paths, said of the host's world.
        reason = r["reason"].replace(r["root"], world.root)
        failed = [l for l in cli.lines_naming("/" + slide) if "FAILED" in l]
        self.assertTrue(any(reason in l for l in failed),
                        f"the host's FAILED line gives the reason {reason!r}:\n{cli.stderr}")

    def host(self, build, mode, *flags, timeout=120, **kw):
        """Builds a world and converts it through the host."""
        a = World(self)
        build(a)
        a.freeze()
        cli = pyravert(a.src, a.dest, "--mode", mode, *flags, timeout=timeout, **kw)
        a.outside_unchanged(self)
        return a, cli

    def through_entry(self, build, mode, *flags, timeout=120, **kw):
        """Builds the same world afresh and converts it through PyravertConvert."""
        b = World(self)
        build(b)
        b.freeze()
        fluorescence = 1 if "--fluorescence" in flags else 0
        verify = 1 if "--verify" in flags else 0
        batch, results = entry(b.src, b.dest, mode, fluorescence, verify, timeout=timeout, **kw)
        b.outside_unchanged(self)
        for r in results:
            r["root"] = b.root
        return b, batch, results
