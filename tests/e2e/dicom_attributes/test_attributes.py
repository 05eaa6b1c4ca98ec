#!/usr/bin/python3
"""DICOM attributes and --no-label through the pyravert command, read back by readers that are
not ours.

- Attributes for the batch (--dicom-attributes FILE) and per slide (NAME.json beside NAME.mvx)
  reach every file of the slide's set as pydicom reads it, merged module by module: a slide
  file that gives any attribute of the Patient module gives the patient alone, one that gives
  any of the General Study module the study alone (then the slide has a study of its own),
  other keywords one by one; dciodvfy finds no error in them; slides given one
  StudyInstanceUID share the study and keep series and frames of reference of their own (the
  levels', the overview's and the label's). A slide whose attributes are refused fails with the
  keyword and the reason, leaves nothing in DEST, and the batch goes on. A slide without any
  attributes gets the files it always got.
- --no-label: no image that shows the label in any output, neither the label nor the macro
  (a photograph of the whole glass, label included); OpenSlide lists neither and libtiff
  (tiffinfo) finds neither directory in SVS and TIF files, tifffile neither page in brightfield
  and fluorescence QPTIFF files, and a DICOM set has neither file; the thumbnail and the other
  directories and files stay, in their order.

Environment: PYRAVERT_BIN (pyravert, mvxslide).
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import openslide
import pydicom
import tifffile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "dicom_conformance"))
import test_conformance as conformance  # noqa: E402  dciodvfy and the warnings it may give

BIN = os.environ["PYRAVERT_BIN"]
PYRAVERT = os.path.join(BIN, "pyravert")
MVXSLIDE = os.path.join(BIN, "mvxslide")
WORK = tempfile.mkdtemp(prefix="pyravert-dicom-attributes-")

STUDY = "1.2.826.0.1.3680043.2.1125.4711"


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def synth(path, seed=1, *extra):
    subprocess.run([MVXSLIDE, "synth", path, "--width", "600", "--height", "400", "--seed",
                    str(seed), *extra], check=True, capture_output=True)


def pyravert(*args):
    return subprocess.run([PYRAVERT, *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def folders():
    return tempfile.mkdtemp(dir=WORK), tempfile.mkdtemp(dir=WORK)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


def read_set(folder):
    """Every .dcm file of a set folder: name -> pydicom dataset."""
    return {os.path.basename(p): pydicom.dcmread(p)
            for p in sorted(glob.glob(os.path.join(folder, "*.dcm")))}


class Attributes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source, cls.dest = folders()
        for seed, name in enumerate(["a", "b", "bad", "c", "late"], start=1):
            synth(os.path.join(cls.source, name + ".mvx"), seed)
        cls.batch = os.path.join(WORK, "batch.json")
        write_json(cls.batch, {"PatientName": "Müller^Zoë", "PatientID": "P123",
                               "AccessionNumber": "A42", "StudyInstanceUID": STUDY,
                               "StudyDescription": "Biopsy … H&E", "StudyDate": "20240131"})
        # b: a patient of its own (Patient module), the batch's study; c: the batch's patient, a
        # study of its own (General Study module; null: present and empty).
        write_json(os.path.join(cls.source, "b.json"),
                   {"PatientID": "P456", "ContainerIdentifier": "S-0001"})
        write_json(os.path.join(cls.source, "c.json"), {"AccessionNumber": "A43", "StudyDate": None})
        write_json(os.path.join(cls.source, "bad.json"), {"AccessionNumber": "A" * 17})
        cls.result = pyravert(cls.source, cls.dest, "--mode", "dicom", "--dicom-attributes",
                              cls.batch)
        cls.sets = {name: read_set(os.path.join(cls.dest, name)) for name in ["a", "b", "c", "late"]}

    def test_a_refused_slide_fails_alone_naming_keyword_and_why(self):
        self.assertEqual(self.result.returncode, 1, self.result.stderr)
        failed = [l for l in self.result.stderr.splitlines() if "FAILED" in l]
        self.assertEqual(len(failed), 1, self.result.stderr)
        self.assertIn("bad.mvx", failed[0])
        self.assertIn("AccessionNumber (VR SH)", failed[0])
        self.assertIn("longer than VR SH allows (16 characters at most)", failed[0])
        self.assertIn("(code -7)", failed[0])
        self.assertFalse(os.path.lexists(os.path.join(self.dest, "bad")))
        self.assertEqual(sorted(os.listdir(self.dest)),
                         [".pyravert-claims", "MVXTIFF.json", "MVXTIFF.txt", "a", "b", "c",
                          "late"])
        with open(os.path.join(self.dest, "MVXTIFF.txt"), encoding="utf-8",
                  errors="replace") as log:
            self.assertIn("error:-7", log.read())
        # The slides after it are converted all the same.
        self.assertEqual(len(self.sets["late"]), 4)  # two levels, overview, label

    def test_batch_attributes_reach_every_file(self):
        for name in ["a", "late"]:
            self.assertEqual(sorted(self.sets[name]),
                             ["1_map.dcm", "2.dcm", "downsample-1-frames-0-6.dcm",
                              "downsample-2-frames-0-2.dcm"])
            for file, ds in self.sets[name].items():
                with self.subTest(set=name, file=file):
                    self.assertEqual(str(ds.PatientName), "Müller^Zoë")
                    self.assertEqual(ds.PatientID, "P123")
                    self.assertEqual(ds.AccessionNumber, "A42")
                    self.assertEqual(ds.StudyDescription, "Biopsy … H&E")
                    self.assertEqual(ds.StudyDate, "20240131")
                    self.assertEqual(ds.SpecificCharacterSet, "ISO_IR 192")
                    self.assertEqual(ds.ContainerIdentifier, name)

    def test_a_slide_file_gives_whole_modules(self):
        for file, ds in self.sets["b"].items():
            with self.subTest(set="b", file=file):
                self.assertEqual(ds.PatientID, "P456")
                # The batch's patient is not mixed in: no name of another patient.
                self.assertEqual(str(ds.PatientName), "")
                self.assertEqual(ds.ContainerIdentifier, "S-0001")
                self.assertEqual(ds.SpecimenDescriptionSequence[0].SpecimenIdentifier, "S-0001")
                self.assertEqual(ds.AccessionNumber, "A42")
                self.assertEqual(ds.StudyInstanceUID, STUDY)
                self.assertEqual(ds.StudyDate, "20240131")
        for file, ds in self.sets["c"].items():
            with self.subTest(set="c", file=file):
                self.assertEqual(str(ds.PatientName), "Müller^Zoë")
                self.assertEqual(ds.PatientID, "P123")
                self.assertEqual(ds.AccessionNumber, "A43")
                self.assertEqual(ds.StudyDate, "")  # null: present and empty
                # None of the batch's study: its UID and description stay out.
                self.assertNotEqual(ds.StudyInstanceUID, STUDY)
                self.assertEqual(ds.get("StudyDescription", ""), "")
                self.assertEqual(ds.ContainerIdentifier, "c")

    def test_one_study_each_slide_its_own_series_and_frames_of_reference(self):
        seen = {}
        frames = []
        for name, files in self.sets.items():
            uids = {(ds.StudyInstanceUID, ds.SeriesInstanceUID) for ds in files.values()}
            self.assertEqual(len(uids), 1, name)
            seen[name] = uids.pop()
            # One for the levels, one each for the overview and the label.
            levels = {ds.FrameOfReferenceUID for file, ds in files.items()
                      if file.startswith("downsample-")}
            self.assertEqual(len(levels), 1, name)
            own = levels | {files[f].FrameOfReferenceUID for f in ["1_map.dcm", "2.dcm"]}
            self.assertEqual(len(own), 3, name)
            frames += own
        self.assertEqual({study for name, (study, _) in seen.items() if name != "c"}, {STUDY})
        self.assertNotEqual(seen["c"][0], STUDY)
        self.assertEqual(len({series for _, series in seen.values()}), 4)
        self.assertEqual(len(set(frames)), len(frames))  # no two sets share one

    def test_dciodvfy_finds_no_error(self):
        # c's attributes leave its Study Date empty on purpose: dciodvfy names it for a DICOMDIR.
        study_date = ("Warning - Missing attribute or value that would be needed to build "
                      "DICOMDIR - Study Date")
        for name, files in self.sets.items():
            for file in files:
                path = os.path.join(self.dest, name, file)
                with self.subTest(file=os.path.relpath(path, self.dest)):
                    problems = conformance.dciodvfy_problems(path)
                    if name == "c":
                        self.assertIn(study_date, problems)
                        problems.remove(study_date)
                    self.assertEqual(problems, [])


class Defaults(unittest.TestCase):
    def test_a_slide_without_attributes_gets_empty_identity(self):
        source, dest = folders()
        synth(os.path.join(source, "plain.mvx"))
        result = pyravert(source, dest, "--mode", "dicom")
        self.assertEqual(result.returncode, 0, result.stderr)
        files = read_set(os.path.join(dest, "plain"))
        self.assertEqual(len(files), 4)
        for file, ds in files.items():
            with self.subTest(file=file):
                for keyword in ["PatientName", "PatientID", "AccessionNumber", "StudyID"]:
                    self.assertIn(keyword, ds)
                    self.assertEqual(str(ds[keyword].value), "")
                # The study is dated when the set was made; its UID is derived (2.25.).
                self.assertEqual((ds.StudyDate, ds.StudyTime), (ds.ContentDate, ds.ContentTime))
                self.assertRegex(ds.StudyDate, r"^\d{8}$")
                self.assertNotIn("SpecificCharacterSet", ds)
                self.assertEqual(ds.ContainerIdentifier, "plain")
                self.assertRegex(ds.StudyInstanceUID, r"^2\.25\.[1-9]\d*$")

    def test_an_unreadable_batch_file_is_a_usage_error(self):
        source, dest = folders()
        synth(os.path.join(source, "a.mvx"))
        for name, path in [("missing", os.path.join(WORK, "nowhere.json")), ("folder", WORK)]:
            with self.subTest(name):
                result = pyravert(source, dest, "--mode", "dicom", "--dicom-attributes", path)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--dicom-attributes", result.stderr)
                self.assertEqual(os.listdir(dest), [])

    def test_batch_text_that_is_no_object_fails_every_slide(self):
        source, dest = folders()
        synth(os.path.join(source, "a.mvx"))
        batch = os.path.join(WORK, "list.json")
        write_json(batch, ["PatientID", "P1"])
        result = pyravert(source, dest, "--mode", "dicom", "--dicom-attributes", batch)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the batch's DICOM attributes for slide a.mvx are a JSON array",
                      result.stderr)
        self.assertEqual(sorted(os.listdir(dest)), ["MVXTIFF.json", "MVXTIFF.txt"])


def tiff_directories(path):
    """tiffinfo's directories: the ImageDescription of each (all its lines), in file order."""
    result = subprocess.run(["tiffinfo", path], capture_output=True, text=True)
    descriptions = []
    in_description = False
    for line in result.stdout.splitlines():
        if line.startswith("TIFF Directory at offset"):
            descriptions.append("")
            in_description = False
        elif line.startswith("  ImageDescription: "):
            descriptions[-1] = line[len("  ImageDescription: "):]
            in_description = True
        elif in_description and line and not line.startswith("  "):
            descriptions[-1] += "\n" + line  # the description's own further lines
        else:
            in_description = False
    return descriptions


