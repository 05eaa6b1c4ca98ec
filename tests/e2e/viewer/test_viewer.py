#!/usr/bin/python3
"""DICOM sets in a web viewer, as a pathologist opens them from an archive: slides converted by
the command-line host (mode 5), stored in Orthanc with its DICOMweb plug-in, and shown by
dicom-microscopy-viewer in headless Chromium.

The sets: a batch of two slides (a: 3000 x 2000, b: 2200 x 1400, both with label and macro)
and a slide c converted with --no-label.

- The viewer: a page served on 127.0.0.1 (this script's own HTTP server, which also passes
  /dicom-web on to Orthanc, so that the page and DICOMweb share one origin) loads the viewer's
  browser bundle and, through dicomweb-client, shows each set: the VOLUME pyramid in a
  VolumeImageViewer, the overview in an OverviewImageViewer, the label in a LabelImageViewer.
  Each must load with no error in the browser's console, no uncaught page error, no failed
  request and no HTTP error, and each viewport's screenshot must show the slide: the share of
  its pixels that are not the page's background and their spread (standard deviation) above
  bounds derived from the set's own pixels (`screenshot_bounds`). The statistics are printed;
  the screenshots stay in PYRAVERT_VIEWER_SHOTS for a person to look at.
- WADO-RS: every frame of every level file, fetched as
  studies/S/series/S/instances/I/frames/N, is byte for byte the frame of our file (pydicom).
- The archive: the VOLUME instances it serves are the slide's levels (the DICOM job writes the
  levels the TIFF job does); one study per converted study (QIDO /studies); converting the same
  slides again into a fresh folder and storing that too leaves the studies and the number of
  instances as they were (a set's UIDs follow from the slide and the settings); the --no-label
  set holds no LABEL and no OVERVIEW instance.

Nothing is fetched from outside: the npm packages pinned by package.json and package-lock.json
beside this script (dicom-microscopy-viewer, dicomweb-client, puppeteer-core) are installed
with `npm ci` into PYRAVERT_VIEWER_NPM in the build folder, once (a second run finds the pinned
tree and skips npm). Then the script runs itself again in network and PID namespaces of its
own (with its own /proc), whose only interface is loopback: Orthanc 1.10 binds every address, and in there nothing
else reaches it. Orthanc (HTTP 18640, DICOM 18641; 18644 and 18645 for the re-run's archive),
the page server (18642) and Chromium (DevTools on 18643) bind 127.0.0.1; each process is
stopped by its PID when the tests end, pass or fail, and dies with the test if that is killed
(PR_SET_PDEATHSIG; the PID namespace ends with it too).

Environment: PYRAVERT_BIN (pyravert, mvxslide), PYRAVERT_VIEWER_NPM (where the npm tree goes),
PYRAVERT_VIEWER_SHOTS (where the screenshots go).
"""
import email.parser
import email.policy
import hashlib
import http.server
import io
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import numpy as np
import pydicom
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import orthanc_server  # noqa: E402  Orthanc as the e2e tests start it

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ["PYRAVERT_BIN"]
NPM_DIR = os.environ["PYRAVERT_VIEWER_NPM"]
SHOTS = os.environ["PYRAVERT_VIEWER_SHOTS"]
NODE_MODULES = os.path.join(NPM_DIR, "node_modules")

DICOMWEB_PLUGIN = "/usr/share/orthanc/plugins/libOrthancDicomWeb.so"  # orthanc-dicomweb
CHROMIUM = "/usr/bin/chromium"
NODE = shutil.which("node") or "/usr/bin/node"
ORTHANC_HTTP, ORTHANC_DICOM, PAGE_PORT, DEVTOOLS_PORT = 18640, 18641, 18642, 18643
RERUN_HTTP, RERUN_DICOM = 18644, 18645
IN_NAMESPACE = "PYRAVERT_VIEWER_NETNS"  # set once the script runs in its own namespaces
START_SECONDS = 30
STOP_SECONDS = 15
DRIVE_SECONDS = 240

TILE = 256
BATCH = [  # one run of the command: sets with label and macro
    dict(name="a", width=3000, height=2000, extra=["--seed", "5"]),
    dict(name="b", width=2200, height=1400, extra=["--seed", "9", "--scale", "20",
                                                    "--mpp", "0.5"]),
]
NO_LABEL = [dict(name="c", width=2400, height=1600, extra=["--seed", "13"])]

