"""Fault-table rows of the conversion jobs: slides whose images cannot give a readable output
as they are."""
import importlib.util

from fault_support import *  # noqa: F401,F403

ROWS = {
    "dicom_one_level": ("mode 5, a slide smaller than one tile", None),
    "bad_associated_tiff": ("a label or macro that does not decode, or 1 x 1 pixel, modes 1 and 3", None),
    "bad_associated_dicom": ("a label or macro that does not decode, or 1 x 1 pixel, mode 5", None),
    "no_channels": ("an MVXF slide declaring 0 channels", None),
    "svs_one_level": ("mode 1, a slide of one level keeps the page order readers expect", None),
}

# Slides of one level: not above the tile on either side, or on one side only.
ONE_TILE = dict(width=200, height=150, tile=256)
ONE_ROW = dict(width=300, height=200, tile=256)
ONE_COLUMN = dict(width=256, height=700, tile=256)
IMAGES = ("thumbnail", "macro", "label")  # the order of the slide's image records
MIN_PSNR = 30.0  # dB: a re-encoded image against the slide's own


# ---- The slide's thumbnail, macro and label, after docs/mvx-format.md. ----
def image_records(path):
    """{name: (record position, width, height, offset, length)} of the slide's three images."""
    with open(path, "rb") as f:
        fields = HEADER.unpack(f.read(HEADER.size))
        channels, dir_offset = fields[9], fields[11]
        at = dir_offset + channels * 1036
        f.seek(at)
        records = {}
        for i, name in enumerate(IMAGES):
            w, h, offset, length = struct.unpack("<IIQQ", f.read(24))
            records[name] = (at + 24 * i, w, h, offset, length)
    return records


def slide_image(path, name):
    """The slide's own picture of the image as RGB, decoded by PIL; None when it has none."""
    _, _, _, offset, length = image_records(path)[name]
    if length == 0:
        return None
    with open(path, "rb") as f:
        f.seek(offset)
        with Image.open(io.BytesIO(f.read(length))) as image:
            return np.asarray(image.convert("RGB"))


def make_undecodable(path, name):
    """Points the image's scan at Huffman tables it does not define, in place: its header (and
    so the size the SDK checks) reads as before, but no decoder can decode the scan."""
    _, _, _, offset, length = image_records(path)[name]
    with open(path, "r+b") as f:
        f.seek(offset)
        stream = f.read(length)
        sos = stream.index(b"\xff\xda")
        components = stream[sos + 4]
        for i in range(components):  # each component's (DC << 4 | AC) table byte
            f.seek(offset + sos + 6 + 2 * i)
            f.write(b"\x33")


def make_one_pixel(path, name):
    """Replaces the image by a 1 x 1 JPEG, appended, its record pointed at it."""
    position = image_records(path)[name][0]
    stream = jpeg(Image.new("RGB", (1, 1), (10, 20, 30)))
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        offset = f.tell()
        f.write(stream)
        f.seek(position)
        f.write(struct.pack("<IIQQ", 1, 1, offset, len(stream)))