def shows_label(description):
    """An SVS or TIF directory of the label or the macro (which shows the label too)."""
    return re.search(r"^(label|macro) \d+x\d+", description, re.M) is not None


def qptiff_image_types(path):
    with tifffile.TiffFile(path) as tif:
        return [re.search(r"<ImageType>(\w+)</ImageType>", p.description).group(1)
                for p in tif.pages]


class NoLabel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = tempfile.mkdtemp(dir=WORK)
        synth(os.path.join(cls.source, "s.mvx"))
        synth(os.path.join(cls.source, "f.mvxf"), 2, "--channels",
              "DAPI:0,0,255;FITC:0,255,0;Cy5:255,0,0")
        cls.outputs = {}
        for mode in ["svs", "tif", "qptiff", "dicom"]:
            for flag in [[], ["--no-label"]]:
                dest = tempfile.mkdtemp(dir=WORK)
                extra = ["--fluorescence"] if mode == "qptiff" else []
                result = pyravert(cls.source, dest, "--mode", mode, *extra, *flag)
                assert result.returncode == 0, result.stderr
                cls.outputs[(mode, bool(flag))] = dest

    def test_svs_and_tif_lose_the_label_and_macro_directories_only(self):
        for mode in ["svs", "tif"]:
            with self.subTest(mode):
                kept = os.path.join(self.outputs[(mode, False)], "s." + mode)
                left = os.path.join(self.outputs[(mode, True)], "s." + mode)
                self.assertEqual(sorted(openslide.OpenSlide(kept).associated_images),
                                 ["label", "macro", "thumbnail"])
                self.assertEqual(sorted(openslide.OpenSlide(left).associated_images),
                                 ["thumbnail"])
                before, after = tiff_directories(kept), tiff_directories(left)
                self.assertEqual(sum(map(shows_label, before)), 2, before)
                self.assertEqual(sum(map(shows_label, after)), 0, after)
                self.assertEqual([d for d in before if not shows_label(d)], after)

    def test_qptiff_loses_the_label_and_overview_pages_only(self):
        for name in ["s.qptiff", "f.qptiff"]:  # brightfield, fluorescence
            with self.subTest(name):
                kept = qptiff_image_types(os.path.join(self.outputs[("qptiff", False)], name))
                left = qptiff_image_types(os.path.join(self.outputs[("qptiff", True)], name))
                self.assertIn("Label", kept)
                self.assertIn("Overview", kept)
                self.assertIn("Thumbnail", left)
                self.assertEqual([t for t in kept if t not in ("Label", "Overview")], left)

    def test_dicom_set_has_no_label_and_no_overview_file(self):
        kept = sorted(os.listdir(os.path.join(self.outputs[("dicom", False)], "s")))
        left = sorted(os.listdir(os.path.join(self.outputs[("dicom", True)], "s")))
        self.assertIn("1_map.dcm", kept)
        self.assertIn("2.dcm", kept)
        self.assertEqual([n for n in kept if n not in ("1_map.dcm", "2.dcm")], left)
        for name in left:
            ds = pydicom.dcmread(os.path.join(self.outputs[("dicom", True)], "s", name))
            self.assertNotIn("LABEL", list(ds.ImageType))
            self.assertNotIn("OVERVIEW", list(ds.ImageType))


if __name__ == "__main__":
    unittest.main()
