"""Names outside ASCII under wine: the host passes narrow paths in the ANSI code page (the C
runtime's argv), as a host application does. Wine names Linux files in UTF-8, so a name on disk
here is the Unicode name Windows made. The log holds the names as the host gave them: the code
page's bytes. A slide whose name the code page cannot express is refused with the reason and
never converted under a lossy rendering of its name (which would name another file, or none).
DICOM identifiers made from such names are UTF-8 under ISO_IR 192."""
import os

import pydicom
import tifffile

import compare
import winsupport as w

CODEPAGES = {  # case: code page, Python codec, folder, slide stem
    "names_cp1252": (1252, "cp1252", "Müller é", "Müller é"),
    "names_cp936": (936, "gbk", "切片 数据", "切片"),
}


def convert_named(scratch, codepage, folder_name, stem, mode):
    src = scratch.folder(folder_name)
    w.synth(os.path.join(src, stem + ".mvx"), width=700, height=500)
    dest = scratch.folder(f"out-{mode}", folder_name)
    status, out = w.host("convert", w.win(src), w.win(dest), mode, 0, codepage=codepage)
    return src, dest, status, out


def names_case(case):
    codepage, codec, folder_name, stem = CODEPAGES[case]
    with w.Scratch(case) as s:
        for mode, output in ((1, stem + ".svs"), (5, stem)):
            src, dest, status, out = convert_named(s, codepage, folder_name, stem, mode)
            print(out.decode(codec, "replace"))
            w.check(status == 0, f"mode {mode}: the host exited {status}")
            # On disk: the Unicode name, made from the code page's bytes the host passed.
            names = sorted(n for n in os.listdir(dest) if not n.startswith("."))
            w.check(names == sorted(["MVXTIFF.txt", output]), f"mode {mode}: {names}")
            # The log, byte for byte: the paths as the host gave them, in the code page.
            slide_path = (w.win(src) + "\\" + stem + ".mvx").encode(codec)
            output_path = (w.win(dest) + "\\" + output).encode(codec)
            data, froms = w.log_entries(dest)
            w.check(len(froms) == 1 and froms[0].startswith(
                b"from  " + slide_path + b" to " + output_path + b"    |"),
                f"mode {mode}: the log's line {froms} is not the code page's bytes "
                f"{slide_path!r} and {output_path!r}")
            print(f"mode {mode} log line: {froms[0][:len(slide_path) + len(output_path) + 10]!r}")
            # The callback gets the same bytes.
            (slide,) = w.slide_lines(out)
            w.check(slide["source"] == slide_path and slide["outputs"][0].startswith(output_path),
                    slide)
            path = os.path.join(dest, output)
            if mode == 1:
                with tifffile.TiffFile(path) as t:
                    w.check(t.pages[0].shape[:2] == (500, 700), path)
            else:
                files = sorted(os.listdir(path))
                w.check(any(f.startswith("downsample-1") for f in files), files)
                pydicom.dcmread(os.path.join(path, files[0]))


def names_cp1252():
    names_case("names_cp1252")


def names_cp936():
    names_case("names_cp936")


def outside_codepage(scratch, entry):
    src, dest = scratch.folder("src"), scratch.folder("out-" + entry)
    w.synth(os.path.join(src, "切片.mvx"), width=700, height=500, seed=1)
    w.synth(os.path.join(src, "plain.mvx"), width=700, height=500, seed=2)
    if entry == "plain":
        status, out = w.host("plain", w.win(src), w.win(dest), 1, 0, codepage=1252)
    else:
        status, out = w.host("convert", w.win(src), w.win(dest), 1, 0, codepage=1252)
    print(out.decode("cp1252", "replace"))
    return dest, status, out


def names_outside_codepage():
    """A Chinese name under code page 1252: refused on its own (FAILED, -109) with the reason,
    in the log too, so that a host of the plain entry learns of it; never opened, nothing
    written for it under any name (a path made of the code page's rendering, with "?", names
    another file or none); the other slide converts."""
    with w.Scratch("outside") as s:
        for entry in ("convert", "plain"):
            dest, status, out = outside_codepage(s, entry)
            # PyravertConvert: a slide failed (10 + 1); Pyravert returns 0 whatever happened
            # (its progress is test_host.py's, progress_refused_last).
            w.check(status == 11 if entry == "convert" else w.result_of(out) == 0,
                    f"{entry}: the host exited {status}")
            names = sorted(os.listdir(dest))
            w.check(names == [".pyravert-claims", "MVXTIFF.txt", "plain.svs"],
                    f"{entry}: only the slide the code page names has an output: {names}")
            claims = os.listdir(os.path.join(dest, ".pyravert-claims"))
            w.check(claims == ["plain.svs"], f"{entry}: claims {claims}")
            data, froms = w.log_entries(dest)
            w.check(sum(b"plain.mvx" in l for l in froms) == 1, f"{entry}: log {data!r}")
            # The log's entry shows the code page's rendering of the name, and the code.
            (refused,) = [l for l in froms if b"plain.mvx" not in l]
            w.check(b"\\??.mvx to " in refused, f"{entry}: {refused!r}")
            w.check(data.count(b"error:-109") == 1, f"{entry}: log {data!r}")
            if entry == "convert":
                slides = w.slide_lines(out)
                w.check(len(slides) == 2, slides)
                (failed,) = [x for x in slides if x["status"] == w.FAILED]
                w.check(failed["code"] == -109 and b"code page" in failed["reason"] and
                        failed["outputCount"] == 0, failed)
                print(f"the refused slide's source as the callback shows it: "
                      f"{failed['source']!r}; its reason: {failed['reason']!r}")


def names_dicom_charset():
    with w.Scratch("dicom-charset") as s:
        for codepage, codec, folder_name, stem in CODEPAGES.values():
            _, dest, status, _ = convert_named(s, codepage, folder_name, stem, 5)
            w.check(status == 0, f"the host exited {status}")
            folder = os.path.join(dest, stem)
            for f in sorted(os.listdir(folder)):
                errors = compare.dciodvfy_errors(os.path.join(folder, f))
                w.check(not errors, f"{folder}/{f}: {errors}")
                ds = pydicom.dcmread(os.path.join(folder, f))
                w.check(ds.SpecificCharacterSet == "ISO_IR 192" and
                        ds.ContainerIdentifier == stem, f"{f}: {ds.ContainerIdentifier!r} "
                        f"under {ds.get('SpecificCharacterSet')!r}")


if __name__ == "__main__":
    w.main({"names_cp1252": names_cp1252, "names_cp936": names_cp936,
            "names_outside_codepage": names_outside_codepage,
            "names_dicom_charset": names_dicom_charset})
