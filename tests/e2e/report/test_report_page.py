#!/usr/bin/python3
"""The report page of one mixed batch, opened in headless Chromium.

A batch of good, repaired, failed and fluorescence slides (one with a long name full of
characters HTML gives meaning to) is converted by pyravert in two shards, one to SVS and one
to DICOM sets. `pyravert report --html` writes the page; Chromium, driven over the DevTools
protocol on a pipe, loads it at phone and desktop widths and the test checks in the live page
that every slide has its row, every thumbnail decoded (naturalWidth above zero), the
fluorescence thumbnail is in colour, the failure's reason is shown, the totals are the
command's own summary of its two runs, the version and dates are the runs', each slide's size,
pixel size and magnification are what the slide was made with (and what OpenSlide and pydicom
read), a DICOM set's patient and accession are the ones its files hold, the total time is the
batch's, nothing is wider than a phone's screen, and the browser was asked for nothing but the
page itself. The screenshots of docs/report.md (a page of three slides at 1280 and 390 pixels
wide) go to PYRAVERT_REPORT_SHOTS.
"""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["PYRAVERT_BIN"]
SHOTS = os.environ.get("PYRAVERT_REPORT_SHOTS", "")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

LONG_NAME = "case 7 <b>&amp; \"quoted\" 'biopsy' " + "x" * 140 + ".mvx"
SLIDES = [  # name, mvxslide synth arguments
    ("brightfield.mvx", ["--width", "3000", "--height", "2000", "--scale", "20", "--mpp", "0.5",
                         "--seed", "6"]),
    ("damaged.mvx", ["--width", "2000", "--height", "1500", "--missing", "0.2", "--seed", "2"]),
    (LONG_NAME, ["--width", "1500", "--height", "1000", "--seed", "3"]),
    ("second.mvx", ["--width", "1800", "--height", "1200", "--seed", "4"]),
    ("fluorescence.mvxf", ["--width", "2000", "--height", "1500", "--channels",
                           "DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0", "--seed", "5"]),
]
CORRUPT = "corrupt.mvx"
# What mvxslide gives a slide unless told (its info prints them).
DEFAULT_SCALE, DEFAULT_MPP = 40, 0.25
ATTRIBUTES = {"PatientName": "Doe^Jane", "PatientID": "P-0042", "AccessionNumber": "ACC-7781"}
SUMMARY = re.compile(r"(\d+) slide\(s\) converted, (\d+) failed, (\d+) skipped; (\d+) missing and "
                     r"(\d+) repaired tile\(s\)")


def made_with(args):
    """(width, height, magnification, microns per pixel) a slide was synthesised with."""
    value = lambda flag, default: float(args[args.index(flag) + 1]) if flag in args else default
    return (int(value("--width", 0)), int(value("--height", 0)), value("--scale", DEFAULT_SCALE),
            value("--mpp", DEFAULT_MPP))


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def summed_summary(stderrs):
    """The command's summary lines of several runs, added up, in its own words."""
    totals = [0] * 5
    for err in stderrs:
        found = SUMMARY.findall(err)
        if len(found) != 1:
            raise AssertionError(f"no single summary line in:\n{err}")
        totals = [t + int(v) for t, v in zip(totals, found[0])]
    return ("{} slide(s) converted, {} failed, {} skipped; {} missing and {} repaired tile(s)"
            .format(*totals))


def run(*args, expect=None):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if expect is not None and result.returncode not in expect:
        raise AssertionError(f"{args} exited {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


class Browser:
    """Headless Chromium on a DevTools pipe (fds 3 and 4), its own HOME and profile, no network:
    every host resolves to nothing and every proxied request goes to a closed port."""

    def __init__(self, home):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()

        def remap():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        args = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                f"--user-data-dir={home}/profile", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:1",
                "about:blank"]
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": home,
               "XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache"}
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(f"{home}/chromium.log", "wb"), preexec_fn=remap,
                                        pass_fds=(3, 4), start_new_session=True)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise AssertionError("Chromium did not answer in time")
            chunk = os.read(self._from_chrome, 1 << 16)
            if not chunk:
                raise AssertionError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, timeout=60, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if self.session and not method.startswith("Target.") and method != "Browser.close":
            message["sessionId"] = self.session
        os.write(self._to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_for(self, event, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == event:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def open(self, url, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=mobile)
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"page script failed: {result['exceptionDetails']}")
        return result["result"]["value"]

    def requests(self):
        """Every URL the page asked for since it was opened, but data: URLs (its inline images)."""
        return [e["params"]["request"]["url"] for e in self.events
                if e["method"] == "Network.requestWillBeSent" and not e["params"]["request"]["url"].startswith("data:")]

    def screenshot(self, path):
        import base64
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        shot = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 4000),
                               "scale": 1})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            if self.process.poll() is None:
                try:
                    self.call("Browser.close", timeout=10)
                except AssertionError:
                    pass
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            # Chromium's helpers share its process group; none outlives the test.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
            os.close(self._to_chrome)
            os.close(self._from_chrome)


