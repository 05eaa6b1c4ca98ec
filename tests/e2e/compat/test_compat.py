#!/usr/bin/python3
"""The reader compatibility matrix: each of our outputs read by each independent reader.

Rows are our outputs (.svs, .tif, brightfield .qptiff, fluorescence .qptiff, the DICOM set),
columns the readers users already have (OpenSlide, tifffile, libtiff, libvips, pydicom,
dcmdump, dciodvfy and an Orthanc archive with its WSI plug-in). Every cell of CELLS names
the exact problems its reader has with that output: none for a pass, or a known
incompatibility with its reason, so that a change in either direction fails the test, and
the reader's messages that do not stop it (warnings), also exactly. docs/compatibility.md
shows the same table (`test_compat.py --matrix` prints it; compat_doc checks the copy).

Run one column:   PYRAVERT_BIN=build/bin /usr/bin/python3 test_compat.py Matrix.test_libvips
Maintenance:      --survey prints what every reader reports now, in the form of CELLS;
                  --dciodvfy-listing prints the dciodvfy listing of docs/compatibility.md.
"""
import collections
import contextlib
import ctypes
import json
import logging
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import warnings
from dataclasses import dataclass, field

import numpy as np
import openslide
import pydicom
import tifffile
from PIL import Image
from pydicom import config as pydicom_config
from pydicom.pixel_data_handlers.util import convert_color_space

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "..", "docs", "compatibility.md")
MIN_PSNR = 30.0  # dB: JPEG at quality 75-80 of tissue-like content stays well above this
ORTHANC = "/usr/sbin/Orthanc"
ORTHANC_WSI_PLUGIN = "/usr/share/orthanc/plugins/libOrthancWSI.so"  # from `dpkg -L orthanc-wsi`
ROUND_TRIP_SECONDS = 150  # the whole archive round trip, server start to stop


# ----------------------------------------------------------------------------------------
# Slides and outputs

@dataclass(frozen=True)
class Slide:
    name: str
    width: int
    height: int
    tile: int
    scale: int
    mpp: float
    channels: tuple = ()  # (name, (r, g, b)) per fluorescence channel; empty: brightfield
    extra: tuple = ()


BF = Slide("bf.mvx", 1300, 900, 256, 40, 0.25, extra=("--missing", "0.05", "--seed", "3"))
# The same slide with 4:2:0 instead of the slide maker's 4:2:2 tiles: DICOM frames are the
# slide's tiles, and one reader cares about their chroma subsampling.
BF420 = Slide("bf420.mvx", 1300, 900, 256, 40, 0.25,
              extra=("--missing", "0.05", "--seed", "3", "--subsampling", "420"))
FL = Slide("fl.mvxf", 700, 500, 256, 20, 0.5,
           (("DAPI", (0, 0, 255)), ("FITC", (0, 255, 0)), ("TRITC", (255, 0, 0))),
           ("--seed", "4"))


@dataclass(frozen=True)
class Output:
    key: str
    title: str
    slide: Slide
    args: tuple
    name: str    # file (or, for DICOM, folder) in the destination
    layout: str  # "svs", "qptiff" or "dicom"


OUTPUTS = {o.key: o for o in [
    Output("svs", "SVS `.svs` (mode 1)", BF, ("--mode", "svs"), "bf.svs", "svs"),
    Output("tif", "SVS layout `.tif` (mode 2)", BF, ("--mode", "tif"), "bf.tif", "svs"),
    Output("qptiff", "brightfield `.qptiff` (mode 3)", BF, ("--mode", "qptiff"), "bf.qptiff",
           "qptiff"),
    Output("fl-qptiff", "fluorescence `.qptiff` (mode 4)", FL, ("--mode", "none", "--fluorescence"),
           "fl.qptiff", "qptiff"),
    Output("dicom", "DICOM set (mode 5)", BF, ("--mode", "dicom"), "bf", "dicom"),
    Output("dicom-420", "DICOM set, slide of 4:2:0 tiles (mode 5)", BF420, ("--mode", "dicom"),
           "bf420", "dicom"),
]}

TIFF_LAYOUTS = ("svs", "qptiff")
# Reader: (column title, layouts of the outputs it applies to).
READERS = {
    "openslide": ("OpenSlide", TIFF_LAYOUTS + ("dicom",)),
    "tifffile": ("tifffile", TIFF_LAYOUTS),
    "libtiff": ("libtiff", TIFF_LAYOUTS),
    "libvips": ("libvips", TIFF_LAYOUTS),
    "pydicom": ("pydicom", ("dicom",)),
    "dcmdump": ("dcmdump", ("dicom",)),
    "dciodvfy": ("dciodvfy", ("dicom",)),
    "orthanc": ("Orthanc + WSI", ("dicom",)),
}


@dataclass(frozen=True)
class Plane:
    """One image that an output holds: a pyramid level (one channel of it for fluorescence
    slides) or an associated image."""
    kind: str     # "level", "thumbnail", "macro" or "label"
    level: int
    channel: int  # 1-based fluorescence channel; 0 for RGB
    width: int
    height: int

    def describe(self):
        if self.kind != "level":
            return self.kind
        return f"level {self.level}" + (f" channel {self.channel}" if self.channel else "")


def tiff_levels(slide):
    """Level sizes the TIFF job writes: main levels while both sides exceed the tile, then one."""
    w, h, sizes = slide.width, slide.height, []
    while w > slide.tile and h > slide.tile:
        sizes.append((w, h))
        w, h = w // 2, h // 2
    return sizes + [(w, h)]


def dicom_levels(slide):
    """Level sizes of the DICOM set: the TIFF outputs' levels, the last one included."""
    return tiff_levels(slide)


def level_planes(slide, level):
    w, h = tiff_levels(slide)[level]
    channels = range(1, len(slide.channels) + 1) if slide.channels else [0]
    return [Plane("level", level, c, w, h) for c in channels]


def associated_plane(slide, kind):
    with Image.open(associated_jpeg(slide, kind)) as image:
        return Plane(kind, -1, 0, *image.size)


