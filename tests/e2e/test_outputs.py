#!/usr/bin/python3
"""Whole conversions through the command-line host, read back by independent readers.

Slides are made with mvxslide, converted by pyravert in every mode, and the outputs opened
with OpenSlide (.svs, .tif), tifffile and PIL (.qptiff), pydicom, PIL and dcmdump (DICOM).
Pixels are compared with the source slide's levels as the slide SDK delivers them
(slide_dump), by PSNR over the image area.
"""
import calendar
import io
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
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
CLAIMS = ".pyravert-claims"  # which slide made each output of DEST
E2E_BIN = os.environ.get("PYRAVERT_E2E_BIN", BIN)
MIN_PSNR = 30.0  # dB: JPEG at quality 75-80 of tissue-like content stays well above this

BF = dict(width=1300, height=900, tile=256, scale=40, mpp=0.25)
FL = dict(width=700, height=500, tile=256, scale=20, mpp=0.5)
CHANNELS = [("DAPI", (0, 0, 255)), ("FITC", (0, 255, 0)), ("Cy3 & <A>", (255, 0, 0))]


def run(*args, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def synth(path, geometry, *extra):
    run(os.path.join(BIN, "mvxslide"), "synth", path, "--width", geometry["width"], "--height",
        geometry["height"], "--tile", geometry["tile"], "--scale", geometry["scale"], "--mpp", geometry["mpp"],
        *extra)


def levels(geometry):
    """Level sizes the TIFF job writes: main levels while both sides exceed the tile, then one."""
    w, h, t = geometry["width"], geometry["height"], geometry["tile"]
    sizes = []
    while w > t and h > t:
        sizes.append((w, h))
        w, h = w // 2, h // 2
    sizes.append((w, h))
    return sizes


def read_pnm(path):
    with Image.open(path) as image:
        return np.asarray(image)


def reference(slide, level, channel=0):
    out = os.path.join(WORK, f"ref_{os.path.basename(slide)}_{level}_{channel}.pnm")
    if not os.path.exists(out):
        args = [os.path.join(E2E_BIN, "slide_dump"), slide, level]
        if channel:
            args.append(channel)
        run(*args, out)
    return read_pnm(out)


def psnr(a, b):
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    mse = np.mean((a - b) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def decode_jpeg(data, mode):
    with Image.open(io.BytesIO(data)) as image:
        return np.asarray(image.convert(mode))


def tiled_page_pixels(page):
    """Assembles a tiled JPEG page from its raw tiles, each decoded by PIL."""
    tw, th = page.tilewidth, page.tilelength
    across = (page.imagewidth + tw - 1) // tw
    down = (page.imagelength + th - 1) // th
    grey = page.samplesperpixel == 1
    canvas = np.zeros((down * th, across * tw) + (() if grey else (3,)), np.uint8)
    fh = page.parent.filehandle
    for i, (offset, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        fh.seek(offset)
        tile = decode_jpeg(fh.read(count), "L" if grey else "RGB")
        r, c = divmod(i, across)
        if r >= down:
            break  # a grid grown past the image holds nothing to look at
        canvas[r * th:(r + 1) * th, c * tw:(c + 1) * tw] = tile
    return canvas


def setUpModule():
    global WORK, SRC, BF_SLIDE, FL_SLIDE, OUT
    WORK = tempfile.mkdtemp(prefix="pyravert_e2e_")
    SRC = os.path.join(WORK, "slides")
    os.makedirs(SRC)
    BF_SLIDE = os.path.join(SRC, "bf.mvx")
    FL_SLIDE = os.path.join(SRC, "fl.mvxf")
    synth(BF_SLIDE, BF, "--missing", "0.05", "--seed", "3")
    channels = ";".join(f"{n}:{r},{g},{b}" for n, (r, g, b) in CHANNELS)
    synth(FL_SLIDE, FL, "--channels", channels, "--seed", "4")
    OUT = {}
    for name, args in [("svs", ["--mode", "svs"]), ("tif", ["--mode", "tif"]),
                       ("qptiff", ["--mode", "qptiff"]),
                       ("fl", ["--mode", "none", "--fluorescence"]),
                       ("dicom", ["--mode", "dicom"])]:
        OUT[name] = os.path.join(WORK, "out", name)
        os.makedirs(OUT[name])
        run(os.path.join(BIN, "pyravert"), SRC, OUT[name], *args)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class SvsOutputs(unittest.TestCase):
    def test_openslide_reads_every_level_and_associated_image(self):
        for name, ext in [("svs", ".svs"), ("tif", ".tif")]:
            with self.subTest(output=name):
                path = os.path.join(OUT[name], "bf" + ext)
                self.assertEqual(openslide.OpenSlide.detect_format(path), "aperio")
                slide = openslide.OpenSlide(path)
                expected = levels(BF)
                self.assertEqual(list(slide.level_dimensions), expected)
                self.assertAlmostEqual(float(slide.properties["openslide.mpp-x"]), BF["mpp"])
                self.assertEqual(slide.properties["openslide.objective-power"], "40")
                self.assertEqual(set(slide.associated_images), {"thumbnail", "label", "macro"})
                for level, (w, h) in enumerate(expected):
                    region = np.asarray(slide.read_region((0, 0), level, (w, h)).convert("RGB"))
                    self.assertGreater(psnr(region, reference(BF_SLIDE, level)), MIN_PSNR,
                                       f"level {level}")
                slide.close()


class QptiffOutputs(unittest.TestCase):
    def check_pages(self, path, expected_types):
        with tifffile.TiffFile(path) as tif:
            self.assertTrue(tif.is_bigtiff)
            types = []
            for page in tif.pages:
                root = ET.fromstring(page.description)  # well-formed XML on every page
                types.append(root.findtext("ImageType"))
            self.assertEqual(types, expected_types)
            return tif.pages[0].description

    def test_brightfield_pages_and_pixels(self):
        path = os.path.join(OUT["qptiff"], "bf.qptiff")
        n = len(levels(BF))
        description = self.check_pages(
            path, ["FullResolution", "Thumbnail"] + ["ReducedResolution"] * (n - 1) +
            ["Overview", "Label"])
        self.assertEqual(ET.fromstring(description).findtext("ScanProfile/Mode"), "im_Brightfield")
        with tifffile.TiffFile(path) as tif:
            tiled = [p for p in tif.pages if p.is_tiled]
            for level, page in enumerate(tiled):
                h, w = page.imagelength, page.imagewidth
                pixels = tiled_page_pixels(page)
                self.assertGreater(psnr(pixels[:h, :w], reference(BF_SLIDE, level)), MIN_PSNR)
                margin = (w + 7) // 8 * 8
                if pixels.shape[1] > margin:
                    self.assertGreater(pixels[:, margin:].min(), 250, "white right margin")
            for page in tif.pages:
                if not page.is_tiled:
                    self.assertEqual(page.asarray().shape[2], 3)  # uncompressed RGB strips

    def test_fluorescence_pages_channels_and_pixels(self):
        path = os.path.join(OUT["fl"], "fl.qptiff")
        n = len(levels(FL))
        expected = ["FullResolution"] * 3 + ["Thumbnail"]
        for _ in range(n - 1):
            expected += ["ReducedResolution"] * 3
        description = self.check_pages(path, expected + ["Overview", "Label"])
        self.assertEqual(ET.fromstring(description).findtext("ScanProfile/Mode"), "im_Fluorescence")
        with tifffile.TiffFile(path) as tif:
            tiled = [p for p in tif.pages if p.is_tiled]
            for i, page in enumerate(tiled):
                level, channel = divmod(i, 3)
                name, (r, g, b) = CHANNELS[channel]
                root = ET.fromstring(page.description)
                self.assertEqual(root.findtext("Name"), name)
                self.assertEqual(root.findtext("Color"), f"{r},{g},{b}")
                self.assertEqual(page.samplesperpixel, 1)
                h, w = page.imagelength, page.imagewidth
                pixels = tiled_page_pixels(page)
                self.assertGreater(psnr(pixels[:h, :w], reference(FL_SLIDE, level, channel + 1)),
                                   MIN_PSNR, f"level {level} channel {name}")
                # Rows past the JPEG block row that holds the image's last row are pure margin.
                margin = (h + 7) // 8 * 8
                if pixels.shape[0] > margin:
                    self.assertLess(pixels[margin:, :].max(), 5, "black bottom margin")


    def test_identity_time_and_pixel_size_come_from_each_slide(self):
        # Two slides whose microns per pixel is not 10 / scale: the resolution must follow the
        # pixel size, and each file must name its own slide.
        src = os.path.join(WORK, "identity_slides")
        out = os.path.join(WORK, "identity_out")
        os.makedirs(src)
        os.makedirs(out)
        geometry = dict(BF, mpp=0.2631)
        for name in ("first slide", "second"):
            synth(os.path.join(src, name + ".mvx"), geometry, "--seed", "7")
        before = time.time()
        run(os.path.join(BIN, "pyravert"), src, out, "--mode", "qptiff")
        identifiers = set()
        for name in ("first slide", "second"):
            with tifffile.TiffFile(os.path.join(out, name + ".qptiff")) as tif:
                for page in tif.pages:
                    root = ET.fromstring(page.description)
                    self.assertEqual(root.findtext("SlideID"), name)
                    identifiers.add(root.findtext("Identifier"))
                    stamp = page.tags["DateTime"].value
                    written = calendar.timegm(time.strptime(stamp, "%Y:%m:%d %H:%M:%S"))
                    self.assertLessEqual(abs(written - before), 120, stamp)
                tiled = [p for p in tif.pages if p.is_tiled]
                for level, page in enumerate(tiled):
                    num, den = page.tags["XResolution"].value
                    self.assertEqual(page.tags["ResolutionUnit"].value, 3)  # centimetre
                    microns = 1e4 / (num / den)
                    self.assertAlmostEqual(microns, 0.2631 * 2 ** level, places=4,
                                           msg=f"{name} level {level}")
        self.assertEqual(len(identifiers), 2, "one identifier per slide, never shared")
        for identifier in identifiers:
            self.assertRegex(identifier, r"^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         r"[0-9a-f]{12}$")


class DicomOutputs(unittest.TestCase):
    def level_files(self, folder):
        files = sorted(f for f in os.listdir(folder) if f.startswith("downsample-"))
        by_level = {}
        for f in files:
            level = int(f.split("-")[1])
            by_level.setdefault(level, []).append(os.path.join(folder, f))
        return by_level

    def test_frames_sizes_and_spacing(self):
        folder = os.path.join(OUT["dicom"], "bf")
        by_level = self.level_files(folder)
        converted = levels(BF)  # the TIFF outputs' levels, the last one included
        self.assertEqual(sorted(by_level), list(range(1, len(converted) + 1)))
        t = BF["tile"]
        for level, files in by_level.items():
            w, h = converted[level - 1]
            across, down = (w + t - 1) // t, (h + t - 1) // t
            frames = []
            for f in files:
                ds = pydicom.dcmread(f)
                self.assertEqual(ds.PhotometricInterpretation, "YBR_FULL_422")
                self.assertEqual((ds.Rows, ds.Columns), (t, t))
                self.assertEqual((ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows),
                                 (BF["width"] >> (level - 1), BF["height"] >> (level - 1)))
                self.assertAlmostEqual(float(ds.ImagedVolumeWidth), BF["width"] * BF["mpp"] / 1000,
                                       places=4)
                spacing = ds.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0].PixelSpacing
                self.assertAlmostEqual(float(spacing[1]), BF["mpp"] / 1000 * 2 ** (level - 1),
                                       places=6)
                frames += list(generate_pixel_data_frame(ds.PixelData, int(ds.NumberOfFrames)))
            self.assertEqual(len(frames), across * down)
            canvas = np.zeros((down * t, across * t, 3), np.uint8)
            for i, data in enumerate(frames):
                r, c = divmod(i, across)
                tile = decode_jpeg(data, "RGB")
                canvas[r * t:(r + 1) * t, c * t:(c + 1) * t] = tile
                x, y = c * t, r * t
                if x + t <= w and y + t <= h:
                    raw = os.path.join(WORK, "tile.jpg")
                    run(os.path.join(E2E_BIN, "slide_dump"), "--raw", BF_SLIDE, level - 1, x, y, raw)
                    sdk = open(raw, "rb").read()
                    if sdk:  # a whole tile is the SDK's stream, byte for byte
                        self.assertEqual(bytes(data).rstrip(b"\0"), sdk.rstrip(b"\0"),
                                         f"level {level} tile {x},{y}")
                    else:  # a missing tile is a white frame
                        self.assertGreater(tile.min(), 250)
            self.assertGreater(psnr(canvas[:h, :w], reference(BF_SLIDE, level - 1)), MIN_PSNR)
            if canvas.shape[1] > w:
                self.assertGreater(canvas[:h, w:].min(), 245, "white right margin")
            dump = run("dcmdump", files[0]).stdout
            self.assertIn("(0048,0006) UL " + str(BF["width"] >> (level - 1)), dump)
            self.assertIn("(0028,9110)", dump)  # the pixel measures sequence


class Batches(unittest.TestCase):
    def batch(self, names, mode, *flags, broken=()):
        src = tempfile.mkdtemp(dir=WORK)
        dest = tempfile.mkdtemp(dir=WORK)
        for name in names:
            shutil.copy(FL_SLIDE if name.endswith("mvxf") else BF_SLIDE, os.path.join(src, name))
        for name in broken:
            with open(os.path.join(src, name), "wb") as f:
                f.write(b"not a slide")
        result = run(os.path.join(BIN, "pyravert"), src, dest, "--mode", mode, *flags, check=False)
        log = open(os.path.join(dest, "MVXTIFF.txt"), encoding="utf-8", errors="replace").read()
        return src, dest, result, log

    def library_batch(self, names, mode, fluorescence):
        """The batch through the library's options entry, which takes any mode (the command
        line refuses one that converts nothing): its log."""
        src = tempfile.mkdtemp(dir=WORK)
        dest = tempfile.mkdtemp(dir=WORK)
        for name in names:
            shutil.copy(FL_SLIDE if name.endswith("mvxf") else BF_SLIDE, os.path.join(src, name))
        result = run(os.environ["PYRAVERT_ENTRY_HOST"], os.environ["PYRAVERT_LIBRARY"], src, dest,
                     mode, fluorescence, 0)
        self.assertIn('{"batch": 2}', result.stdout, "nothing to convert")
        with open(os.path.join(dest, "MVXTIFF.txt"), encoding="utf-8", errors="replace") as f:
            return dest, f.read()

    def test_nothing_to_convert_leaves_an_empty_log(self):
        dest, log = self.library_batch(["a.mvx", "b.mvxf"], 0, 0)
        self.assertEqual(log, "")
        self.assertEqual(sorted(os.listdir(dest)), ["MVXTIFF.txt"])

    def test_fluorescence_only_and_the_order_of_slides(self):
        _, dest, _, log = self.batch(["b.mvxf"], "none", "--fluorescence")
        self.assertTrue(os.path.exists(os.path.join(dest, "b.qptiff")))
        _, dest, result, log = self.batch(["a.mvx", "b.mvxf"], "tif", "--fluorescence")
        self.assertEqual(result.returncode, 0)
        self.assertIn("2 slide(s) converted, 0 failed", result.stderr)
        entries = re.findall(r"^from  (\S+) to (\S+)    \|     ", log, re.M)
        self.assertEqual([os.path.basename(o) for _, o in entries], ["a.tif", "b.qptiff"])
        self.assertEqual(log.count("Using time : "), 2)

    def test_extension_matching_is_exact(self):
        _, dest, _, _ = self.batch(["A.MVX", "a.Mvx", "a.mvx.bak", "a.b.mvx"], "svs")
        self.assertEqual(sorted(os.listdir(dest)),
                         [CLAIMS, "MVXTIFF.json", "MVXTIFF.txt", "a.b.svs"])
        self.assertEqual(os.listdir(os.path.join(dest, CLAIMS)), ["a.b.svs"])

    def test_a_slide_that_cannot_be_opened_leaves_three_lines(self):
        src, dest, result, log = self.batch([], "svs", broken=["bad.mvx"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("0 slide(s) converted, 1 failed", result.stderr)
        lines = log.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[0], f"from  {src}/bad.mvx to {dest}/bad.svs    |     1111111111111111")
        self.assertEqual(lines[1], "error:-1")
        self.assertRegex(lines[2], r"^Using time : \d+$")
        self.assertFalse(os.path.exists(os.path.join(dest, "bad.svs")))

    def test_a_failed_fluorescence_slide_has_its_error_line(self):
        _, _, result, log = self.batch([], "none", "--fluorescence", broken=["bad.mvxf"])
        self.assertEqual([l for l in log.splitlines() if l.startswith("error:")], ["error:-1"])
        self.assertEqual(log.count("Using time : "), 1)
        self.assertNotEqual(result.returncode, 0, "the host still reports the missing output")

    def test_host_summary_is_not_misled(self):
        # An output left by an earlier batch does not make a failed slide a success.
        src = tempfile.mkdtemp(dir=WORK)
        dest = tempfile.mkdtemp(dir=WORK)
        with open(os.path.join(src, "bad.mvxf"), "wb") as f:
            f.write(b"not a slide")
        stale = os.path.join(dest, "bad.qptiff")
        open(stale, "wb").close()
        os.utime(stale, (1_000_000_000, 1_000_000_000))
        result = run(os.path.join(BIN, "pyravert"), src, dest, "--mode", "none", "--fluorescence",
                     check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("0 slide(s) converted, 1 failed", result.stderr)
        # A source folder whose name holds " to " still finds its outputs.
        src = os.path.join(tempfile.mkdtemp(dir=WORK), "go to src")
        os.makedirs(src)
        shutil.copy(BF_SLIDE, os.path.join(src, "a.mvx"))
        dest = tempfile.mkdtemp(dir=WORK)
        result = run(os.path.join(BIN, "pyravert"), src, dest, "--mode", "svs", check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 slide(s) converted, 0 failed", result.stderr)

    def test_dicom_batch_keeps_every_slide_set_and_the_log(self):
        _, dest, result, log = self.batch(["a.mvx", "b.mvx"], "dicom")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("MVXTIFF.txt", os.listdir(dest))
        for name in ["a", "b"]:
            files = os.listdir(os.path.join(dest, name))
            self.assertTrue(any(f.startswith("downsample-1-") and f.endswith(".dcm") for f in files),
                            files)
            self.assertIn(f"{dest}/{name}    |     ", log)

    def test_dicom_slide_names_never_clear_the_destination(self):
        _, dest, result, log = self.batch([".mvx", "...mvx", "c.mvx"], "dicom")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("MVXTIFF.txt", os.listdir(dest))
        self.assertEqual(log.count("Using time : "), 3)
        for folder in [".mvx", "...mvx", "c"]:
            self.assertTrue(os.path.isdir(os.path.join(dest, folder)), folder)
        self.assertTrue(os.path.isdir(os.path.join(dest, "..")))

    def test_mode_without_mvx_conversion_is_refused_in_the_log(self):
        dest, log = self.library_batch(["a.mvx"], 4, 0)
        self.assertEqual(sorted(os.listdir(dest)), ["MVXTIFF.txt"])
        self.assertEqual(len(log.splitlines()), 1)
        self.assertIn("not a conversion mode", log)

    def test_progress_seen_by_a_polling_host(self):
        cases = [("1", ["a.mvx", "b.mvx", "c.mvxf"], "ttt"),
                 ("5", ["a.mvx", "b.mvx", "c.mvxf"], "ddt"),
                 # The last slide refused before its tiles are counted (a.qptiff is taken):
                 # the batch still ends at 100 %.
                 ("3", ["a.mvx", "a.mvxf"], "tt")]
        for mode, names, kinds in cases:
            with self.subTest(mode=mode, names=names):
                src = tempfile.mkdtemp(dir=WORK)
                dest = tempfile.mkdtemp(dir=WORK)
                for name in names:
                    shutil.copy(FL_SLIDE if name.endswith("mvxf") else BF_SLIDE,
                                os.path.join(src, name))
                run(os.path.join(E2E_BIN, "progress_host"), os.environ["PYRAVERT_LIBRARY"], src,
                    dest, mode, 1, kinds)

    def test_host_refuses_missing_folders(self):
        for args in [("/nonexistent/src", WORK), (WORK, "/nonexistent/dest")]:
            result = run(os.path.join(BIN, "pyravert"), *args, check=False)
            self.assertEqual(result.returncode, 1)
            self.assertIn("does not exist", result.stderr)


class InterruptedRuns(unittest.TestCase):
    """A run stopped mid-file leaves nothing under the final name; the next run cleans up."""

    @classmethod
    def setUpClass(cls):
        cls.src = tempfile.mkdtemp(dir=WORK)
        # Large enough that the conversion is still writing when the signal arrives.
        synth(os.path.join(cls.src, "a.mvx"), dict(BF, width=8000, height=6000), "--seed", "5")

    def test_signal_mid_run_then_a_rerun(self):
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                dest = tempfile.mkdtemp(dir=WORK)
                host = subprocess.Popen([os.path.join(BIN, "pyravert"), self.src, dest, "--mode",
                                         "qptiff"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    partials = []
                    deadline = time.monotonic() + 60
                    while not partials and host.poll() is None and time.monotonic() < deadline:
                        partials = [n for n in os.listdir(dest) if n.startswith(".a.qptiff.partial-")]
                        time.sleep(0.002)
                    self.assertEqual(len(partials), 1, "the run was seen writing")
                    host.send_signal(sig)
                finally:
                    host.kill()
                    host.wait()
                self.assertNotIn("a.qptiff", os.listdir(dest))
                # The claim of the output the run was killed in stays, with no maker recorded.
                self.assertEqual(sorted(os.listdir(dest)),
                                 sorted([CLAIMS, "MVXTIFF.txt"] + partials))

                run(os.path.join(BIN, "pyravert"), self.src, dest, "--mode", "qptiff")
                self.assertEqual(sorted(os.listdir(dest)),
                                 [CLAIMS, "MVXTIFF.json", "MVXTIFF.txt", "a.qptiff"])
                out = os.path.join(dest, "a.qptiff")
                with tifffile.TiffFile(out) as tif:
                    self.assertEqual(tif.pages[0].shape, (6000, 8000, 3))
                    last = tif.pages[-1]
                    self.assertLessEqual(last.dataoffsets[-1] + last.databytecounts[-1],
                                         os.path.getsize(out))
                result = run("tiffinfo", "-D", out)
                self.assertNotIn("Error", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
