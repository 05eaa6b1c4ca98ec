"""Compares an output of the Windows build with the Linux build's output of the same slide,
through independent readers: tifffile for TIFF files (every page's tags, and every tile's or
strip's bytes read through its offsets and byte counts), pydicom for DICOM files (every data
element, sequences included, and every encapsulated frame). What must differ by design is
listed here, by name; everything else must be equal."""
import os
import re
import shutil
import subprocess

import pydicom
import tifffile
from pydicom.encaps import generate_pixel_data_frame

# TIFF tags that differ by design: where the data lie in the file (the pages' data are
# compared through them instead; the writer's threads may place them in another order), and
# the conversion's time.
TIFF_DATA_TAGS = {273: "StripOffsets", 279: "StripByteCounts", 324: "TileOffsets",
                  325: "TileByteCounts"}
TIFF_DIFFERENT = {306: "DateTime"}
# Inside a QPTIFF's ImageDescription: the identifier follows the slide file's name, size and
# modification time (the Windows run reads the file through wine), and the conversion's time.
QPTIFF_DIFFERENT = [re.compile(rb"<Identifier>[^<]*</Identifier>"),
                    re.compile(rb"<Date>[^<]*</Date>")]
# DICOM elements that differ by design: the times of the conversion (a study is dated when its
# set is made). Every UID is compared: a set's UIDs follow from the slide and the settings, so
# the two systems must give the same ones.
DICOM_DIFFERENT_KEYWORDS = {"AcquisitionDateTime", "ContentDate", "ContentTime", "StudyDate",
                            "StudyTime", "InstanceCreationDate", "InstanceCreationTime"}


def _tiff_value(tag):
    value = tag.value
    if tag.code == 270 and isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    if tag.code == 270 and b"PerkinElmer-QPI" in value:
        for pattern in QPTIFF_DIFFERENT:
            value = pattern.sub(pattern.pattern.split(b"[")[0] + b"*", value)
    return value


def _page_data(page, handle):
    offsets = page.tags[324].value if 324 in page.tags else page.tags[273].value
    counts = page.tags[325].value if 325 in page.tags else page.tags[279].value
    chunks = []
    for offset, count in zip(offsets, counts):
        handle.seek(offset)
        chunks.append(handle.read(count))
    return chunks


def compare_tiff(linux, windows):
    """Problems found (empty when the files agree)."""
    problems = []
    with tifffile.TiffFile(linux) as a, tifffile.TiffFile(windows) as b, \
            open(linux, "rb") as fa, open(windows, "rb") as fb:
        if a.is_bigtiff != b.is_bigtiff:
            problems.append("one is BigTIFF, the other not")
        if len(a.pages) != len(b.pages):
            return problems + [f"{len(a.pages)} pages against {len(b.pages)}"]
        for i, (pa, pb) in enumerate(zip(a.pages, b.pages)):
            ta = {t.code: t for t in pa.tags.values()}
            tb = {t.code: t for t in pb.tags.values()}
            if set(ta) != set(tb):
                problems.append(f"page {i}: tags {sorted(set(ta) ^ set(tb))} in one only")
            for code in sorted(set(ta) & set(tb)):
                if code in TIFF_DATA_TAGS or code in TIFF_DIFFERENT:
                    continue
                if _tiff_value(ta[code]) != _tiff_value(tb[code]):
                    problems.append(f"page {i}: tag {code} ({ta[code].name}) differs")
            da, db = _page_data(pa, fa), _page_data(pb, fb)
            if len(da) != len(db):
                problems.append(f"page {i}: {len(da)} tiles against {len(db)}")
            else:
                bad = [k for k, (x, y) in enumerate(zip(da, db)) if x != y]
                if bad:
                    problems.append(f"page {i}: tiles {bad[:8]} differ ({len(bad)} in all)")
    return problems


def _flat(dataset, prefix=""):
    out = {}
    for element in dataset:
        key = prefix + (element.keyword or str(element.tag))
        if element.VR == "SQ":
            for i, item in enumerate(element.value):
                out.update(_flat(item, f"{key}[{i}]."))
        elif element.tag != 0x7FE00010:
            out[key] = (element.VR, element.value)
    return out


def _dicom_differs_by_design(key):
    return key.rsplit(".", 1)[-1] in DICOM_DIFFERENT_KEYWORDS


def _frames(dataset):
    count = int(getattr(dataset, "NumberOfFrames", 1))
    return list(generate_pixel_data_frame(dataset.PixelData, count))


def compare_dicom(linux, windows):
    a, b = pydicom.dcmread(linux), pydicom.dcmread(windows)
    fa, fb = _flat(a.file_meta), _flat(b.file_meta)
    fa.update(_flat(a))
    fb.update(_flat(b))
    problems = []
    if set(fa) != set(fb):
        problems.append(f"elements in one only: {sorted(set(fa) ^ set(fb))[:8]}")
    for key in sorted(set(fa) & set(fb)):
        value = fa[key][1]
        if _dicom_differs_by_design(key):
            continue
        if fa[key] != fb[key]:
            problems.append(f"{key} differs: {value!r:.80} against {fb[key][1]!r:.80}")
    if "PixelData" in a or "PixelData" in b:
        ka, kb = _frames(a), _frames(b)
        if len(ka) != len(kb):
            problems.append(f"{len(ka)} frames against {len(kb)}")
        elif any(x != y for x, y in zip(ka, kb)):
            problems.append("frames " + str([i for i, (x, y) in enumerate(zip(ka, kb))
                                             if x != y][:8]) + " differ")
    return problems


def compare_outputs(linux_dest, windows_dest):
    """Compares every output of the Linux folder with the Windows folder's file of the same
    name (TIFF files, DICOM sets' folders); returns (files compared, problems)."""
    problems, compared = [], 0
    for name in sorted(os.listdir(linux_dest)):
        a, b = os.path.join(linux_dest, name), os.path.join(windows_dest, name)
        if name.startswith(("MVXTIFF", ".")):
            continue
        if not os.path.exists(b):
            problems.append(f"{name}: missing from the Windows output")
        elif os.path.isdir(a):
            la, lb = sorted(os.listdir(a)), sorted(os.listdir(b))
            if la != lb:
                problems.append(f"{name}: files {la} against {lb}")
            for f in sorted(set(la) & set(lb)):
                problems += [f"{name}/{f}: {p}" for p in
                             compare_dicom(os.path.join(a, f), os.path.join(b, f))]
                compared += 1
        else:
            problems += [f"{name}: {p}" for p in compare_tiff(a, b)]
            compared += 1
    extra = set(os.listdir(windows_dest)) - set(os.listdir(linux_dest))
    if extra:
        problems.append(f"only in the Windows output: {sorted(extra)}")
    return compared, problems


def dciodvfy_errors(path):
    """dciodvfy's error lines for a DICOM file; None when dciodvfy is not installed."""
    tool = shutil.which("dciodvfy")
    if tool is None:
        return None
    run = subprocess.run([tool, "-new", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return [l for l in run.stdout.decode("latin-1").splitlines() if l.startswith("Error")]