def pages(output):
    """The images of a TIFF output in directory order."""
    slide = output.slide
    n = len(tiff_levels(slide))
    planes = level_planes(slide, 0) + [associated_plane(slide, "thumbnail")]
    for level in range(1, n):
        planes += level_planes(slide, level)
    tail = ["label", "macro"] if output.layout == "svs" else ["macro", "label"]
    return planes + [associated_plane(slide, k) for k in tail]


# ----------------------------------------------------------------------------------------
# Tools, conversions and reference images

BIN = os.environ.get("PYRAVERT_BIN", "")
WORK = None
_converted = {}
_references = {}


def work():
    global WORK
    if WORK is None:
        WORK = tempfile.mkdtemp(prefix="pyravert_compat_")
    return WORK


def run(args, timeout=120, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def checked(args, timeout=120):
    result = run(args, timeout)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n"
                             f"{result.stderr}")
    return result


def slide_path(slide):
    folder = os.path.join(work(), "slides", slide.name)
    path = os.path.join(folder, slide.name)
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        args = [os.path.join(BIN, "mvxslide"), "synth", path, "--width", slide.width, "--height",
                slide.height, "--tile", slide.tile, "--scale", slide.scale, "--mpp", slide.mpp]
        if slide.channels:
            args += ["--channels",
                     ";".join(f"{n}:{r},{g},{b}" for n, (r, g, b) in slide.channels)]
        checked(args + list(slide.extra))
    return path


def converted(output):
    """Path of the output, converted on first use by the command-line host."""
    if output.key not in _converted:
        dest = os.path.join(work(), "out", output.key)
        os.makedirs(dest)
        source = os.path.dirname(slide_path(output.slide))
        checked([os.path.join(BIN, "pyravert"), source, dest, *output.args])
        path = os.path.join(dest, output.name)
        if not os.path.exists(path):
            raise AssertionError(f"pyravert wrote no {path}")
        _converted[output.key] = path
    return _converted[output.key]


def associated_jpeg(slide, kind):
    out = os.path.join(work(), f"sdk_{slide.name}_{kind}.jpg")
    if not os.path.exists(out):
        checked([os.path.join(BIN, "associated_dump"), slide_path(slide), kind, out])
    return out


def reference(slide, plane):
    """The plane's pixels as the slide SDK delivers them, decoded here."""
    key = (slide.name, plane.kind, plane.level, plane.channel)
    if key not in _references:
        if plane.kind == "level":
            out = os.path.join(work(), f"ref_{slide.name}_{plane.level}_{plane.channel}.pnm")
            args = [os.path.join(BIN, "slide_dump"), slide_path(slide), plane.level]
            checked(args + ([plane.channel] if plane.channel else []) + [out])
        else:
            out = associated_jpeg(slide, plane.kind)
        with Image.open(out) as image:
            _references[key] = np.asarray(image.convert("L" if plane.channel else "RGB"))
    return _references[key]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def pixel_problem(what, pixels, slide, plane):
    """None when the pixels are the plane's (same size, close to the slide's), else why not."""
    pixels = np.asarray(pixels)
    if pixels.ndim == 3 and plane.channel:
        pixels = pixels[:, :, 0]  # grey shown as RGB(A): the three colour samples are equal
    elif pixels.ndim == 3:
        pixels = pixels[:, :, :3]  # drop an alpha band
    expected = reference(slide, plane)
    if pixels.shape != expected.shape:
        return f"{what}: {pixels.shape[1]}x{pixels.shape[0]} pixels, expected " \
               f"{plane.width}x{plane.height}"
    if psnr(pixels, expected) < MIN_PSNR:
        return f"{what}: pixels differ from the slide's (PSNR below {MIN_PSNR:.0f} dB)"
    return None


def read_png(path):
    with Image.open(path) as image:
        return np.asarray(image)


# ----------------------------------------------------------------------------------------
# Findings: what a reader reports about one output

@dataclass
class Finding:
    problems: list = field(default_factory=list)  # what the reader gets wrong or refuses
    notes: set = field(default_factory=set)       # its messages that do not stop it

    def fail(self, text):
        if text:
            self.problems.append(text)


def normalise(line):
    """A reader's message without the parts that change from run to run."""
    line = line.strip()
    line = re.sub(r"^\(\S+?:\d+\): VIPS-WARNING \*\*: [\d:.]+: ", "VIPS-WARNING: ", line)
    line = re.sub(r"^([WEI])\d{4} [\d:.]+ (\S+?):\d+\] ", r"\1 \2] ", line)  # Orthanc's log
    if WORK:
        line = line.replace(WORK, "<work>")
    return line


def split_messages(text, is_note):
    """Non-empty lines of a tool's error stream, as (problems, notes)."""
    problems, notes = [], set()
    for line in text.splitlines():
        line = normalise(line)
        if line:
            (notes.add(line) if is_note(line) else problems.append(line))
    return problems, notes


