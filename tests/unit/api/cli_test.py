"""The pyravert command as a user runs it: exit codes, each slide's line, the summary, and the
outputs read back by OpenSlide, libtiff and pydicom."""
import fcntl
import json
import os
import pty
import re
import shutil
import subprocess
import struct
import sys
import tempfile
import termios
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


HINT = "Try 'pyravert --help' for more information."
BAD_SYNTAX = '{\n  "PatientID": "P1",\n  "PatientName" "Doe^Jane"\n}\n'
BAD_SYNTAX_WHY = ("not valid JSON: syntax error while parsing object separator - unexpected "
                  "string literal; expected ':'")

# name, slides in SRC, files beside them (name: bytes), arguments (SRC, DEST and OUT, a folder
# outside both, stand for the folders), and the one line of the usage error; each exits 2
# with that line, then the hint, and writes nothing.
USAGE = [
    ("no arguments", [], {}, [], "pyravert: missing SOURCE and DEST"),
    ("one operand", [], {}, ["SRC"], "pyravert: missing DEST after 'SRC'"),
    ("three operands", [], {}, ["SRC", "DEST", "c"],
     "pyravert: unexpected operand 'c' after SOURCE and DEST"),
    ("unknown option", ["a.mvx"], {}, ["SRC", "DEST", "--fast"], "pyravert: unknown option '--fast'"),
    ("unknown short option", ["a.mvx"], {}, ["-x", "SRC", "DEST"], "pyravert: unknown option '-x'"),
    ("an operand like an option before --", ["a.mvx"], {}, ["SRC", "-dest"],
     "pyravert: unknown option '-dest'"),
    ("mode without value", ["a.mvx"], {}, ["SRC", "DEST", "--mode"],
     "pyravert: --mode needs one of svs, tif, qptiff, dicom, none or 1, 2, 3, 5, 0"),
    ("mode not a name or number", ["a.mvx"], {}, ["SRC", "DEST", "--mode", "jpeg"],
     "pyravert: --mode needs one of svs, tif, qptiff, dicom, none or 1, 2, 3, 5, 0"),
    ("a value attached to a flag", ["a.mvx"], {}, ["SRC", "DEST", "--json=yes"],
     "pyravert: --json takes no value"),
    ("threads not a count", ["a.mvx"], {}, ["SRC", "DEST", "--threads", "0"],
     "pyravert: --threads needs a whole number from 1 to 1024"),
    ("mode none without fluorescence", ["a.mvx"], {}, ["SRC", "DEST", "--mode", "none"],
     "pyravert: --mode none without --fluorescence converts nothing"),
    ("verify where no tile passes through", ["a.mvx"], {}, ["SRC", "DEST", "--mode", "qptiff",
                                                            "--verify"],
     "pyravert: --verify applies to --mode svs, tif and dicom only, not --mode qptiff"),
    ("verify with fluorescence slides only", ["f.mvxf"], {},
     ["SRC", "DEST", "--mode", "none", "--fluorescence", "--verify"],
     "pyravert: --verify applies to --mode svs, tif and dicom only, not --mode none"),
    ("attributes in the default mode", ["a.mvx"], {"OUT/batch.json": b"{}"},
     ["SRC", "DEST", "--dicom-attributes", "OUT/batch.json"],
     "pyravert: --dicom-attributes applies to --mode dicom only, not --mode svs (the default)"),
    ("attributes in mode tif", ["a.mvx"], {"OUT/batch.json": b"{}"},
     ["SRC", "DEST", "--mode", "tif", "--dicom-attributes", "OUT/batch.json"],
     "pyravert: --dicom-attributes applies to --mode dicom only, not --mode tif"),
    ("the batch's attributes missing", ["a.mvx"], {},
     ["SRC", "DEST", "--mode", "dicom", "--dicom-attributes", "OUT/none.json"],
     "pyravert: --dicom-attributes: cannot read OUT/none.json: No such file or directory"),
    ("the batch's attributes a folder", ["a.mvx"], {},
     ["SRC", "DEST", "--mode", "dicom", "--dicom-attributes", "OUT"],
     "pyravert: --dicom-attributes: OUT is a folder, not a JSON file"),
    ("the batch's attributes not JSON", ["a.mvx"], {"OUT/batch.json": BAD_SYNTAX.encode()},
     ["SRC", "DEST", "--mode", "dicom", "--dicom-attributes", "OUT/batch.json"],
     f"pyravert: --dicom-attributes: OUT/batch.json:3:26: {BAD_SYNTAX_WHY}"),
    ("a slide's attributes not JSON", ["a.mvx", "b.mvx"], {"SRC/b.json": BAD_SYNTAX.encode()},
     ["SRC", "DEST", "--mode", "dicom"], f"pyravert: SRC/b.json:3:26: {BAD_SYNTAX_WHY}"),
    ("a slide's attributes cut short, column in characters", ["a.mvx"],
     {"SRC/a.json": '{"PatientName": "Zoë", '.encode()}, ["SRC", "DEST", "--mode", "dicom"],
     "pyravert: SRC/a.json:1:24: not valid JSON: syntax error while parsing object key - "
     "unexpected end of input; expected string literal"),
    ("a slide's attributes in ISO-8859-1", ["a.mvx"],
     {"SRC/a.json": b'{"PatientName": "M\xfcller^Anna"}'}, ["SRC", "DEST", "--mode", "dicom"],
     "pyravert: SRC/a.json: not UTF-8: the byte 0xFC at offset 18"),
    ("a slide's attributes too deep", ["a.mvx"], {"SRC/a.json": b'{"a": ' + b"[" * 9 + b"]" * 9 + b"}"},
     ["SRC", "DEST", "--mode", "dicom"],
     "pyravert: SRC/a.json: nested deeper than 8 levels at offset 13"),
    ("two slides' attributes bad", ["a.mvx", "b.mvx"],
     {"SRC/a.json": b"{", "SRC/b.json": b"[}"}, ["SRC", "DEST", "--mode", "dicom"],
     "pyravert: SRC/a.json:1:2: not valid JSON: syntax error while parsing object key - "
     "unexpected end of input; expected string literal (and 1 more attribute file of the "
     "batch)"),
]


