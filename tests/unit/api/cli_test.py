"""The pyravert command as a user runs it: exit codes, each slide's line, the summary, and the
outputs read back by OpenSlide, libtiff and pydicom."""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ["PYRAVERT_BIN"]
PYRAVERT = os.path.join(BIN, "pyravert")
MVXSLIDE = os.path.join(BIN, "mvxslide")
WORK = tempfile.mkdtemp(prefix="pyravert-cli-")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def synth(path, *extra, width=600, height=400):
    args = [MVXSLIDE, "synth", path, "--width", str(width), "--height", str(height), *extra]
    if path.endswith(".mvxf"):
        args += ["--channels", "DAPI:0,0,255;FITC:0,255,0"]
    subprocess.run(args, check=True, capture_output=True)


def cli(*args, **kwargs):
    return subprocess.run([PYRAVERT, *map(str, args)], capture_output=True, text=True, **kwargs)


def folders():
    return tempfile.mkdtemp(dir=WORK), tempfile.mkdtemp(dir=WORK)


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        for name, args in [
            ("no arguments", []),
            ("one folder", ["a"]),
            ("three folders", ["a", "b", "c"]),
            ("unknown option", ["a", "b", "--fast"]),
            ("mode without value", ["a", "b", "--mode"]),
            ("mode not a name or number", ["a", "b", "--mode", "jpeg"]),
        ]:
            with self.subTest(name):
                result = cli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage" if "mode" not in name else "--mode", result.stderr)

    def test_help_names_the_flags_and_exit_codes(self):
        result = cli("--help")
        self.assertEqual(result.returncode, 0)
        for text in ["--verify", "--fluorescence", "Exit status: 0", "2 for a usage error"]:
            self.assertIn(text, result.stdout)

    def test_missing_folders_exit_1_and_convert_nothing(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        for args, words in [((os.path.join(WORK, "absent"), dest), "does not exist"),
                            ((src, os.path.join(WORK, "absent")), "does not exist")]:
            result = cli(*args)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(words, result.stderr)
        self.assertEqual(os.listdir(dest), [])


class Slides(unittest.TestCase):
    def test_each_slide_gets_its_verdict_in_words(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        with open(os.path.join(src, "bad.mvx"), "wb") as f:
            f.write(b"not a slide")
        os.mkfifo(os.path.join(src, "pipe.mvx"))
        result = cli(src, dest, "--mode", "svs", timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        err = result.stderr
        self.assertRegex(err, rf"(?m)^  OK        {re.escape(src)}/a\.mvx -> {re.escape(dest)}/a\.svs  \(\d+ ms\)$")
        # The reason is the job's own words, or the batch's for the code.
        self.assertRegex(err, rf"(?m)^  FAILED    {re.escape(src)}/bad\.mvx: .*\bopen.* \(code -1\)$")
        self.assertIn(f"  SKIPPED   {src}/pipe.mvx: not a regular file: a FIFO", err)
        self.assertIn("1 slide(s) converted, 1 failed, 1 skipped; 0 missing and 0 repaired tile(s)", err)
        check = subprocess.run(
            ["/usr/bin/python3", "-c", "import openslide,sys; s=openslide.OpenSlide(sys.argv[1]); "
             "print(s.dimensions)", os.path.join(dest, "a.svs")], capture_output=True, text=True)
        self.assertEqual(check.stdout.strip(), "(600, 400)", check.stderr)

    def test_every_slide_converted_exits_0_with_or_without_verify(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        synth(os.path.join(src, "b.mvxf"))
        for flags in [(), ("--verify",)]:
            with self.subTest(flags=flags):
                result = cli(src, dest, "--mode", "tif", "--fluorescence", *flags)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("2 slide(s) converted, 0 failed, 0 skipped", result.stderr)
                for name in ["a.tif", "b.qptiff"]:
                    info = subprocess.run(["tiffinfo", os.path.join(dest, name)],
                                          capture_output=True, text=True)
                    self.assertEqual(info.returncode, 0, info.stderr)

    def test_shared_output_name_is_refused_for_the_second_slide(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        synth(os.path.join(src, "a.mvxf"))
        result = cli(src, dest, "--mode", "qptiff", "--fluorescence")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"  FAILED    {src}/a.mvxf: its output {dest}/a.qptiff is already the output "
                      "of an earlier slide of this batch (code -100)", result.stderr)
        info = subprocess.run(["tiffinfo", os.path.join(dest, "a.qptiff")], capture_output=True,
                              text=True)
        self.assertIn("Samples/Pixel: 3", info.stdout, "the brightfield file is kept")

    def test_missing_tiles_make_a_repaired_slide(self):
        src, dest = folders()
        synth(os.path.join(src, "holes.mvx"), "--missing", "0.3", "--seed", "7", width=1500,
              height=1200)
        result = cli(src, dest, "--mode", "dicom")
        self.assertEqual(result.returncode, 0, result.stderr)
        line = re.search(r"(?m)^  REPAIRED  .*holes\.mvx -> (\S+) \((\d+) files\)  "
                         r"\((\d+) missing, (\d+) repaired tiles; \d+ ms\)$", result.stderr)
        self.assertIsNotNone(line, result.stderr)
        missing = int(line.group(3))
        self.assertGreater(missing, 0)
        self.assertIn(f"1 slide(s) converted, 0 failed, 0 skipped; {missing} missing and "
                      f"{line.group(4)} repaired tile(s)", result.stderr)
        files = sorted(os.listdir(line.group(1)))
        self.assertEqual(len(files), int(line.group(2)))
        check = subprocess.run(
            ["/usr/bin/python3", "-c", "import pydicom,sys\nfor p in sys.argv[1:]: "
             "print(pydicom.dcmread(p).Modality)", *[os.path.join(line.group(1), f) for f in files]],
            capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(set(check.stdout.split()), {"SM"})


class Destination(unittest.TestCase):
    def test_a_log_that_is_a_link_is_refused(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        target = os.path.join(WORK, "elsewhere.txt")
        open(target, "w").close()
        os.symlink(target, os.path.join(dest, "MVXTIFF.txt"))
        result = cli(src, dest)
        self.assertEqual(result.returncode, 1)
        self.assertIn("MVXTIFF.txt cannot be created", result.stderr)
        self.assertEqual(sorted(os.listdir(dest)), ["MVXTIFF.txt"])

    def test_a_destination_busy_with_another_batch_is_left_alone(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        log = os.path.join(dest, "MVXTIFF.txt")
        with open(log, "w") as f:
            f.write("the other batch\n")
        with open(log, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = cli(src, dest)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"another batch is converting into {dest}", result.stderr)
        self.assertEqual(open(log).read(), "the other batch\n")
        self.assertEqual(os.listdir(dest), ["MVXTIFF.txt"])

    def test_two_commands_into_one_destination(self):
        # The first command's slide converts while a second command starts on the same
        # destination: the second is refused, the first still reports its slide converted.
        src, dest = folders()
        synth(os.path.join(src, "big.mvx"), width=12000, height=12000)
        log = os.path.join(dest, "MVXTIFF.txt")
        first = subprocess.Popen([PYRAVERT, src, dest, "--mode", "dicom"], stderr=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, text=True)
        try:
            # The entry is in the log before the job starts, and the log is locked before that.
            started = False
            deadline = time.monotonic() + 60
            while not started and first.poll() is None and time.monotonic() < deadline:
                try:
                    with open(log) as text:
                        started = "from  " in text.read()
                except FileNotFoundError:
                    pass
                if not started:
                    time.sleep(0.005)
            self.assertTrue(started, "the first command never began its slide")
            second = cli(src, dest, "--mode", "dicom")
            self.assertIsNone(first.poll(), "the first command ended before the second started")
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertIn("another batch is converting into", second.stderr)
            _, err = first.communicate(timeout=300)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.assertEqual(first.returncode, 0, err)
        self.assertIn("1 slide(s) converted, 0 failed", err)
        self.assertEqual(open(log).read().count("Using time : "), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
