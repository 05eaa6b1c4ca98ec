#!/usr/bin/python3
"""A batch of slides as a hospital archive takes it: three slides converted in one run of the
command-line host (mode 5) and every file uploaded to an Orthanc server with its whole-slide
imaging plug-in, started and stopped by this test.

- Orthanc: every file accepted; each slide one series holding all its files; the series under
  the patients and studies given by the batch's attribute file and a slide's own; the WSI
  plug-in's pyramid (`/wsi/pyramids/ID`) with the slide's levels, sizes, tile counts and tile
  sizes, then the label, which the plug-in takes for one more level (K5 in
  docs/compatibility.md); tiles it serves (`/wsi/tiles/ID/LEVEL/X/Y`) decoded and compared
  with the slide's pixels, on every level, the edge tiles included.
- pydicom: every file read with value validation raising, every frame decoded, the given
  patient and study in every file; dciodvfy: no error in any file (the warnings the
  dicom_conformance test allows).
- OpenSlide 4 (built into the build tree by the dicom_conformance setup): every set opened
  with the slide's levels, microns per pixel, objective power, macro and label.
- The label: every way found of keeping it out of the plug-in's pyramid, and what each costs
  OpenSlide 4 or dciodvfy (LABEL_PLACEMENTS).

The server runs in a network namespace of its own (`unshare --net`, `--map-root-user` when not
root) whose only interface is loopback: Orthanc 1.10 binds every address, and in there nothing
else can reach it or take its ports (18600 HTTP, 18601 DICOM; 18602, 18603 for the label
table). The script re-runs itself in that namespace; each server is stopped by its PID when
its tests end, whether they pass, fail or setup breaks, and dies with the test process if that
is killed (PR_SET_PDEATHSIG).

Environment: PYRAVERT_BIN (pyravert, mvxslide, slide_dump, associated_dump) and
OPENSLIDE4_LIB (libopenslide.so.1 of OpenSlide 4).
"""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

import numpy as np
import pydicom
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dicom_conformance"))
import test_conformance as conformance  # noqa: E402  its slide levels, PSNR, readers
sys.path.insert(0, os.path.join(HERE, ".."))
import orthanc_server  # noqa: E402  Orthanc as the e2e tests start it

BIN = conformance.BIN
ORTHANC_WSI_PLUGIN = "/usr/share/orthanc/plugins/libOrthancWSI.so"  # from `dpkg -L orthanc-wsi`
HTTP_PORT, DICOM_PORT = 18600, 18601
IN_NAMESPACE = "PYRAVERT_ARCHIVE_NETNS"  # set once the script runs in its own namespace

# Three brightfield slides that differ in size, tile size, scale and chroma subsampling.
SLIDES = [
    dict(name="a", width=1300, height=900, tile=256, scale=40, mpp=0.25,
         extra=["--missing", "0.05"]),
    dict(name="b", width=1100, height=700, tile=256, scale=20, mpp=0.5,
         extra=["--subsampling", "420", "--seed", "7"]),
    dict(name="c", width=2100, height=1300, tile=512, scale=40, mpp=0.25,
         extra=["--seed", "11"]),
]

# Whose slides they are: the batch's attribute file names one patient and study for every
# slide; slide c's own file beside it names another (its keys replace the batch's).
BATCH_ATTRIBUTES = {"PatientName": "Doe^Jane", "PatientID": "P123",
                    "StudyInstanceUID": "1.2.826.0.1.3680043.10.999.1"}
SLIDE_ATTRIBUTES = {"c": {"PatientName": "Roe^Richard", "PatientID": "P456",
                          "StudyInstanceUID": "1.2.826.0.1.3680043.10.999.2"}}


def attributes_of(slide):
    return {**BATCH_ATTRIBUTES, **SLIDE_ATTRIBUTES.get(slide["name"], {})}


class Archive(orthanc_server.Orthanc):
    """An Orthanc server with the WSI plug-in."""

    def __init__(self, scratch, http_port, dicom_port):
        super().__init__(scratch, "pyravert-archive", http_port, dicom_port,
                         [ORTHANC_WSI_PLUGIN])

    def clear(self):
        for patient in self.get("/patients"):
            self.raw(f"/patients/{patient}", method="DELETE")