VIEWPORT = 512  # the page's viewports are this many CSS pixels square (viewer.html)
BACKGROUND = (0, 255, 0)  # the page's colour behind the viewers (viewer.html)
# A pixel further than this (sum over R, G, B) from the page's green is the viewer's drawing.
# The slides are pink, grey, white, black and navy; none comes within 200 of pure green.
BACKGROUND_DISTANCE = 120

# The npm packages and the versions package.json pins; `npm ci` installs exactly the lock's.
with open(os.path.join(HERE, "package.json")) as f:
    # The registry's packages at their exact versions; a "file:" entry is one of ours.
    PINS = {name: version for name, version in json.load(f)["dependencies"].items()
            if not version.startswith("file:")}
# OpenLayers (inside the viewer) names a Zarr reader, zarrita, that the page never loads: the
# viewer runs from its prebuilt browser bundle. An empty package of ours stands in for it
# (package.json's override), so the pinned tree holds only what the test runs.
STAND_INS = ["unused-zarrita"]


def run(*args, timeout=300, cwd=None):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                            timeout=timeout, cwd=cwd)
    if result.returncode != 0:
        raise AssertionError(f"{args} exited {result.returncode}:\n{result.stdout}\n"
                             f"{result.stderr}")
    return result


def level_sizes(width, height, tile=TILE):
    """The levels the TIFF job writes, and so the DICOM set: while both sides exceed the tile,
    then one last level, the first size with a side no longer than the tile."""
    sizes = [(width, height)]
    while width > tile and height > tile:
        width, height = width // 2, height // 2
        sizes.append((width, height))
    return sizes


die_with_parent = orthanc_server.die_with_parent


def stop(process, group=False):
    """Stops a process this script started, by its PID (its process group's, for a browser
    whose helpers share it): SIGTERM, then SIGKILL after STOP_SECONDS."""
    if process.poll() is None:
        try:
            if group:
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.terminate()
            process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    if group:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # helpers left behind by a stopped browser
        except ProcessLookupError:
            pass
    elif process.poll() is None:
        process.kill()
    process.wait()


# --- npm: the pinned tree in the build folder -------------------------------------------------

