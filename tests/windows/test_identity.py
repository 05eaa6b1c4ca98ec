"""The Windows build writes what the Linux build writes: the same slides (made by the Linux slide
maker) converted by the Linux pyravert and by the C host under wine, into separate folders,
compared tile by tile and frame by frame, tags and data elements alike (compare.py lists what
differs by design). OpenSlide opens the Windows SVS files; dciodvfy finds no error in the
Windows DICOM files."""
import os

import openslide

import compare
import winsupport as w

SLIDES = [  # name, maker's arguments
    ("small.mvx", dict(width=700, height=500, seed=11)),
    ("medium.mvx", dict(width=1300, height=900, seed=12)),
    ("wide.mvx", dict(width=3100, height=1700, seed=13)),
    ("holes.mvx", dict(width=1500, height=1100, seed=14, missing=0.25)),
    ("three.mvxf", dict(width=1100, height=800, seed=15, channels=w.THREE_CHANNELS)),
]


def convert_both(scratch, mode, fluorescence):
    src = scratch.folder("src")
    for name, args in SLIDES:
        w.synth(os.path.join(src, name), **args)
    linux, windows = scratch.folder("linux"), scratch.folder("windows")
    cli = [src, linux, "--mode", str(mode), "--quiet"] + (["--fluorescence"] if fluorescence
                                                         else [])
    status = w.linux_pyravert(*cli)
    w.check(status == 0, f"the Linux pyravert exited {status}")
    status, out = w.host("convert", w.win(src), w.win(windows), mode, fluorescence)
    w.check(status == 0, f"the host exited {status}:\n{out.decode('latin-1')}")
    w.check([x["status"] for x in w.slide_lines(out)] ==
            [w.REPAIRED if "missing" in args else w.CONVERTED
             for n, args in sorted(SLIDES, key=lambda x: (not x[0].endswith(".mvx"), x[0]))
             if n.endswith(".mvx") or fluorescence], out.decode("latin-1"))
    compared, problems = compare.compare_outputs(linux, windows)
    print(f"{compared} files compared")
    w.check(not problems, "Windows and Linux outputs differ:\n  " + "\n  ".join(problems))
    expected = sum(1 for n, _ in SLIDES if n.endswith(".mvx") or fluorescence)
    w.check(len([n for n in os.listdir(windows) if not n.startswith(("MVXTIFF", "."))]) ==
            expected, f"{expected} outputs due: {sorted(os.listdir(windows))}")
    return windows


def identity_svs():
    with w.Scratch("identity-svs") as s:
        windows = convert_both(s, 1, 0)
        for name, args in SLIDES:
            if name.endswith(".mvx"):
                with openslide.OpenSlide(os.path.join(windows, name[:-4] + ".svs")) as o:
                    w.check(o.dimensions == (args["width"], args["height"]), name)
                    o.read_region((0, 0), 0, (256, 256))
                    o.read_region((0, 0), o.level_count - 1, o.level_dimensions[-1])


def identity_qptiff():
    with w.Scratch("identity-qptiff") as s:
        convert_both(s, 3, 1)


def identity_dicom():
    with w.Scratch("identity-dicom") as s:
        windows = convert_both(s, 5, 0)
        files = [os.path.join(windows, d, f) for d in sorted(os.listdir(windows))
                 if os.path.isdir(os.path.join(windows, d)) and not d.startswith(".")
                 for f in sorted(os.listdir(os.path.join(windows, d)))]
        w.check(len(files) >= 4 * 3, f"DICOM files: {files}")
        for path in files:
            errors = compare.dciodvfy_errors(path)
            if errors is None:
                print("dciodvfy is not installed (Debian's dicom3tools): not checked")
                break
            w.check(errors == [], f"dciodvfy on {path}:\n" + "\n".join(errors))


if __name__ == "__main__":
    w.main({"identity_svs": identity_svs, "identity_qptiff": identity_qptiff,
            "identity_dicom": identity_dicom})
