#!/usr/bin/python3
"""The fault table: conversions that go wrong on purpose, through the command-line host and the
options entry, each judged by its exit status, the batch log DEST/MVXTIFF.txt, what is left in
DEST and that nothing outside DEST changed. Outputs are read back by OpenSlide, tifffile, PIL,
libvips and pydicom.

    test_faults.py ROW     runs one row (ctest runs each row as its own test)
    test_faults.py --all   runs every row, pending ones included
    test_faults.py --list  prints the table

A row whose fix is not in the tree yet is marked pending with the reason: it prints the reason
and exits 77, which ctest shows as skipped. PYRAVERT_FAULTS_PENDING=1 runs pending rows too.
"""
import os
import sys
import tempfile
import unittest

import fault_support
from fault_support import *  # noqa: F401,F403 (the rows use the shared helpers by name)

# ---- The table. pending: why the row stays out of the run for now (None: it runs). ----
ROWS = {
    "01": ("mode 5, DEST/a is a link to a folder outside DEST", None),
    "02": ("mode 5, SOURCE is the folder DEST/a of slide a", None),
    "03": ("mode 3 with --fluorescence, a.mvx and a.mvxf: no output replaces another", None),
    "04": ("a slide named MVXTIFF.txt.mvx in mode 5", None),
    "05": ("mode 5 slide failure (read-only slide folder): error line, FAILED, exit 1", None),
    "06": ("a whole tile that is a valid grey JPEG in an RGB slide", None),
    "07": ("an MVXF slide renamed .mvx", None),
    "08": ("a FIFO named a.mvx", None),
    "09": ("a tile whose JPEG header claims 60,000 x 60,000", None),
    "10": ("disk full during mode 5", None),
    "11": ("damaged tile data in modes 1, 2 and 5 (cut, noise; any damage with --verify)", None),
    "11z": ("zeroed coded data inside a tile, without --verify, in modes 1, 2 and 5",
            "the check before a pass-through walks markers without decoding, so zeroes that "
            "leave every marker in place pass it; only --verify finds them "
            "(docs/compatibility.md, Damaged tiles)"),
    "12": ("kill -9 mid-conversion, then a re-run", None),
    "13": ("two batches into the same DEST at once", None),
    "14": ("the largest slide the format allows, every tile missing, mode 5", None),
    "15": ("a slide truncated during conversion", None),
    "ro": ("a read-only destination, as an unprivileged user", None),
    "rm": ("the destination removed mid-run", None),
}



# Rows kept in modules of their own, by the part of the system they try: each module has a
# ROWS table like the one above and a mixin with a row_ID method per row.
import rows_batch  # noqa: E402
import rows_cli  # noqa: E402
import rows_jobs  # noqa: E402
import rows_report  # noqa: E402

ROW_MODULES = (rows_batch, rows_cli, rows_jobs, rows_report)
for _module in ROW_MODULES:
    assert not set(_module.ROWS) & set(ROWS), f"{_module.__name__} reuses a row id"
    ROWS.update(_module.ROWS)


