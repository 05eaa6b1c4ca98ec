#!/usr/bin/python3
"""Every tile of a few conversions, read back with tifffile, against the tiles the converter
wrote before its producers became a fixed set of threads (tests/e2e/data/tiles_before.json).

Where a tile sits in the file may change with the order the producers finish in; its bytes, a
directory's geometry and coding and its JPEG tables may not. Strip images (thumbnail, label,
macro) are compared too; image descriptions are not (a QPTIFF's names the conversion time).

  test_same_tiles.py           compare the tools of PYRAVERT_BIN with the recorded digests
  test_same_tiles.py --record  record the digests of PYRAVERT_BIN's tools (when the tiles are
                               meant to change; say why in the commit)
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tifffile

BIN = os.environ.get("PYRAVERT_BIN", "")
RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tiles_before.json")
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
            outputs = sorted(f for f in os.listdir(out) if f not in ("MVXTIFF.txt", "MVXTIFF.json"))
            if len(outputs) != 1:
                raise AssertionError(f"{key}: expected one output, found {outputs}")
            found[key] = describe(os.path.join(out, outputs[0]))
    return found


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


def record():
    work = tempfile.mkdtemp(prefix="pyravert_same_tiles_")
    try:
        found = convert_all(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(RECORD), exist_ok=True)
    with open(RECORD, "w") as f:
        json.dump(found, f, indent=1, sort_keys=True)
        f.write("\n")
    print(f"recorded {len(found)} conversions from {BIN} in {RECORD}")


if __name__ == "__main__":
    if not BIN:
        sys.exit("PYRAVERT_BIN must name the folder of pyravert and mvxslide")
    if sys.argv[1:] == ["--record"]:
        record()
    else:
        unittest.main()
