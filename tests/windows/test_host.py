"""The C host (host.c) under wine: Pyravert.dll loaded by full path, the plain entry in modes 1,
3 with fluorescence and 5, PyravertConvert once, GetProgress polled from a thread of the host's
own; the outputs read back with the Linux readers."""
import os

import openslide
import pydicom
import tifffile

import winsupport as w


def make_slides(folder):
    w.synth(os.path.join(folder, "a.mvx"), **w.SMALL, seed=1)
    w.synth(os.path.join(folder, "b.mvx"), width=700, height=500, seed=2, missing=0.3)
    w.synth(os.path.join(folder, "f.mvxf"), width=900, height=700, seed=3,
            channels=w.THREE_CHANNELS)


def linux_path(windows_path):
    text = windows_path.decode("cp1252")
    w.check(text.startswith("Z:\\"), f"not a Z: path: {text}")
    return text[2:].replace("\\", "/")


def host_suite():
    with w.Scratch("host") as s:
        src, base = s.folder("src"), s.folder("out")
        make_slides(src)
        status, out = w.host("suite", w.win(src), w.win(base))
        text = out.decode("latin-1")
        print(text)
        w.check(status == 0, f"the host exited {status}")
        checks = [l for l in text.splitlines() if l.startswith("progress-check")]
        # Per slide monotone, the slide index never back, each batch ending with every slide
        # finished at 100 % (host.c, checkProgress).
        w.check(len(checks) == 4 and all(l.startswith("progress-check ok") for l in checks),
                f"progress as promised in each of the 4 batches: {checks}")
        expected = {
            "m1": ["a.svs", "b.svs"],
            "m3": ["a.qptiff", "b.qptiff", "f.qptiff"],
            "m5": ["a", "b"],
            "options": ["a.svs", "b.svs", "f.qptiff"],
        }
        for folder, names in expected.items():
            dest = os.path.join(base, folder)
            outputs = sorted(n for n in os.listdir(dest) if not n.startswith(("MVXTIFF", ".")))
            w.check(outputs == names, f"{folder}: {outputs} where {names} were due")
            _, froms = w.log_entries(dest)
            w.check(len(froms) == len(names), f"{folder}: log entries {froms}")
            for name in names:
                path = os.path.join(dest, name)
                if os.path.isdir(path):
                    files = sorted(os.listdir(path))
                    w.check(any(f.startswith("downsample-1") for f in files), f"{path}: {files}")
                    for f in files:
                        ds = pydicom.dcmread(os.path.join(path, f))
                        w.check(ds.SOPClassUID == "1.2.840.10008.5.1.4.1.1.77.1.6", f)
                else:
                    with tifffile.TiffFile(path) as t:
                        w.check(len(t.pages) >= 4, f"{path}: {len(t.pages)} pages")
                    if name.endswith(".svs"):
                        with openslide.OpenSlide(path) as o:
                            w.check(o.dimensions == ((1300, 900) if name == "a.svs"
                                                     else (700, 500)), f"{path}: {o.dimensions}")
                            o.read_region((0, 0), o.level_count - 1, o.level_dimensions[-1])
        # The options entry reported every slide as data, b with its missing tiles.
        slides = w.slide_lines(out)
        w.check([(x["index"], x["count"]) for x in slides] == [(0, 3), (1, 3), (2, 3)],
                f"slides reported: {slides}")
        a, b, f = slides
        w.check(a["status"] == w.CONVERTED and a["code"] == 0 and a["mode"] == 1, a)
        w.check(b["status"] == w.REPAIRED and b["missing"] > 0, b)
        w.check(f["status"] == w.CONVERTED and f["mode"] == 4, f)
        for x in slides:
            w.check(len(x["outputs"]) == x["outputCount"] == 1, x)
            w.check(os.path.isfile(linux_path(x["outputs"][0])), x)
            w.check(linux_path(x["source"]).startswith(src), x)


def progress_fresh_batch():
    with w.Scratch("fresh") as s:
        src = s.folder("src")
        w.synth(os.path.join(src, "a.mvx"), **w.SMALL)
        s.folder("src", "dir.mvx")
        status, out = w.host("fresh", w.win(src), w.win(s.folder("d1")), w.win(s.folder("d2")),
                             "dir.mvx", "a.mvx")
        print(out.decode("latin-1"))
        line = [l for l in out.split(b"\n") if l.startswith(b"callback-progress")]
        w.check(len(line) == 1, "one callback for the entry that is not a slide")
        w.check(line[0].split()[1] == b"0",
                f"GetProgress answered before the batch's slide counted its tiles: {line[0]}")
        w.check(status == 0, f"the host exited {status}")


def progress_dicom_end():
    with w.Scratch("dicom-end") as s:
        src = s.folder("src")
        make_slides(src)
        status, out = w.host("plain", w.win(src), w.win(s.folder("out")), 5, 0)
        print(out.decode("latin-1"))
        w.check(b"progress-check ok" in out, "a mode 5 batch, the process's first, ends at 100 %")
        w.check(status == 0, f"the host exited {status}")


def progress_refused_last():
    """The batch's last slide refused (a.mvxf, whose a.qptiff a.mvx took in mode 3): the
    batch still ends at 100 % with every slide counted as finished."""
    with w.Scratch("refused-last") as s:
        src = s.folder("src")
        w.synth(os.path.join(src, "a.mvx"), **w.SMALL)
        w.synth(os.path.join(src, "a.mvxf"), width=300, height=200, channels="DAPI:0,0,255")
        status, out = w.host("plain", w.win(src), w.win(s.folder("out")), 3, 1)
        print(out.decode("latin-1"))
        w.check(b"progress-check ok" in out, "the batch ends at 100 % with its slides finished")
        w.check(status == 0, f"the host exited {status}")


if __name__ == "__main__":
    w.main({"host_suite": host_suite, "progress_fresh_batch": progress_fresh_batch,
            "progress_dicom_end": progress_dicom_end,
            "progress_refused_last": progress_refused_last})