@contextlib.contextmanager
def captured_stderr(sink):
    """Collects what C libraries in this process write to file descriptor 2."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile(mode="w+b") as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            sink.append(tmp.read().decode("utf-8", "replace"))


def is_libtiff_warning(line):
    return ": Warning, " in line


def exit_text(returncode):
    if returncode < 0:
        return f"killed by signal {-returncode} ({signal.Signals(-returncode).name})"
    return f"exits with {returncode}"


def sizes(seq):
    return ", ".join(f"{w}x{h}" for w, h in seq)


# ----------------------------------------------------------------------------------------
# The readers

def check_openslide(output):
    """Properties, levels, associated images and read_region of every level."""
    f = Finding()
    path = converted(output)
    if output.layout == "dicom":
        path = sorted(os.path.join(path, n) for n in os.listdir(path))[0]
    err = []
    with captured_stderr(err):
        read_with_openslide(f, path, output)
    _, f.notes = split_messages(err[0], lambda line: True)
    return f


def read_with_openslide(f, path, output):
    """The OpenSlide checks proper; messages of the C libraries go to the caller's capture."""
    slide = output.slide
    vendor = openslide.OpenSlide.detect_format(path)
    if vendor is None:
        f.fail("not recognised (detect_format gives None)")
        return
    osr = openslide.OpenSlide(path)
    try:
        if output.layout == "svs" and vendor != "aperio":
            f.fail(f"vendor {vendor}, expected aperio")
        expected = tiff_levels(slide)
        actual = list(osr.level_dimensions)
        if actual != expected:
            f.fail(f"levels {sizes(actual)}, expected {sizes(expected)}")
        props = osr.properties
        for key in ("openslide.mpp-x", "openslide.mpp-y"):
            if key not in props:
                f.fail(f"no {key}")
            elif abs(float(props[key]) - slide.mpp) > 1e-6:
                f.fail(f"{key} {props[key]}, expected {slide.mpp}")
        power = props.get("openslide.objective-power")
        if power is None:
            f.fail("no openslide.objective-power")
        elif float(power) != slide.scale:
            f.fail(f"openslide.objective-power {power}, expected {slide.scale}")
        names = sorted(osr.associated_images)
        if names != ["label", "macro", "thumbnail"]:
            f.fail(f"associated images [{', '.join(names)}], expected [label, macro, "
                   "thumbnail]")
        for name in names:
            try:
                image = osr.associated_images[name].convert("RGB")
            except openslide.OpenSlideError as e:
                f.fail(f"associated {name}: {e}")
                continue
            f.fail(pixel_problem(f"associated {name}", image, slide,
                                 associated_plane(slide, name)))
        # Each level must show one of the file's images of its size: OpenSlide has no
        # notion of channels, so for a fluorescence file any channel of that level will do.
        candidates = collections.defaultdict(list)
        for level in range(len(expected)):
            for plane in level_planes(slide, level):
                candidates[(plane.width, plane.height)].append(plane)
        for level, (w, h) in enumerate(actual):
            what = f"read_region level {level}"
            try:
                region = osr.read_region((0, 0), level, (w, h))
            except openslide.OpenSlideError as e:
                f.fail(f"{what}: {e}")
                continue
            found = [pixel_problem(what, region, slide, p) for p in candidates[(w, h)]]
            if not found:
                f.fail(f"{what}: {w}x{h} is no level of the slide")
            elif None not in found:
                f.fail(found[0])
    finally:
        osr.close()


def expected_series(output):
    """tifffile's view of a correct file: (name, axes, shapes of the levels) per series."""
    slide = output.slide
    levels = [(h, w) for w, h in tiff_levels(slide)]
    if slide.channels:
        base = ("Baseline", "CYX", [(len(slide.channels), h, w) for h, w in levels])
    else:
        base = ("Baseline", "YXS", [(h, w, 3) for h, w in levels])
    tail = ["Label", "Macro"] if output.layout == "svs" else ["Macro", "Label"]
    series = [base]
    for name in ["Thumbnail"] + tail:
        p = associated_plane(slide, name.lower())
        series.append((name, "YXS", [(p.height, p.width, 3)]))
    return series