def lock_digest():
    digest = hashlib.sha256()
    for name in ["package.json", "package-lock.json"] + [f"{d}/package.json" for d in STAND_INS]:
        with open(os.path.join(HERE, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def installed_versions():
    versions = {}
    for name in PINS:
        try:
            with open(os.path.join(NODE_MODULES, name, "package.json")) as f:
                versions[name] = json.load(f)["version"]
        except OSError:
            versions[name] = None
    return versions


def ensure_npm_tree():
    """`npm ci` from the lock into NPM_DIR, unless the tree installed from this very lock is
    there already. Install scripts are not run: none of the packages needs one (puppeteer-core
    downloads no browser; Debian's Chromium is the one driven)."""
    stamp = os.path.join(NPM_DIR, "installed-from.sha256")
    want = lock_digest()
    try:
        with open(stamp) as f:
            if f.read().strip() == want and installed_versions() == PINS:
                print(f"npm tree in {NPM_DIR} is the pinned one; npm not run", flush=True)
                return
    except OSError:
        pass
    os.makedirs(NPM_DIR, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(NPM_DIR, name))
    for folder in STAND_INS:
        os.makedirs(os.path.join(NPM_DIR, folder), exist_ok=True)
        shutil.copyfile(os.path.join(HERE, folder, "package.json"),
                        os.path.join(NPM_DIR, folder, "package.json"))
    started = time.monotonic()
    run("npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error",
        timeout=600, cwd=NPM_DIR)
    print(f"npm ci into {NPM_DIR}: {time.monotonic() - started:.1f} s", flush=True)
    got = installed_versions()
    if got != PINS:
        raise AssertionError(f"npm installed {got}, package.json pins {PINS}")
    with open(stamp, "w") as f:
        f.write(want + "\n")


# --- Orthanc ----------------------------------------------------------------------------------

class Archive(orthanc_server.Orthanc):
    """Orthanc with the DICOMweb plug-in."""

    def __init__(self, scratch, http_port, dicom_port):
        super().__init__(scratch, "pyravert-viewer", http_port, dicom_port, [DICOMWEB_PLUGIN],
                         {"DicomWeb": {"Enable": True, "Root": "/dicom-web/"}})


def multipart_parts(content_type, body):
    """The bodies of a multipart/related answer, in order."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    return [part.get_payload(decode=True) for part in message.iter_parts()]


# --- the page and its server ------------------------------------------------------------------

def make_page(folder):
    """The page and the viewer's files, in a folder of the build tree the server serves."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "lib"))
    shutil.copyfile(os.path.join(HERE, "viewer.html"), os.path.join(folder, "viewer.html"))
    os.symlink(os.path.join(NODE_MODULES, "dicom-microscopy-viewer", "dist"),
               os.path.join(folder, "lib", "dicom-microscopy-viewer"))
    os.symlink(os.path.join(NODE_MODULES, "dicomweb-client", "build"),
               os.path.join(folder, "lib", "dicomweb-client"))


class PageServer:
    """The page's origin on 127.0.0.1: files from the page folder, and /dicom-web passed on to
    Orthanc with the browser's Host header, so that the URIs Orthanc writes into its answers
    (bulk data of the metadata) point back at this origin. Serves from a thread of this
    process; every request and its status is kept for the tests."""

    def __init__(self, folder, port, archive_url):
        self.requests = []
        server = self
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        class Handler(http.server.SimpleHTTPRequestHandler):
            extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                              ".wasm": "application/wasm", ".js": "text/javascript"}

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def do_GET(self):
                if not self.path.startswith("/dicom-web/"):
                    return super().do_GET()
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() in ("accept", "host")}
                request = urllib.request.Request(archive_url + self.path, headers=headers)
                try:
                    with opener.open(request, timeout=30) as answer:
                        status, body = answer.status, answer.read()
                        content_type = answer.headers.get("Content-Type", "")
                except urllib.error.HTTPError as e:
                    status, body = e.code, e.read()
                    content_type = e.headers.get("Content-Type", "text/plain")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_request(self, code="-", size="-"):
                server.requests.append((self.command, self.path, int(code)))

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{port}"

    def stop(self):
        self.httpd.shutdown()
        self.thread.join()
        self.httpd.server_close()


def helpers_of(home):
    """PIDs of the processes whose arguments name the folder `home`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if home.encode() in f.read():
                        pids.append(int(entry))
            except OSError:
                pass  # ended meanwhile
    return pids


class Browser:
    """Debian's Chromium, headless, its own profile and HOME; DevTools on 127.0.0.1 only. It
    reaches nothing but loopback (the namespace has nothing else). WebGL, which the volume
    viewer draws with, comes from SwiftShader, Chromium's software renderer."""

    def __init__(self, home):
        self.home = home
        args = [CHROMIUM, "--headless=new", "--no-sandbox", "--use-angle=swiftshader",
                "--enable-unsafe-swiftshader", f"--user-data-dir={home}/profile",
                "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--remote-debugging-address=127.0.0.1",
                f"--remote-debugging-port={DEVTOOLS_PORT}", "about:blank"]
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": home,
               "XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache"}
        self.log_path = os.path.join(home, "chromium.log")
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        preexec_fn=die_with_parent, start_new_session=True)
        self.endpoint = self._devtools_endpoint()

    def _devtools_endpoint(self):
        """Chromium's line `DevTools listening on ws://...`, read from its standard error (the
        rest goes to its log)."""
        deadline = time.monotonic() + START_SECONDS
        seen = b""
        with open(self.log_path, "wb") as log:
            while b"DevTools listening on " not in seen:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.process.stderr], [], [], left)[0]:
                    raise RuntimeError(f"Chromium did not open DevTools in {START_SECONDS} s")
                chunk = os.read(self.process.stderr.fileno(), 1 << 16)
                if not chunk:
                    raise RuntimeError(f"Chromium exited: {seen.decode(errors='replace')}")
                seen += chunk
                log.write(chunk)
        line = seen.split(b"DevTools listening on ", 1)[1].split(b"\n", 1)[0]
        # What Chromium prints later goes to the log, not into a pipe nobody reads.
        self.copier = threading.Thread(target=self._copy_rest, daemon=True)
        self.copier.start()
        return line.decode().strip()

    def _copy_rest(self):
        with open(self.log_path, "ab") as log:
            shutil.copyfileobj(self.process.stderr, log)

    def stop(self):
        stop(self.process, group=True)
        # Chromium's crash handlers leave its process group; they are known by the profile
        # folder in their arguments (/proc is this PID namespace's own).
        for pid in helpers_of(self.home):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if hasattr(self, "copier"):
            self.copier.join()
        self.process.stderr.close()


