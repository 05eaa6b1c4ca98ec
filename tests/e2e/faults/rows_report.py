"""Fault-table rows of pyravert report: outputs cut short or gone, pages that would replace
what is not a page, links out of DEST, tags that claim huge pages."""
from fault_support import *  # noqa: F401,F403

ROWS = {
    "report_cut_short": ("report after an output was cut short or deleted, with and without --html", None),
    "page_over_output": ("report --html FILE where FILE is a slide or an output", None),
    "report_links_outside": ("report with links in DEST, or a results file, leading outside DEST", None),
    "report_huge_page": ("report on a small output whose tags claim a huge page", None),
}

# A report reads small files: anything that takes longer is waiting on something (a FIFO).
REPORT_TIMEOUT = 60


def report(world, *extra, **kw):
    """pyravert report SOURCE DEST ...: (rc, stdout, stderr); fails the row if it does not end."""
    return run(os.path.join(BIN, "pyravert"), "report", world.src, world.dest, *extra,
               timeout=REPORT_TIMEOUT, **kw)


def results_path(world):
    return os.path.join(world.dest, "MVXTIFF.json")


def load_results(world):
    with open(results_path(world), "rb") as f:
        return json.load(f)


def save_results(world, document):
    with open(results_path(world), "w") as f:
        json.dump(document, f)


def entry_of(document, name):
    return next(s for s in document["slides"] if s["name"] == name)


def page_row(page, slide):
    """The page's row of the slide: its <tr> element's text."""
    m = re.search(r'<tr class="slide[^"]*" data-slide="' + re.escape(slide) + r'">.*?</tr>', page,
                  re.S)
    assert m, f"the page has no row for {slide}"
    return m.group(0)


def make_fifo(path):
    os.mkfifo(path)
    return path


def tile_stream(samples, side=256):
    """A JPEG tile of a pattern: RGB (4:2:0, as our YCbCr tiles) or grey."""
    y, x = np.mgrid[0:side, 0:side]
    grey = ((x * 7 + y * 3) % 256).astype(np.uint8)
    if samples == 1:
        return jpeg(Image.fromarray(grey, "L"))
    rgb = np.stack([grey, 255 - grey, np.full_like(grey, 128)], axis=-1)
    return jpeg(Image.fromarray(rgb, "RGB"))


