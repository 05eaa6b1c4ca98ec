"""Fault-table rows of the batch: names and attribute files as data, outputs claimed by one
batch at a time, the log refused when it is not ours, identity of sets and slides."""
from fault_support import *  # noqa: F401,F403

ROWS = {
    "latin1_attributes": ("a slide's NAME.json in ISO-8859-1", None),
    "deep_attributes": ("NAME.json nested 100,000 arrays deep", None),
    "shared_output": ("two batches with their own logs convert the same slide into one DEST",
                      None),
    "collision_on_disk": ("a.mvx (mode 3) and a.mvxf in separate batches into one DEST", None),
    "skip_cut_short": ("--skip-existing after a .svs or a level file was cut short", None),
    "log_not_a_log": ("logName names a finished output, or a slide when SOURCE is DEST", None),
    "shared_series_uid": ("two slides given one SeriesInstanceUID, by their files or the batch",
                          None),
    "log_hard_link": ("DEST/MVXTIFF.txt is a hard link to a file elsewhere", None),
    "newline_name": ("a newline in a slide name forges no log line", None),
    "long_name_dicom": ("a 251-to-255-byte slide name in mode 5", None),
    "slide_rewritten": ("a slide rewritten in place while it converts", None),
    "sdk_missing": ("the slide SDK's library is not where the converter looks for it", None),
}


def results_of(dest, name="MVXTIFF.json"):
    """The command line's results file, read by Python's own JSON parser."""
    with open(os.path.join(dest, name), encoding="utf-8") as f:
        return json.load(f)


def slide_entry(results, name):
    found = [s for s in results["slides"] if s["name"] == name]
    assert len(found) == 1, (name, results["slides"])
    return found[0]


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def stopped_entry(world, mode, env=None):
    """A batch through the options entry that stops itself (SIGSTOP) once its first slide is
    open; the caller resumes it with SIGCONT."""
    args = [os.path.join(E2E_BIN, "entry_host"), LIBRARY, world.src, world.dest, mode, 0, 0,
            "stop"]
    return Process(args, env=env)


