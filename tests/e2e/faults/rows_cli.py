"""Fault-table rows of the command line: names that are not UTF-8 in its results, interrupts,
the results file's cost per slide."""
from fault_support import *  # noqa: F401,F403

import base64
import fcntl

ROWS = {
    "latin1_name": ("a slide name in ISO-8859-1 in a batch of three", None),
    "interrupt": ("SIGINT and SIGTERM during a conversion; a second SIGINT", None),
    "results_cost": ("the results file costs the same per slide at 10 and at many slides", None),
}

TINY = dict(width=300, height=200, tile=256)  # one tile of level 0 and a last level


def results_of(world):
    """The results file as bytes, and parsed by a strict reader (invalid UTF-8 raises)."""
    with open(os.path.join(world.dest, "MVXTIFF.json"), "rb") as f:
        raw = f.read()
    return raw, json.loads(raw.decode("utf-8", "strict"))


def host_raw(args, timeout=300, **kw):
    """The host's exit status, standard output as bytes and standard error as text."""
    with Process([os.path.join(BIN, "pyravert"), *args], **kw) as p:
        done = p.wait(timeout)
        if done is None:
            raise AssertionError(f"pyravert {args} did not finish within {timeout} s")
        p.stdout_file.seek(0)
        return done[0], p.stdout_file.read(), done[2]


def partial_files(folder):
    return [os.path.join(r, n) for r, _, names in os.walk(folder) for n in names
            if ".partial" in n]


class StraceResults:
    """What a run under strace -f -y did to its results file (DEST/MVXTIFF.json and its
    temporary names): its updates (the calls on the file up to each sync of it, in order; an
    unlock that follows a sync is counted apart), and the renames onto its name."""

    CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")

    def __init__(self, path):
        calls, pending = [], {}
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                m = re.match(r"^(\d+)\s+(.*) <unfinished \.\.\.>$", line)
                if m:
                    pending[m.group(1)] = m.group(2)
                    continue
                m = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line)
                if m:
                    line = f"{m.group(1)} {pending.pop(m.group(1), '')}{m.group(2)}"
                m = self.CALL.match(line)
                if m:
                    calls.append((m.group(2), m.group(3), int(m.group(4))))
        self.updates, self.renames, self.unlocks, current = [], 0, 0, []
        for name, args, result in calls:
            ours = "MVXTIFF.json" in args.split(",")[0]
            if name in ("rename", "renameat", "renameat2"):
                if args.rstrip().endswith('"MVXTIFF.json"'):
                    self.renames += 1
            elif not ours:
                continue
            elif name == "flock" and args.split(",")[1].strip() == "LOCK_UN":
                self.unlocks += 1
            elif name in ("flock", "ftruncate"):
                current.append((name, args.split(",")[1].strip()))
            elif name in ("write", "pwrite64"):
                current.append((name, result))
            elif name in ("fsync", "fdatasync"):
                current.append((name, result))
                self.updates.append(current)
                current = []
        self.trailing = current  # calls after the last sync: none

    @staticmethod
    def written(update):
        return sum(result for name, result in update if name in ("write", "pwrite64"))