def claiming_tiff(path, pages, tile=256):
    """A classic TIFF whose tiled JPEG pages claim the given sizes, each page's tiles sharing
    one stream, so the file stays small; the directories come last, as our writer puts them.
    pages: [(width, height, samples, description)]."""
    out = bytearray(b"II*\0\0\0\0\0")

    def pad():
        if len(out) % 2:
            out.append(0)
    directories = []
    for width, height, samples, description in pages:
        stream = tile_stream(samples, tile)
        tiles = -(-width // tile) * -(-height // tile)
        at_stream = len(out)
        out.extend(stream)
        pad()
        at_offsets = len(out)
        out.extend(struct.pack("<I", at_stream) * tiles)
        at_counts = len(out)
        out.extend(struct.pack("<I", len(stream)) * tiles)
        at_bits = len(out)
        out.extend(struct.pack("<HHH", 8, 8, 8))
        text = description.encode() + b"\0"
        at_text = len(out)
        out.extend(text)
        pad()
        SHORT, LONG, ASCII = 3, 4, 2
        entries = [(256, LONG, 1, width), (257, LONG, 1, height),
                   (258, SHORT, samples, at_bits if samples == 3 else 8), (259, SHORT, 1, 7),
                   (262, SHORT, 1, 6 if samples == 3 else 1), (270, ASCII, len(text), at_text),
                   (277, SHORT, 1, samples), (284, SHORT, 1, 1), (322, LONG, 1, tile),
                   (323, LONG, 1, tile), (324, LONG, tiles, at_offsets if tiles > 1 else at_stream),
                   (325, LONG, tiles, at_counts if tiles > 1 else len(stream))]
        if samples == 3:
            entries.append((530, SHORT, 2, 2 | 2 << 16))  # YCbCrSubSampling 2, 2 inline
        directories.append(entries)
    first = len(out)
    for i, entries in enumerate(directories):
        size = 2 + 12 * len(entries) + 4
        following = len(out) + size if i + 1 < len(directories) else 0
        out.extend(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            if kind == 3 and count == 1:
                out.extend(struct.pack("<HHIHH", tag, kind, count, value, 0))
            else:
                out.extend(struct.pack("<HHII", tag, kind, count, value))
        out.extend(struct.pack("<I", following))
    out[4:8] = struct.pack("<I", first)
    with open(path, "wb") as f:
        f.write(out)


def tiff_reads_fully(path):
    """tifffile finds the file's pages, every tile or strip inside the file, and decodes them."""
    size = os.path.getsize(path)
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) > 0, f"{path}: tifffile finds no page"
        for page in tif.pages:
            for offset, count in zip(page.dataoffsets, page.databytecounts):
                assert offset + count <= size, f"{path}: data past the end of the file"
            page.asarray()


def dicom_reads_fully(path):
    ds = pydicom.dcmread(path)
    count = int(ds.NumberOfFrames)
    frames = list(generate_pixel_data_frame(ds.PixelData, count))
    assert len(frames) == count, f"{path}: {len(frames)} of {count} frames"
    for data in frames:
        with Image.open(io.BytesIO(data)) as image:
            image.load()


class Rows:
    """Row methods: row_ID for each id above."""

    def converted_world(self, mode, names=("a.mvx", "b.mvx")):
        w = World(self)
        for name in names:
            w.slide(name)
        cli = pyravert(w.src, w.dest, "--mode", mode)
        self.assertEqual(cli.rc, 0, cli.stderr)
        return w

    def report_json(self, world, *extra, **kw):
        rc, out, err = report(world, "--json", *extra, **kw)
        return rc, json.loads(out), err

    def row_report_cut_short(self):
        def level_file(w, slide="a"):
            folder = os.path.join(w.dest, slide)
            return os.path.join(folder, sorted(n for n in os.listdir(folder)
                                               if n.startswith("downsample-"))[0])

        def cut(path):
            os.truncate(path, os.path.getsize(path) * 2 // 3)

        def edit_size(w, path):
            # The entry now records the size the cut left: only the structure shows the cut.
            document = load_results(w)
            for out in entry_of(document, "a.mvx")["outputs"]:
                if out["path"] == path:
                    out["bytes"] = os.path.getsize(path)
            save_results(w, document)

        svs = lambda w: os.path.join(w.dest, "a.svs")  # noqa: E731
        cases = [  # what, mode, the output it damages, how, the problem's words, read back
            ("an SVS cut short", "1", svs, lambda w, p: cut(p), "bytes where its entry records",
             tiff_reads_fully),
            ("an SVS cut short, its entry's size edited to match", "1", svs,
             lambda w, p: (cut(p), edit_size(w, p)), "it is not whole: ", tiff_reads_fully),
            ("an SVS deleted", "1", svs, lambda w, p: os.remove(p), "it is missing", None),
            ("a DICOM level file cut short", "5", level_file, lambda w, p: cut(p),
             "bytes where its entry records", dicom_reads_fully),
            ("a DICOM level file cut short, its entry's size edited to match", "5", level_file,
             lambda w, p: (cut(p), edit_size(w, p)), "it is not whole: ", dicom_reads_fully),
            ("a DICOM level file deleted", "5", level_file, lambda w, p: os.remove(p),
             "it is missing", None),
        ]
        for what, mode, output, damage, words, reader in cases:
            with self.subTest(case=what):
                w = self.converted_world(mode)
                path = output(w)
                shown = os.path.relpath(path, w.dest)
                page = os.path.join(w.dest, "report.html")
                # Whole, the batch is done, with and without the page.
                self.assertEqual(report(w)[0], 0)
                self.assertEqual(report(w, "--html", page)[0], 0)
                damage(w, path)
                if reader is not None:  # an independent reader finds the damage too
                    with self.assertRaises(Exception, msg=f"{path} still reads"):
                        reader(path)
                w.freeze()
                rc, text, err = report(w)
                self.assertEqual(rc, 1, text + err)
                self.assertRegex(text, r"(?m)^  INCOMPLETE +a\.mvx \(converted\): " +
                                 re.escape(shown) + ": .*" + re.escape(words), text)
                self.assertNotIn("b.mvx", text, "b is converted and whole")
                rc_json, document, err = self.report_json(w)
                self.assertEqual(rc_json, 1, err)
                a = next(s for s in document["slides"] if s["name"] == "a.mvx")
                self.assertEqual((a["status"], a["entryStatus"]), ("incomplete", "converted"))
                problems = [o["problem"] for o in a["outputs"] if o["problem"]]
                self.assertEqual(len(problems), 1, a["outputs"])
                self.assertIn(words, problems[0])
                self.assertEqual(document["totals"]["incomplete"], 1)
                self.assertEqual(document["totals"]["converted"], 1)
                rc_page, _, err = report(w, "--html", page)
                self.assertEqual(rc_page, 1, err)
                with open(page, encoding="utf-8") as f:
                    html = f.read()
                row = page_row(html, "a.mvx")
                self.assertIn("Incomplete", row)
                self.assertIn("Not complete: ", row)
                self.assertIn(shown, row)
                self.assertIn(words, row)
                self.assertIn("<img", page_row(html, "b.mvx"))
                w.outside_unchanged(self)

    def row_page_over_output(self):
        w = self.converted_world("1")
        ours = os.path.join(w.outside, "ours.html")
        rc, _, err = report(w, "--html", ours)
        self.assertEqual(rc, 0, err)
        listed = os.path.join(w.dest, "listed.html")
        shutil.copyfile(ours, listed)
        os.symlink(ours, os.path.join(w.dest, "link.html"))
        os.link(ours, os.path.join(w.dest, "hard.html"))
        unlisted = load_results(w)
        document = json.loads(json.dumps(unlisted))
        entry_of(document, "a.mvx")["outputs"].append(
            {"path": listed, "bytes": os.path.getsize(listed)})
        cases = [  # what, FILE, the reason's words, results to use
            ("a slide", os.path.join(w.src, "a.mvx"), "is the slide a.mvx of SOURCE", unlisted),
            ("an output", os.path.join(w.dest, "a.svs"), "is an output of a.mvx", unlisted),
            ("the results file", results_path(w), "not a page pyravert report wrote", unlisted),
            ("the log", os.path.join(w.dest, "MVXTIFF.txt"), "not a page pyravert report wrote",
             unlisted),
            ("a link to a page of its own", os.path.join(w.dest, "link.html"),
             "is a symbolic link", unlisted),
            ("a hard link of a page of its own", os.path.join(w.dest, "hard.html"),
             "has 2 hard links", unlisted),
            ("a page of its own listed as an output", listed, "is an output of a.mvx", document),
        ]
        for what, target, words, results in cases:
            with self.subTest(case=what):
                save_results(w, results)
                before = tree(w.root)
                identity = os.lstat(target)
                rc, out, err = report(w, "--html", target)
                self.assertEqual(rc, 2, err)
                self.assertEqual(out, "", "nothing but the refusal")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertIn(target, lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(tree(w.root), before, "something changed")
                after = os.lstat(target)
                self.assertEqual((after.st_ino, after.st_nlink, after.st_mtime_ns),
                                 (identity.st_ino, identity.st_nlink, identity.st_mtime_ns))
        # What the refusals are not: a page of its own with one name is replaced.
        save_results(w, unlisted)
        os.remove(os.path.join(w.dest, "hard.html"))
        old = os.stat(ours)
        rc, _, err = report(w, "--html", ours)
        self.assertEqual(rc, 0, err)
        self.assertNotEqual(os.stat(ours).st_ino, old.st_ino, "written under a new inode")
        self.assertFalse([p for p in tree(w.root) if ".partial" in p])

    def row_report_links_outside(self):
        def output_link(w):
            fifo = make_fifo(os.path.join(w.outside, "fifo"))
            os.remove(os.path.join(w.dest, "a.svs"))
            os.symlink(fifo, os.path.join(w.dest, "a.svs"))
            return fifo, "a.svs", "it is a symbolic link (not followed)"

        def set_folder_link(w):
            # The set moves outside and each of its files becomes a FIFO of the same name.
            moved = os.path.join(w.outside, "a")
            shutil.move(os.path.join(w.dest, "a"), moved)
            for name in os.listdir(moved):
                os.remove(os.path.join(moved, name))
                make_fifo(os.path.join(moved, name))
            os.symlink(moved, os.path.join(w.dest, "a"))
            first = sorted(os.listdir(moved))[0]
            return (os.path.join(moved, first), "a/" + first,
                    "its folder a is a symbolic link (not followed)")

        def edited(path_of):
            def make(w):
                fifo = make_fifo(os.path.join(w.outside, "fifo"))
                document = load_results(w)
                entry_of(document, "a.mvx")["outputs"][0]["path"] = path_of(w, fifo)
                save_results(w, document)
                return fifo, path_of(w, fifo), None
            return make

        def results_link(w):
            fifo = make_fifo(os.path.join(w.outside, "fifo"))
            os.symlink(fifo, os.path.join(w.dest, "MVXTIFF.shard-0-of-2.json"))
            return fifo, None, "it is a symbolic link (not followed)"

        cases = [  # what, mode, how, the output's problem (None: a results file's)
            ("an output that is a link", "1", output_link, None),
            ("a set's folder that is a link", "5", set_folder_link, None),
            ("an edited results file naming a file outside DEST", "1",
             edited(lambda w, fifo: fifo), "it lies outside DEST (not read)"),
            ("an edited results file leading out of DEST through ..", "1",
             edited(lambda w, fifo: os.path.join(w.dest, "..", "outside", "fifo")),
             "its path has a \"..\" component (not read)"),
            ("a results file that is a link", "1", results_link, None),
        ]
        for what, mode, make, problem in cases:
            with self.subTest(case=what):
                w = self.converted_world(mode)
                fifo, shown, words = make(w)
                words = words or problem
                page = os.path.join(w.dest, "report.html")
                w.freeze()
                for extra in ((), ("--html", page)):
                    # A FIFO read through the link or the path would block: the run would not
                    # end within its timeout.
                    rc, text, err = report(w, *extra)
                    self.assertEqual(rc, 1, text + err)
                    if shown is None:  # the results file
                        self.assertRegex(text, r"(?m)^  ERROR +" +
                                         re.escape(os.path.join(w.dest, "MVXTIFF.shard-0-of-2.json")) +
                                         ": " + re.escape(words), text)
                    else:
                        self.assertRegex(text, r"(?m)^  INCOMPLETE +a\.mvx \(converted\): " +
                                         re.escape(shown) + ": " + re.escape(words), text)
                    self.assertNotIn("b.mvx", text.replace(w.dest, ""), "b is whole")
                    w.outside_unchanged(self)
                with open(page, encoding="utf-8") as f:
                    html = f.read()
                if shown is not None:
                    self.assertIn(words.replace('"', "&quot;"), page_row(html, "a.mvx"))
                self.assertIn("<img", page_row(html, "b.mvx"))

    def row_report_huge_page(self):
        if SANITIZED:
            self.skipTest("the address-space limit leaves no room for a sanitizer's shadow memory")
        limit = 1 << 30
        w = self.converted_world("1", names=("a.mvx", "h.mvx", "q.mvx"))
        # h claims one RGB level of 60,000 x 60,000; q three fluorescence channels of
        # 8192 x 8192 (a composite of them once took gigabytes); each file is under 1 MB.
        claiming_tiff(os.path.join(w.dest, "h.svs"), [(60000, 60000, 3, "level")])
        claiming_tiff(os.path.join(w.dest, "q.svs"), [
            (8192, 8192, 1, f"<Name>{n}</Name><Color>{c}</Color>")
            for n, c in (("DAPI", "0,0,255"), ("FITC", "0,255,0"), ("TRITC", "255,0,0"))])
        document = load_results(w)
        for name in ("h", "q"):
            path = os.path.join(w.dest, name + ".svs")
            entry_of(document, name + ".mvx")["outputs"] = [
                {"path": path, "bytes": os.path.getsize(path)}]
            size = os.path.getsize(path)
            self.assertLess(size, 1 << 20)
            # An independent reader sees the claim, and every tile inside the file.
            with tifffile.TiffFile(path) as tif:
                for page in tif.pages:
                    self.assertIn(page.shape[:2], ((60000, 60000), (8192, 8192)))
                    for offset, count in zip(page.dataoffsets, page.databytecounts):
                        self.assertLessEqual(offset + count, size)
        save_results(w, document)
        w.freeze()
        page = os.path.join(w.dest, "report.html")
        # Whole by their structure: without the page nothing is decoded, and the batch is done.
        rc, out, err = report(w, limit_as=limit)
        self.assertEqual(rc, 0, out + err)
        self.assertIn("3 converted", out)
        rc, out, err = report(w, "--html", page, limit_as=limit)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("3 converted", out)
        refused = [l for l in err.splitlines() if "output not readable" in l]
        self.assertEqual(len(refused), 2, err)
        for line, claim in zip(sorted(refused), ("60000 x 60000", "8192 x 8192")):
            self.assertIn(claim, line)
            self.assertIn("more than the 16777216 a thumbnail decodes", line)
        with open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertIn("<img", page_row(html, "a.mvx"), "a real output is still read")
        for name in ("h.mvx", "q.mvx"):
            row = page_row(html, name)
            self.assertNotIn("<img", row)
            self.assertIn("a thumbnail decodes", row)
        w.outside_unchanged(self)
