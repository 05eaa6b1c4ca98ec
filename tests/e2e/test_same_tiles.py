#!/usr/bin/python3
"""Every tile of a few conversions, read back with tifffile, against the tiles the converter
wrote before its producers became a fixed set of threads (tests/e2e/data/tiles_before.json);
and every frame and attribute of a few DICOM sets, read back with pydicom, against those the
DICOM job wrote before it streamed its frames (tests/e2e/data/frames_before.json).

Where a tile sits in the file may change with the order the producers finish in; its bytes, a
directory's geometry and coding and its JPEG tables may not. Strip images (thumbnail, label,
macro) are compared too; image descriptions are not (a QPTIFF's names the conversion time).

  test_same_tiles.py           compare the tools of PYRAVERT_BIN with the recorded digests
  test_same_tiles.py --record  record the digests of PYRAVERT_BIN's tools (when the tiles are
                               meant to change; say why in the commit)
  test_same_tiles.py --record-dicom   the same for the DICOM sets
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pydicom
import tifffile
from pydicom.encaps import generate_pixel_data_frame

BIN = os.environ.get("PYRAVERT_BIN", "")
RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tiles_before.json")
DICOM_RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                            "frames_before.json")
CHANNELS = "DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0"

# Slides of several shapes: edge tiles on both sides, missing tiles, 4:2:0 tiles that the SVS
# modes pass through, a tile size that is not a power of two, a fluorescence slide.
SLIDES = [
    dict(name="bf-420-missing", ext="mvx",
         synth=["--width", "1300", "--height", "900", "--tile", "256", "--seed", "3",
                "--missing", "0.1", "--subsampling", "420"],
         modes=[["--mode", "1"], ["--mode", "3"]]),
    dict(name="bf-240", ext="mvx",
         synth=["--width", "1500", "--height", "1000", "--tile", "240", "--seed", "5"],
         modes=[["--mode", "2"], ["--mode", "3"]]),
    dict(name="fl", ext="mvxf",
         synth=["--width", "900", "--height", "600", "--tile", "256", "--seed", "7",
                "--channels", CHANNELS],
         modes=[["--mode", "none", "--fluorescence"]]),
]

# DICOM sets: edge tiles, missing tiles, 4:2:0 tiles the job re-encodes, several levels, and a
# level of 3,465 frames, 14 MB (more than the writer holds before it writes a level's header).
DICOM_SLIDES = [
    dict(name="dcm-420-missing", ext="mvx",
         synth=["--width", "1300", "--height", "900", "--tile", "256", "--seed", "11",
                "--missing", "0.1", "--subsampling", "420"]),
    dict(name="dcm-240", ext="mvx",
         synth=["--width", "2500", "--height", "1700", "--tile", "240", "--seed", "13"]),
    dict(name="dcm-large", ext="mvx",
         synth=["--width", "16000", "--height", "14000", "--tile", "256", "--seed", "17"]),
]

# Values that differ from one conversion to the next: UIDs, dates and times, and the meta
# information's length, which follows its UIDs' lengths.
VOLATILE_VRS = {"UI", "DA", "TM", "DT"}
VOLATILE_TAGS = {0x00020000}

# Tags of a directory that must stay as they were (offsets and byte counts may differ).
TAGS = ["ImageWidth", "ImageLength", "TileWidth", "TileLength", "BitsPerSample", "Compression",
        "Photometric", "SamplesPerPixel", "PlanarConfiguration", "NewSubfileType",
        "YCbCrSubSampling"]


def short_digest(data):
    return hashlib.sha256(data).hexdigest()[:20]


def tag_value(page, name):
    tag = page.tags.get(name)
    if tag is None:
        return None
    value = tag.value
    if isinstance(value, (tuple, list)):
        return [int(v) for v in value]
    return int(value) if not isinstance(value, (str, bytes)) else str(value)


def describe(path):
    """Per directory: its tags above, its JPEG tables' digest and each tile's (or strip's)."""
    pages = []
    with tifffile.TiffFile(path) as tif, open(path, "rb") as raw:
        for page in tif.pages:
            entry = {name: tag_value(page, name) for name in TAGS}
            tables = page.tags.get("JPEGTables")
            entry["JPEGTables"] = short_digest(bytes(tables.value)) if tables else None
            segments = []
            for offset, count in zip(page.dataoffsets, page.databytecounts):
                if count == 0:
                    segments.append("")  # no tile stored there
                    continue
                raw.seek(offset)
                segments.append(short_digest(raw.read(count)))
            entry["segments"] = segments
            pages.append(entry)
    return pages


def dicom_attributes(dataset, prefix=""):
    """Every element as "path VR value", sequences item by item; volatile values left out."""
    lines = []
    for element in dataset:
        path = f"{prefix}{element.tag}"
        if element.tag == 0x7FE00010:
            continue  # the frames, compared one by one
        if element.VR in VOLATILE_VRS or element.tag in VOLATILE_TAGS:
            lines.append(f"{path} {element.VR} (volatile)")
        elif element.VR == "SQ":
            lines.append(f"{path} SQ {len(element.value)} items")
            for index, item in enumerate(element.value):
                lines.extend(dicom_attributes(item, f"{path}[{index}]/"))
        elif isinstance(element.value, bytes):
            lines.append(f"{path} {element.VR} {short_digest(element.value)}")
        else:
            lines.append(f"{path} {element.VR} {element.value!r}")
    return lines


def describe_dicom(folder):
    """Per file of a set: its meta information and attributes, and each frame's digest."""
    files = {}
    for name in sorted(os.listdir(folder)):
        dataset = pydicom.dcmread(os.path.join(folder, name))
        frames = int(dataset.get("NumberOfFrames", 1))
        files[name] = {
            "meta": dicom_attributes(dataset.file_meta),
            "attributes": dicom_attributes(dataset),
            "frames": [short_digest(frame)
                       for frame in generate_pixel_data_frame(dataset.PixelData, frames)],
        }
    return files


def convert_dicom_sets(work):
    """{ slide: { file: description } } for every DICOM slide, converted by PYRAVERT_BIN."""
    found = {}
    for slide in DICOM_SLIDES:
        source = os.path.join(work, slide["name"])
        os.makedirs(source)
        run(os.path.join(BIN, "mvxslide"), "synth",
            os.path.join(source, f"{slide['name']}.{slide['ext']}"), *slide["synth"])
        out = os.path.join(work, slide["name"] + "_dicom")
        os.makedirs(out)
        run(os.path.join(BIN, "pyravert"), source, out, "--mode", "5")
        sets = sorted(f for f in os.listdir(out)
                      if os.path.isdir(os.path.join(out, f)) and f != ".pyravert-claims")
        if len(sets) != 1:
            raise AssertionError(f"{slide['name']}: expected one set, found {sets}")
        found[slide["name"]] = describe_dicom(os.path.join(out, sets[0]))
    return found


def run(*args):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")


def convert_all(work):
    """{ "slide mode": [directories] } for every slide and mode, converted by PYRAVERT_BIN."""
    found = {}
    for slide in SLIDES:
        source = os.path.join(work, slide["name"])
        os.makedirs(source)
        run(os.path.join(BIN, "mvxslide"), "synth",
            os.path.join(source, f"{slide['name']}.{slide['ext']}"), *slide["synth"])
        for mode in slide["modes"]:
            key = f"{slide['name']} {' '.join(mode)}"
            out = os.path.join(work, key.replace(" ", "_"))
            os.makedirs(out)
            run(os.path.join(BIN, "pyravert"), source, out, *mode)
            outputs = sorted(f for f in os.listdir(out)
                             if f not in ("MVXTIFF.txt", "MVXTIFF.json", ".pyravert-claims"))
            if len(outputs) != 1:
                raise AssertionError(f"{key}: expected one output, found {outputs}")
            found[key] = describe(os.path.join(out, outputs[0]))
    return found


class SameFramesAsBefore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DICOM_RECORD) as f:
            cls.recorded = json.load(f)
        cls.work = tempfile.mkdtemp(prefix="pyravert_same_frames_")
        cls.found = convert_dicom_sets(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_set_has_the_files_it_had(self):
        self.assertEqual(sorted(self.found), sorted(self.recorded))
        for slide, files in self.recorded.items():
            self.assertEqual(sorted(self.found.get(slide, {})), sorted(files), slide)

    def test_every_file_frame_for_frame_and_attribute_for_attribute(self):
        for slide, files in self.recorded.items():
            for name, was in files.items():
                with self.subTest(slide=slide, file=name):
                    now = self.found.get(slide, {}).get(name)
                    self.assertIsNotNone(now)
                    self.assertEqual(now["meta"], was["meta"])
                    self.assertEqual(now["attributes"], was["attributes"])
                    self.assertEqual(len(now["frames"]), len(was["frames"]), "frame count")
                    changed = [i for i, (a, b) in enumerate(zip(was["frames"], now["frames"]))
                               if a != b]
                    self.assertEqual(changed, [], "frames whose bytes changed")


class SameTilesAsBefore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(RECORD) as f:
            cls.recorded = json.load(f)
        cls.work = tempfile.mkdtemp(prefix="pyravert_same_tiles_")
        cls.found = convert_all(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_conversion_is_recorded(self):
        self.assertEqual(sorted(self.found), sorted(self.recorded))

    def test_every_directory_tile_for_tile(self):
        for key, pages in self.recorded.items():
            with self.subTest(conversion=key):
                found = self.found.get(key)
                self.assertIsNotNone(found)
                self.assertEqual(len(found), len(pages), "directories")
                for index, (was, now) in enumerate(zip(pages, found)):
                    for name in TAGS + ["JPEGTables"]:
                        self.assertEqual(now[name], was[name], f"directory {index} {name}")
                    self.assertEqual(len(now["segments"]), len(was["segments"]),
                                     f"directory {index}: tile count")
                    changed = [i for i, (a, b) in enumerate(zip(was["segments"], now["segments"]))
                               if a != b]
                    self.assertEqual(changed, [], f"directory {index}: tiles whose bytes changed")


def record(convert, path):
    work = tempfile.mkdtemp(prefix="pyravert_same_tiles_")
    try:
        found = convert(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(found, f, indent=1, sort_keys=True)
        f.write("\n")
    print(f"recorded {len(found)} conversions from {BIN} in {path}")


if __name__ == "__main__":
    if not BIN:
        sys.exit("PYRAVERT_BIN must name the folder of pyravert and mvxslide")
    if sys.argv[1:] == ["--record"]:
        record(convert_all, RECORD)
    elif sys.argv[1:] == ["--record-dicom"]:
        record(convert_dicom_sets, DICOM_RECORD)
    else:
        unittest.main()
