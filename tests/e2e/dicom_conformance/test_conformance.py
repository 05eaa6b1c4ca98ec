#!/usr/bin/python3
"""DICOM sets as an archive takes them: two slides converted in one batch (mode 5), every file
of each set checked by readers that are not ours.

- dciodvfy (dicom3tools): every file is a VL Whole Slide Microscopy Image with no error; the
  only warnings allowed are the DICOMDIR keys the host did not give (Patient ID, Study ID; a
  slide whose attributes give both has none) and the private elements of overview and label,
  which it has no dictionary for.
- pydicom: every file read with value validation raising and every element read; every frame
  decoded; the files of a set share study, series, specimen, series number and content, study
  and acquisition times, and the two sets share none of the UIDs; the levels share one frame of
  reference, overview and label each have their own; image types and flags per file (the
  overview shows the label: Burned In Annotation YES); neither overview nor label claims a
  physical size; the sRGB profile of the optical path opened by Pillow's colour management
  (LittleCMS) and mapping colours as sRGB does.
- OpenSlide 4 (built from /work/shared/readers into the build tree): the set opened from each
  of its files, with the slide's levels, sizes, microns per pixel, objective power, and the
  macro and label with the slide's pixels.

Environment: PYRAVERT_BIN (pyravert, mvxslide, associated_dump, slide_dump) and
OPENSLIDE4_LIB (libopenslide.so.1 of OpenSlide 4).
"""
import ctypes
import glob
import io
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import warnings

import numpy as np
import pydicom
from PIL import Image, ImageCms
from pydicom import config as pydicom_config
from pydicom.pixel_data_handlers.util import convert_color_space

BIN = os.environ["PYRAVERT_BIN"]
OPENSLIDE4 = os.environ.get("OPENSLIDE4_LIB", "")  # ctest sets it; importers may not need it
MIN_PSNR = 30.0  # dB, as in the other end-to-end tests
WSI_SOP_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.6"

# Two slides that differ in every value the files derive from the slide, and one named outside
# ASCII, whose identifiers are then UTF-8 under a declared character set.
SLIDES = [
    dict(name="a", width=1300, height=900, tile=256, scale=40, mpp=0.25,
         extra=["--missing", "0.05"]),
    dict(name="b", width=1100, height=700, tile=256, scale=20, mpp=0.5,
         extra=["--subsampling", "420", "--seed", "7"]),
    dict(name="c-Müller 切片", width=600, height=500, tile=256, scale=40, mpp=0.25,
         extra=["--seed", "9"]),
    # Its attributes (d.json) give the two DICOMDIR keys a slide does not know.
    dict(name="d", width=900, height=300, tile=256, scale=20, mpp=0.5, extra=["--seed", "11"],
         attributes='{"PatientID": "P-4", "StudyID": "S-4"}'),
]

# The DICOMDIR keys the host did not give; a private element of overview or label.
DICOMDIR_WARNING = re.compile(r"^Warning - Missing attribute or value that would be needed to "
                              r"build DICOMDIR - (Patient ID|Study ID)$")
PRIVATE_TAG_WARNING = re.compile(r"^\(0x0029,0x10[0-9a-f]{2}\)\s+\?\s+- Warning - Unrecognized "
                                 r"tag - assuming explicit value representation OK$")
ALLOWED_WARNINGS = [DICOMDIR_WARNING, PRIVATE_TAG_WARNING]


def run(*args):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n"
                             f"{result.stderr}")
    return result


def dciodvfy_lines(path):
    """dciodvfy's lines for a file beyond the IOD's name; its failure when it names no IOD."""
    result = subprocess.run(["dciodvfy", path], capture_output=True, text=True, timeout=60)
    lines = [l.strip() for l in (result.stdout + result.stderr).splitlines() if l.strip()]
    if "VLWholeSlideMicroscopyImage" not in lines:
        return lines or [f"dciodvfy exits with {result.returncode}"]
    return [l for l in lines if l != "VLWholeSlideMicroscopyImage"]


def dciodvfy_problems(path):
    """dciodvfy's lines for a file beyond the IOD's name and the warnings allowed above."""
    return [l for l in dciodvfy_lines(path) if not any(p.match(l) for p in ALLOWED_WARNINGS)]