def drop_channels(path):
    """Makes an MVXF slide declare 0 channels: the directory rewritten without its channel
    table and tile index (planes = channelCount = 0), as a reader then derives it."""
    with open(path, "r+b") as f:
        fields = list(HEADER.unpack(f.read(HEADER.size)))
        channels, level_count, dir_offset = fields[9], fields[8], fields[11]
        f.seek(dir_offset + channels * 1036)
        rest = f.read(3 * 24 + level_count * 16)  # image records and level table
        f.seek(0, os.SEEK_END)
        fields[9], fields[11], fields[12] = 0, f.tell(), len(rest)
        f.write(rest)
        f.seek(0)
        f.write(HEADER.pack(*fields))


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def conformance():
    """tests/e2e/dicom_conformance's readers: dciodvfy's problems and OpenSlide 4 (from the
    build tree, where its setup test builds it)."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = importlib.util.spec_from_file_location(
        "test_conformance", os.path.join(here, "..", "dicom_conformance", "test_conformance.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    library = os.environ.get("OPENSLIDE4_LIB") or os.path.join(
        BIN, "..", "readers", "lib", "libopenslide.so.1")
    return module, (module.OpenSlide4(library) if os.path.exists(library) else None)


def reason_of(results, slide):
    mine = [r for r in results if r["source"].endswith("/" + slide)]
    assert len(mine) == 1, results
    return mine[0]


class Rows:
    """Row methods: row_ID for each id above."""

    def cli_result(self, world, slide):
        """The host's results file entry of the slide (its reason holds the gaps)."""
        with open(os.path.join(world.dest, "MVXTIFF.json"), encoding="utf-8") as f:
            slides = json.load(f)["slides"]
        mine = [s for s in slides if s["name"] == slide]
        self.assertEqual(len(mine), 1, slides)
        return mine[0]

    def row_dicom_one_level(self):
        readers, openslide4 = conformance()
        if openslide4 is None and os.environ.get("OPENSLIDE4_LIB"):
            self.fail("OPENSLIDE4_LIB names no library")
        cases = (("a.mvx", ONE_TILE, 1), ("b.mvx", ONE_ROW, 2), ("c.mvx", ONE_COLUMN, 3))

        def build(w):
            for name, geometry, _ in cases:
                w.slide(name, geometry)

        def readable(w):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a", "b", "c"])
            for name, geometry, frames in cases:
                folder = os.path.join(w.dest, name[:-4])
                level = f"downsample-1-frames-0-{frames}.dcm"
                # The base level's file, whatever its size, with the overview and the label.
                self.assertEqual(dicom_set_reads_fully(folder),
                                 {"1_map.dcm": 1, "2.dcm": 1, level: frames}, name)
                for file in sorted(os.listdir(folder)):
                    self.assertEqual(readers.dciodvfy_problems(os.path.join(folder, file)), [],
                                     f"{name}: dciodvfy on {file}")
                if openslide4 is None:
                    continue
                facts = openslide4.open(os.path.join(folder, level))
                self.assertIsNone(facts["error"], name)
                self.assertEqual(facts["levels"], [(geometry["width"], geometry["height"])])
                self.assertEqual(sorted(facts["associated"]), ["label", "macro"], name)
                self.assertGreater(psnr(facts["associated"]["label"],
                                        slide_image(os.path.join(w.src, name), "label")),
                                   MIN_PSNR, name)
        a, cli = self.host(build, "5")
        readable(a)
        self.assertEqual(cli.rc, 0, cli.stderr)
        for name, _, _ in cases:
            self.assert_logged(cli, a, name, failed=False)
            self.assertTrue([l for l in cli.lines_naming("/" + name) if " OK " in l], cli.stderr)
        b, batch, results = self.through_entry(build, "5")
        readable(b)
        self.assertEqual(batch, BATCH_OK)
        self.assertEqual([r["status"] for r in results], [CONVERTED] * 3, results)
        for r in results:
            self.assertEqual(len(r["outputs"]), 3, r)
        if openslide4 is None:
            self.skipTest("the sets are sound for pydicom and dciodvfy; OpenSlide 4 is not built "
                          "in this tree (the dicom_conformance_readers test builds it)")

    def gap_cases(self, build_one, mode, check):
        """Converts each (image, damage, gap words) slide through the host and the entry: the
        slide is REPAIRED with the gap in its reason, and check(world, image) judges the
        output."""
        damages = {"undecodable": (make_undecodable, "does not decode"),
                   "one pixel": (make_one_pixel, "is smaller than 8 x 8 pixels")}
        for image, damage, outcome in build_one:
            make, words = damages[damage]
            gap = f"the {image} image the slide SDK gave {words}; {outcome}"

            def build(w):
                make(w.slide("a.mvx"), image)
            with self.subTest(mode=mode, image=image, damage=damage):
                a, cli = self.host(build, mode)
                self.assertEqual(cli.rc, 0, cli.stderr)
                self.assert_logged(cli, a, "a.mvx", failed=False)
                self.assertTrue([l for l in cli.lines_naming("/a.mvx") if "REPAIRED" in l],
                                cli.stderr)
                self.assertIn(gap, self.cli_result(a, "a.mvx")["reason"])
                check(a, image)
                b, batch, results = self.through_entry(build, mode)
                self.assertEqual(batch, BATCH_OK)
                r = reason_of(results, "a.mvx")
                self.assertEqual(r["status"], REPAIRED, r)
                self.assertIn(gap, r["reason"])
                self.assertEqual((r["missing"], r["repaired"]), (0, 0), r)
                check(b, image)

    def row_bad_associated_tiff(self):
        def svs(w, image):
            # OpenSlide lists exactly the images the output has, each the slide's own picture;
            # a thumbnail the SDK could not give is the smallest level's picture instead.
            path = os.path.join(w.dest, "a.svs")
            src = os.path.join(w.src, "a.mvx")
            openslide_reads_fully(path, SMALL)
            slide = openslide.OpenSlide(path)
            try:
                shown = {k: np.asarray(v.convert("RGB"))
                         for k, v in slide.associated_images.items()}
                smallest = slide.read_region((0, 0), slide.level_count - 1,
                                             slide.level_dimensions[-1]).convert("RGB")
            finally:
                slide.close()
            want = [n for n in ("label", "macro", "thumbnail") if n != image or n == "thumbnail"]
            self.assertEqual(sorted(shown), sorted(want))
            for name in want:
                if name == image:  # the thumbnail, made from the smallest level
                    own = np.asarray(smallest.resize(shown[name].shape[1::-1], Image.BOX))
                else:
                    own = slide_image(src, name)
                self.assertEqual(shown[name].shape, own.shape, name)
                self.assertGreater(psnr(shown[name], own), MIN_PSNR, name)
            with tifffile.TiffFile(path) as tif:
                names = [s.name for s in tif.series]
            self.assertEqual(names, ["Baseline", "Thumbnail"] +
                             [n.capitalize() for n in ("label", "macro") if n != image])

        def qptiff(w, image):
            # Every page decodes; the strip pages are the thumbnail, then the macro and the label
            # the output could take, by their own ImageType.
            path = os.path.join(w.dest, "a.qptiff")
            self.assertEqual(qptiff_mode(path), "im_Brightfield")
            with tifffile.TiffFile(path) as tif:
                strips = [ET.fromstring(p.description).findtext("ImageType")
                          for p in tif.pages if not p.is_tiled]
                for page in tif.pages:
                    if not page.is_tiled:
                        self.assertGreater(min(page.shape[:2]), 1, page.description[:80])
            kept = [t for n, t in (("macro", "Overview"), ("label", "Label")) if n != image]
            self.assertEqual(strips, ["Thumbnail"] + kept)

        self.gap_cases([("label", "undecodable", "left out"), ("macro", "one pixel", "left out"),
                        ("thumbnail", "undecodable", "made from the smallest level instead")],
                       "1", svs)
        self.gap_cases([("label", "one pixel", "left out"), ("macro", "undecodable", "left out")],
                       "3", qptiff)

    def row_bad_associated_dicom(self):
        def dicom(w, image):
            folder = os.path.join(w.dest, "a")
            files = dicom_set_reads_fully(folder)
            left = {"label": "2.dcm", "macro": "1_map.dcm"}[image]
            self.assertNotIn(left, files)
            kept = ({"label", "macro"} - {image}).pop()
            with open(os.path.join(folder, {"label": "2.dcm", "macro": "1_map.dcm"}[kept]),
                      "rb") as f:
                ds = pydicom.dcmread(f)
            frame = next(generate_pixel_data_frame(ds.PixelData, 1))
            with Image.open(io.BytesIO(frame)) as picture:
                shown = np.asarray(picture.convert("RGB"))
            self.assertGreater(psnr(shown, slide_image(os.path.join(w.src, "a.mvx"), kept)),
                               MIN_PSNR)
        self.gap_cases([("label", "undecodable", "left out"), ("label", "one pixel", "left out"),
                        ("macro", "undecodable", "left out"), ("macro", "one pixel", "left out")],
                       "5", dicom)

    def row_no_channels(self):
        def build(w):
            drop_channels(w.slide("a.mvxf", SMALL, "--channels", CHANNELS))
            w.slide("b.mvxf", SMALL, "--channels", CHANNELS)
        words = "the slide declares no channel (valid counts 1 to 255)"

        def left(w):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "b.qptiff"])
            self.assertEqual(qptiff_mode(os.path.join(w.dest, "b.qptiff")), "im_Fluorescence")
        a, cli = self.host(build, "none", "--fluorescence")
        left(a)
        self.assert_slide_failed(cli, a, "a.mvxf")
        failed = [l for l in cli.lines_naming("/a.mvxf") if "FAILED" in l]
        self.assertTrue(any(words in l and "(code -3)" in l for l in failed), cli.stderr)
        self.assert_logged(cli, a, "b.mvxf", failed=False)
        b, batch, results = self.through_entry(build, "0", "--fluorescence")
        left(b)
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "a.mvxf", cli, a)
        r = reason_of(results, "a.mvxf")
        self.assertEqual(r["code"], -3, r)
        self.assertIn(words, r["reason"])

    def row_svs_one_level(self):
        cases = (("a.mvx", ONE_TILE), ("b.mvx", ONE_ROW), ("c.mvx", ONE_COLUMN), ("d.mvx", SMALL))

        def build(w):
            for name, geometry in cases:
                w.slide(name, geometry)

        def readable(w, ext):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt"] + [n[:-4] + ext for n, _ in cases])
            for name, geometry in cases:
                path = os.path.join(w.dest, name[:-4] + ext)
                src = os.path.join(w.src, name)
                openslide_reads_fully(path, geometry)
                slide = openslide.OpenSlide(path)
                try:
                    shown = {k: np.asarray(v.convert("RGB"))
                             for k, v in slide.associated_images.items()}
                finally:
                    slide.close()
                # Exactly the slide's three images, each with the slide's own picture.
                self.assertEqual(sorted(shown), ["label", "macro", "thumbnail"], name)
                for image in IMAGES:
                    own = slide_image(src, image)
                    self.assertEqual(shown[image].shape, own.shape, f"{name} {image}")
                    self.assertGreater(psnr(shown[image], own), MIN_PSNR, f"{name} {image}")
                with tifffile.TiffFile(path) as tif:
                    series = [(s.name, s.shape[:2]) for s in tif.series]
                self.assertEqual(series, [
                    ("Baseline", (geometry["height"], geometry["width"])),
                    ("Thumbnail", slide_image(src, "thumbnail").shape[:2]),
                    ("Label", slide_image(src, "label").shape[:2]),
                    ("Macro", slide_image(src, "macro").shape[:2])], name)
        for mode, ext in (("1", ".svs"), ("2", ".tif")):
            with self.subTest(mode=mode):
                a, cli = self.host(build, mode)
                readable(a, ext)
                self.assertEqual(cli.rc, 0, cli.stderr)
                for name, _ in cases:
                    self.assert_logged(cli, a, name, failed=False)
                b, batch, results = self.through_entry(build, mode)
                readable(b, ext)
                self.assertEqual(batch, BATCH_OK)
                self.assertEqual([r["status"] for r in results], [CONVERTED] * len(cases),
                                 results)