class Usage(unittest.TestCase):
    def test_a_usage_error_is_one_line_and_the_hint_exit_2_nothing_written(self):
        for name, names, files, args, line in USAGE:
            with self.subTest(name):
                src, dest = folders()
                out = tempfile.mkdtemp(dir=WORK)
                slides(src, names)
                swap = lambda a: a.replace("SRC", src).replace("DEST", dest).replace("OUT", out)
                for path, data in files.items():
                    with open(swap(path), "wb") as f:
                        f.write(data)
                before = sorted(os.listdir(src))
                result = cli(*map(swap, args), cwd=WORK, timeout=120)
                self.assertEqual(result.returncode, 2, result.stderr)
                # The lines name no DEST: the word is the message's own.
                shown = line.replace("SRC", src).replace("OUT", out)
                self.assertEqual(result.stderr.splitlines(), [shown, HINT])
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(sorted(os.listdir(src)), before)

    def test_a_slide_of_another_shard_is_not_checked(self):
        # Shard 1 of 2 converts b.mvx only: a.json is not its to read.
        src, dest = folders()
        slides(src, ["a.mvx", "b.mvx"])
        with open(os.path.join(src, "a.json"), "w") as f:
            f.write(BAD_SYNTAX)
        result = cli(src, dest, "--mode", "dicom", "--shard", "1/2", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 slide(s) converted", result.stderr)
        result = cli(src, dest, "--mode", "dicom", "--shard", "0/2", timeout=120)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.splitlines()[0],
                         f"pyravert: {src}/a.json:3:26: {BAD_SYNTAX_WHY}")

    def test_operands_after_double_dash_may_begin_with_a_dash(self):
        src = os.path.join(WORK, "-slides")
        dest = os.path.join(WORK, "--out")
        os.mkdir(src)
        os.mkdir(dest)
        slides(src, ["a.mvx"])
        result = cli("--mode", "tif", "--", "-slides", "--out", cwd=WORK, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 slide(s) converted", result.stderr)
        info = subprocess.run(["tiffinfo", os.path.join(dest, "a.tif")], capture_output=True,
                              text=True)
        self.assertEqual(info.returncode, 0, info.stderr)

    def test_help_names_the_flags_and_exit_codes(self):
        result = cli("--help")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")
        for text in ["--verify", "--fluorescence", "--skip-existing", "--threads N", "--shard I/N",
                     "--shard slurm", "--quiet", "--json", "pyravert report SOURCE DEST",
                     "[--] SOURCE DEST", "-V, --version", "Exit status: 0",
                     "1 when a slide failed, no\nslide was found", "2 for a usage error",
                     "Options by mode: --dicom-attributes applies to mode dicom only"]:
            self.assertIn(text, result.stdout)
        self.assertEqual(cli("-h").stdout, result.stdout)

    def test_version_is_the_project_version(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(Pyravert VERSION (\S+)", f.read()).group(1)
        for flag in ["--version", "-V"]:
            with self.subTest(flag):
                result = cli(flag)
                self.assertEqual((result.returncode, result.stdout), (0, f"pyravert {version}\n"))


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
# An option as the texts write it: one or two dashes and a letter, not inside a word or a
# number ("N-1", "de-identified", "-105").
OPTION = re.compile(r"(?<![\w\-])--?[A-Za-z][A-Za-z-]*")


def options_in(text):
    # roff writes a dash as \-; lines about `pyravert report` name its own options, and an
    # example of an unknown one is none.
    text = re.sub(r"unknown option '[^']*'", "", text.replace("\\-", "-"))
    return {m.group(0) for line in text.splitlines() if "pyravert report" not in line
            for m in OPTION.finditer(line)}


class OptionsAgree(unittest.TestCase):
    """--help, the README's section on the command and the man page name the same options, so
    that none of them can fall behind the others."""

    @classmethod
    def setUpClass(cls):
        cls.help = options_in(cli("--help").stdout)
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        # The section of the command: from "The tools" to the slide maker's synopsis.
        start = readme.index("## The tools\n")
        cls.readme = options_in(readme[start:readme.index("build/bin/mvxslide synth", start)])
        with open(os.path.join(ROOT, "packaging", "man", "pyravert.1.in"), encoding="utf-8") as f:
            cls.template = f.read()
        cls.page = os.path.join(os.path.dirname(BIN), "packaging", "man", "pyravert.1")

    def test_help_names_the_options_it_reads(self):
        for option in ["--mode", "--verify", "--dicom-attributes", "--no-label", "-V", "-h", "-q"]:
            self.assertIn(option, self.help)

    def test_the_readme_names_every_option_of_help_and_no_other(self):
        self.assertEqual(sorted(self.help - self.readme), [], "in --help, not in the README")
        self.assertEqual(sorted(self.readme - self.help), [], "in the README, not in --help")

    def test_the_man_page_names_every_option_of_help_and_no_other(self):
        # The template takes the options from --help; what it says itself names no other.
        self.assertIn("@HELP@", self.template)
        self.assertEqual(sorted(options_in(self.template) - self.help), [])
        with open(self.page, encoding="utf-8") as f:
            page = options_in(f.read())
        self.assertEqual(sorted(self.help - page), [], "in --help, not in the built page")
        self.assertEqual(sorted(page - self.help), [], "in the built page, not in --help")


def slides(src, names):
    for name in names:
        if name.startswith("bad"):
            with open(os.path.join(src, name), "wb") as f:
                f.write(b"not a slide")
        else:
            synth(os.path.join(src, name))


def dest_files(dest):
    # Without the destination's claims folder, which the library's own tests look at.
    return sorted(n for n in os.listdir(dest) if n != ".pyravert-claims")


# name, slides in SOURCE, arguments (SRC and DEST stand for the folders), exit code, text the
# standard error holds, the files DEST holds afterwards.
CASES = [
    ("no slide in the folder", [], ["SRC", "DEST"], 1, "no slides (.mvx or .mvxf) found", []),
    ("only MVXF slides for an MVX mode", ["f.mvxf"], ["SRC", "DEST", "--mode", "tif"], 2,
     "--mode tif converts MVX slides only; add --fluorescence", []),
    ("only MVX slides for mode none", ["a.mvx"], ["SRC", "DEST", "--mode", "0", "--fluorescence"],
     2, "--mode none converts no MVX slide", []),
    ("a mode that is no conversion", ["a.mvx"], ["SRC", "DEST", "--mode", "4"], 2, "--mode needs",
     []),
    ("shard past the count", ["a.mvx"], ["SRC", "DEST", "--shard", "4/4"], 2, "below N", []),
    ("shard without a value", ["a.mvx"], ["SRC", "DEST", "--shard"], 2, "--shard needs", []),
    ("slurm shard outside a job array", ["a.mvx"], ["SRC", "DEST", "--shard", "slurm"], 2,
     "SLURM_ARRAY_TASK_ID", []),
    ("one slide file", ["a.mvx", "b.mvx"], ["SRC/a.mvx", "DEST"], 0, "1 slide(s) converted",
     ["MVXTIFF.json", "MVXTIFF.txt", "a.svs"]),
    ("one MVXF slide without fluorescence", ["f.mvxf"], ["SRC/f.mvxf", "DEST"], 2,
     "add --fluorescence", []),
    ("one MVXF slide", ["f.mvxf"], ["SRC/f.mvxf", "DEST", "--fluorescence"], 0,
     "1 slide(s) converted", ["MVXTIFF.json", "MVXTIFF.txt", "f.qptiff"]),
    ("a file that is no slide", ["a.mvx"], ["SRC/MVXTIFF.txt", "DEST"], 2,
     "neither a folder nor a slide", []),
    ("a shard of the slides", ["a.mvx", "b.mvx", "c.mvx"], ["SRC", "DEST", "--shard", "1/2"], 0,
     "1 slide(s) converted", ["MVXTIFF.shard-1-of-2.json", "MVXTIFF.shard-1-of-2.txt", "b.svs"]),
    ("a shard without slides", ["a.mvx", "b.mvx"], ["SRC", "DEST", "--shard", "3/4"], 0,
     "shard 3 of 4 has no slide (the batch has 2)", []),
    ("quiet: failures and the summary", ["a.mvx", "bad.mvx"], ["SRC", "DEST", "--quiet"], 1,
     "FAILED    SRC/bad.mvx", ["MVXTIFF.json", "MVXTIFF.txt", "a.svs"]),
    ("a destination that is missing", ["a.mvx"], ["SRC", "DEST/absent"], 1,
     "destination folder DEST/absent does not exist", []),
    ("values attached with =", ["a.mvx", "b.mvx"],
     ["SRC", "DEST", "--mode=tif", "--shard=0/2", "--threads=2"], 0, "1 slide(s) converted",
     ["MVXTIFF.shard-0-of-2.json", "MVXTIFF.shard-0-of-2.txt", "a.tif"]),
    ("a slide whose set would be the results file", ["MVXTIFF.json.mvx", "a.mvx"],
     ["SRC", "DEST", "--mode", "dicom"], 1,
     "its output DEST/MVXTIFF.json would replace the batch's results file (code -101)",
     ["MVXTIFF.json", "MVXTIFF.txt", "a"]),
]


class Cases(unittest.TestCase):
    def test_arguments_exit_codes_messages_and_files(self):
        for name, names, args, code, text, files in CASES:
            with self.subTest(name):
                src, dest = folders()
                slides(src, names)
                if name == "a file that is no slide":
                    open(os.path.join(src, "MVXTIFF.txt"), "w").close()
                swap = lambda a: a.replace("SRC", src).replace("DEST", dest)
                result = cli(*map(swap, args), timeout=120)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(swap(text), result.stderr)
                if code == 2:
                    self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)
                    self.assertEqual(result.stderr.splitlines()[1], HINT)
                self.assertEqual(dest_files(dest), files)
                if name.startswith("quiet"):
                    self.assertNotIn("  OK ", result.stderr)
                    self.assertNotIn("slide 1 of", result.stderr)
                    self.assertIn("1 slide(s) converted, 1 failed", result.stderr)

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

    def test_names_are_printed_with_controls_and_invalid_bytes_as_hex(self):
        # Names are bytes: a newline, an escape sequence, a C1 control, ISO-8859-1. Each shows
        # as \xHH in every line the command prints, so none can forge a line or move the cursor.
        src, dest = folders()
        names = {b"x\nerror:-3\n.mvx": "x\\x0Aerror:-3\\x0A",
                 b"\x1b[2Jwipe.mvx": "\\x1B[2Jwipe",
                 b"c1\xc2\x85.mvx": "c1\\xC2\\x85",
                 b"caf\xe9.mvx": "caf\\xE9",
                 "caf\u00e9-utf8.mvx".encode(): "caf\u00e9-utf8"}
        synth(os.path.join(src, "a.mvx"))
        for name in names:
            shutil.copyfile(os.path.join(src, "a.mvx"), os.path.join(os.fsencode(src), name))
        os.remove(os.path.join(src, "a.mvx"))
        result = subprocess.run([PYRAVERT, src, dest, "--mode", "svs"], capture_output=True,
                                timeout=120)
        err = result.stderr.decode("utf-8", "strict")  # every byte printed is valid UTF-8
        self.assertEqual(result.returncode, 0, err)
        for shown in names.values():
            self.assertIn(f"  OK        {src}/{shown}.mvx -> {dest}/{shown}.svs", err)
        lines = err.splitlines()
        self.assertEqual(len([l for l in lines if l.startswith("  OK ")]), 5, err)
        self.assertEqual([l for l in lines if not re.match(r"(  OK  |slide \d of 5 |5 slide)", l)],
                         [], "no line but the slides', the progress and the summary")
        for line in lines:
            self.assertIsNone(re.search(r"[\x00-\x1f\x7f-\x9f]", line), repr(line))
        self.assertIn("5 slide(s) converted", err)
        # The command's own messages show names the same way.
        missing = cli(os.path.join(src, "no\nsuch"), dest)
        self.assertEqual(missing.returncode, 1, missing.stderr)
        self.assertIn(f"pyravert: source folder {src}/no\\x0Asuch does not exist",
                      missing.stderr)
        self.assertEqual(missing.stderr.count("\n"), 1, missing.stderr)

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
                         r"\((\d+) missing, (\d+) repaired tiles; \d+ ms\): (.*)$", result.stderr)
        self.assertIsNotNone(line, result.stderr)
        missing = int(line.group(3))
        self.assertGreater(missing, 0)
        self.assertEqual(line.group(5), f"{missing} tile(s) missing, written blank")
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


class Results(unittest.TestCase):
    def test_json_summary_and_results_file(self):
        # Both kinds of job print their own lines on standard output; --json's document is all
        # that reaches it.
        src, dest = folders()
        slides(src, ["a.mvx", "bad.mvx", "f.mvxf"])
        synth(os.path.join(src, "holes.mvx"), "--missing", "0.3", "--seed", "7", width=1500,
              height=1200)
        for mode, out in [("svs", "a.svs"), ("dicom", "a")]:
            with self.subTest(mode=mode):
                result = cli(src, dest, "--mode", mode, "--fluorescence", "--json", timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                document = json.loads(result.stdout)
                with open(os.path.join(dest, "MVXTIFF.json")) as f:
                    text = f.read()
                self.assertEqual(text, result.stdout, "the file holds the same document")
                # Laid out so that a slide is added by rewriting the tail only: the batch's
                # fields, then a line per slide, then what changes as slides end.
                lines = text.splitlines()
                self.assertEqual(lines[1], ' "slides": [')
                self.assertNotIn('"ended"', lines[0])
                self.assertEqual([json.loads(l.rstrip(",")) for l in lines[2:-2]],
                                 document["slides"])
                self.assertEqual(lines[-2], " ],")
                self.assertEqual(list(json.loads("{" + lines[-1])),
                                 ["totals", "ended", "complete", "interrupted", "endedEpochMs"])
                self.assertFalse(document["interrupted"])
                self.assertEqual(document["format"], "pyravert-batch-results")
                self.assertEqual(document["version"], 1)
                self.assertEqual((document["source"], document["destination"]), (src, dest))
                self.assertEqual((document["mode"], document["fluorescence"], document["shard"]),
                                 ({"svs": 1, "dicom": 5}[mode], True, None))
                self.assertTrue(document["complete"])
                self.assertRegex(document["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertGreaterEqual(document["ended"], document["started"])
                self.assertGreaterEqual(document["endedEpochMs"], document["startedEpochMs"])
                by_name = {s["name"]: s for s in document["slides"]}
                # Sorted by name, whatever the kind.
                self.assertEqual(list(by_name), ["a.mvx", "bad.mvx", "f.mvxf", "holes.mvx"])
                a, bad, holes, f = (by_name[n] for n in ["a.mvx", "bad.mvx", "holes.mvx", "f.mvxf"])
                self.assertEqual((a["status"], a["code"], a["reason"]), ("converted", 0, ""))
                self.assertEqual(a["source"], os.path.join(src, "a.mvx"))
                self.assertEqual(a["bytesIn"], os.path.getsize(os.path.join(src, "a.mvx")))
                paths = [o["path"] for o in a["outputs"]]
                if mode == "svs":
                    self.assertEqual(paths, [os.path.join(dest, out)])
                else:
                    self.assertEqual(sorted(paths), sorted(
                        os.path.join(dest, out, n) for n in os.listdir(os.path.join(dest, out))))
                for o in a["outputs"]:
                    self.assertEqual(o["bytes"], os.path.getsize(o["path"]))
                self.assertEqual(a["bytesWritten"], sum(o["bytes"] for o in a["outputs"]))
                self.assertEqual((bad["status"], bad["code"], bad["outputs"], bad["bytesWritten"]),
                                 ("failed", -1, [], 0))
                self.assertIn("open", bad["reason"])
                self.assertEqual(holes["status"], "repaired")
                self.assertGreater(holes["missingTiles"], 0)
                self.assertIn("missing", holes["reason"])
                self.assertEqual((f["status"], f["mode"]), ("converted", 4))
                totals = document["totals"]
                self.assertEqual((totals["slides"], totals["converted"], totals["repaired"],
                                  totals["failed"], totals["skipped"]), (4, 2, 1, 1, 0))
                for key in ["bytesIn", "bytesWritten", "milliseconds"]:
                    self.assertEqual(totals[key], sum(s[key] for s in document["slides"]), key)
                info = subprocess.run(["tiffinfo", os.path.join(dest, "f.qptiff")],
                                      capture_output=True, text=True)
                self.assertEqual(info.returncode, 0, info.stderr)

    def test_shards_share_a_destination_and_cover_every_slide_once(self):
        src, dest = folders()
        names = [f"s{i}.mvx" for i in range(7)] + ["a.mvx", "a.mvxf", "bad.mvx"]
        slides(src, names)
        # A whole batch's log of an earlier run stays as it is.
        with open(os.path.join(dest, "MVXTIFF.txt"), "w") as f:
            f.write("the earlier batch\n")
        tasks = [subprocess.Popen([PYRAVERT, src, dest, "--mode", "qptiff", "--fluorescence",
                                   "--shard", f"{i}/3", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for i in range(3)]
        try:
            outs = [t.communicate(timeout=120) for t in tasks]
        finally:
            for t in tasks:
                if t.poll() is None:
                    t.kill()
                    t.wait()
        seen = []
        for i, (task, (out, err)) in enumerate(zip(tasks, outs)):
            document = json.loads(out)
            self.assertEqual(document["shard"], {"index": i, "count": 3})
            with open(os.path.join(dest, f"MVXTIFF.shard-{i}-of-3.json")) as f:
                self.assertEqual(json.load(f), document)
            with open(os.path.join(dest, f"MVXTIFF.shard-{i}-of-3.txt")) as f:
                log = f.read()
            mine = [s["name"] for s in document["slides"]]
            self.assertEqual(log.count("Using time : "), len(mine), log)
            for name in mine:
                self.assertIn(f"from  {src}/{name} to ", log)
            failed = [s["name"] for s in document["slides"] if s["status"] == "failed"]
            self.assertEqual(task.returncode, 1 if failed else 0, err)
            seen += mine
        self.assertEqual(sorted(seen), sorted(names), "every slide in exactly one shard")
        with open(os.path.join(dest, "MVXTIFF.txt")) as f:
            self.assertEqual(f.read(), "the earlier batch\n")
        # a.mvx and a.mvxf name one output: one shard has both and keeps it for a.mvx.
        results = {}
        for i in range(3):
            with open(os.path.join(dest, f"MVXTIFF.shard-{i}-of-3.json")) as f:
                results.update({s["name"]: s for s in json.load(f)["slides"]})
        self.assertEqual(results["a.mvxf"]["code"], -100)
        self.assertEqual(results["a.mvx"]["status"], "converted")
        self.assertEqual(results["bad.mvx"]["status"], "failed")
        for i in range(7):
            self.assertEqual(results[f"s{i}.mvx"]["status"], "converted")
        info = subprocess.run(["tiffinfo", os.path.join(dest, "a.qptiff")], capture_output=True,
                              text=True)
        self.assertIn("Samples/Pixel: 3", info.stdout, "the brightfield file")


    def test_a_task_killed_mid_batch_leaves_the_slides_it_finished(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        synth(os.path.join(src, "b.mvx"), width=12000, height=10000)
        path = os.path.join(dest, "MVXTIFF.shard-0-of-1.json")
        task = subprocess.Popen([PYRAVERT, src, dest, "--mode", "dicom", "--shard", "0/1",
                                 "--threads", "1", "--verify"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(path) and task.poll() is None and time.monotonic() < deadline:
                time.sleep(0.005)
            self.assertIsNone(task.poll(), "the task was still converting b.mvx")
            task.kill()
        finally:
            if task.poll() is None:
                task.kill()
            task.wait()
        with open(path) as f:
            document = json.load(f)
        self.assertEqual((document["complete"], document["ended"]), (False, None))
        self.assertEqual([(s["name"], s["status"]) for s in document["slides"]],
                         [("a.mvx", "converted")])
        self.assertEqual(document["totals"]["slides"], 1)
        self.assertEqual([n for n in os.listdir(dest) if ".tmp-" in n], [])


class SkipExisting(unittest.TestCase):
    def skip_run(self, src, dest, mode):
        result = cli(src, dest, "--mode", mode, "--skip-existing", "--json", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result, {s["name"]: s for s in json.loads(result.stdout)["slides"]}

    def test_complete_outputs_are_kept_and_incomplete_ones_converted_again(self):
        src, dest = folders()
        for name in ["a.mvx", "b.mvx"]:
            synth(os.path.join(src, name), width=1500, height=1200)
        self.assertEqual(cli(src, dest, "--mode", "svs").returncode, 0)
        before = {n: os.stat(os.path.join(dest, n)).st_mtime_ns for n in ["a.svs", "b.svs"]}
        result, by_name = self.skip_run(src, dest, "svs")
        for name in ["a", "b"]:
            self.assertIn(f"  SKIPPED   {src}/{name}.mvx: its output {dest}/{name}.svs is complete "
                          "already", result.stderr)
            entry = by_name[f"{name}.mvx"]
            self.assertEqual((entry["status"], entry["code"]), ("skipped", -104))
            self.assertEqual([o["path"] for o in entry["outputs"]], [f"{dest}/{name}.svs"])
        self.assertIn("0 slide(s) converted, 0 failed, 2 skipped", result.stderr)
        self.assertEqual({n: os.stat(os.path.join(dest, n)).st_mtime_ns for n in before}, before)

        # A DICOM set is complete only with every level file and no partial file.
        self.assertEqual(cli(src, dest, "--mode", "dicom").returncode, 0)
        levels = sorted(n for n in os.listdir(os.path.join(dest, "a")) if n.startswith("downsample-"))
        self.assertGreater(len(levels), 1, "a slide of several levels")
        _, by_name = self.skip_run(src, dest, "dicom")
        self.assertEqual([s["status"] for s in by_name.values()], ["skipped", "skipped"])
        os.remove(os.path.join(dest, "a", levels[-1]))
        with open(os.path.join(dest, "b", "." + levels[0] + ".partial"), "wb") as f:
            f.write(b"half a file")
        _, by_name = self.skip_run(src, dest, "dicom")
        self.assertEqual([s["status"] for s in by_name.values()], ["converted", "converted"])
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(dest, "a"))
                                if n.startswith("downsample-")), levels)
        check = subprocess.run(["dcmdump", "-q", os.path.join(dest, "a", levels[-1])],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)


class Progress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Long enough to convert that the progress is drawn several times.
        cls.src = tempfile.mkdtemp(dir=WORK)
        cls.long_name = "a-slide-whose-name-is-longer-than-the-terminal-is-wide-" + "x" * 30
        synth(os.path.join(cls.src, cls.long_name + ".mvx"), width=12000, height=10000)
        synth(os.path.join(cls.src, "b.mvx"), width=6000, height=5000)

    def test_on_a_terminal_the_line_never_outgrows_the_width(self):
        columns = 60
        dest = tempfile.mkdtemp(dir=WORK)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        task = subprocess.Popen([PYRAVERT, self.src, dest, "--mode", "dicom", "--threads", "1",
                                 "--verify"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=slave)
        os.close(slave)
        chunks = []
        try:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other end closed
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            task.wait(timeout=300)
        finally:
            if task.poll() is None:
                task.kill()
                task.wait()
            os.close(master)
        self.assertEqual(task.returncode, 0)
        text = b"".join(chunks).decode("utf-8", "replace")
        # Each redraw is CR, erase line, then the line, which must fit in one row so that the
        # next CR takes it back whole.
        drawn = [part.split("\r")[0].split("\n")[0] for part in text.split("\r\x1b[K")[1:]]
        progress = [line for line in drawn if line.startswith("slide ")]
        self.assertGreater(len(progress), 0, text)
        for line in progress:
            self.assertLess(len(line), columns, repr(line))
        self.assertTrue(any(self.long_name[:8] in line for line in progress), progress)
        self.assertIn("2 slide(s) converted", text)

    def test_off_a_terminal_a_line_per_slide_and_tenth_at_most(self):
        dest = tempfile.mkdtemp(dir=WORK)
        result = cli(self.src, dest, "--mode", "dicom", "--threads", "1", "--verify",
                     timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("\r", result.stderr)
        self.assertNotIn("\x1b", result.stderr)
        lines = [l for l in result.stderr.splitlines() if l.startswith("slide ")]
        self.assertGreater(len(lines), 0, result.stderr)
        steps = [re.match(r"slide (\d+) of 2 +(\d+)%", l).groups() for l in lines]
        keys = [(int(s), int(p) // 10) for s, p in steps]
        self.assertEqual(len(keys), len(set(keys)), lines)
        # --quiet draws none.
        quiet = cli(self.src, tempfile.mkdtemp(dir=WORK), "--mode", "dicom", "--quiet",
                    timeout=300)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stderr.count("\n"), 1, quiet.stderr)
        self.assertIn("2 slide(s) converted", quiet.stderr)


class Destination(unittest.TestCase):
    def test_a_log_that_is_a_link_is_refused(self):
        src, dest = folders()
        synth(os.path.join(src, "a.mvx"))
        target = os.path.join(WORK, "elsewhere.txt")
        open(target, "w").close()
        os.symlink(target, os.path.join(dest, "MVXTIFF.txt"))
        result = cli(src, dest)
        self.assertEqual(result.returncode, 1)
        self.assertIn("MVXTIFF.txt cannot be created or used", result.stderr)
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