def check_openslide_facts(test, facts, slide, references, level0_key):
    """OpenSlide 4's view of a set against the slide: levels, spacing, power, both associated
    images and level 0, each image within MIN_PSNR of references[(name, kind)]."""
    test.assertIsNone(facts["error"])
    test.assertEqual(facts["levels"], levels(slide))
    test.assertAlmostEqual(float(facts["openslide.mpp-x"]), slide["mpp"], places=5)
    test.assertAlmostEqual(float(facts["openslide.mpp-y"]), slide["mpp"], places=5)
    test.assertEqual(float(facts["openslide.objective-power"]), slide["scale"])
    test.assertEqual(sorted(facts["associated"]), ["label", "macro"])
    for kind in ["label", "macro"]:
        reference = references[(slide["name"], kind)]
        test.assertEqual(facts["associated"][kind].shape, reference.shape, kind)
        test.assertGreaterEqual(psnr(facts["associated"][kind], reference), MIN_PSNR, kind)
    reference = references[(slide["name"], level0_key)]
    test.assertEqual(facts["level0"].shape, reference.shape)
    test.assertGreaterEqual(psnr(facts["level0"], reference), MIN_PSNR)


def levels(slide):
    """The DICOM job's levels, those of the TIFF outputs: while both sides exceed the tile, then
    the first size at which a side is within it (a row, a column or one frame)."""
    w, h, sizes = slide["width"], slide["height"], []
    while True:
        sizes.append((w, h))
        if w <= slide["tile"] or h <= slide["tile"]:
            return sizes
        w, h = w // 2, h // 2


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