def wait_stopped(case, p):
    info = os.waitid(os.P_PID, p.proc.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
    case.assertEqual(info.si_code, os.CLD_STOPPED, "the host did not stop")


def finish_entry(case, p):
    p.signal(signal.SIGCONT)
    done = p.wait(300)
    case.assertIsNotNone(done, "the stopped batch did not finish")
    rc, out, err = done
    case.assertEqual(rc, 0, err)
    results = [json.loads(l) for l in out.splitlines() if l.startswith('{"index"')]
    batch = [json.loads(l)["batch"] for l in out.splitlines() if l.startswith('{"batch"')]
    return batch[0], results


class Rows:
    # ---- Any text is data. ----
    def bad_attribute_file(self, text, why):
        """A batch of three in mode 5 whose middle slide's attribute file is text. Through the
        library (a host's batch) that slide fails with the reason, the others convert and the
        batch ends with its log. The command checks every attribute file before its first
        slide: it refuses the run (exit 2) naming the file and why, and writes nothing."""
        w = World(self)
        for name in ("a.mvx", "b.mvx", "c.mvx"):
            w.slide(name)
        with open(os.path.join(w.src, "b.json"), "wb") as f:
            f.write(text)
        w.freeze()
        batch, results = entry(w.src, w.dest, 5)
        w.outside_unchanged(self)
        self.assertEqual(batch, BATCH_SLIDES_FAILED, results)
        by_name = {os.path.basename(r["source"]): r for r in results}
        self.assertEqual(sorted(by_name), ["a.mvx", "b.mvx", "c.mvx"])
        self.assertEqual((by_name["b.mvx"]["status"], by_name["b.mvx"]["code"]), (FAILED, -7))
        self.assertIn(why, by_name["b.mvx"]["reason"])
        for name in ("a.mvx", "c.mvx"):
            self.assertEqual(by_name[name]["status"], CONVERTED, by_name[name])
            dicom_set_reads_fully(os.path.join(w.dest, name[:-4]))
        self.assertFalse(os.path.exists(os.path.join(w.dest, "b")))
        with open(os.path.join(w.dest, "MVXTIFF.txt"), encoding="utf-8", errors="replace") as log:
            self.assertIn("error:-7", log.read())

        dest = tempfile.mkdtemp(prefix="pyravert_fault_cli_")
        self.addCleanup(shutil.rmtree, dest, True)
        cli = pyravert(w.src, dest, "--mode", "5")
        w.outside_unchanged(self)
        self.assertEqual(cli.rc, 2, cli.stderr)
        first = cli.stderr.splitlines()[0]
        self.assertIn("b.json", first)
        self.assertIn(why, first)
        self.assertEqual(os.listdir(dest), [])

    def row_latin1_attributes(self):
        # "Müller" as a Western host writes it: 0xFC at offset 18.
        self.bad_attribute_file(b'{"PatientName": "M\xfcller^Anna", "PatientID": "P7"}',
                                "not UTF-8: the byte 0xFC at offset 18")

    def row_deep_attributes(self):
        depth = 100000
        self.bad_attribute_file(b'{"PatientComments": ' + b"[" * depth + b"]" * depth + b"}",
                                "nested deeper than 8 levels at offset")

    # ---- One writer per output. ----
    def row_shared_output(self):
        """A batch holds slide a's output while it converts it: a second batch with a log of its
        own (a shard of an overlapping split) fails the slide and touches nothing of it."""
        for mode, out in (("5", "a"), ("1", "a.svs")):
            with self.subTest(mode=mode):
                w = World(self)
                w.slide("a.mvx", MEDIUM, *SLOW)
                with stopped_entry(w, mode) as first:
                    wait_stopped(self, first)
                    w.freeze()
                    before = tree(w.dest)
                    second = pyravert(w.src, w.dest, "--mode", mode, "--shard", "0/2")
                    self.assertEqual(second.rc, 1, second.stderr)
                    failed = [l for l in second.lines_naming("/a.mvx") if "FAILED" in l]
                    self.assertTrue(failed, second.stderr)
                    self.assertIn("is being converted by another batch (code -106)", failed[0])
                    # Only the second batch's own log and results were added.
                    after = tree(w.dest)
                    added = sorted(set(after) - set(before))
                    self.assertEqual(added, ["MVXTIFF.shard-0-of-2.json",
                                             "MVXTIFF.shard-0-of-2.txt"])
                    self.assertEqual({k: v for k, v in after.items() if k in before}, before)
                    batch, results = finish_entry(self, first)
                self.assertEqual(batch, BATCH_OK, results)
                self.assertEqual(results[0]["status"], CONVERTED, results)
                path = os.path.join(w.dest, out)
                if mode == "5":
                    dicom_set_reads_fully(path)
                else:
                    svs_complete(path, MEDIUM)
                w.outside_unchanged(self)

    def row_collision_on_disk(self):
        """a.mvx converted to a.qptiff by one batch; a later batch (another shard, another task)
        that converts a.mvxf, which names a.qptiff too, keeps the first slide's file."""
        w = World(self)
        w.slide("a.mvx")
        first = pyravert(w.src, w.dest, "--mode", "3")
        self.assertEqual(first.rc, 0, first.stderr)
        made = sha1(os.path.join(w.dest, "a.qptiff"))
        os.remove(os.path.join(w.src, "a.mvx"))
        w.slide("a.mvxf", SMALL, "--channels", CHANNELS)
        w.freeze()
        second = pyravert(w.src, w.dest, "--mode", "none", "--fluorescence", "--shard", "0/2")
        w.outside_unchanged(self)
        self.assertEqual(second.rc, 1, second.stderr)
        failed = [l for l in second.lines_naming("/a.mvxf") if "FAILED" in l]
        self.assertTrue(failed, second.stderr)
        self.assertIn("was made from the slide a.mvx", failed[0])
        self.assertIn("(code -100)", failed[0])
        self.assertEqual(sha1(os.path.join(w.dest, "a.qptiff")), made)
        self.assertEqual(qptiff_mode(os.path.join(w.dest, "a.qptiff")), "im_Brightfield")
        # Once the first slide's file is removed, the other slide may have the name.
        os.remove(os.path.join(w.dest, "a.qptiff"))
        third = pyravert(w.src, w.dest, "--mode", "none", "--fluorescence", "--shard", "0/2")
        self.assertEqual(third.rc, 0, third.stderr)
        self.assertEqual(qptiff_mode(os.path.join(w.dest, "a.qptiff")), "im_Fluorescence")
        with open(os.path.join(w.dest, CLAIMS, "a.qptiff")) as f:
            self.assertEqual(f.read(), "slide a.mvxf\n")

    # ---- A result is checked, never assumed. ----
    def row_skip_cut_short(self):
        w = World(self)
        for name in ("a.mvx", "b.mvx", "c.mvx"):
            w.slide(name)
        for mode in ("1", "5"):
            with self.subTest(mode=mode):
                dest = os.path.join(w.root, "dest" + mode)
                os.makedirs(dest)
                first = pyravert(w.src, dest, "--mode", mode)
                self.assertEqual(first.rc, 0, first.stderr)
                if mode == "1":
                    a, b = os.path.join(dest, "a.svs"), os.path.join(dest, "b.svs")
                else:
                    a = os.path.join(dest, "a", "downsample-1-frames-0-24.dcm")
                    b = os.path.join(dest, "b", "downsample-2-frames-0-6.dcm")
                os.truncate(a, os.path.getsize(a) - 1000)  # cut short
                with open(b, "ab") as f:  # grown: bytes nothing in the file points to
                    f.write(b"\0" * 512)
                kept = sha1(os.path.join(dest, "c.svs") if mode == "1" else
                            os.path.join(dest, "c", "downsample-1-frames-0-24.dcm"))
                again = pyravert(w.src, dest, "--mode", mode, "--skip-existing")
                self.assertEqual(again.rc, 0, again.stderr)
                for name in ("a.mvx", "b.mvx"):
                    lines = again.lines_naming("/" + name)
                    self.assertTrue(lines and lines[0].startswith("  OK"), again.stderr)
                self.assertTrue(again.lines_naming("/c.mvx")[0].startswith("  SKIPPED"),
                                again.stderr)
                if mode == "1":
                    for name in ("a.svs", "b.svs", "c.svs"):
                        openslide_reads_fully(os.path.join(dest, name), SMALL)
                    self.assertEqual(sha1(os.path.join(dest, "c.svs")), kept)
                else:
                    for name in ("a", "b", "c"):
                        dicom_set_reads_fully(os.path.join(dest, name))
                    self.assertEqual(
                        sha1(os.path.join(dest, "c", "downsample-1-frames-0-24.dcm")), kept)

    # ---- The log and the files we write are ours. ----
    def row_log_not_a_log(self):
        # A finished output named as the log.
        w = World(self)
        w.slide("a.mvx")
        w.slide("b.mvx")
        self.assertEqual(pyravert(w.src, w.dest, "--mode", "1").rc, 0)
        os.remove(os.path.join(w.src, "a.mvx"))
        output = os.path.join(w.dest, "a.svs")
        made = sha1(output)
        batch, results = entry(w.src, w.dest, 1, env={"ENTRY_LOG_NAME": "a.svs"})
        self.assertEqual(batch, BATCH_NO_LOG)
        self.assertEqual(results, [])
        self.assertEqual(sha1(output), made)
        openslide_reads_fully(output, SMALL)
        # A slide named as the log when SOURCE is DEST.
        w = World(self)
        slide = w.slide("a.mvx")
        made = sha1(slide)
        batch, results = entry(w.src, w.src, 1, env={"ENTRY_LOG_NAME": "a.mvx"})
        self.assertEqual(batch, BATCH_NO_LOG)
        self.assertEqual(sha1(slide), made)
        self.assertEqual(sorted(os.listdir(w.src)), ["a.mvx"])

    def row_log_hard_link(self):
        w = World(self)
        w.slide("a.mvx")
        elsewhere = os.path.join(w.outside, "notes.txt")
        with open(elsewhere, "w") as f:
            f.write("from  a note of someone else's\n")
        os.link(elsewhere, os.path.join(w.dest, "MVXTIFF.txt"))
        w.freeze()
        cli = pyravert(w.src, w.dest, "--mode", "1")
        self.assertEqual(cli.rc, 1, cli.stderr)
        self.assertIn("MVXTIFF.txt cannot be created or used", cli.stderr)
        batch, _ = entry(w.src, w.dest, 1)
        self.assertEqual(batch, BATCH_NO_LOG)
        w.outside_unchanged(self)
        self.assertFalse(os.path.exists(os.path.join(w.dest, "a.svs")))

    def row_newline_name(self):
        name = "x\nerror:-3\n.mvx"
        w = World(self)
        w.slide(name)
        w.slide("y.mvx")
        cli = pyravert(w.src, w.dest, "--mode", "1")
        self.assertEqual(cli.rc, 0, cli.stderr)
        # One entry per slide, no line but the system's own: the name's newlines are \x0A.
        self.assertNotIn("\nerror:", cli.log)
        lines = cli.log.splitlines()

        def shown(path):
            return path.replace("\n", "\\x0A")
        self.assertEqual([l for l in lines if l.startswith("from  ")],
                         [f"from  {shown(w.src + '/' + name)} to "
                          f"{shown(w.dest + '/x' + chr(10) + 'error:-3' + chr(10) + '.svs')}"
                          "    |     1111111111111111",
                          f"from  {w.src}/y.mvx to {w.dest}/y.svs    |     1111111111111111"])
        self.assertEqual(cli.log.count("Using time : "), 2)
        openslide_reads_fully(os.path.join(w.dest, "x\nerror:-3\n.svs"), SMALL)
        self.assertEqual(slide_entry(results_of(w.dest), name)["status"], "converted")

    def row_long_name_dicom(self):
        for length in (251, 255):
            with self.subTest(length=length):
                name = "s" * (length - 4) + ".mvx"
                w = World(self)
                w.slide(name)
                with open(os.path.join(w.src, "batch.json"), "w") as f:
                    f.write('{"PatientID": "P1"}')
                cli = pyravert(w.src, w.dest, "--mode", "5", "--dicom-attributes",
                               os.path.join(w.src, "batch.json"))
                self.assertEqual(cli.rc, 0, cli.stderr)
                folder = os.path.join(w.dest, name[:-4])
                frames = dicom_set_reads_fully(folder)
                self.assertIn("downsample-1-frames-0-24.dcm", frames)
                ds = pydicom.dcmread(os.path.join(folder, "downsample-1-frames-0-24.dcm"))
                self.assertEqual(ds.PatientID, "P1")

    # ---- Identity. ----
    def row_shared_series_uid(self):
        uid = "1.2.826.0.1.3680043.2.1125.4242"
        w = World(self)
        for name in ("a.mvx", "b.mvx"):
            w.slide(name)
            with open(os.path.join(w.src, name[:-4] + ".json"), "w") as f:
                f.write(json.dumps({"SeriesInstanceUID": uid}))
        cli = pyravert(w.src, w.dest, "--mode", "5")
        self.assert_slide_failed(cli, w, "b.mvx")
        failed = [l for l in cli.lines_naming("/b.mvx") if "FAILED" in l][0]
        self.assertIn(f"SeriesInstanceUID {uid}, which is already the series of slide", failed)
        self.assertFalse(os.path.exists(os.path.join(w.dest, "b")))
        for name in os.listdir(os.path.join(w.dest, "a")):
            self.assertEqual(pydicom.dcmread(os.path.join(w.dest, "a", name)).SeriesInstanceUID,
                             uid)
        # Given by the batch's file: the first slide has it, the second is refused.
        w = World(self)
        for name in ("a.mvx", "b.mvx"):
            w.slide(name)
        batch_file = os.path.join(w.outside, "batch.json")
        with open(batch_file, "w") as f:
            f.write(json.dumps({"SeriesInstanceUID": uid}))
        cli = pyravert(w.src, w.dest, "--mode", "5", "--dicom-attributes", batch_file)
        self.assert_slide_failed(cli, w, "b.mvx")
        dicom_set_reads_fully(os.path.join(w.dest, "a"))

    def row_slide_rewritten(self):
        """The slide's bytes are rewritten in place (another slide of the same size and layout)
        while it converts: the slide fails with -107 and nothing is left under its output."""
        for mode, out in (("1", "a.svs"), ("5", "a")):
            with self.subTest(mode=mode):
                w = World(self)
                path = w.slide("a.mvx", MEDIUM, *SLOW)
                other = os.path.join(w.outside, "other.mvx")
                synth(other, MEDIUM, "--subsampling", "444", "--seed", "9")
                with stopped_entry(w, mode) as p:
                    wait_stopped(self, p)
                    with open(other, "rb") as src, open(path, "r+b") as dst:
                        dst.write(src.read())
                    batch, results = finish_entry(self, p)
                self.assertEqual(batch, BATCH_SLIDES_FAILED, results)
                r = results[0]
                self.assertEqual(r["status"], FAILED, r)
                self.assertEqual(r["code"], -107, r)
                self.assertIn("was written to while it was converted", r["reason"])
                self.assertEqual(r["outputs"], [])
                self.assertFalse(os.path.exists(os.path.join(w.dest, out)))
                self.assertEqual([n for n in os.listdir(w.dest) if "partial" in n], [])
                with open(os.path.join(w.dest, "MVXTIFF.txt")) as f:
                    self.assertIn("error:-107\n", f.read())

    def row_sdk_missing(self):
        # A copy of the installed layout (bin/, lib/) without the SDK: every slide fails, and
        # its reason says the SDK is not loaded and where it was looked for.
        w = World(self)
        w.slide("a.mvx")
        tree_root = os.path.join(w.root, "tree")
        os.makedirs(os.path.join(tree_root, "bin"))
        os.makedirs(os.path.join(tree_root, "lib"))
        shutil.copy2(os.path.join(BIN, "pyravert"), os.path.join(tree_root, "bin"))
        library_folder = os.path.dirname(LIBRARY)
        for name in os.listdir(library_folder):
            if name.startswith(("libPyravert.so", "libQuillmere.so")):
                shutil.copy2(os.path.join(library_folder, name), os.path.join(tree_root, "lib"),
                             follow_symlinks=False)
        rc, out, err = run(os.path.join(tree_root, "bin", "pyravert"), w.src, w.dest,
                           "--mode", "1")
        self.assertEqual(rc, 1, err)
        entry = slide_entry(results_of(w.dest), "a.mvx")
        self.assertEqual((entry["status"], entry["code"]), ("failed", -1), entry)
        self.assertIn("the slide SDK is not loaded: ", entry["reason"])
        looked = {os.path.normpath(p) for p in re.findall(r"(/\S*libScopiora\.so)", entry["reason"])}
        self.assertEqual(looked, {os.path.join(tree_root, "lib", "libScopiora.so")}, entry)
        self.assertFalse(os.path.exists(os.path.join(w.dest, "a.svs")))