class _LogSink(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def check_tifffile(output):
    """Series kind and shapes, the file's TIFF kind, and the pages it can decode without
    imagecodecs (which Debian does not package): the uncompressed ones."""
    f = Finding()
    path = converted(output)
    sink = _LogSink()
    logger = logging.getLogger("tifffile")
    logger.addHandler(sink)
    try:
        with tifffile.TiffFile(path) as tif:
            kind = output.layout if output.layout == "svs" else "qpi"
            if not getattr(tif, f"is_{kind}"):
                f.fail(f"not recognised as {kind}")
            if tif.is_bigtiff != (output.layout == "qptiff"):
                f.fail(f"BigTIFF {tif.is_bigtiff}")
            actual = [(s.name, s.axes, [tuple(l.shape) for l in s.levels]) for s in tif.series]
            if actual != expected_series(output):
                f.fail(f"series {actual}")
            if any(s.kind != kind for s in tif.series):
                f.fail(f"series kinds {[s.kind for s in tif.series]}")
            expected_pages = pages(output)
            if len(tif.pages) != len(expected_pages):
                f.fail(f"{len(tif.pages)} pages, expected {len(expected_pages)}")
            for page, plane in zip(tif.pages, expected_pages):
                if page.compression == tifffile.COMPRESSION.NONE:
                    f.fail(pixel_problem(f"page {page.index} ({plane.describe()})",
                                         page.asarray(), output.slide, plane))
    finally:
        logger.removeHandler(sink)
    f.notes = set(sink.lines)
    return f


def is_tiffinfo_note(line):
    # tiffinfo -D sizes its buffer for a tile of subsampled YCbCr but reads full rows, so it
    # skips the data of every 4:2:2 or 4:2:0 JPEG tile directory (a libvips file shows the
    # same); tiffcp below decodes those directories through libtiff instead.
    return is_libtiff_warning(line) or line == "Cannot display data: th * rowsize > tilesize"


def check_libtiff(output):
    """tiffinfo -D over every directory, then every directory decoded by libtiff (tiffcp to
    an uncompressed copy) and compared with the slide."""
    f = Finding()
    read_with_libtiff(f, converted(output), pages(output), output.slide, output.key)
    return f


def read_with_libtiff(f, path, planes, slide, name, prefix=""):
    info = run(["tiffinfo", "-D", path])
    if info.returncode != 0:
        f.fail(f"{prefix}tiffinfo -D exits with {info.returncode}")
    count = info.stdout.count("TIFF Directory at offset")
    if count != len(planes):
        f.fail(f"{prefix}tiffinfo lists {count} directories, expected {len(planes)}")
    problems, notes = split_messages(info.stderr, is_tiffinfo_note)
    f.problems += [f"{prefix}tiffinfo: {p}" for p in problems]
    f.notes |= {f"{prefix}tiffinfo: {n}" for n in notes}
    copy = os.path.join(work(), f"tiffcp_{name}.tif")
    cp = run(["tiffcp", "-c", "none", path, copy])
    problems, notes = split_messages(cp.stderr, is_libtiff_warning)
    f.problems += [f"{prefix}tiffcp: {p}" for p in problems]
    f.notes |= {f"{prefix}tiffcp: {n}" for n in notes}
    if cp.returncode != 0:
        f.fail(f"{prefix}tiffcp exits with {cp.returncode}")
        return
    # tiffcp decodes YCbCr JPEG to RGB but carries the YCbCrSubSampling tag over, which
    # tifffile then refuses for uncompressed data: the copy drops it.
    for n in range(len(planes)):
        run(["tiffset", "-d", str(n), "-u", "530", copy])
    with tifffile.TiffFile(copy) as tif:
        if len(tif.pages) != len(planes):
            f.fail(f"{prefix}tiffcp copied {len(tif.pages)} directories")
        for page, plane in zip(tif.pages, planes):
            f.fail(pixel_problem(f"{prefix}directory {page.index} ({plane.describe()})",
                                 page.asarray(), slide, plane))


def vips_load(f, args, what, slide, plane):
    out = os.path.join(work(), "vips.png")
    result = run(["vips", *args, out])
    problems, notes = split_messages(result.stderr, lambda l: l.startswith("VIPS-WARNING: "))
    f.problems += [f"{what}: {p}" for p in problems]
    f.notes |= notes
    if result.returncode != 0:
        f.fail(f"{what}: vips {exit_text(result.returncode)}")
    else:
        f.fail(pixel_problem(what, read_png(out), slide, plane))


def check_libvips(output):
    """Every page through libvips' TIFF loader; SVS files also every level and associated
    image through its OpenSlide loader, the one it picks for them by itself."""
    f = Finding()
    path = converted(output)
    slide = output.slide
    for n, plane in enumerate(pages(output)):
        vips_load(f, ["tiffload", path, "--page", n], f"tiffload page {n}", slide, plane)
    if output.layout == "svs":
        for level in range(len(tiff_levels(slide))):
            vips_load(f, ["openslideload", path, "--level", level],
                      f"openslideload level {level}", slide, level_planes(slide, level)[0])
        for name in ("thumbnail", "label", "macro"):
            vips_load(f, ["openslideload", path, "--associated", name],
                      f"openslideload {name}", slide, associated_plane(slide, name))
    return f


# The set's files of the slide's associated images, by file name: the kind they show.
DICOM_ASSOCIATED = {"1_map.dcm": "macro", "2.dcm": "label"}


def dicom_associated(output):
    """The set's overview and label files that exist: {kind: path}."""
    folder = converted(output)
    return {kind: os.path.join(folder, name) for name, kind in DICOM_ASSOCIATED.items()
            if os.path.exists(os.path.join(folder, name))}


def dicom_files(output):
    """The set's level files by level: {level: [paths in frame order]}."""
    folder = converted(output)
    by_level = collections.defaultdict(list)
    for name in os.listdir(folder):
        m = re.fullmatch(r"downsample-(\d+)-frames-(\d+)-(\d+)\.dcm", name)
        if name in DICOM_ASSOCIATED:
            continue
        if not m:
            raise AssertionError(f"unexpected file {name} in the DICOM set")
        by_level[int(m.group(1))].append((int(m.group(2)), os.path.join(folder, name)))
    return {level: [p for _, p in sorted(files)] for level, files in sorted(by_level.items())}


def level_canvas(frames, w, h, t):
    """Assembles row-major frames (H x W x 3 each) into the level's image."""
    across = (w + t - 1) // t
    down = (h + t - 1) // t
    canvas = np.zeros((down * t, across * t, 3), np.uint8)
    for i, frame in enumerate(frames[:across * down]):
        r, c = divmod(i, across)
        canvas[r * t:(r + 1) * t, c * t:(c + 1) * t] = frame
    return canvas[:h, :w]


def check_dicom_levels(f, output, frames_of):
    """Common part of the DICOM readers: every level present, with its tile count, and its
    frames (as frames_of decodes them) the slide's pixels."""
    slide = output.slide
    by_level = dicom_files(output)
    expected = dicom_levels(slide)
    if list(by_level) != list(range(1, len(expected) + 1)):
        f.fail(f"levels {list(by_level)}, expected 1 to {len(expected)}")
    t = slide.tile
    for level, files in by_level.items():
        if level > len(expected):
            continue
        w, h = expected[level - 1]
        frames = []
        for path in files:
            frames += frames_of(f, path)
        tiles = ((w + t - 1) // t) * ((h + t - 1) // t)
        if len(frames) != tiles:
            f.fail(f"level {level}: {len(frames)} frames, expected {tiles}")
        elif frames and all(fr is not None for fr in frames):
            f.fail(pixel_problem(f"level {level}", level_canvas(frames, w, h, t), slide,
                                 Plane("level", level - 1, 0, w, h)))
    # The slide's macro and label, each one frame of its own file.
    associated = dicom_associated(output)
    for name, kind in DICOM_ASSOCIATED.items():
        if kind not in associated:
            f.fail(f"no {name} ({kind})")
            continue
        frames = frames_of(f, associated[kind])
        if len(frames) != 1:
            f.fail(f"{name}: {len(frames)} frames, expected 1")
        elif frames[0] is not None:
            f.fail(pixel_problem(name, frames[0], slide, associated_plane(slide, kind)))


def check_pydicom(output):
    """Every file parsed with value validation raising, every element read, and every frame
    decoded by pydicom's own pixel handler (YBR as the files declare, converted to RGB)."""
    f = Finding()
    expected = dicom_levels(output.slide)

    def frames_of(finding, path):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ds = pydicom.dcmread(path)
            for element in ds.iterall():
                element.value  # raises on a value that breaks its VR
            name = os.path.basename(path)
            level = 0 if name in DICOM_ASSOCIATED else int(name.split("-")[1])
            if ds.SOPClassUID != "1.2.840.10008.5.1.4.1.1.77.1.6":
                finding.fail(f"{name}: SOP class {ds.SOPClassUID}")
            if 0 < level <= len(expected) and \
                    (ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows) != expected[level - 1]:
                finding.fail(f"{name}: total pixel matrix {ds.TotalPixelMatrixColumns}x"
                             f"{ds.TotalPixelMatrixRows}")
            try:
                pixels = ds.pixel_array
            except Exception as e:  # whatever the pixel handler raises is the finding
                finding.fail(f"{name}: pixel data: {type(e).__name__}: {e}")
                return [None]
            if ds.NumberOfFrames == 1:
                pixels = pixels[np.newaxis]
            if pixels.shape != (int(ds.NumberOfFrames), ds.Rows, ds.Columns, 3):
                finding.fail(f"{name}: pixel array {pixels.shape}")
                return [None]
            rgb = convert_color_space(pixels, "YBR_FULL", "RGB", per_frame=True)
        finding.notes |= {str(w.message) for w in caught}
        return list(rgb)

    saved = pydicom_config.settings.reading_validation_mode
    pydicom_config.settings.reading_validation_mode = pydicom_config.RAISE
    try:
        check_dicom_levels(f, output, frames_of)
    finally:
        pydicom_config.settings.reading_validation_mode = saved
    return f


def check_dcmdump(output):
    """dcmdump parses every file without complaint; the file meta and the pixel sequence it
    shows agree with the set: JPEG Baseline, one item per frame after the offset table."""
    f = Finding()

    def frames_of(finding, path):
        name = os.path.basename(path)
        result = run(["dcmdump", path])
        if result.returncode != 0:
            finding.fail(f"{name}: dcmdump exits with {result.returncode}")
        problems, notes = split_messages(result.stderr, lambda l: l.startswith("W: "))
        finding.problems += [f"{name}: {p}" for p in problems]
        finding.notes |= notes
        dump = result.stdout
        for text in ["(0002,0010) UI =JPEGBaseline",
                     "(0008,0016) UI =VLWholeSlideMicroscopyImageStorage"]:
            if text not in dump:
                finding.fail(f"{name}: no {text}")
        frames = re.search(r"^\(0028,0008\) IS \[(\d+)\]", dump, re.M)
        items = re.search(r"^\(7fe0,0010\) OB \(PixelSequence #=(\d+)\)", dump, re.M)
        jpeg_items = len(re.findall(r"^  \(fffe,e000\) pi ff\\d8", dump, re.M))
        if not frames or not items or int(items.group(1)) != int(frames.group(1)) + 1 \
                or jpeg_items != int(frames.group(1)):
            finding.fail(f"{name}: pixel sequence does not hold one JPEG item per frame")
        return [None] * (int(frames.group(1)) if frames else 0)

    check_dicom_levels(f, output, frames_of)
    return f


DCIODVFY_LISTING = collections.Counter()  # (severity, message) -> number of files
DCIODVFY_FILES = []  # every file dciodvfy has checked


def check_dciodvfy(output):
    """dciodvfy on every file: it must recognise the IOD; its errors and warnings are
    collected for docs/compatibility.md and do not fail the test."""
    f = Finding()
    every = [p for files in dicom_files(output).values() for p in files]
    for path in every + sorted(dicom_associated(output).values()):
        DCIODVFY_FILES.append(path)
        result = run(["dciodvfy", path])
        lines = (result.stdout + result.stderr).splitlines()
        if "VLWholeSlideMicroscopyImage" not in [line.strip() for line in lines]:
            f.fail(f"{os.path.basename(path)}: IOD not recognised as "
                   "VLWholeSlideMicroscopyImage")
        seen = set()
        for line in lines:
            m = re.match(r"^(Error|Warning) - (.*)$", line.strip())
            if m and m.groups() not in seen:
                seen.add(m.groups())
                DCIODVFY_LISTING[m.groups()] += 1
    return f


def dciodvfy_listing():
    files = len(DCIODVFY_FILES)
    lines = [f"dciodvfy on the {files} files of the DICOM sets of the {BF.width} x {BF.height} "
             f"test slides: {sum(1 for s, _ in DCIODVFY_LISTING if s == 'Error')} distinct "
             f"errors, {sum(1 for s, _ in DCIODVFY_LISTING if s == 'Warning')} distinct "
             "warnings.", "", "| Severity | Message | Files |", "|---|---|---|"]
    for (severity, message), count in sorted(DCIODVFY_LISTING.items()):
        lines.append(f"| {severity} | `{message.replace('|', '/')}` | {count} of {files} |")
    return "\n".join(lines)


# ----------------------------------------------------------------------------------------
# The archive: an Orthanc server with its WSI plug-in, in a network namespace of its own

def _die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# OrthancWSIDicomToTiff runs: as users run it (frames copied into the TIFF), and told to
# decode and re-encode every tile.
REBUILDS = [("rebuilt", []), ("re-encoded", ["--reencode", "1"])]


def orthanc_round_trip(folder, scratch):
    """Runs inside `unshare --net`, where the loopback interface is the only one: starts
    Orthanc, uploads every file of the DICOM set, asks what it holds, has every frame decoded
    by Orthanc, rebuilds a pyramidal TIFF with OrthancWSIDicomToTiff, stops the server.
    Prints the facts as JSON; the test judges them."""
    facts = {}
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    http_port, dicom_port = _free_loopback_port(), _free_loopback_port()
    storage = os.path.join(scratch, "storage")
    os.makedirs(storage)
    configuration = os.path.join(scratch, "orthanc.json")
    with open(configuration, "w") as out:
        json.dump({"Name": "pyravert-compat", "StorageDirectory": storage,
                   "IndexDirectory": storage, "HttpPort": http_port, "DicomPort": dicom_port,
                   "RemoteAccessAllowed": False, "AuthenticationEnabled": False,
                   "Plugins": [ORTHANC_WSI_PLUGIN], "HttpTimeout": 10, "ConcurrentJobs": 1},
                  out)
    url = f"http://127.0.0.1:{http_port}"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def request(path, data=None):
        with opener.open(urllib.request.Request(url + path, data=data), timeout=10) as r:
            body = r.read()
        return body if path.endswith("/preview") else json.loads(body)

    log_path = os.path.join(scratch, "orthanc.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([ORTHANC, configuration], stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                facts["version"] = request("/system")["Version"]
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("Orthanc did not answer")
                time.sleep(0.1)
        facts["uploads"] = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as data:
                answer = request("/instances", data.read())
            facts["uploads"].append({"file": name, "status": answer.get("Status"),
                                     "id": answer.get("ID")})
        facts["studies"] = request("/studies")
        facts["series"] = [request(f"/series/{s}") for s in request("/series")]
        facts["instances"] = {}
        frames_dir = os.path.join(scratch, "frames")
        os.makedirs(frames_dir)
        for upload in facts["uploads"]:
            instance = request(f"/instances/{upload['id']}")
            facts["instances"][upload["file"]] = instance
            for k in range(int(instance["MainDicomTags"].get("NumberOfFrames", 0))):
                png = request(f"/instances/{upload['id']}/frames/{k}/preview")
                with open(os.path.join(frames_dir, f"{upload['file']}.{k}.png"), "wb") as out:
                    out.write(png)
        facts["frames"] = frames_dir
        if len(facts["series"]) == 1:
            series = facts["series"][0]["ID"]
            facts["pyramid"] = request(f"/wsi/pyramids/{series}")
            facts["dicom_to_tiff"] = []
            for name, options in REBUILDS:
                tiff = os.path.join(scratch, f"{name}.tif")
                result = subprocess.run(["OrthancWSIDicomToTiff", "--orthanc", url + "/",
                                         "--timeout", "30", *options, series, tiff],
                                        capture_output=True, text=True, timeout=90,
                                        stdin=subprocess.DEVNULL)
                facts["dicom_to_tiff"].append({"name": name, "returncode": result.returncode,
                                               "stderr": result.stderr, "tiff": tiff})
    except Exception as e:  # reported as a fact; the test fails on it
        facts["error"] = f"{type(e).__name__}: {e}"
    finally:
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        with open(log_path) as log:
            facts["server_errors"] = [line.strip() for line in log if line.startswith("E")]
    print(json.dumps(facts))


def run_round_trip(folder):
    """The round trip in a child process in a new network namespace, bounded in time; the
    child's process group (the server with it) is killed if it overruns."""
    scratch = os.path.join(work(), "orthanc")  # a fixed name keeps messages comparable
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    # root makes the network namespace directly; anyone else maps themselves to root in a
    # user namespace first.
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    args = unshare + ["--", sys.executable, os.path.abspath(__file__), "--orthanc-round-trip",
                      folder, scratch]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = child.communicate(timeout=ROUND_TRIP_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        return {"error": f"round trip took over {ROUND_TRIP_SECONDS} s"}
    if child.returncode != 0 or not out.strip():
        return {"error": f"round trip {exit_text(child.returncode)}: {err.strip()[-500:]}"}
    return json.loads(out.splitlines()[-1])


def check_orthanc(output):
    """The set uploaded to a real archive: Orthanc takes every file into one series, its WSI
    plug-in sees the pyramid, Orthanc decodes every frame, and OrthancWSIDicomToTiff rebuilds
    a pyramidal TIFF that libtiff and libvips read."""
    f = Finding()
    slide = output.slide
    by_level = dicom_files(output)
    files = {os.path.basename(p): level for level, paths in by_level.items() for p in paths}
    files.update({os.path.basename(p): 0 for p in dicom_associated(output).values()})
    facts = run_round_trip(converted(output))
    if "error" in facts:
        f.fail(facts["error"])
    f.problems += facts.get("server_errors", [])
    uploads = facts.get("uploads", [])
    if sorted(u["file"] for u in uploads if u["status"] == "Success") != sorted(files):
        f.fail(f"uploads {[(u['file'], u['status']) for u in uploads]}")
    if len(facts.get("studies", [])) != 1 or len(facts.get("series", [])) != 1:
        f.fail(f"{len(facts.get('studies', []))} studies, {len(facts.get('series', []))} series")
        return f
    series = facts["series"][0]
    if len(series["Instances"]) != len(files) or series["MainDicomTags"].get("Modality") != "SM":
        f.fail(f"series of {len(series['Instances'])} instances, modality "
               f"{series['MainDicomTags'].get('Modality')}")
    expected = dicom_levels(slide)
    t = slide.tile
    pyramid = facts.get("pyramid", {})
    want = {"Sizes": [list(s) for s in expected],
            "TilesCount": [[(w + t - 1) // t, (h + t - 1) // t] for w, h in expected],
            "TilesSizes": [[t, t]] * len(expected)}
    for key, value in want.items():
        if pyramid.get(key) != value:
            f.fail(f"WSI pyramid {key} {pyramid.get(key)}, expected {value}")

    def frames_of(finding, path):
        name = os.path.basename(path)
        count = int(facts["instances"][name]["MainDicomTags"].get("NumberOfFrames", 0))
        return [read_png(os.path.join(facts["frames"], f"{name}.{k}.png")) for k in range(count)]

    check_dicom_levels(f, output, frames_of)

    for tool in facts.get("dicom_to_tiff", []):
        check_rebuilt_tiff(f, tool, slide, expected)
    return f


def check_rebuilt_tiff(f, tool, slide, expected):
    """A pyramidal TIFF that OrthancWSIDicomToTiff made from the set: one JPEG-tiled page per
    level, read by libtiff and libvips with the slide's pixels."""
    prefix = f"{tool['name']} TIFF: "
    if tool["returncode"] != 0:
        f.fail(f"{prefix}OrthancWSIDicomToTiff {exit_text(tool['returncode'])}")
        return
    # Its log lines (W/E) and the messages of the libtiff it writes with (no prefix).
    problems, notes = split_messages(tool["stderr"], lambda l: not l.startswith("E "))
    f.problems += [f"{prefix}OrthancWSIDicomToTiff: {p}" for p in problems]
    f.notes |= {f"{prefix}OrthancWSIDicomToTiff: {n}" for n in notes
                if not ORTHANC_PROGRESS.match(n)}
    t = slide.tile
    with tifffile.TiffFile(tool["tiff"]) as tif:
        shapes = [(p.imagewidth, p.imagelength, p.tilewidth, p.compression.name) for p in tif.pages]
    want = [(w, h, t, "JPEG") for w, h in expected]
    if shapes != want:
        f.fail(f"{prefix}pages {shapes}, expected {want}")
    planes = [Plane("level", n, 0, w, h) for n, (w, h) in enumerate(expected)]
    read_with_libtiff(f, tool["tiff"], planes, slide, tool["name"], prefix)
    for n, plane in enumerate(planes):
        vips_load(f, ["tiffload", tool["tiff"], "--page", n], f"{prefix}page {n}", slide, plane)


# OrthancWSIDicomToTiff's log lines that only tell what it is doing, not what it thinks of
# its input.
ORTHANC_PROGRESS = re.compile(
    r"W \S+\] (Loading external DICOM dictionary|Orthanc WSI version|No certificates are "
    r"provided|Source photometric|Target photometric|Creating level|Transcoding level|"
    r"Re-encoding level|Closing the input image)")

CHECKS = {
    "openslide": check_openslide,
    "tifffile": check_tifffile,
    "libtiff": check_libtiff,
    "libvips": check_libvips,
    "pydicom": check_pydicom,
    "dcmdump": check_dcmdump,
    "dciodvfy": check_dciodvfy,
    "orthanc": check_orthanc,
}


# ----------------------------------------------------------------------------------------
# The matrix: one cell per output and reader that applies to it

@dataclass(frozen=True)
class Cell:
    output: str
    reader: str
    known: tuple = ()   # the exact problems of a known incompatibility; empty: pass
    reason: str = ""    # why, for the matrix
    notes: tuple = ()   # the reader's messages that do not stop it, exactly


# Messages that several cells share.
TAG_9270 = "TIFFReadDirectory: Warning, Unknown field with tag 9270 (0x2436) encountered."
VIPS_TAG_9270 = "VIPS-WARNING: Unknown field with tag 9270 (0x2436) encountered"
NO_TILE_DATA = "tiffinfo: Cannot display data: th * rowsize > tilesize"
# Every directory's YCbCrSubSampling tag matches its tiles, so libtiff corrects nothing and
# warns of nothing; only tiffinfo's own display quirk for subsampled tiles remains.
SVS_LIBTIFF = (NO_TILE_DATA,)
QPTIFF_LIBTIFF = (f"tiffcp: {TAG_9270}", f"tiffinfo: {TAG_9270}")
ASSOCIATED_CRASH = tuple(f"openslideload {n}: vips killed by signal 11 (SIGSEGV)"
                         for n in ("thumbnail", "label", "macro"))
NO_QPTIFF_DRIVER = ("no openslide.mpp-x", "no openslide.mpp-y", "no openslide.objective-power",
                    "associated images [], expected [label, macro, thumbnail]")
VIPS_CRASH_REASON = (
    "libvips 8.14.1 (Debian 12) crashes in `openslideload --associated` while reading the "
    "pixels (SIGSEGV in openslide_get_associated_image_dimensions, called from a libvips "
    "worker thread); the header (`vipsheader 'file.svs[associated=label]'`) is right, "
    "OpenSlide itself reads the three images, and a minimal Aperio file written by tifffile "
    "crashes the same way: a libvips defect, not a fault of the file.")

NO_DICOM = ("OpenSlide 3.4.1 reads no DICOM (OpenSlide 4.0 does). The test asserts exactly "
            "this, so an OpenSlide that reads the set turns the cell red, and into a real check.")
# Orthanc-WSI 1.1 builds its pyramid from every instance of the series except an OVERVIEW or
# a THUMBNAIL: the label joins it as a level of its own size, and OrthancWSIDicomToTiff then
# refuses the pyramid, so neither rebuilt TIFF is made.
ORTHANC_LABEL_LEVEL = (
    "WSI pyramid Sizes [[1300, 900], [650, 450], [325, 225], [320, 320]], expected [[1300, 900], "
    "[650, 450], [325, 225]]",
    "WSI pyramid TilesCount [[6, 4], [3, 2], [2, 1], [1, 1]], expected [[6, 4], [3, 2], [2, 1]]",
    "WSI pyramid TilesSizes [[256, 256], [256, 256], [256, 256], [320, 320]], expected "
    "[[256, 256], [256, 256], [256, 256]]") + tuple(f"{name} TIFF: OrthancWSIDicomToTiff exits with 255"
                           for name, _ in REBUILDS)
ORTHANC_REASON = (
    "Orthanc takes every file of the set into one series and decodes every frame right, the "
    "overview and the label included, but its WSI plug-in (1.1) builds the pyramid from every "
    "instance of the series that is not an OVERVIEW or a THUMBNAIL: the label (image type "
    "LABEL, 320 x 320 pixels, one frame) becomes a fourth level. OrthancWSIDicomToTiff then "
    "stops with \"Incompatible size of the images: ... constant tile sizes across all its "
    "levels\". The same set without the label file, or with the label's image type changed to "
    "OVERVIEW, gives the right three-level pyramid and both rebuilt TIFFs; but every way of "
    "keeping the label out of the pyramid costs another reader (e2e_archive shows each): "
    "without it, or in a series of its own, OpenSlide 4 lists no `label`; typed OVERVIEW, "
    "OpenSlide 4 refuses the set; typed THUMBNAIL, it lists a `thumbnail` instead; of "
    "modality OT, or without Number of Frames, dciodvfy reports errors. So the label stays "
    "LABEL and in the series.")

CELLS = [
    Cell("svs", "openslide"),
    Cell("svs", "tifffile"),
    Cell("svs", "libtiff", notes=SVS_LIBTIFF),
    Cell("svs", "libvips", ASSOCIATED_CRASH, VIPS_CRASH_REASON),
    Cell("tif", "openslide"),
    Cell("tif", "tifffile"),
    Cell("tif", "libtiff", notes=SVS_LIBTIFF),
    Cell("tif", "libvips", ASSOCIATED_CRASH, VIPS_CRASH_REASON),
    Cell("qptiff", "openslide", NO_QPTIFF_DRIVER,
         "OpenSlide 3.4.1 has no QPTIFF driver and opens the file as generic TIFF: the "
         "pyramid and its pixels are right, but it derives no microns per pixel from "
         "XResolution/ResolutionUnit (centimetre), reads no magnification from the XML "
         "description and offers no associated images.", (TAG_9270,)),
    Cell("qptiff", "tifffile"),
    Cell("qptiff", "libtiff", notes=QPTIFF_LIBTIFF),
    Cell("qptiff", "libvips", notes=(VIPS_TAG_9270,)),
    Cell("fl-qptiff", "openslide",
         ("levels 700x500, 350x250, 350x250, 350x250, expected 700x500, 350x250",) +
         NO_QPTIFF_DRIVER + tuple(f"read_region level {n}: pixels differ from the slide's "
                                  f"(PSNR below {MIN_PSNR:.0f} dB)" for n in (1, 2, 3)),
         "as for brightfield QPTIFF, and OpenSlide has no notion of channels: its generic "
         "TIFF driver takes directory 0 (channel 1 of level 0) and every reduced-resolution "
         "directory as levels, so level 1 appears three times (one per channel). Those "
         "levels are 250 pixels high, less than one 256-pixel tile, and OpenSlide 3.4.1 "
         "returns grey JPEG tiles of an image narrower or shorter than one tile shifted (here "
         "down by 6 rows, tile height − image height, with transparent rows on top). Grey "
         "JPEG-tiled TIFFs written by libvips of 350 × 250, 256 × 250, 600 × 200, 200 × 300 "
         "and 250 × 300 pixels are read the same wrong way; 350 × 256, 350 × 300 and "
         "700 × 500, and RGB images of the same sizes, are read right: an OpenSlide defect.",
         (TAG_9270,)),
    Cell("fl-qptiff", "tifffile"),
    Cell("fl-qptiff", "libtiff", notes=QPTIFF_LIBTIFF),
    Cell("fl-qptiff", "libvips", notes=(VIPS_TAG_9270,)),
    Cell("dicom", "openslide", ("not recognised (detect_format gives None)",), NO_DICOM),
    Cell("dicom", "pydicom"),
    Cell("dicom", "dcmdump"),
    Cell("dicom", "dciodvfy"),
    Cell("dicom", "orthanc", ORTHANC_LABEL_LEVEL, ORTHANC_REASON),
    Cell("dicom-420", "openslide", ("not recognised (detect_format gives None)",), NO_DICOM),
    Cell("dicom-420", "pydicom"),
    Cell("dicom-420", "dcmdump"),
    Cell("dicom-420", "dciodvfy"),
    Cell("dicom-420", "orthanc", ORTHANC_LABEL_LEVEL, ORTHANC_REASON),
]


# ----------------------------------------------------------------------------------------
# The matrix as docs/compatibility.md shows it

def matrix_markdown():
    readers = list(READERS)
    cells = {(c.output, c.reader): c for c in CELLS}
    failures, note_sets = [], []
    rows = ["| Output | " + " | ".join(READERS[r][0] for r in readers) + " |",
            "|---|" + "---|" * len(readers)]
    for key, output in OUTPUTS.items():
        row = []
        for reader in readers:
            cell = cells.get((key, reader))
            if cell is None:
                row.append("—")
                continue
            text = "pass"
            if cell.known:
                failure = (cell.known, cell.reason)
                if failure not in failures:
                    failures.append(failure)
                text = f"known failure K{failures.index(failure) + 1}"
            if cell.notes:
                if cell.notes not in note_sets:
                    note_sets.append(cell.notes)
                text += f" (W{note_sets.index(cell.notes) + 1})"
            row.append(text)
        rows.append(f"| {output.title} | " + " | ".join(row) + " |")
    lines = ["<!-- matrix: generated by tests/e2e/compat/test_compat.py --matrix -->"] + rows
    lines += ["", "Known failures (the tests assert exactly these problems):", ""]
    for i, (known, reason) in enumerate(failures, 1):
        where = [f"{READERS[c.reader][0]} × {OUTPUTS[c.output].title}" for c in CELLS
                 if (c.known, c.reason) == (known, reason)]
        lines.append(f"- **K{i}** {'; '.join(where)}: {reason}")
        lines += [f"  - `{p}`" for p in known]
    lines += ["", "Reader messages that do not stop the reader (asserted exactly too):", ""]
    for i, notes in enumerate(note_sets, 1):
        lines.append(f"- **W{i}**")
        lines += [f"  - `{n}`" for n in notes]
    lines.append("<!-- matrix: end -->")
    return "\n".join(lines)


# ----------------------------------------------------------------------------------------
# The tests

class Matrix(unittest.TestCase):
    def check_column(self, reader):
        cells = [c for c in CELLS if c.reader == reader]
        self.assertEqual(sorted(c.output for c in cells),
                         sorted(k for k, o in OUTPUTS.items() if o.layout in READERS[reader][1]),
                         "one cell per output the reader applies to")
        for cell in cells:
            with self.subTest(output=cell.output):
                finding = CHECKS[reader](OUTPUTS[cell.output])
                self.assertEqual(finding.problems, list(cell.known))
                self.assertEqual(sorted(finding.notes), sorted(cell.notes))

    def test_openslide(self):
        self.check_column("openslide")

    def test_tifffile(self):
        self.check_column("tifffile")

    def test_libtiff(self):
        self.check_column("libtiff")

    def test_libvips(self):
        self.check_column("libvips")

    def test_pydicom(self):
        self.check_column("pydicom")

    def test_dcmdump(self):
        self.check_column("dcmdump")

    def test_dciodvfy(self):
        self.check_column("dciodvfy")
        print("\n" + dciodvfy_listing())  # informational; listed in docs/compatibility.md

    def test_orthanc(self):
        self.check_column("orthanc")

    def test_doc_matches_table(self):
        with open(DOC, encoding="utf-8") as doc:
            self.assertIn(matrix_markdown(), doc.read(),
                          "docs/compatibility.md: paste the output of test_compat.py --matrix")


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def survey():
    """What every reader reports now, printed as CELLS entries."""
    for key, output in OUTPUTS.items():
        for reader, (_, layouts) in READERS.items():
            if output.layout in layouts:
                finding = CHECKS[reader](output)
                print(f"    Cell({key!r}, {reader!r}, known={tuple(finding.problems)!r}, "
                      f"notes={tuple(sorted(finding.notes))!r}),")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--orthanc-round-trip"]:
        orthanc_round_trip(sys.argv[2], sys.argv[3])
    elif sys.argv[1:] == ["--matrix"]:
        print(matrix_markdown())
    elif sys.argv[1:] in (["--survey"], ["--dciodvfy-listing"]):
        try:
            if sys.argv[1] == "--survey":
                survey()
            else:
                for output in OUTPUTS.values():
                    if output.layout == "dicom":
                        check_dciodvfy(output)
                print(dciodvfy_listing())
        finally:
            tearDownModule()
    else:
        unittest.main(verbosity=2)
