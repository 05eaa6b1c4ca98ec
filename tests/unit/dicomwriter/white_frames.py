"""Counts a DICOM file's frames with pydicom and decodes each with PIL.

usage: white_frames.py FILE.dcm
Prints "frames N" (Number of Frames), "fragments N" (encapsulated frames found) and
"white N" (frames that decode to all-white pixels, every sample at least 250).
"""
import io
import sys

import pydicom
from PIL import Image
from pydicom.encaps import generate_pixel_data_frame


def main():
    ds = pydicom.dcmread(sys.argv[1])
    frames = int(ds.NumberOfFrames)
    found = list(generate_pixel_data_frame(ds.PixelData, frames))
    white = 0
    for data in found:
        with Image.open(io.BytesIO(data)) as image:
            low, _ = min(image.convert("RGB").getextrema())
            white += low >= 250
    print("frames", frames)
    print("fragments", len(found))
    print("white", white)


if __name__ == "__main__":
    main()