def drive(browser, pages, shots):
    """Runs drive.cjs (puppeteer-core) over the pages: {name: url} -> {name: what it saw}."""
    command = [NODE, os.path.join(HERE, "drive.cjs"), NODE_MODULES, browser.endpoint, shots]
    command += [f"{name}={url}" for name, url in pages.items()]
    driver = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
    try:
        out, err = driver.communicate(timeout=DRIVE_SECONDS)
    finally:
        stop(driver)
    if driver.returncode != 0:
        raise AssertionError(f"drive.cjs exited {driver.returncode}:\n{err.decode()}")
    seen = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
    return {s["name"]: s for s in seen}


# --- our files, read by pydicom ----------------------------------------------------------------

def read_set(folder):
    """{file name: (data set, [frames as bytes])} of a set's folder."""
    files = {}
    for name in sorted(os.listdir(folder)):
        ds = pydicom.dcmread(os.path.join(folder, name))
        count = int(ds.get("NumberOfFrames", 1))
        frames = list(pydicom.encaps.generate_pixel_data_frame(ds.PixelData, count))
        files[name] = (ds, frames)
    return files


def flavor(ds):
    return ds.ImageType[2]


def picture(ds, frames):
    """The total pixel matrix of a file, assembled from its decoded frames."""
    columns, rows = int(ds.TotalPixelMatrixColumns), int(ds.TotalPixelMatrixRows)
    w, h = int(ds.Columns), int(ds.Rows)
    across = (columns + w - 1) // w
    canvas = Image.new("RGB", (across * w, ((rows + h - 1) // h) * h))
    for i, frame in enumerate(frames):
        with Image.open(io.BytesIO(frame)) as tile:
            canvas.paste(tile.convert("RGB"), ((i % across) * w, (i // across) * h))
    return np.asarray(canvas.crop((0, 0, columns, rows)))


def screenshot_statistics(path):
    """Share of the viewport's pixels that are the viewer's drawing (not the page's green) and
    the standard deviation of those pixels' values (R, G and B together)."""
    with Image.open(path) as image:
        pixels = np.asarray(image.convert("RGB")).astype(np.int32)
    distance = np.abs(pixels - np.array(BACKGROUND)).sum(axis=2)
    drawn = pixels[distance > BACKGROUND_DISTANCE]
    return {"share": float(len(drawn)) / distance.size,
            "std": float(drawn.std()) if len(drawn) else 0.0,
            "size": list(pixels.shape[1::-1])}


def drawn_region(path):
    """The screenshot's drawn area: the rows (columns) drawn over at least half as much as the
    most drawn row (column); controls such as the volume viewer's overview map take less."""
    with Image.open(path) as image:
        pixels = np.asarray(image.convert("RGB")).astype(np.int32)
    drawn = np.abs(pixels - np.array(BACKGROUND)).sum(axis=2) > BACKGROUND_DISTANCE
    if not drawn.any():
        return pixels[:0, :0]
    along_rows, along_columns = drawn.mean(axis=1), drawn.mean(axis=0)
    rows = np.flatnonzero(along_rows >= along_rows.max() / 2)
    columns = np.flatnonzero(along_columns >= along_columns.max() / 2)
    if len(rows) == 0 or len(columns) == 0:
        return pixels[:0, :0]
    return pixels[rows[0]:rows[-1] + 1, columns[0]:columns[-1] + 1]


def busier_side(image):
    """"left" or "right": the outer third of the image whose pixels vary more (an overview's
    label, printed black on white, against the glass at the other end)."""
    third = image.shape[1] // 3
    left = float(image[:, :third].astype(np.float64).std())
    right = float(image[:, image.shape[1] - third:].astype(np.float64).std())
    return "left" if left > right else "right"


def screenshot_bounds(image):
    """What a viewport showing `image` (the smallest level, the overview or the label as our
    file holds it) must at least show.

    Share: a viewer fits the image into the square viewport, so it covers
    min(side / width, side / height)^2 * width * height of side^2 pixels; the volume viewer
    zooms only to its pyramid's resolutions, which may halve each side of that once, so a
    quarter of the fitted share is the bound. Spread: the viewport shows the image scaled
    down, which averages away fine texture but keeps the slide's tissue and holes, the
    label's bars and the overview's glass; half the image's own standard deviation is the
    bound. A blank viewport, or one filled with one colour, has a spread of 0."""
    rows, columns = image.shape[:2]
    scale = min(VIEWPORT / columns, VIEWPORT / rows)
    fitted = min(1.0, scale * columns * scale * rows / VIEWPORT ** 2)
    return {"share": fitted / 4, "std": float(image.astype(np.float64).std()) / 2}


def in_own_namespaces():
    """Runs this script again in network and PID namespaces of its own, with no proxy
    settings; the script is the namespace's first process, so every process it starts ends
    with it."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env[IN_NAMESPACE] = "1"
    # root makes the namespaces directly; anyone else maps themselves to root in a user
    # namespace first. --kill-child: the script dies with unshare if that is killed.
    unshare = ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    unshare += [] if os.geteuid() == 0 else ["--map-root-user"]
    os.execvpe("unshare", unshare + ["--", sys.executable, os.path.abspath(__file__),
                                     *sys.argv[1:]], env)


# --- the tests ---------------------------------------------------------------------------------

WORLD = {}  # what setUpModule made


def convert(source, dest, *options):
    os.makedirs(dest)
    run(os.path.join(BIN, "pyravert"), source, dest, "--mode", "dicom", *options)


def setUpModule():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    work = tempfile.mkdtemp(prefix="pyravert_viewer_")
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    sources = {}
    for group, slides in (("batch", BATCH), ("nolabel", NO_LABEL)):
        sources[group] = os.path.join(work, "slides-" + group)
        os.makedirs(sources[group])
        for s in slides:
            run(os.path.join(BIN, "mvxslide"), "synth",
                os.path.join(sources[group], s["name"] + ".mvx"), "--width", s["width"],
                "--height", s["height"], "--tile", TILE, *s["extra"])
    convert(sources["batch"], os.path.join(work, "sets"))
    convert(sources["batch"], os.path.join(work, "sets-again"))
    convert(sources["nolabel"], os.path.join(work, "sets-nolabel"), "--no-label")
    sets = {}
    for s in BATCH:
        sets[s["name"]] = dict(slide=s, folder=os.path.join(work, "sets", s["name"]), label=True)
    for s in NO_LABEL:
        sets[s["name"]] = dict(slide=s, folder=os.path.join(work, "sets-nolabel", s["name"]),
                               label=False)
    for s in sets.values():
        s["files"] = read_set(s["folder"])
        first = next(iter(s["files"].values()))[0]
        s["study"], s["series"] = str(first.StudyInstanceUID), str(first.SeriesInstanceUID)
    WORLD.update(work=work, sets=sets, again=os.path.join(work, "sets-again"))


class ViewerTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work, cls.sets = WORLD["work"], WORLD["sets"]
        cls.archive = Archive(os.path.join(cls.work, "orthanc"), ORTHANC_HTTP, ORTHANC_DICOM)
        cls.addClassCleanup(cls.archive.stop)  # registered before anything else can fail
        cls.archive.wait_until_answering()
        cls.answers = {name: cls.archive.store(s["folder"]) for name, s in cls.sets.items()}

    def dicomweb(self, path, accept="application/dicom+json"):
        return self.archive.request("/dicom-web" + path, headers={"Accept": accept})

    def metadata(self, s):
        _, body = self.dicomweb(f"/studies/{s['study']}/series/{s['series']}/metadata")
        return json.loads(body)

    def test_archive_stores_every_file(self):
        for name, answers in sorted(self.answers.items()):
            for file, answer in answers.items():
                with self.subTest(set=name, file=file):
                    self.assertEqual(answer["Status"], "Success")
        self.assertEqual(int(self.archive.get("/statistics")["CountInstances"]),
                         sum(len(a) for a in self.answers.values()))

    def test_archive_serves_every_level_of_the_slide(self):
        for name, s in sorted(self.sets.items()):
            with self.subTest(set=name):
                volumes = sorted(((int(m["00480006"]["Value"][0]), int(m["00480007"]["Value"][0]))
                                  for m in self.metadata(s)
                                  if m["00080008"]["Value"][2] == "VOLUME"), reverse=True)
                self.assertEqual(volumes, level_sizes(s["slide"]["width"], s["slide"]["height"]))

    def test_one_study_per_converted_study(self):
        _, body = self.dicomweb("/studies")
        listed = sorted(study["0020000D"]["Value"][0] for study in json.loads(body))
        self.assertEqual(listed, sorted({s["study"] for s in self.sets.values()}))

    def test_no_label_set_holds_no_label_and_no_overview(self):
        for name, s in sorted(self.sets.items()):
            if s["label"]:
                continue
            with self.subTest(set=name):
                flavors = sorted(m["00080008"]["Value"][2] for m in self.metadata(s))
                self.assertNotIn("LABEL", flavors)
                self.assertNotIn("OVERVIEW", flavors)
                self.assertEqual(set(flavors), {"VOLUME"})

    def test_labelled_sets_hold_a_label_and_an_overview(self):
        # The other side of the --no-label check: the same query finds them where they are.
        for name, s in sorted(self.sets.items()):
            if s["label"]:
                with self.subTest(set=name):
                    flavors = [m["00080008"]["Value"][2] for m in self.metadata(s)]
                    self.assertEqual(flavors.count("LABEL"), 1)
                    self.assertEqual(flavors.count("OVERVIEW"), 1)

    def test_wado_rs_frames_are_the_files_frames(self):
        accept = 'multipart/related; type="application/octet-stream"; transfer-syntax=*'
        counted = 0
        for name, s in sorted(self.sets.items()):
            for file, (ds, frames) in s["files"].items():
                base = (f"/studies/{s['study']}/series/{s['series']}/instances/"
                        f"{ds.SOPInstanceUID}/frames/")
                for n, frame in enumerate(frames, start=1):
                    with self.subTest(set=name, file=file, frame=n):
                        headers, body = self.dicomweb(base + str(n), accept)
                        parts = multipart_parts(headers["Content-Type"], body)
                        self.assertEqual(len(parts), 1)
                        self.assertEqual(parts[0], frame)
                        counted += 1
        print(f"\nWADO-RS: {counted} frames byte-identical to the files' frames", flush=True)

    def test_viewer_shows_each_set(self):
        shots = SHOTS
        os.makedirs(shots, exist_ok=True)
        page_folder = os.path.join(NPM_DIR, "page")
        make_page(page_folder)
        server = PageServer(page_folder, PAGE_PORT, self.archive.url)
        self.addCleanup(server.stop)
        home = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        browser = Browser(home)
        self.addCleanup(browser.stop)
        pages = {name: f"{server.url}/viewer.html?" + urllib.parse.urlencode(
                     {"study": s["study"], "series": s["series"]})
                 for name, s in sorted(self.sets.items())}
        seen = drive(browser, pages, shots)
        running = helpers_of(home)
        self.assertIn(browser.process.pid, running)  # the scan below sees the browser's
        browser.stop()
        self.assertEqual(helpers_of(home), [], "Chromium left processes behind")
        print(f"\nscreenshots in {shots}", flush=True)
        for name, s in sorted(self.sets.items()):
            with self.subTest(set=name):
                self.check_page(name, s, seen[name])
        # The page's requests all reached this server and none failed.
        self.assertTrue(any("/frames/" in path for _, path, _ in server.requests))
        self.assertEqual([r for r in server.requests if r[2] >= 400], [])

    def check_page(self, name, s, page):
        for message in page["console"]:
            print(f"  {name}: console {message['type']}: {message['text']}", flush=True)
        self.assertIsNone(page["error"], page["error"])
        self.assertTrue(page["ready"])
        self.assertEqual(page["pageErrors"], [])
        self.assertEqual([m for m in page["console"] if m["type"] == "error"], [])
        self.assertEqual(page["failedRequests"], [])
        self.assertEqual(page["badAnswers"], [])
        state = page["state"]
        self.assertGreater(state["frames"]["started"], 0, "the volume viewer asked for no frame")
        self.assertEqual(state["frames"]["failed"], 0)
        self.assertEqual(state["requests"]["failed"], 0)
        want = ["volume", "overview", "label"] if s["label"] else ["volume"]
        self.assertEqual(state["viewers"], want)
        shown = {"volume": min((f for f in s["files"].values() if flavor(f[0]) == "VOLUME"),
                               key=lambda f: int(f[0].TotalPixelMatrixColumns))}
        for f in s["files"].values():
            if flavor(f[0]) in ("OVERVIEW", "LABEL"):
                shown[flavor(f[0]).lower()] = f
        for viewport in want:
            with self.subTest(viewport=viewport):
                image = picture(*shown[viewport])
                stats = screenshot_statistics(page["shots"][viewport])
                bounds = screenshot_bounds(image)
                print(f"  {name} {viewport:8}: share {stats['share']:.3f} (bound "
                      f"{bounds['share']:.3f}), std {stats['std']:.1f} (bound "
                      f"{bounds['std']:.1f}), {stats['size'][0]}x{stats['size'][1]} px",
                      flush=True)
                self.assertEqual(stats["size"], [VIEWPORT, VIEWPORT])
                self.assertGreater(stats["share"], bounds["share"])
                self.assertGreater(stats["std"], bounds["std"])
                if viewport == "label":
                    continue  # the label viewer turns labels upright by its own choice
                # Shown the way the file holds it, as readers of the .svs show the slide: not
                # turned a quarter (landscape stays landscape), the overview's label on the
                # side it is photographed on (not turned half way or mirrored).
                region = drawn_region(page["shots"][viewport])
                rows, columns = region.shape[:2]
                self.assertEqual(columns > rows, image.shape[1] > image.shape[0],
                                 f"drawn {columns} x {rows}, the image is "
                                 f"{image.shape[1]} x {image.shape[0]}")
                if viewport == "overview":
                    self.assertEqual(busier_side(region), busier_side(image))


class RerunTest(unittest.TestCase):
    """The same slides converted again into a fresh folder and stored beside the first
    conversion, in an archive of their own."""

    @classmethod
    def setUpClass(cls):
        cls.archive = Archive(os.path.join(WORLD["work"], "orthanc-rerun"), RERUN_HTTP,
                              RERUN_DICOM)
        cls.addClassCleanup(cls.archive.stop)
        cls.archive.wait_until_answering()

    def test_storing_a_reconversion_adds_no_study_and_no_instance(self):
        first = {name: s for name, s in WORLD["sets"].items() if s["label"]}
        for s in first.values():
            self.archive.store(s["folder"])
        studies = sorted(self.archive.get("/studies"))
        instances = int(self.archive.get("/statistics")["CountInstances"])
        self.assertEqual(len(studies), len({s["study"] for s in first.values()}))
        self.assertEqual(instances, sum(len(s["files"]) for s in first.values()))
        for name in first:
            answers = self.archive.store(os.path.join(WORLD["again"], name))
            for file, answer in answers.items():
                self.assertIn(answer["Status"], ("Success", "AlreadyStored"), f"{name}/{file}")
        differing = {}
        for name, s in first.items():
            again = read_set(os.path.join(WORLD["again"], name))
            for file, (ds, _) in s["files"].items():
                uids = [k for k in ("StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID")
                        if ds.get(k) != again[file][0].get(k)]
                if uids:
                    differing[f"{name}/{file}"] = uids
        self.assertEqual(sorted(self.archive.get("/studies")), studies,
                         f"UIDs that differ between the two conversions: {differing}")
        self.assertEqual(int(self.archive.get("/statistics")["CountInstances"]), instances,
                         f"UIDs that differ between the two conversions: {differing}")


if __name__ == "__main__":
    if os.environ.get(IN_NAMESPACE) != "1":
        ensure_npm_tree()
        in_own_namespaces()
    # The first process of its PID namespace gets no default action for SIGTERM: end as
    # killed, through the cleanups.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    unittest.main(verbosity=2)