# What the live page holds, read by the browser itself.
PAGE_PROBE = r"""
(async () => {
  const images = [...document.images];
  await Promise.all(images.map(i => i.decode().catch(() => null)));
  const colour = img => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    if (!c.width) return {spread: -1, mean: -1};
    const g = c.getContext('2d'); g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let spread = 0, sum = 0;
    for (let i = 0; i < d.length; i += 4) {
      spread = Math.max(spread, Math.max(d[i], d[i+1], d[i+2]) - Math.min(d[i], d[i+1], d[i+2]));
      sum += d[i] + d[i+1] + d[i+2];
    }
    return {spread, mean: sum / (d.length / 4 * 3)};
  };
  return {
    rows: [...document.querySelectorAll('tr.slide')].map(r => ({
      slide: r.dataset.slide,
      name: r.querySelector('.name').textContent,
      status: r.querySelector('.status').textContent,
      reason: (r.querySelector('.reason') || {textContent: ''}).textContent,
      images: [...r.querySelectorAll('img')].map(i => ({naturalWidth: i.naturalWidth, ...colour(i)})),
      unreadable: r.querySelectorAll('.unreadable').length,
      time: r.querySelector('.time').textContent,
      dimensions: (r.querySelector('.dimensions') || {textContent: ''}).textContent,
      mpp: (r.querySelector('.mpp') || {textContent: ''}).textContent,
      magnification: (r.querySelector('.magnification') || {textContent: ''}).textContent,
      patientName: (r.querySelector('.patient-name') || {textContent: ''}).textContent,
      patientId: (r.querySelector('.patient-id') || {textContent: ''}).textContent,
      accession: (r.querySelector('.accession') || {textContent: ''}).textContent,
    })),
    summary: (document.querySelector('.cli') || {textContent: ''}).textContent,
    version: (document.querySelector('.version') || {textContent: ''}).textContent,
    started: (document.querySelector('time.started') || {dateTime: ''}).dateTime,
    ended: (document.querySelector('time.ended') || {dateTime: ''}).dateTime,
    items: Object.fromEntries([...document.querySelectorAll('.summary li')].map(
      li => [li.childNodes[1].textContent, li.querySelector('strong').textContent])),
    elementsMade: document.querySelectorAll('b, script').length,
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    chartPoints: document.querySelectorAll('svg circle').length,
  };
})()
"""