class OpenSlide4:
    """The few calls of OpenSlide's C API the test needs, through ctypes."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.openslide_open.restype = ctypes.c_void_p
        lib.openslide_open.argtypes = [ctypes.c_char_p]
        lib.openslide_get_error.restype = ctypes.c_char_p
        lib.openslide_get_error.argtypes = [ctypes.c_void_p]
        lib.openslide_close.argtypes = [ctypes.c_void_p]
        lib.openslide_get_level_count.restype = ctypes.c_int32
        lib.openslide_get_level_count.argtypes = [ctypes.c_void_p]
        lib.openslide_get_level_dimensions.argtypes = [
            ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int64),
            ctypes.POINTER(ctypes.c_int64)]
        lib.openslide_get_property_value.restype = ctypes.c_char_p
        lib.openslide_get_property_value.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.openslide_get_associated_image_names.restype = ctypes.POINTER(ctypes.c_char_p)
        lib.openslide_get_associated_image_names.argtypes = [ctypes.c_void_p]
        lib.openslide_get_associated_image_dimensions.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int64),
            ctypes.POINTER(ctypes.c_int64)]
        lib.openslide_read_associated_image.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32)]
        lib.openslide_read_region.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_int64, ctypes.c_int64,
            ctypes.c_int32, ctypes.c_int64, ctypes.c_int64]
        self.lib = lib

    def open(self, path):
        """Everything the test asks of one opened slide, as plain values."""
        lib = self.lib
        osr = lib.openslide_open(path.encode())
        if not osr:
            return {"error": "not opened"}
        try:
            error = lib.openslide_get_error(osr)
            if error:
                return {"error": error.decode()}
            facts = {"levels": []}
            for level in range(lib.openslide_get_level_count(osr)):
                w, h = ctypes.c_int64(), ctypes.c_int64()
                lib.openslide_get_level_dimensions(osr, level, ctypes.byref(w), ctypes.byref(h))
                facts["levels"].append((w.value, h.value))
            for name in ["openslide.vendor", "openslide.mpp-x", "openslide.mpp-y",
                         "openslide.objective-power"]:
                value = lib.openslide_get_property_value(osr, name.encode())
                facts[name] = value.decode() if value else None
            names = lib.openslide_get_associated_image_names(osr)
            facts["associated"] = {}
            i = 0
            while names[i]:
                name = names[i]
                w, h = ctypes.c_int64(), ctypes.c_int64()
                lib.openslide_get_associated_image_dimensions(osr, name, ctypes.byref(w),
                                                              ctypes.byref(h))
                buffer = (ctypes.c_uint32 * (w.value * h.value))()
                lib.openslide_read_associated_image(osr, name, buffer)
                facts["associated"][name.decode()] = argb_to_rgb(buffer, w.value, h.value)
                i += 1
            w, h = facts["levels"][0] if facts["levels"] else (0, 0)
            buffer = (ctypes.c_uint32 * (w * h))()
            lib.openslide_read_region(osr, buffer, 0, 0, 0, w, h)
            facts["level0"] = argb_to_rgb(buffer, w, h)
            error = lib.openslide_get_error(osr)
            facts["error"] = error.decode() if error else None
            return facts
        finally:
            lib.openslide_close(osr)


def argb_to_rgb(buffer, w, h):
    """OpenSlide's premultiplied ARGB (native endian) as opaque RGB; transparent pixels white."""
    argb = np.frombuffer(buffer, dtype=np.uint32).reshape(h, w)
    rgb = np.stack([(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF], axis=-1)
    alpha = (argb >> 24) & 0xFF
    rgb[alpha == 0] = 255
    return rgb.astype(np.uint8)


class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pyravert_conformance_")
        source = os.path.join(cls.work, "slides")
        cls.dest = os.path.join(cls.work, "out")
        os.makedirs(source)
        os.makedirs(cls.dest)
        for s in SLIDES:
            run(os.path.join(BIN, "mvxslide"), "synth", os.path.join(source, s["name"] + ".mvx"),
                "--width", s["width"], "--height", s["height"], "--tile", s["tile"],
                "--scale", s["scale"], "--mpp", s["mpp"], *s["extra"])
            if "attributes" in s:
                with open(os.path.join(source, s["name"] + ".json"), "w") as f:
                    f.write(s["attributes"])
        run(os.path.join(BIN, "pyravert"), source, cls.dest, "--mode", "dicom")
        cls.references = {}
        for s in SLIDES:
            for kind in ["macro", "label"]:
                out = os.path.join(cls.work, f"{s['name']}_{kind}.jpg")
                run(os.path.join(BIN, "associated_dump"), os.path.join(source, s["name"] + ".mvx"),
                    kind, out)
                with Image.open(out) as image:
                    cls.references[(s["name"], kind)] = np.asarray(image.convert("RGB"))
            out = os.path.join(cls.work, f"{s['name']}_level0.pnm")
            run(os.path.join(BIN, "slide_dump"), os.path.join(source, s["name"] + ".mvx"), 0, out)
            with Image.open(out) as image:
                cls.references[(s["name"], "level0")] = np.asarray(image.convert("RGB"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def files(self, slide):
        folder = os.path.join(self.dest, slide["name"])
        names = sorted(os.listdir(folder))
        expected = ["1_map.dcm", "2.dcm"] + [f"downsample-{n}-frames-0-{tiles}.dcm" for n, tiles
                                             in enumerate(self.tile_counts(slide), start=1)]
        self.assertEqual(names, sorted(expected))
        return [os.path.join(folder, n) for n in names]

    @staticmethod
    def tile_counts(slide):
        t = slide["tile"]
        return [((w + t - 1) // t) * ((h + t - 1) // t) for w, h in levels(slide)]

    def test_dciodvfy_finds_no_error_in_any_file(self):
        for slide in SLIDES:
            for path in self.files(slide):
                with self.subTest(file=os.path.relpath(path, self.dest)):
                    self.assertEqual(dciodvfy_problems(path), [])

    def test_dciodvfy_warns_of_exactly_the_dicomdir_keys_not_given(self):
        for slide in SLIDES:
            given = "attributes" in slide
            for path in self.files(slide):
                with self.subTest(file=os.path.relpath(path, self.dest)):
                    lines = dciodvfy_lines(path)
                    keys = sorted(DICOMDIR_WARNING.match(l).group(1) for l in lines
                                  if DICOMDIR_WARNING.match(l))
                    self.assertEqual(keys, [] if given else ["Patient ID", "Study ID"])
                    if given:
                        # Nothing else but the private elements, and a level file has none.
                        level = os.path.basename(path).startswith("downsample-")
                        self.assertEqual([l for l in lines if level or
                                          not PRIVATE_TAG_WARNING.match(l)], [])

    def read(self, path):
        """The file through pydicom with validation raising; every element read; frames as RGB."""
        saved = pydicom_config.settings.reading_validation_mode
        pydicom_config.settings.reading_validation_mode = pydicom_config.RAISE
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                ds = pydicom.dcmread(path)
                for element in ds.iterall():
                    element.value
                pixels = ds.pixel_array
        finally:
            pydicom_config.settings.reading_validation_mode = saved
        if int(ds.NumberOfFrames) == 1:
            pixels = pixels[np.newaxis]
        self.assertEqual(pixels.shape, (int(ds.NumberOfFrames), ds.Rows, ds.Columns, 3))
        return ds, convert_color_space(pixels, "YBR_FULL", "RGB", per_frame=True)

    def test_pydicom_reads_every_file_and_its_frames(self):
        identities = {}
        for slide in SLIDES:
            t = slide["tile"]
            seen = set()
            frames_of_reference = {}  # file kind -> the frames of reference of its files
            for path in self.files(slide):
                name = os.path.basename(path)
                with self.subTest(file=f"{slide['name']}/{name}"):
                    ds, frames = self.read(path)
                    self.assertEqual(ds.SOPClassUID, WSI_SOP_CLASS)
                    # One study and series: its number, and its date and time those of the
                    # set's content, the same in every file.
                    seen.add((ds.StudyInstanceUID, ds.SeriesInstanceUID,
                              ds.SpecimenDescriptionSequence[0].SpecimenUID, ds.SeriesNumber,
                              ds.StudyDate, ds.StudyTime, ds.ContentDate, ds.ContentTime,
                              ds.AcquisitionDateTime))
                    self.assertEqual(ds.SeriesNumber, 1)
                    self.assertRegex(ds.ContentDate, r"^\d{8}$")
                    self.assertRegex(ds.ContentTime, r"^\d{6}$")
                    self.assertEqual((ds.StudyDate, ds.StudyTime),
                                     (ds.ContentDate, ds.ContentTime))
                    kind = "level" if name.startswith("downsample-") else name
                    frames_of_reference.setdefault(kind, set()).add(ds.FrameOfReferenceUID)
                    self.assertEqual(ds.ContainerIdentifier, slide["name"])
                    path0 = ds.OpticalPathSequence[0]
                    self.assertEqual(float(path0.ObjectiveLensPower), slide["scale"])
                    self.assertEqual(path0.IlluminationTypeCodeSequence[0].CodeValue, "111744")
                    self.assertEqual(int(ds.NumberOfFrames), len(frames))
                    if name.startswith("downsample-"):
                        n = int(name.split("-")[1])
                        w, h = levels(slide)[n - 1]
                        self.assertEqual(ds.ImageType[2], "VOLUME")
                        self.assertEqual((ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows),
                                         (w, h))
                        self.assertEqual((ds.Rows, ds.Columns), (t, t))
                        self.assertEqual(len(frames), self.tile_counts(slide)[n - 1])
                        spacing = ds.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0]
                        self.assertAlmostEqual(float(spacing.PixelSpacing[0]),
                                               slide["mpp"] / 1000 * 2 ** (n - 1), places=6)
                        self.assertAlmostEqual(float(ds.ImagedVolumeWidth),
                                               slide["width"] * slide["mpp"] / 1000, places=4)
                        flags = ("NO", "NO")
                    else:
                        kind = "macro" if name == "1_map.dcm" else "label"
                        self.assertEqual(ds.ImageType[2], "OVERVIEW" if kind == "macro"
                                         else "LABEL")
                        reference = self.references[(slide["name"], kind)]
                        self.assertEqual(frames[0].shape, reference.shape)
                        self.assertGreaterEqual(psnr(frames[0], reference), MIN_PSNR)
                        # Both show the label; neither claims the scanned area's size.
                        flags = ("YES", "YES")
                        for keyword in ["ImagedVolumeWidth", "ImagedVolumeHeight",
                                        "ImagedVolumeDepth"]:
                            self.assertNotIn(keyword, ds)
                        measures = ds.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0]
                        self.assertNotIn("PixelSpacing", measures)
                    self.assertEqual((ds.SpecimenLabelInImage, ds.BurnedInAnnotation), flags)
            self.assertEqual(len(seen), 1, f"slide {slide['name']}: {seen}")
            # Three frames of reference: the levels' one, the overview's and the label's.
            self.assertEqual(sorted(frames_of_reference), ["1_map.dcm", "2.dcm", "level"])
            self.assertTrue(all(len(v) == 1 for v in frames_of_reference.values()),
                            frames_of_reference)
            self.assertEqual(len(set.union(*frames_of_reference.values())), 3)
            identities[slide["name"]] = (seen.pop()[:3], frames_of_reference)
        # Two slides share no UID: not the study, series, specimen or a frame of reference.
        (a, a_frames), (b, b_frames) = identities["a"], identities["b"]
        self.assertEqual([x == y for x, y in zip(a, b)], [False] * 3)
        self.assertEqual(set.union(*a_frames.values()) & set.union(*b_frames.values()), set())

    def test_icc_profile_is_srgb_to_colour_management(self):
        ds = pydicom.dcmread(self.files(SLIDES[0])[0])
        profile = ImageCms.ImageCmsProfile(io.BytesIO(ds.OpticalPathSequence[0].ICCProfile))
        self.assertEqual(ImageCms.getProfileDescription(profile).strip(), "sRGB")
        ramp = np.zeros((64, 64, 3), np.uint8)
        ramp[..., 0] = np.arange(64)[:, None] * 4
        ramp[..., 1] = np.arange(64)[None, :] * 4
        ramp[..., 2] = 255 - ramp[..., 0]
        image = Image.fromarray(ramp, "RGB")
        mapped = ImageCms.profileToProfile(image, profile, ImageCms.createProfile("sRGB"),
                                           renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC)
        difference = np.abs(np.asarray(mapped).astype(int) - ramp.astype(int)).max()
        self.assertLessEqual(difference, 2)

    def test_openslide4_opens_the_set_from_any_of_its_files(self):
        reader = OpenSlide4(OPENSLIDE4)
        for slide in SLIDES:
            for path in self.files(slide):
                with self.subTest(file=f"{slide['name']}/{os.path.basename(path)}"):
                    facts = reader.open(path)
                    check_openslide_facts(self, facts, slide, self.references, "level0")
                    self.assertEqual(facts["openslide.vendor"], "dicom")


if __name__ == "__main__":
    unittest.main(verbosity=2)