class Rows:
    """Row methods: row_ID for each id above."""

    def row_latin1_name(self):
        w = World(self)
        # As a Western host names files: "café" in ISO-8859-1, the é one byte 0xE9.
        odd = b"caf\xe9.mvx"
        for name in (b"a.mvx", odd, b"z.mvx"):
            w.slide(os.fsdecode(name))
        w.freeze()
        rc, out, err = host_raw([w.src, w.dest, "--json"])
        w.outside_unchanged(self)
        self.assertEqual(rc, 0, err)
        self.assertIn("3 slide(s) converted, 0 failed", err)
        self.assertEqual(len([l for l in err.splitlines() if l.startswith("  OK ")]), 3, err)
        self.assertIn(f"  OK        {w.src}/caf\\xE9.mvx -> {w.dest}/caf\\xE9.svs", err)
        raw, document = results_of(w)
        self.assertEqual(json.loads(out.decode("utf-8", "strict")), document,
                         "--json prints the results file's document")
        slides = document["slides"]
        self.assertEqual([s["status"] for s in slides], ["converted"] * 3)
        source = os.fsencode(w.src)
        exact = {"a.mvx": None, "caf\ufffd.mvx": odd, "z.mvx": None}
        self.assertEqual([s["name"] for s in slides], list(exact))
        for slide, name in zip(slides, exact.values()):
            with self.subTest(slide=slide["name"]):
                if name is None:
                    self.assertEqual([k for k in slide if k.endswith("Base64")], [], slide)
                    self.assertNotIn("pathBase64", slide["outputs"][0])
                    continue
                self.assertEqual(base64.b64decode(slide["nameBase64"], validate=True), name)
                self.assertEqual(base64.b64decode(slide["sourceBase64"], validate=True),
                                 source + b"/" + name)
                output = base64.b64decode(slide["outputs"][0]["pathBase64"], validate=True)
                self.assertEqual(output, os.fsencode(w.dest) + b"/caf\xe9.svs")
                self.assertEqual(slide["outputs"][0]["path"], f"{w.dest}/caf\ufffd.svs")
                # The exact bytes name the output on disk, which the readers open.
                self.assertEqual(os.path.getsize(output), slide["outputs"][0]["bytes"])
                info = subprocess.run([b"tiffinfo", output], capture_output=True)
                self.assertEqual(info.returncode, 0, info.stderr)
                with open(output, "rb") as fh, tifffile.TiffFile(io.BytesIO(fh.read())) as tif:
                    self.assertGreater(len(tif.pages), 1)
                    self.assertEqual(tif.pages[0].shape[:2], (SMALL["height"], SMALL["width"]))
        self.assertNotIn("sourceBase64", document, "the folder's own name is UTF-8")
        self.assertEqual(len(Cli(rc, "", err, w.dest).entries()), 3, "the log has all three")

    def _interrupt_world(self):
        w = World(self)
        w.slide("a.mvx")
        w.slide("b.mvx", MEDIUM, *SLOW)  # 4:4:4: every tile re-encoded, seconds on one CPU
        w.slide("c.mvx")
        w.freeze()
        return w

    @staticmethod
    def _wait_for_second_slide(p):
        """Blocks until the host says slide 2 (b.mvx) is a tenth done or more."""
        while True:
            line = p.lines.get(timeout=120)
            if line is None:
                raise AssertionError("the host ended before slide 2 was under way")
            m = re.search(r"slide 2 of 3 +(\d+)%", line)
            if m and 10 <= int(m.group(1)) < 100:
                return

    def _interrupt(self, number, code):
        w = self._interrupt_world()
        args = [os.path.join(BIN, "pyravert"), w.src, w.dest, "--mode", "5", "--json"]
        with Process(args, cpu=one_cpu()) as p:
            self._wait_for_second_slide(p)
            p.signal(number)
            done = p.wait(120)
            self.assertIsNotNone(done, "the host did not end after the signal")
            p.stdout_file.seek(0)
            out = p.stdout_file.read()
        rc, _, err = done
        w.outside_unchanged(self)
        self.assertEqual(rc, code, err)
        self.assertIn("pyravert: interrupted at slide 2 of 3", err)
        self.assertIn("1 slide(s) converted, 1 failed", err)
        self.assertEqual(partial_files(w.dest), [], "the stopped slide's files are removed")
        self.assertEqual(dest_names(w), ["MVXTIFF.txt", "a"])
        _, document = results_of(w)
        self.assertEqual(json.loads(out.decode("utf-8", "strict")), document)
        self.assertEqual([(s["name"], s["status"], s["code"], s["reason"])
                          for s in document["slides"]],
                         [("a.mvx", "converted", 0, ""), ("b.mvx", "failed", -105, "interrupted")])
        self.assertEqual((document["complete"], document["interrupted"]), (False, True))
        self.assertIsNotNone(document["ended"])
        self.assertEqual(document["totals"]["slides"], 2)
        cli = Cli(rc, "", err, w.dest)
        self.assert_logged(cli, w, "b.mvx", failed=True)
        self.assertRegex(cli.entry_for(os.path.join(w.src, "b.mvx"))[2], r"(?m)^error:-105$")
        self.assertEqual([e for e in cli.entries() if e[0].endswith("/c.mvx")], [],
                         "the slide after the stop is not started")

    def row_interrupt(self):
        for number, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=number.name):
                self._interrupt(number, code)

        with self.subTest("a second SIGINT exits at once"):
            w = self._interrupt_world()
            args = [os.path.join(BIN, "pyravert"), w.src, w.dest, "--mode", "5"]
            with Process(args, cpu=one_cpu()) as p:
                self._wait_for_second_slide(p)
                # A reader's shared lock on the results file holds the batch's last update, so
                # the first signal's orderly end cannot finish before the second comes.
                with open(os.path.join(w.dest, "MVXTIFF.json"), "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_SH)
                    p.signal(signal.SIGINT)
                    # The host says it took the first signal: the second is one of its own.
                    while True:
                        line = p.lines.get(timeout=60)  # blocks for the next line
                        self.assertIsNotNone(line, "the host ended while its results were held")
                        if "stopping" in line:
                            break
                    p.signal(signal.SIGINT)
                    done = p.wait(60)
                self.assertIsNotNone(done, "the second signal did not end the host")
            rc, _, err = done
            self.assertEqual(rc, 130, err)
            self.assertIn("exiting at once", err)
            self.assertNotIn("slide(s) converted", err, "no orderly end after the second signal")

        with self.subTest("a signal before the batch starts"):
            w = self._interrupt_world()
            # SIGINT pending and blocked as the host starts: it finds it before it converts.
            wrapper = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, "
                       "{signal.SIGINT}); os.kill(os.getpid(), signal.SIGINT); "
                       "os.execv(sys.argv[1], sys.argv[1:])")
            rc, out, err = run(sys.executable, "-c", wrapper, os.path.join(BIN, "pyravert"),
                               w.src, w.dest, "--mode", "5", timeout=120)
            self.assertEqual(rc, 130, err)
            self.assertIn("pyravert: interrupted at slide 1 of 3", err)
            self.assertIn("0 slide(s) converted, 0 failed", err)
            self.assertEqual(os.listdir(w.dest), [], "nothing converted, no log, no results")

    def row_results_cost(self):
        updates = {}
        for count in (5, 40):
            w = World(self)
            for i in range(count):
                w.slide(f"s{i:03d}.mvx", TINY)
            trace = os.path.join(w.root, "strace.txt")
            # LeakSanitizer cannot run under ptrace; the other rows look for leaks.
            quiet_leaks = (["env", "ASAN_OPTIONS=" + ":".join(
                filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))]
                if SANITIZED else [])
            rc, _, err = run(*quiet_leaks, "strace", "-f", "-qq", "-y", "-o", trace, "-e",
                             "trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,"
                             "flock,ftruncate", os.path.join(BIN, "pyravert"), w.src, w.dest,
                             "--quiet", timeout=600)
            self.assertEqual(rc, 0, err)
            _, document = results_of(w)
            self.assertEqual(len(document["slides"]), count)
            self.assertTrue(document["complete"])
            seen = StraceResults(trace)
            with self.subTest(count=count):
                self.assertEqual(len(seen.updates), count, "one synced update per slide")
                self.assertEqual(seen.renames, 1, "only the first update is a whole new file")
                for update in seen.updates[1:]:
                    # Under the exclusive lock: one write in place, then its sync.
                    self.assertEqual([n for n, _ in update], ["flock", "pwrite64", "fdatasync"],
                                     update)
                    self.assertEqual(update[0][1], "LOCK_EX")
                self.assertEqual(seen.trailing, [])
                self.assertEqual(seen.unlocks, count - 1, "each lock is let go after its sync")
            updates[count] = seen.updates
        last = {count: StraceResults.written(u[-1]) for count, u in updates.items()}
        # The last slide's update at 40 slides writes what it writes at 5: its own line and the
        # tail (a few more digits in the totals at most), not the slides before it.
        self.assertLess(abs(last[40] - last[5]), 32, last)
        per_slide = {count: sum(map(StraceResults.written, u)) / count
                     for count, u in updates.items()}
        self.assertLess(per_slide[40], per_slide[5] * 1.25, per_slide)