def label_size(folder):
    ds = pydicom.dcmread(os.path.join(folder, "2.dcm"), stop_before_pixels=True)
    return [int(ds.TotalPixelMatrixColumns), int(ds.TotalPixelMatrixRows)]


def tile_grid(slide, level_size):
    t = slide["tile"]
    return (level_size[0] + t - 1) // t, (level_size[1] + t - 1) // t


BATCH = {}  # what setUpModule made: "work", "source", "dest", "references"


def setUpModule():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    work = tempfile.mkdtemp(prefix="pyravert_archive_")
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    source = os.path.join(work, "slides")
    dest = os.path.join(work, "out")
    os.makedirs(source)
    os.makedirs(dest)
    for s in SLIDES:
        conformance.run(os.path.join(BIN, "mvxslide"), "synth",
                        os.path.join(source, s["name"] + ".mvx"), "--width", s["width"],
                        "--height", s["height"], "--tile", s["tile"], "--scale", s["scale"],
                        "--mpp", s["mpp"], *s["extra"])
        if s["name"] in SLIDE_ATTRIBUTES:
            with open(os.path.join(source, s["name"] + ".json"), "w") as out:
                json.dump(SLIDE_ATTRIBUTES[s["name"]], out)
    batch_attributes = os.path.join(work, "attributes.json")
    with open(batch_attributes, "w") as out:
        json.dump(BATCH_ATTRIBUTES, out)
    conformance.run(os.path.join(BIN, "pyravert"), source, dest, "--mode", "dicom",
                    "--dicom-attributes", batch_attributes)
    references = {}
    for s in SLIDES:
        slide = os.path.join(source, s["name"] + ".mvx")
        for n in range(len(conformance.levels(s))):
            out = os.path.join(work, f"{s['name']}_level{n}.pnm")
            conformance.run(os.path.join(BIN, "slide_dump"), slide, n, out)
            with Image.open(out) as image:
                references[(s["name"], n)] = np.asarray(image.convert("RGB"))
        for kind in ["macro", "label"]:
            out = os.path.join(work, f"{s['name']}_{kind}.jpg")
            conformance.run(os.path.join(BIN, "associated_dump"), slide, kind, out)
            with Image.open(out) as image:
                references[(s["name"], kind)] = np.asarray(image.convert("RGB"))
    BATCH.update(work=work, source=source, dest=dest, references=references)


class ArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.dest, cls.references = BATCH["work"], BATCH["dest"], BATCH["references"]
        cls.archive = Archive(os.path.join(cls.work, "orthanc"), HTTP_PORT, DICOM_PORT)
        cls.addClassCleanup(cls.archive.stop)  # registered before anything else can fail
        cls.archive.wait_until_answering()
        cls.uploads = {}  # (slide, file name) -> Orthanc's answer
        for s in SLIDES:
            for name in sorted(os.listdir(os.path.join(cls.dest, s["name"]))):
                with open(os.path.join(cls.dest, s["name"], name), "rb") as data:
                    cls.uploads[(s["name"], name)] = cls.archive.get("/instances", data.read())

    def files(self, slide):
        folder = os.path.join(self.dest, slide["name"])
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]

    def series_of(self, slide):
        ids = {self.uploads[(slide["name"], os.path.basename(p))]["ParentSeries"]
               for p in self.files(slide)}
        self.assertEqual(len(ids), 1, f"slide {slide['name']} in series {ids}")
        return ids.pop()

    def test_archive_accepts_every_file(self):
        for (slide, name), answer in sorted(self.uploads.items()):
            with self.subTest(file=f"{slide}/{name}"):
                self.assertEqual(answer["Status"], "Success")
        stored = self.archive.get("/statistics")
        self.assertEqual(int(stored["CountInstances"]), len(self.uploads))

    def test_each_slide_is_one_series_of_all_its_files(self):
        for slide in SLIDES:
            with self.subTest(slide=slide["name"]):
                series = self.archive.get(f"/series/{self.series_of(slide)}")
                uploaded = sorted(self.uploads[(slide["name"], os.path.basename(p))]["ID"]
                                  for p in self.files(slide))
                self.assertEqual(sorted(series["Instances"]), uploaded)
                self.assertEqual(series["MainDicomTags"]["Modality"], "SM")
                ds = pydicom.dcmread(self.files(slide)[0], stop_before_pixels=True)
                self.assertEqual(series["MainDicomTags"]["SeriesInstanceUID"],
                                 ds.SeriesInstanceUID)
                study = self.archive.get(f"/studies/{series['ParentStudy']}")
                self.assertEqual(study["MainDicomTags"]["StudyInstanceUID"], ds.StudyInstanceUID)

    def test_slides_are_filed_under_their_patients_and_studies(self):
        # patient ID -> (patient name, {study UID -> names of the slides in it})
        want = {}
        for slide in SLIDES:
            given = attributes_of(slide)
            patient = want.setdefault(given["PatientID"], (given["PatientName"], {}))
            patient[1].setdefault(given["StudyInstanceUID"], set()).add(slide["name"])
        slide_of_series = {self.series_of(s): s["name"] for s in SLIDES}
        got = {}
        for patient_id in self.archive.get("/patients"):
            patient = self.archive.get(f"/patients/{patient_id}")
            studies = {}
            for study_id in patient["Studies"]:
                study = self.archive.get(f"/studies/{study_id}")
                studies[study["MainDicomTags"]["StudyInstanceUID"]] = {
                    slide_of_series.get(series, series) for series in study["Series"]}
            tags = patient["MainDicomTags"]
            got[tags.get("PatientID")] = (tags.get("PatientName"), studies)
        # Two patients; Doe^Jane's one study holds the series of slides a and b.
        self.assertEqual(got, want)

    def pyramid(self, slide):
        return self.archive.get(f"/wsi/pyramids/{self.series_of(slide)}")

    def label_size(self, slide):
        return label_size(os.path.join(self.dest, slide["name"]))

    def plugin_levels(self, slide):
        """The plug-in's levels as ("level", n, size) and ("label", None, size) entries.
        Orthanc-WSI 1.1 makes a level of every instance of the series but the overview, largest
        first: the label (one frame, its own size) among the slide's levels, after every level
        wider than it (before the last level of a slide whose last level is narrower).
        docs/compatibility.md, K5, says why the set keeps it there."""
        entries = [("level", n, list(size)) for n, size in enumerate(conformance.levels(slide))]
        entries.append(("label", None, self.label_size(slide)))
        return sorted(entries, key=lambda e: -e[2][0])  # stable: levels before an equal label

    def test_wsi_pyramid_has_the_slides_levels(self):
        for slide in SLIDES:
            with self.subTest(slide=slide["name"]):
                pyramid = self.pyramid(slide)
                t = slide["tile"]
                entries = self.plugin_levels(slide)
                self.assertEqual(pyramid["Sizes"], [size for _, _, size in entries])
                self.assertEqual(pyramid["TilesCount"],
                                 [list(tile_grid(slide, size)) if kind == "level" else [1, 1]
                                  for kind, _, size in entries])
                self.assertEqual(pyramid["TilesSizes"],
                                 [[t, t] if kind == "level" else size
                                  for kind, _, size in entries])

    def tile(self, series, level, x, y):
        data = self.archive.raw(f"/wsi/tiles/{series}/{level}/{x}/{y}")
        with Image.open(io.BytesIO(data)) as image:
            return image.format, np.asarray(image.convert("RGB"))

    def test_wsi_tiles_are_the_slides_pixels(self):
        for slide in SLIDES:
            series = self.series_of(slide)
            t = slide["tile"]
            entries = self.plugin_levels(slide)
            for n, (w, h) in enumerate(conformance.levels(slide)):
                columns, rows = tile_grid(slide, (w, h))
                served = next(i for i, e in enumerate(entries) if e[:2] == ("level", n))
                # First tile, one inside, and the corner tile, cut by both edges of the level.
                for x, y in sorted({(0, 0), (columns // 2, rows // 2), (columns - 1, rows - 1)}):
                    with self.subTest(slide=slide["name"], level=n, x=x, y=y):
                        kind, pixels = self.tile(series, served, x, y)
                        self.assertEqual(kind, "JPEG")
                        self.assertEqual(pixels.shape, (t, t, 3))
                        cw, ch = min(t, w - x * t), min(t, h - y * t)
                        reference = self.references[(slide["name"], n)]
                        expected = reference[y * t:y * t + ch, x * t:x * t + cw]
                        self.assertGreaterEqual(conformance.psnr(pixels[:ch, :cw], expected),
                                                conformance.MIN_PSNR)

    def test_wsi_serves_the_label_as_a_level(self):
        # What a viewer of the plug-in shows as one level of the pyramid (K5).
        for slide in SLIDES:
            with self.subTest(slide=slide["name"]):
                served = [kind for kind, _, _ in self.plugin_levels(slide)].index("label")
                kind, pixels = self.tile(self.series_of(slide), served, 0, 0)
                reference = self.references[(slide["name"], "label")]
                self.assertEqual(pixels.shape, reference.shape)
                self.assertGreaterEqual(conformance.psnr(pixels, reference), conformance.MIN_PSNR)

    def test_pydicom_reads_every_file_and_decodes_its_frames(self):
        for slide in SLIDES:
            for path in self.files(slide):
                with self.subTest(file=f"{slide['name']}/{os.path.basename(path)}"):
                    ds, frames = conformance.Conformance.read(self, path)
                    self.assertEqual(len(frames), int(ds.NumberOfFrames))
                    self.assertEqual({k: str(ds[k].value) for k in attributes_of(slide)},
                                     attributes_of(slide))
                    answer = self.uploads[(slide["name"], os.path.basename(path))]
                    tags = self.archive.get(f"/instances/{answer['ID']}/simplified-tags")
                    self.assertEqual(tags["SOPInstanceUID"], ds.SOPInstanceUID)

    def test_dciodvfy_finds_no_error_in_any_file(self):
        for slide in SLIDES:
            for path in self.files(slide):
                with self.subTest(file=f"{slide['name']}/{os.path.basename(path)}"):
                    self.assertEqual(conformance.dciodvfy_problems(path), [])

    def test_openslide4_reads_every_set(self):
        reader = conformance.OpenSlide4(conformance.OPENSLIDE4)
        for slide in SLIDES:
            with self.subTest(slide=slide["name"]):
                facts = reader.open(self.files(slide)[-1])
                conformance.check_openslide_facts(self, facts, slide, self.references, 0)


# Ways a set could keep its label out of the WSI plug-in's pyramid, each made from the set of
# slide "a" by dcmodify on the label file (2.dcm) or by converting the slide again, with what
# each costs the other readers. The first row is the set as written: every reader right but
# the plug-in (K5). A row that turned all-right would be the fix for the writer to take.
LABEL_PLACEMENTS = [
    dict(name="as written", edit=[], pyramid_has_label=True, openslide=["label", "macro"],
         dciodvfy=[]),
    dict(name="label in a series of its own", edit=["-m", "(0020,000e)=2.25.{uuid}"],
         pyramid_has_label=False, openslide=["macro"], dciodvfy=[]),
    dict(name="label typed OVERVIEW", edit=["-m", r"(0008,0008)=ORIGINAL\PRIMARY\OVERVIEW\NONE"],
         pyramid_has_label=False, openslide="Slide contains unexpected image", dciodvfy=[]),
    dict(name="label typed THUMBNAIL",
         edit=["-m", r"(0008,0008)=DERIVED\PRIMARY\THUMBNAIL\RESAMPLED", "-m",
               "(0048,0010)=NO"],
         pyramid_has_label=False, openslide=["macro", "thumbnail"],
         # A thumbnail, unlike a label, must give its pixel size, which the label has not.
         dciodvfy=["Error - Missing attribute Type 1C Conditional Element=<PixelSpacing> "
                   "Module=<PixelMeasuresMacro>",
                   "Error - Missing attribute Type 1C Conditional Element=<SliceThickness> "
                   "Module=<PixelMeasuresMacro>"]),
    dict(name="label of modality OT", edit=["-m", "(0008,0060)=OT"], pyramid_has_label=False,
         openslide=["label", "macro"],
         dciodvfy=["Error - Unrecognized enumerated value <OT> for value 1 of attribute "
                   "<Modality>"]),
    dict(name="label without Number of Frames", edit=["-e", "(0028,0008)"],
         pyramid_has_label=False, openslide=["macro"],
         dciodvfy=["Error - Missing attribute Type 1 Required Element=<NumberOfFrames> "
                   "Module=<MultiFrameFunctionalGroupsCommon>",
                   "Error - Missing attribute Type 1 Required Element=<NumberOfFrames> "
                   "Module=<WholeSlideMicroscopyImage>"]),
    # What a user can do today: a de-identified set, as `--no-label` converts it, without the
    # label and without the overview (which shows the label too).
    dict(name="converted with --no-label", edit=None, pyramid_has_label=False,
         openslide=[], dciodvfy=None),
]


class LabelPlacementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.archive = Archive(os.path.join(BATCH["work"], "orthanc-label"), HTTP_PORT + 2,
                              DICOM_PORT + 2)
        cls.addClassCleanup(cls.archive.stop)
        cls.archive.wait_until_answering()

    def variant(self, row):
        """The set of slide a as the row makes it: edited by dcmodify, or converted again."""
        name = SLIDES[0]["name"]
        folder = os.path.join(BATCH["work"], "label", row["name"].replace(" ", "-"))
        if row["edit"] is None:
            source, dest = folder + "-slide", folder + "-sets"
            os.makedirs(source)
            os.makedirs(dest)
            shutil.copy(os.path.join(BATCH["source"], name + ".mvx"), source)
            conformance.run(os.path.join(BIN, "pyravert"), source, dest, "--mode", "dicom",
                            "--no-label")
            os.rename(os.path.join(dest, name), folder)
            return folder
        shutil.copytree(os.path.join(BATCH["dest"], name), folder)
        label = os.path.join(folder, "2.dcm")
        if row["edit"]:
            edit = [e.replace("{uuid}", str(uuid.uuid4().int)) for e in row["edit"]]
            conformance.run("dcmodify", "-nb", *edit, label)
        return folder

    def pyramid_of(self, folder):
        """The plug-in's level sizes for the series of the set's first level file."""
        series = None
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as data:
                answer = self.archive.get("/instances", data.read())
            self.assertEqual(answer["Status"], "Success", name)
            if name.startswith("downsample-1-"):
                series = answer["ParentSeries"]
        try:
            return self.archive.get(f"/wsi/pyramids/{series}")["Sizes"]
        finally:
            self.archive.clear()  # the rows share the set's identifiers

    def test_every_way_of_leaving_the_label_out_costs_another_reader(self):
        slide = SLIDES[0]
        levels = [list(size) for size in conformance.levels(slide)]
        reader = conformance.OpenSlide4(conformance.OPENSLIDE4)
        for row in LABEL_PLACEMENTS:
            with self.subTest(row=row["name"]):
                folder = self.variant(row)
                label = label_size(os.path.join(BATCH["dest"], slide["name"]))
                # Largest first, as ArchiveTest.plugin_levels says.
                want = sorted(levels + ([label] if row["pyramid_has_label"] else []),
                              key=lambda size: -size[0])
                self.assertEqual(self.pyramid_of(folder), want)
                first_level = [n for n in os.listdir(folder) if n.startswith("downsample-1-")]
                facts = reader.open(os.path.join(folder, first_level[0]))
                if isinstance(row["openslide"], str):
                    self.assertIn(row["openslide"], facts["error"] or "")
                else:
                    self.assertIsNone(facts["error"])
                    self.assertEqual(facts["levels"], conformance.levels(slide))
                    self.assertEqual(sorted(facts["associated"]), row["openslide"])
                if row["dciodvfy"] is not None:
                    self.assertEqual(conformance.dciodvfy_problems(os.path.join(folder, "2.dcm")),
                                     row["dciodvfy"])


def in_own_network_namespace():
    """Runs this script again in a network namespace of its own, with no proxy settings."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env[IN_NAMESPACE] = "1"
    # root makes the namespace directly; anyone else maps themselves to root in a user
    # namespace first.
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    os.execvpe("unshare", unshare + ["--", sys.executable, os.path.abspath(__file__),
                                     *sys.argv[1:]], env)


if __name__ == "__main__":
    if os.environ.get(IN_NAMESPACE) != "1":
        in_own_network_namespace()
    unittest.main(verbosity=2)
