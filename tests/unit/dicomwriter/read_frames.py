"""Reads a DICOM file's encapsulated frames with pydicom and compares them with frame files.

usage: read_frames.py FILE.dcm [FRAME ...]
Prints "transfer-syntax UID", "frames N" (Number of Frames), "fragments N",
"offset-table N" (bytes of item 0), then one line per fragment: "fragment i same" when it is
the bytes of the i-th frame file (a fragment of odd length carries one padding byte), else
"fragment i differs".
"""
import sys

import pydicom
from pydicom.encaps import generate_pixel_data_fragment, get_frame_offsets
from pydicom.filebase import DicomBytesIO


def main():
    path, frame_files = sys.argv[1], sys.argv[2:]
    ds = pydicom.dcmread(path)
    print("transfer-syntax", ds.file_meta.TransferSyntaxUID)
    print("frames", int(ds.NumberOfFrames))
    stream = DicomBytesIO(ds.PixelData)
    stream.is_little_endian = True
    has_offsets, offsets = get_frame_offsets(stream)
    fragments = list(generate_pixel_data_fragment(stream))
    print("fragments", len(fragments))
    print("offset-table", 4 * len(offsets) if has_offsets else 0)
    for i, fragment in enumerate(fragments):
        expected = open(frame_files[i], "rb").read() if i < len(frame_files) else None
        if expected is not None and len(expected) % 2:
            expected += b"\0"
        print("fragment", i, "same" if fragment == expected else "differs")


if __name__ == "__main__":
    main()