class ReportPageInBrowser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pyravert-report-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def make_batch(self, folder="", slides=SLIDES, corrupt=True):
        """Slides converted in two shards, one to SVS and one to DICOM sets with a patient:
        (SOURCE, DEST, the command's stderr of each shard, UTC before and after)."""
        src = os.path.join(self.tmp, folder, "slides")
        dest = os.path.join(self.tmp, folder, "out")
        os.makedirs(src)
        os.makedirs(dest)
        for name, args in slides:
            run(os.path.join(BIN, "mvxslide"), "synth", os.path.join(src, name), *args, expect=[0])
        if corrupt:
            with open(os.path.join(src, "brightfield.mvx"), "rb") as f:
                head = f.read(4000)
            with open(os.path.join(src, CORRUPT), "wb") as f:
                f.write(head)
        attributes = os.path.join(self.tmp, folder, "attributes.json")
        with open(attributes, "w") as f:
            json.dump(ATTRIBUTES, f)
        pyravert = os.path.join(BIN, "pyravert")
        before = utc_now()
        svs = run(pyravert, src, dest, "--mode", "svs", "--fluorescence", "--shard", "0/2",
                  expect=[0, 1])
        dicom = run(pyravert, src, dest, "--mode", "dicom", "--fluorescence", "--shard", "1/2",
                    "--dicom-attributes", attributes, expect=[0, 1])
        after = utc_now()
        self.assertEqual(sorted(f for f in os.listdir(dest) if f.endswith(".json")),
                         ["MVXTIFF.shard-0-of-2.json", "MVXTIFF.shard-1-of-2.json"])
        return src, dest, [svs.stderr, dicom.stderr], before, after

    @unittest.skipUnless(CHROMIUM, "Debian's chromium is not installed")
    def test_mixed_batch_page(self):
        src, dest, stderrs, before, after = self.make_batch()
        pyravert = os.path.join(BIN, "pyravert")
        report = json.loads(run(pyravert, "report", src, dest, "--json", expect=[1]).stdout)
        self.check_facts(report)
        by_name = {s["name"]: s for s in report["slides"]}
        self.assertEqual(sorted(by_name), sorted([n for n, _ in SLIDES] + [CORRUPT]))
        self.assertEqual(by_name[CORRUPT]["status"], "failed")
        self.assertTrue(by_name[CORRUPT]["reason"])
        self.assertEqual(by_name["damaged.mvx"]["status"], "repaired")
        for name, _ in SLIDES:
            self.assertIn(by_name[name]["status"], ("converted", "repaired"), name)
        modes = {s["mode"] for s in report["slides"] if s["status"] != "failed"}
        self.assertTrue({1, 4, 5} <= modes, f"the batch lacks SVS, DICOM or QPTIFF: {modes}")

        page = os.path.join(self.tmp, "report.html")
        result = run(pyravert, "report", src, dest, "--html", page, expect=[1])
        self.assertNotIn("not readable", result.stderr)
        self.assertEqual(os.listdir(self.tmp).count("report.html"), 1)
        small_page = self.small_page()
        self.assertFalse([f for f in os.listdir(self.tmp) if "partial" in f])

        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        browser = Browser(home)
        try:
            browser.call("Page.enable")
            browser.call("Network.enable")
            # The check below must be able to fail: a page with one outside image is caught.
            control = os.path.join(self.tmp, "control.html")
            with open(control, "w") as f:
                f.write('<!DOCTYPE html><img src="http://pictures.invalid/a.png">')
            browser.open("file://" + control, 800, 600, False)
            self.assertIn("http://pictures.invalid/a.png", browser.requests())

            url = "file://" + page
            for width, height, mobile in ((390, 844, True), (1280, 900, False)):
                browser.open(url, width, height, mobile)
                seen = browser.evaluate(PAGE_PROBE)
                self.assertEqual([r for r in browser.requests() if r != url], [], "the page fetched")
                self.check_page(seen, report)
                self.check_batch_figures(seen, report, stderrs, before, after)
                if mobile:
                    self.assertLessEqual(seen["scrollWidth"], seen["innerWidth"],
                                         "the page is wider than a phone")

            # The screenshots of docs/report.md: a page of three slides, at a desktop's and a
            # phone's width.
            small_url = "file://" + small_page
            for width, height, mobile, shot in ((1280, 900, False, "report-1280.png"),
                                                (390, 844, True, "report-390.png")):
                browser.open(small_url, width, height, mobile)
                seen = browser.evaluate(PAGE_PROBE)
                self.assertEqual([r for r in browser.requests() if r != small_url], [])
                self.assertEqual(len(seen["rows"]), 3)
                self.assertLessEqual(seen["scrollWidth"], seen["innerWidth"],
                                     f"the page is wider than {width} pixels")
                if SHOTS:
                    os.makedirs(SHOTS, exist_ok=True)
                    browser.screenshot(os.path.join(SHOTS, shot))

            # A thousand slides not converted yet: a row each, still no wider than a phone.
            many_src = os.path.join(self.tmp, "many")
            many_dest = os.path.join(self.tmp, "many-out")
            os.makedirs(many_src)
            os.makedirs(many_dest)
            for i in range(1000):
                open(os.path.join(many_src, f"slide-{i:04d}-{'y' * (i % 90)}.mvx"), "w").close()
            many_page = os.path.join(self.tmp, "many.html")
            run(pyravert, "report", many_src, many_dest, "--html", many_page, expect=[1])
            browser.open("file://" + many_page, 390, 844, True)
            seen = browser.evaluate(PAGE_PROBE)
            self.assertEqual(len(seen["rows"]), 1000)
            self.assertEqual({r["status"] for r in seen["rows"]}, {"Not converted"})
            self.assertLessEqual(seen["scrollWidth"], seen["innerWidth"], "1000 rows are wider than a phone")
        finally:
            browser.close()

    def small_page(self):
        """The page of a batch of three slides (an SVS, a fluorescence QPTIFF and a DICOM set)."""
        slides = [SLIDES[0], SLIDES[1], SLIDES[4]]
        src, dest, _, _, _ = self.make_batch("small", slides, corrupt=False)
        page = os.path.join(self.tmp, "small", "report.html")
        run(os.path.join(BIN, "pyravert"), "report", src, dest, "--html", page, expect=[0])
        return page

    def check_facts(self, report):
        """Each slide's size, pixel size and magnification are what it was made with, as
        OpenSlide and pydicom read its outputs; a set's patient and accession are its files'."""
        import openslide
        import pydicom
        made = {name: made_with(args) for name, args in SLIDES}
        for slide in report["slides"]:
            if slide["status"] == "failed":
                self.assertIsNone(slide["width"], "a failed slide has no output to say its size")
                continue
            width, height, scale, mpp = made[slide["name"]]
            self.assertEqual((slide["width"], slide["height"]), (width, height), slide["name"])
            self.assertAlmostEqual(slide["micronsPerPixel"], mpp, places=6, msg=slide["name"])
            self.assertEqual(slide["magnification"], scale, slide["name"])
            if slide["mode"] == 5:
                levels = []
                for output in slide["outputs"]:
                    ds = pydicom.dcmread(output["path"], stop_before_pixels=True)
                    self.assertEqual((str(ds.PatientName), ds.PatientID, ds.AccessionNumber),
                                     (ATTRIBUTES["PatientName"], ATTRIBUTES["PatientID"],
                                      ATTRIBUTES["AccessionNumber"]))
                    if ds.ImageType[2] == "VOLUME":
                        levels.append((ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows))
                self.assertEqual(max(levels), (width, height))
                self.assertEqual((slide["patientName"], slide["patientId"], slide["accessionNumber"]),
                                 (ATTRIBUTES["PatientName"], ATTRIBUTES["PatientID"],
                                  ATTRIBUTES["AccessionNumber"]))
            else:
                self.assertIsNone(slide["patientName"])
                if slide["mode"] == 1:
                    with openslide.OpenSlide(slide["outputs"][0]["path"]) as o:
                        self.assertEqual(o.dimensions, (width, height))
                        self.assertAlmostEqual(float(o.properties["openslide.mpp-x"]), mpp)
                        self.assertEqual(float(o.properties["openslide.objective-power"]), scale)

    def check_batch_figures(self, seen, report, stderrs, before, after):
        """The totals in the command's words, its version, the runs' dates, the real time, and
        each row's facts as --json gives them."""
        self.assertTrue(seen["summary"].startswith(summed_summary(stderrs)), seen["summary"])
        self.assertEqual(seen["summary"], report["summary"])
        self.assertEqual(seen["items"]["skipped"], "0")
        version = run(os.path.join(BIN, "pyravert"), "--version", expect=[0]).stdout.split()[-1]
        self.assertEqual(seen["version"], "pyravert " + version)
        stamp = lambda text: datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= stamp(seen["started"]) <= stamp(seen["ended"]) <= after,
                        (before, seen["started"], seen["ended"], after))
        # The batch lasted at least as long as each run's slides, one after another.
        runs = {}
        for slide in report["slides"]:
            runs[slide["resultsFile"]] = runs.get(slide["resultsFile"], 0) + slide["milliseconds"]
        self.assertGreaterEqual(report["wallMilliseconds"], max(runs.values()))
        self.assertGreater(report["wallMilliseconds"], 0)
        total = next(v for k, v in seen["items"].items() if k.startswith("total time"))
        self.assertNotIn(total, ("0 ms", "\u2014"), "the batch took time")
        for slide in report["slides"]:
            row = next(r for r in seen["rows"] if r["slide"] == slide["name"])
            if slide["status"] != "failed":
                self.assertEqual(row["dimensions"], f"{slide['width']} \u00d7 {slide['height']} px")
                self.assertEqual(row["mpp"], f"{slide['micronsPerPixel']:.4g} \u00b5m/px")
                self.assertEqual(row["magnification"], f"{slide['magnification']:g}\u00d7")
                self.assertNotEqual(row["time"], "0 ms", slide["name"])
            if slide["mode"] == 5 and slide["status"] != "failed":
                self.assertEqual((row["patientName"], row["patientId"], row["accession"]),
                                 (ATTRIBUTES["PatientName"], ATTRIBUTES["PatientID"],
                                  ATTRIBUTES["AccessionNumber"]))

    def check_page(self, seen, report):
        rows = {r["slide"]: r for r in seen["rows"]}
        self.assertEqual(sorted(rows), sorted(s["name"] for s in report["slides"]))
        self.assertEqual(seen["elementsMade"], 0, "a name or reason became markup")
        self.assertEqual(rows[LONG_NAME]["name"], LONG_NAME)
        for slide in report["slides"]:
            row = rows[slide["name"]]
            self.assertEqual(row["unreadable"], 0, f"{slide['name']}: a thumbnail could not be read")
            if slide["status"] == "failed":
                self.assertIn(slide["reason"], row["reason"])
                self.assertEqual(row["images"], [])
                continue
            groups = 1 if slide["mode"] == 5 else len(slide["outputs"])
            self.assertEqual(len(row["images"]), groups, slide["name"])
            for image in row["images"]:
                self.assertGreater(image["naturalWidth"], 0, slide["name"])
                self.assertGreater(image["mean"], 10, f"{slide['name']}: the thumbnail is black")
            if slide["name"].endswith(".mvxf"):
                self.assertGreater(row["images"][0]["spread"], 100, "the fluorescence composite has no colour")
        self.assertEqual(seen["chartPoints"], len(report["slides"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
