#!/usr/bin/python3
"""Reads what deps_check.exe made under wine with Linux readers (pydicom, DCMTK's dcmdump, PIL):
    check_outputs.py DEPS_OUT
Exits 0 when every file is what the Windows side meant to write, 1 naming each that is not."""
import io
import subprocess
import sys
from pathlib import Path

import pydicom
from pydicom.encaps import generate_pixel_data_frame
from PIL import Image

WIDTH, HEIGHT = 96, 64
DEFLATED = "1.2.840.10008.1.2.1.99"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"


def gradient(x, y):
    """The pixel deps_check.cpp draws at (x, y)."""
    return (x * 255 // (WIDTH - 1), y * 255 // (HEIGHT - 1), 128)


def worst_difference(image):
    """The largest channel difference between an RGB image and the gradient."""
    pixels = image.convert("RGB").load()
    return max(abs(a - b) for y in range(HEIGHT) for x in range(WIDTH)
               for a, b in zip(pixels[x, y], gradient(x, y)))


def main():
    out = Path(sys.argv[1])
    problems = []

    def expect(condition, text):
        if not condition:
            problems.append(text)
        return condition

    # The name was made through a UTF-16 API: on this side it must be the same characters.
    wide = out / "smoke-\u4e2d\u6587.dcm"
    if expect(wide.is_file(), f"{wide.name} is missing (the UTF-16 name did not survive)"):
        data = pydicom.dcmread(wide)
        expect(data.file_meta.TransferSyntaxUID == DEFLATED,
               f"{wide.name}: transfer syntax {data.file_meta.TransferSyntaxUID}, not deflated")
        expect(str(data.PatientName) == "Smoke^Windows",
               f"{wide.name}: PatientName {data.PatientName}")
        expect(data.StudyDescription == "d" * 4000, f"{wide.name}: StudyDescription changed")

    for name in ("gradient.jpg", "i2d.dcm"):
        expect((out / name).is_file(), f"{name} is missing")
    if (out / "gradient.jpg").is_file():
        with Image.open(out / "gradient.jpg") as image:
            expect(image.format == "JPEG" and image.size == (WIDTH, HEIGHT),
                   f"gradient.jpg: {image.format} {image.size}")
            worst = worst_difference(image)
            expect(worst <= 8, f"gradient.jpg: a channel is off by {worst}")

    if (out / "i2d.dcm").is_file():
        data = pydicom.dcmread(out / "i2d.dcm")
        expect(data.file_meta.TransferSyntaxUID == JPEG_BASELINE,
               f"i2d.dcm: transfer syntax {data.file_meta.TransferSyntaxUID}")
        expect((data.Rows, data.Columns) == (HEIGHT, WIDTH),
               f"i2d.dcm: {data.Rows} x {data.Columns}")
        frame = next(generate_pixel_data_frame(data.PixelData))
        with Image.open(io.BytesIO(frame)) as image:
            worst = worst_difference(image)
            expect(worst <= 8, f"i2d.dcm: its frame's channel is off by {worst}")

    for path in (wide, out / "i2d.dcm"):
        if path.is_file():
            dump = subprocess.run(["dcmdump", "+E", str(path)], capture_output=True, text=True)
            expect(dump.returncode == 0, f"dcmdump {path.name}: {dump.stderr.strip()}")

    # The files past 4 GiB were removed by the Windows side (sparse, but not to be kept).
    for name in ("offsets.bin", "dcmtk-offsets.bin"):
        expect(not (out / name).exists(), f"{name} was left behind")

    for problem in problems:
        print(f"check_outputs: {problem}", file=sys.stderr)
    print(f"check_outputs: {len(problems)} problem(s) in {out}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