class Faults(FaultChecks, rows_batch.Rows, rows_cli.Rows, rows_jobs.Rows, rows_report.Rows,
             unittest.TestCase):
    maxDiff = None

    # ---- Rows: the host's verdict first, then the entry's. ----
    def row_01(self):
        def build(w):
            w.slide("a.mvx")
            os.symlink(w.outside, os.path.join(w.dest, "a"))
        a, cli = self.host(build, "5")
        self.assert_slide_failed(cli, a, "a.mvx")
        b, batch, results = self.through_entry(build, "5")
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "a.mvx", cli, a)
        for w in (a, b):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a"])
            self.assertEqual(os.readlink(os.path.join(w.dest, "a")), w.outside)

    def row_02(self):
        def build(w):
            # DEST/a is the source folder and holds slide a itself.
            os.rmdir(w.src)
            w.src = os.path.join(w.dest, "a")
            os.makedirs(w.src)
            w.slide("a.mvx")
            w.slide("b.mvx")

        def untouched(w):
            self.assertEqual(sorted(os.listdir(w.src)), ["a.mvx", "b.mvx"])
            # The slides themselves are untouched: byte for byte the slide as made.
            again = os.path.join(w.root, "again.mvx")
            synth(again, SMALL)
            for name in ("a.mvx", "b.mvx"):
                with open(again, "rb") as x, open(os.path.join(w.src, name), "rb") as y:
                    self.assertEqual(x.read(), y.read(), name)
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a", "b"])
            dicom_set_reads_fully(os.path.join(w.dest, "b"))
        a, cli = self.host(build, "5")
        untouched(a)
        self.assert_slide_failed(cli, a, "a.mvx")
        self.assert_logged(cli, a, "b.mvx", failed=False)
        b, batch, results = self.through_entry(build, "5")
        untouched(b)
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "a.mvx", cli, a)
        ok = [r for r in results if r["source"].endswith("/b.mvx")]
        self.assertEqual([r["status"] for r in ok], [CONVERTED])

    def row_03(self):
        def build(w):
            w.slide("a.mvx")
            w.slide("a.mvxf", SMALL, "--channels", CHANNELS)
        a, cli = self.host(build, "3", "--fluorescence")
        # Through the host: each slide that the host calls converted has a file of its kind;
        # a slide it calls FAILED has none, and makes the exit status 1.
        self.assertEqual(len(cli.entries()), 2, cli.log)
        failed = []
        for slide, want in (("a.mvx", "im_Brightfield"), ("a.mvxf", "im_Fluorescence")):
            self.assertRegex(cli.entry_for(os.path.join(a.src, slide))[2],
                             r"(?m)Using time : \d+$")
            if [l for l in cli.lines_naming("/" + slide) if "FAILED" in l]:
                failed.append(slide)
            else:
                self.assertIn(want, [qptiff_mode(os.path.join(a.dest, n))
                                     for n in dest_names(a) if n.endswith(".qptiff")])
        self.assertEqual(cli.rc, 1 if failed else 0, cli.stderr)
        self.assertLess(len(failed), 2, cli.stderr)
        qptiffs = [n for n in dest_names(a) if n.endswith(".qptiff")]
        self.assertEqual(len(qptiffs), 2 - len(failed), dest_names(a))
        # Through the entry: every output a slide claims exists, is of that slide's kind, and
        # no two slides claim one file.
        b, batch, results = self.through_entry(build, "3", "--fluorescence")
        claimed = {}
        for r in results:
            for out in r["outputs"]:
                self.assertNotIn(out, claimed, f"{out} claimed by two slides")
                claimed[out] = r
                want = "im_Fluorescence" if r["source"].endswith(".mvxf") else "im_Brightfield"
                self.assertEqual(qptiff_mode(out), want, out)
            self.assertEqual(bool(r["outputs"]), r["status"] in (CONVERTED, REPAIRED), r)
            if r["status"] == FAILED:
                self.assert_entry_failed(results, os.path.basename(r["source"]), cli, a)
        self.assertEqual(len(results), 2)
        self.assertEqual(sorted(os.path.basename(r["source"]) for r in results
                                if r["status"] == FAILED), sorted(failed))
        self.assertEqual(batch, BATCH_SLIDES_FAILED if failed else BATCH_OK)

    def row_04(self):
        def build(w):
            w.slide("MVXTIFF.txt.mvx")
            w.slide("b.mvx")

        def left(w):
            self.assertTrue(os.path.isfile(os.path.join(w.dest, "MVXTIFF.txt")))
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "b"])
            dicom_set_reads_fully(os.path.join(w.dest, "b"))
        a, cli = self.host(build, "5")
        left(a)
        self.assert_slide_failed(cli, a, "MVXTIFF.txt.mvx")
        self.assert_logged(cli, a, "b.mvx", failed=False)
        self.assertEqual(len(cli.entries()), 2, cli.log)
        b, batch, results = self.through_entry(build, "5")
        left(b)
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "MVXTIFF.txt.mvx", cli, a)

    def row_05(self):
        # The slide's folder exists and cannot be written. Root writes anywhere, so the batch
        # then runs as nobody.
        user = 65534 if IS_ROOT else None

        def build(w):
            w.slide("a.mvx")
            os.chmod(w.dest, 0o777)
            os.makedirs(os.path.join(w.dest, "a"))
            os.chmod(os.path.join(w.dest, "a"), 0o555)

        def left(w):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a"])
            self.assertEqual(os.listdir(os.path.join(w.dest, "a")), [])
        a, cli = self.host(build, "5", user=user)
        left(a)
        self.assert_slide_failed(cli, a, "a.mvx")
        self.assertEqual(len(cli.log.splitlines()), 3, cli.log)
        b, batch, results = self.through_entry(build, "5", user=user)
        left(b)
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "a.mvx", cli, a)

    def row_06(self):
        # Tile (1, 1) of the base is whole; its stream becomes a valid one-component JPEG.
        grey = np.tile(np.linspace(40, 220, 256, dtype=np.uint8), (256, 1))
        stream = jpeg(Image.fromarray(grey, "L"))

        def build(w):
            w.slide("a.mvx")
            replace_tile(os.path.join(w.src, "a.mvx"), 0, 1, 1, stream)

        def readable(w, ext):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a" + ext])
            pixels = openslide_reads_fully(os.path.join(w.dest, "a" + ext), SMALL, True)
            tile = pixels[256:512, 256:512].astype(int)
            # The grey tile shows as grey: equal channels, the gradient kept.
            self.assertLess(np.abs(tile[..., 0] - tile[..., 1]).mean(), 4)
            self.assertLess(np.abs(tile[..., 0] - grey).mean(), 6)
        for mode, ext in (("1", ".svs"), ("2", ".tif")):
            with self.subTest(mode=mode):
                a, cli = self.host(build, mode)
                readable(a, ext)
                self.assertEqual(cli.rc, 0, cli.stderr)
                self.assertTrue(cli.lines_naming("REPAIRED"), cli.stderr)
                self.assert_logged(cli, a, "a.mvx", failed=False)
                b, batch, results = self.through_entry(build, mode)
                readable(b, ext)
                self.assertEqual(batch, BATCH_OK)
                self.assertEqual([r["status"] for r in results], [REPAIRED], results)
                self.assertGreaterEqual(results[0]["repaired"], 1)

    def row_07(self):
        def build(w):
            synth(os.path.join(w.src, "a.mvxf"), SMALL, "--channels", CHANNELS)
            os.rename(os.path.join(w.src, "a.mvxf"), os.path.join(w.src, "a.mvx"))
        a, cli = self.host(build, "1")
        self.assertEqual(dest_names(a), ["MVXTIFF.txt"])
        self.assert_slide_failed(cli, a, "a.mvx")
        b, batch, results = self.through_entry(build, "1")
        self.assertEqual(dest_names(b), ["MVXTIFF.txt"])
        self.assertEqual(batch, BATCH_SLIDES_FAILED)
        self.assert_entry_failed(results, "a.mvx", cli, a)

    def row_08(self):
        def build(w):
            os.mkfifo(os.path.join(w.src, "a.mvx"))
            w.slide("b.mvx")

        def left(w):
            self.assertEqual(dest_names(w), ["MVXTIFF.txt", "b.svs"])
            openslide_reads_fully(os.path.join(w.dest, "b.svs"), SMALL)
        # A batch that opens the FIFO waits for a writer for ever: the timeout ends the test.
        a, cli = self.host(build, "1", timeout=60)
        left(a)
        self.assertIn(cli.rc, (0, 1), cli.stderr)
        self.assertFalse([l for l in cli.lines_naming("/b.mvx") if "FAILED" in l], cli.stderr)
        self.assert_logged(cli, a, "b.mvx", failed=False)
        b, batch, results = self.through_entry(build, "1", timeout=60)
        left(b)
        mine = {os.path.basename(r["source"]): r for r in results}
        self.assertEqual(mine["b.mvx"]["status"], CONVERTED)
        if "a.mvx" in mine:  # skipped or failed, with a reason, never converted
            self.assertIn(mine["a.mvx"]["status"], (FAILED, SKIPPED))
            self.assertTrue(mine["a.mvx"]["reason"].strip())
            self.assertEqual(cli.rc, 1 if mine["a.mvx"]["status"] == FAILED else 0)
        else:
            self.assertEqual(cli.rc, 0)

    def row_09(self):
        if SANITIZED:
            self.skipTest("the address-space limit leaves no room for a sanitizer's shadow memory")
        limit = 2 << 30  # a healthy conversion of this slide fits in well under 1 GiB

        def build(w):
            w.slide("a.mvx")
            claim_size(os.path.join(w.src, "a.mvx"), 0, 1, 1, 60000, 60000)

        def left(w, mode, failed):
            out = [n for n in dest_names(w) if n != "MVXTIFF.txt"]
            if failed:
                self.assertEqual(out, [])
                return
            self.assertEqual(len(out), 1, out)
            path = os.path.join(w.dest, out[0])
            if mode == "1":
                openslide_reads_fully(path, SMALL)
            elif mode == "3":
                self.assertEqual(qptiff_mode(path), "im_Brightfield")
            else:
                dicom_set_reads_fully(path, strict=[("downsample-1-", 7)])
        for mode in ("1", "3", "5"):
            with self.subTest(mode=mode):
                a, cli = self.host(build, mode, limit_as=limit)
                self.assertIn(cli.rc, (0, 1), cli.stderr)
                failed = cli.rc == 1
                self.assert_logged(cli, a, "a.mvx", failed=failed)
                # Never a clean success: the tile is not what the slide declares.
                self.assertTrue([l for l in cli.lines_naming("/a.mvx")
                                 if "FAILED" in l or "REPAIRED" in l], cli.stderr)
                left(a, mode, failed)
                b, batch, results = self.through_entry(build, mode, limit_as=limit)
                self.assertEqual(len(results), 1)
                r = results[0]
                self.assertEqual(r["status"], FAILED if failed else REPAIRED, r)
                self.assertEqual(batch, BATCH_SLIDES_FAILED if failed else BATCH_OK)
                left(b, mode, failed)

    def row_10(self):
        if not IS_ROOT:
            self.skipTest("mounting a small tmpfs needs root")
        w = World(self)
        w.slide("a.mvx", MEDIUM)  # its DICOM set is about 25 MB
        w.slide("b.mvx")          # its set, under 1 MB, fits
        rc, _, err = run("mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", w.dest)
        if rc != 0:
            self.skipTest(f"cannot mount a tmpfs here: {err.strip()}")
        self.addCleanup(lambda: run("umount", w.dest))
        w.freeze()
        cli = pyravert(w.src, w.dest, "--mode", "5", timeout=120)
        w.outside_unchanged(self)
        self.assert_slide_failed(cli, w, "a.mvx")
        entries = cli.entries()
        self.assertEqual(sorted(os.path.basename(e[0]) for e in entries), ["a.mvx", "b.mvx"],
                         cli.log)
        self.assertEqual(cli.log.count("Using time : "), 2, cli.log)
        # No partial level file anywhere: slide a left nothing, slide b is complete.
        names = dest_names(w)
        self.assertIn("b", names)
        dicom_set_reads_fully(os.path.join(w.dest, "b"))
        if "a" in names:
            self.assertEqual(os.listdir(os.path.join(w.dest, "a")), [])
        self.assertTrue(set(names) <= {"MVXTIFF.txt", "a", "b"}, names)

    def row_11(self):
        # The check before a pass-through walks the markers: a cut stream or noise that forms
        # stray markers shows without decoding; --verify decodes every whole tile first.
        self.damaged([("truncated", False), ("random", False), ("truncated", True),
                      ("random", True), ("zeroed", True)])

    def row_11z(self):
        self.damaged([("zeroed", False)])

    def damaged(self, cases):
        for how, verify in cases:
            def build(w):
                w.slide("a.mvx")
                damage_tile(os.path.join(w.src, "a.mvx"), 0, 1, 1, how)

            def readable(w, mode, out):
                self.assertEqual(dest_names(w), ["MVXTIFF.txt", out])
                path = os.path.join(w.dest, out)
                if mode == "5":  # the damaged tile is frame 7 of the base level
                    dicom_set_reads_fully(path, strict=[("downsample-1-", 7)])
                else:
                    openslide_reads_fully(path, SMALL)
            flags = ["--verify"] if verify else []
            for mode, out in (("1", "a.svs"), ("2", "a.tif"), ("5", "a")):
                with self.subTest(damage=how, verify=verify, mode=mode):
                    a, cli = self.host(build, mode, *flags)
                    readable(a, mode, out)
                    self.assertEqual(cli.rc, 0, cli.stderr)
                    self.assertTrue(cli.lines_naming("REPAIRED"), cli.stderr)
                    self.assert_logged(cli, a, "a.mvx", failed=False)
                    b, batch, results = self.through_entry(build, mode, *flags)
                    readable(b, mode, out)
                    self.assertEqual(batch, BATCH_OK)
                    self.assertEqual([r["status"] for r in results], [REPAIRED], results)
                    self.assertGreaterEqual(results[0]["repaired"], 1)

    def row_12(self):
        def staged_bytes(folder):
            """Bytes written so far under folder: a TIFF under its temporary name, a DICOM
            set's files (its level files reach their names one by one before it is whole)."""
            total = 0
            for root, _, names in os.walk(folder):
                for name in names:
                    if name != "MVXTIFF.txt":
                        try:
                            total += os.lstat(os.path.join(root, name)).st_size
                        except FileNotFoundError:
                            pass  # renamed into place between the listing and the look
            return total

        for mode, final in (("1", "a.svs"), ("5", "a")):
            # A whole run first: how many bytes the outputs reach, so that the kill lands at a
            # known share of the writing whatever the machine's speed (progress lines come too
            # seldom for a pass-through run that lasts a fraction of a second).
            ref = World(self)
            ref.slide("a.mvx", MEDIUM, *SLOW)
            done = pyravert(ref.src, ref.dest, "--mode", mode, timeout=300)
            self.assertEqual(done.rc, 0, done.stderr)
            out = os.path.join(ref.dest, final)
            full = sum(os.path.getsize(os.path.join(r, n)) for r, _, ns in os.walk(out)
                       for n in ns) if mode == "5" else os.path.getsize(out)
            for at in (10, 40, 70):
                with self.subTest(mode=mode, kill_at=at):
                    w = World(self)
                    w.slide("a.mvx", MEDIUM, *SLOW)
                    w.freeze()
                    args = [os.path.join(BIN, "pyravert"), w.src, w.dest, "--mode", mode]
                    killed = False
                    with Process(args, cpu=one_cpu()) as p:
                        deadline = time.monotonic() + 120
                        while p.proc.poll() is None and time.monotonic() < deadline:
                            if staged_bytes(w.dest) >= full * at // 100:
                                p.signal(signal.SIGKILL)
                                killed = True
                                break
                            time.sleep(0.001)
                        p.proc.wait(timeout=60)
                    self.assertTrue(killed, f"the conversion ended before {at} % was staged")
                    # Whatever carries a final name is complete.
                    path = os.path.join(w.dest, final)
                    if mode == "1" and os.path.exists(path):
                        svs_complete(path, MEDIUM)
                    if mode == "5" and os.path.isdir(path):
                        for name in os.listdir(path):
                            if name.endswith(".dcm"):
                                dicom_set_reads_fully_one(self, os.path.join(path, name))
                    w.outside_unchanged(self)
                    cli = pyravert(w.src, w.dest, "--mode", mode, timeout=120)
                    self.assertEqual(cli.rc, 0, cli.stderr)
                    self.assert_logged(cli, w, "a.mvx", failed=False)
                    self.assertEqual(dest_names(w), ["MVXTIFF.txt", final])
                    if mode == "1":
                        svs_complete(path, MEDIUM)
                    else:
                        # Seven level files (12000 x 10000 down to 187 x 156), the overview
                        # and the label.
                        self.assertEqual(len(dicom_set_reads_fully(path)), 9)
                    w.outside_unchanged(self)

    def row_13(self):
        for case in ("other slides", "the same slides"):
            with self.subTest(case=case):
                w = World(self)
                w.slide("a.mvx", MEDIUM)
                w.slide("b.mvx", MEDIUM)
                src2 = os.path.join(w.root, "src2")
                if case == "other slides":
                    os.makedirs(src2)
                    synth(os.path.join(src2, "c.mvx"), MEDIUM, "--seed", "2")
                    synth(os.path.join(src2, "d.mvx"), MEDIUM, "--seed", "3")
                else:
                    os.symlink(w.src, src2)
                w.freeze()
                host = os.path.join(BIN, "pyravert")
                with Process([host, w.src, w.dest, "--mode", "1"]) as p, \
                        Process([host, src2, w.dest, "--mode", "1"]) as q:
                    first, second = p.wait(180), q.wait(180)
                self.assertIsNotNone(first)
                self.assertIsNotNone(second)
                w.outside_unchanged(self)
                ran = 0
                for (rc, _, err), src in ((first, w.src), (second, src2)):
                    slides = sorted(n for n in os.listdir(src) if n.endswith(".mvx"))
                    failed = [l for l in err.splitlines() if "FAILED" in l]
                    # A slide reported FAILED has no complete output.
                    for line in failed:
                        for s in slides:
                            out = os.path.join(w.dest, s[:-4] + ".svs")
                            if "/" + s in line and os.path.exists(out):
                                with self.assertRaises(Exception, msg=line):
                                    svs_complete(out, MEDIUM)
                    if rc == 0:
                        ran += 1
                        self.assertEqual(failed, [], err)
                        for s in slides:
                            svs_complete(os.path.join(w.dest, s[:-4] + ".svs"), MEDIUM)
                    else:  # refused as a whole, with words on why
                        self.assertEqual(failed, [], err)
                        self.assertTrue(err.strip())
                self.assertGreaterEqual(ran, 1)
                log = open(os.path.join(w.dest, "MVXTIFF.txt")).read()
                # The log is the last batch that ran, whole; a refused one left it alone.
                self.assertEqual(log.count("Using time : "), 2, log)
                leftovers = [n for n in dest_names(w) if not n.endswith(".svs")]
                self.assertEqual(leftovers, ["MVXTIFF.txt"])

    def row_14(self):
        if not IS_ROOT:
            self.skipTest("bounding the output with a small tmpfs needs root")
        if SANITIZED:
            self.skipTest("the address-space limit leaves no room for a sanitizer's shadow memory")
        w = World(self)
        side = 4194304
        w.slide("a.mvx", dict(width=side, height=side, tile=4096), "--missing", "1")
        rc, _, err = run("mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", w.dest)
        if rc != 0:
            self.skipTest(f"cannot mount a tmpfs here: {err.strip()}")
        self.addCleanup(lambda: run("umount", w.dest))
        w.freeze()
        # Converting may stop at the full disk or at the memory limit: what it must not do is
        # crash, hang, or report a complete set it did not write.
        cli = pyravert(w.src, w.dest, "--mode", "5", timeout=240, limit_as=4 << 30)
        w.outside_unchanged(self)
        self.assertIn(cli.rc, (0, 1), cli.stderr)
        _, _, text = cli.entry_for(os.path.join(w.src, "a.mvx"))
        self.assertRegex(text, r"(?m)Using time : \d+$")
        if cli.rc == 0:
            # Ten level files, the overview and the label.
            self.assertEqual(len(dicom_set_reads_fully(os.path.join(w.dest, "a"))), 12)
        else:
            self.assert_slide_failed(cli, w, "a.mvx")
            # A failed set leaves nothing, not even the folder the job made for it.
            self.assertFalse(os.path.exists(os.path.join(w.dest, "a")))

    def row_15(self):
        # Through the entry, held still once the slide is open, so the cut always comes before
        # the conversion has read the second half of the file.
        for mode, out in (("1", "a.svs"), ("5", "a")):
            with self.subTest(via="entry", mode=mode):
                w = World(self)
                path = w.slide("a.mvx", MEDIUM, *SLOW)
                args = [os.path.join(E2E_BIN, "entry_host"), LIBRARY, w.src, w.dest, mode, 0, 0,
                        "stop"]
                with Process(args) as p:
                    info = os.waitid(os.P_PID, p.proc.pid,
                                     os.WSTOPPED | os.WEXITED | os.WNOWAIT)
                    self.assertEqual(info.si_code, os.CLD_STOPPED, "the host did not stop")
                    os.truncate(path, os.path.getsize(path) // 2)
                    w.freeze()
                    p.signal(signal.SIGCONT)
                    done = p.wait(120)
                self.assertIsNotNone(done)
                rc, stdout, stderr = done
                self.assertEqual(rc, 0, stderr)
                w.outside_unchanged(self)
                results = [json.loads(l) for l in stdout.splitlines() if l.startswith('{"index"')]
                self.assertEqual(len(results), 1, stdout)
                r = results[0]
                self.assertIn(r["status"], (REPAIRED, FAILED), r)
                self.assertTrue(r["reason"].strip(), r)
                if r["status"] == FAILED:
                    # A failed set leaves at most its emptied folder.
                    names = dest_names(w)
                    if out in names and mode == "5":
                        self.assertEqual(os.listdir(os.path.join(w.dest, out)), [])
                        names.remove(out)
                    self.assertEqual(names, ["MVXTIFF.txt"])
                    continue
                self.assertGreater(r["missing"] + r["repaired"], 0, r)
                self.assertEqual(dest_names(w), ["MVXTIFF.txt", out])
                if mode == "1":
                    svs_complete(os.path.join(w.dest, out), MEDIUM)
                else:
                    dicom_set_reads_fully(os.path.join(w.dest, out))
        # Through the host, cut at its first progress line: mode 3 decodes every tile, so a
        # conversion on one CPU takes seconds.
        with self.subTest(via="host", mode="3"):
            w = World(self)
            path = w.slide("a.mvx", MEDIUM, *SLOW)
            args = [os.path.join(BIN, "pyravert"), w.src, w.dest, "--mode", "3"]
            with Process(args, cpu=one_cpu()) as p:
                for percent in p.progress_lines():
                    self.assertLess(percent, 50, "the conversion was too far to cut")
                    # Held still while the slide loses the second half of its bytes.
                    p.signal(signal.SIGSTOP)
                    os.truncate(path, os.path.getsize(path) // 2)
                    w.freeze()
                    p.signal(signal.SIGCONT)
                    break
                done = p.wait(120)
            self.assertIsNotNone(done)
            rc, _, err = done
            w.outside_unchanged(self)
            self.assertIn(rc, (0, 1), err)
            cli = Cli(rc, "", err, w.dest)
            self.assert_logged(cli, w, "a.mvx", failed=rc != 0)
            lines = cli.lines_naming("/a.mvx")
            self.assertTrue(lines, err)
            self.assertTrue(any("REPAIRED" in l or "FAILED" in l for l in lines),
                            f"reported as a clean success:\n{err}")
            if rc == 0:
                self.assertEqual(qptiff_mode(os.path.join(w.dest, "a.qptiff")), "im_Brightfield")
            else:
                self.assertEqual(dest_names(w), ["MVXTIFF.txt"])

    def row_ro(self):
        user = 65534 if IS_ROOT else None

        def build(w):
            w.slide("a.mvx")
            w.slide("b.mvx")
            os.chmod(w.dest, 0o555)
        a, cli = self.host(build, "1", user=user)
        self.assertEqual(dest_names(a), [])
        self.assertEqual(cli.rc, 1, cli.stderr)
        self.assertIn("MVXTIFF.txt", cli.stderr, "the host says the log cannot be written")
        b, batch, results = self.through_entry(build, "1", user=user)
        self.assertEqual(dest_names(b), [])
        self.assertEqual(batch, BATCH_NO_LOG)
        self.assertEqual(results, [])

    def row_rm(self):
        for mode in ("1", "5"):
            with self.subTest(mode=mode):
                w = World(self)
                w.slide("a.mvx", MEDIUM, *SLOW)
                w.slide("b.mvx", MEDIUM, *SLOW)
                w.freeze()
                # --verify decodes every tile that passes through: a slide takes seconds on one
                # CPU, so the removal always comes in the middle of the first one.
                args = [os.path.join(BIN, "pyravert"), w.src, w.dest, "--mode", mode, "--verify"]
                with Process(args, cpu=one_cpu()) as p:
                    for percent in p.progress_lines():
                        if percent < 100:
                            p.signal(signal.SIGSTOP)
                            shutil.rmtree(w.dest)
                            p.signal(signal.SIGCONT)
                            break
                    done = p.wait(120)
                self.assertIsNotNone(done)
                rc, _, err = done
                self.assertEqual(rc, 1, err)
                self.assertTrue([l for l in err.splitlines() if "FAILED" in l], err)
                self.assertFalse(os.path.exists(w.dest), "the destination came back")
                w.outside_unchanged(self)


def dicom_set_reads_fully_one(case, path):
    """One level file under its final name: pydicom reads it, with every frame it declares."""
    ds = pydicom.dcmread(path)
    count = int(ds.NumberOfFrames)
    across = -(-int(ds.TotalPixelMatrixColumns) // int(ds.Columns))
    down = -(-int(ds.TotalPixelMatrixRows) // int(ds.Rows))
    case.assertEqual(count, across * down, path)
    case.assertEqual(len(list(generate_pixel_data_frame(ds.PixelData, count))), count, path)


def make_test(row):
    def test(self):
        title, pending = ROWS[row]
        if pending and not RUN_PENDING:
            self.skipTest(f"pending: {pending}")
        getattr(self, "row_" + row)()  # ids are method names
    test.__doc__ = f"{row}: {ROWS[row][0]}"
    return test


for _row in ROWS:
    setattr(Faults, "test_" + _row, make_test(_row))


def main(argv):
    if argv[1:] == ["--list"]:
        for row, (title, pending) in ROWS.items():
            print(f"{row}  {title}" + (f"  [pending: {pending}]" if pending else ""))
        return 0
    if argv[1:] == ["--all"]:
        names = ["Faults.test_" + r for r in ROWS]
    elif len(argv) == 2 and argv[1] in ROWS:
        names = ["Faults.test_" + argv[1]]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    with tempfile.TemporaryDirectory(prefix="pyravert_fault_slides_") as cache:
        fault_support.CACHE = cache
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A single row that only skipped tells ctest so.
    return 77 if len(names) == 1 and result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
