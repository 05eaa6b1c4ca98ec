"""What the Windows end-to-end tests share: the Windows programs run under wine (through
tools/windows/wine-run, in the build's prefix), the Linux reference build, slides made by the
Linux slide maker, scratch folders, processes stopped by their PID, and the readers that compare
outputs (tifffile, pydicom). Run by Debian's /usr/bin/python3, which has the readers."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

WIN_BIN = os.environ["PYRAVERT_WIN_BIN"]          # the Windows build's bin/ (DLLs, host.exe)
WINE_RUN = os.environ["PYRAVERT_WINE_RUN"]        # tools/windows/wine-run
LINUX_BIN = os.environ["PYRAVERT_LINUX_BIN"]      # the Linux build's bin/ (pyravert, mvxslide)
SCRATCH = os.environ.get("PYRAVERT_WIN_SCRATCH", tempfile.gettempdir())
HOST = os.path.join(WIN_BIN, "pyravert_win_host.exe")
DLL = os.path.join(WIN_BIN, "Pyravert.dll")
SKIP = 77
# 1: run the cases that wait for a fix too (their skip reason names the defect).
RUN_PENDING = os.environ.get("PYRAVERT_WIN_RUN_PENDING") == "1"

CONVERTED, REPAIRED, FAILED, SKIPPED = 0, 1, 2, 3
SMALL = dict(width=1300, height=900)      # 6 x 4 tiles at the base
# Big enough that one slide takes seconds under wine on one core, so a test can act mid-run.
MEDIUM = dict(width=9000, height=8000)
THREE_CHANNELS = "DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0"


def win(path):
    """A Linux path as wine names it (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Scratch:
    """A folder of the test's own under the build tree, removed when the test passed."""

    def __init__(self, name):
        os.makedirs(SCRATCH, exist_ok=True)
        self.path = tempfile.mkdtemp(prefix=name + "-", dir=SCRATCH)
        self.keep = False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None and not self.keep:
            for root, dirs, files in os.walk(self.path):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
                for f in files:
                    p = os.path.join(root, f)
                    if not os.path.islink(p):
                        os.chmod(p, 0o644)
            shutil.rmtree(self.path)
        elif kind is not None:
            print(f"kept {self.path} for a look", file=sys.stderr)

    def folder(self, *parts):
        p = os.path.join(self.path, *parts)
        os.makedirs(p, exist_ok=True)
        return p


def synth(path, width, height, seed=1, tile=256, channels=None, missing=None, subsampling=None):
    """A slide made by the Linux slide maker (the Windows conversions read the same bytes)."""
    args = [os.path.join(LINUX_BIN, "mvxslide"), "synth", path, "--width", str(width),
            "--height", str(height), "--tile", str(tile), "--seed", str(seed)]
    if channels:
        args += ["--channels", channels]
    if missing:
        args += ["--missing", str(missing)]
    if subsampling:
        args += ["--subsampling", subsampling]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def wine_args(args, codepage=1252):
    return [WINE_RUN, "--codepage", str(codepage)] + [str(a) for a in args]


def host(*args, codepage=1252, check=None, timeout=300):
    """Runs the C host under wine: `host("convert", SRC, DEST, 1, 0)`. The DLL goes first as a
    full Windows path. Returns (exit status, standard output as bytes)."""
    return run_windows([HOST, win(DLL)] + list(args), codepage=codepage, check=check,
                       timeout=timeout)


def host_tool(*args, codepage=1252, timeout=120):
    """The host's commands that load no DLL (signal, read)."""
    return run_windows([HOST, "-"] + list(args), codepage=codepage, timeout=timeout)


def run_windows(args, codepage=1252, check=None, timeout=300):
    with Process(wine_args(args, codepage)) as p:
        status = p.wait(timeout)
    out = p.stdout()
    if check is not None and status != check:
        raise AssertionError(f"{args[0]} exited {status}, not {check}:\n" +
                             out.decode("latin-1") + p.stderr().decode("latin-1"))
    return status, out


def linux_pyravert(*args):
    """The Linux reference command; returns its exit status."""
    return subprocess.run([os.path.join(LINUX_BIN, "pyravert")] + [str(a) for a in args],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode


class Process:
    """A child in a session of its own, stopped by its PID (SIGKILL) when the `with` block ends
    before it did, also on failure. A thread reads its standard output line by line, so that a
    test can act on what the host prints (its progress, `held EVENT`)."""

    def __init__(self, args):
        self.args = [str(a) for a in args]
        self.proc = None
        self.out = []
        self.lines = queue.Queue()
        self.err_file = None

    def __enter__(self):
        self.err_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.err_file,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            self.out.append(raw)
            self.lines.put(raw)
        self.lines.put(None)

    def wait_for(self, predicate, timeout=120):
        """The first line (bytes) of standard output for which predicate holds."""
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                raise AssertionError("the host ended before the line awaited:\n" +
                                     b"".join(self.out).decode("latin-1"))
            if predicate(line):
                return line

    def kill(self):
        """SIGKILL by PID: the Windows process ends as TerminateProcess would end it."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def wait(self, timeout=300):
        status = self.proc.wait(timeout)
        self.reader.join(timeout)
        return status

    def stdout(self):
        return b"".join(self.out)

    def stderr(self):
        self.err_file.seek(0)
        return self.err_file.read()

    def __exit__(self, kind, value, trace):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.reader.join(10)
        self.err_file.close()


def slide_lines(out):
    """The host's `slide` lines as dicts (index, count, mode, status, code, outputs, missing,
    repaired, reason), each with the `source` and `output` lines that follow it."""
    slides = []
    for line in out.split(b"\n"):
        line = line.rstrip(b"\r")
        if line.startswith(b"slide "):
            f = line.split(b" ", 9)
            slides.append(dict(index=int(f[1]), count=int(f[2]), mode=int(f[3]),
                               status=int(f[4]), code=int(f[5]), outputCount=int(f[6]),
                               missing=int(f[7]), repaired=int(f[8]),
                               reason=f[9] if len(f) > 9 else b"", outputs=[]))
        elif line.startswith(b"source ") and slides:
            slides[-1]["source"] = line[7:]
        elif line.startswith(b"output ") and slides:
            slides[-1]["outputs"].append(line[7:])
    return slides


def result_of(out):
    for line in out.split(b"\n"):
        if line.startswith(b"result "):
            return int(line.split()[1])
    raise AssertionError("no result line:\n" + out.decode("latin-1"))


def log_entries(dest, name="MVXTIFF.txt"):
    """The log's bytes, and its `from  ` lines."""
    with open(os.path.join(dest, name), "rb") as f:
        data = f.read()
    return data, [l for l in data.split(b"\n") if l.startswith(b"from  ")]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main(cases):
    """Runs the case named by argv[1] (or every case): a function that returns None when it
    passed, or a skip reason (exit 77). A failure is an AssertionError (exit 1)."""
    names = sys.argv[1:] or list(cases)
    skipped = []
    for name in names:
        print(f"== {name}", flush=True)
        why = cases[name]()
        if why:
            print(f"SKIPPED {name}: {why}", flush=True)
            skipped.append(name)
        else:
            print(f"ok {name}", flush=True)
    sys.exit(SKIP if skipped and len(skipped) == len(names) else 0)
