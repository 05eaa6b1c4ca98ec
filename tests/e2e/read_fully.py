#!/usr/bin/python3
"""Reads every pixel of a conversion's output with independent readers; exits non-zero, naming
the first failure, when a reader refuses any part of it.

    read_fully.py OUTPUT.svs|OUTPUT.tif     every level through OpenSlide
    read_fully.py DICOM_FOLDER              every frame of every file: pydicom extracts it,
                                            libjpeg-turbo decodes it, where a warning
                                            (corrupt data) counts as a failure
"""
import ctypes
import ctypes.util
import glob
import os
import sys


def read_openslide(path):
    import openslide
    slide = openslide.OpenSlide(path)
    step = 1024
    for level, (width, height) in enumerate(slide.level_dimensions):
        scale = slide.level_downsamples[level]
        for y in range(0, height, step):
            for x in range(0, width, step):
                # read_region takes level-0 coordinates; raises OpenSlideError on a bad tile
                slide.read_region((int(x * scale), int(y * scale)), level,
                                  (min(step, width - x), min(step, height - y)))
    slide.close()


def read_dicom(folder):
    import pydicom
    from pydicom.encaps import generate_pixel_data_frame
    tj = ctypes.CDLL(ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0")
    tj.tjInitDecompress.restype = ctypes.c_void_p
    tj.tjDecompressHeader3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong] + \
        [ctypes.POINTER(ctypes.c_int)] * 4
    tj.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    tj.tjGetErrorStr2.argtypes = [ctypes.c_void_p]
    tj.tjGetErrorStr2.restype = ctypes.c_char_p
    tj.tjDestroy.argtypes = [ctypes.c_void_p]
    handle = tj.tjInitDecompress()
    files = sorted(glob.glob(os.path.join(folder, "*.dcm")))
    if not files:
        sys.exit(f"read_fully.py: no DICOM files in {folder}")
    for name in files:
        ds = pydicom.dcmread(name)
        frames = int(ds.NumberOfFrames)
        count = 0
        for i, frame in enumerate(generate_pixel_data_frame(ds.PixelData, frames)):
            w, h, samp, cs = (ctypes.c_int() for _ in range(4))
            if tj.tjDecompressHeader3(handle, frame, len(frame), ctypes.byref(w), ctypes.byref(h),
                                      ctypes.byref(samp), ctypes.byref(cs)) != 0:
                sys.exit(f"{name} frame {i}: {tj.tjGetErrorStr2(handle).decode()}")
            if (w.value, h.value) != (int(ds.Columns), int(ds.Rows)):
                sys.exit(f"{name} frame {i}: {w.value}x{h.value}, not the file's frame size")
            out = ctypes.create_string_buffer(w.value * h.value * 3)
            if tj.tjDecompress2(handle, frame, len(frame), out, w.value, 0, h.value, 0, 0) != 0:
                sys.exit(f"{name} frame {i}: {tj.tjGetErrorStr2(handle).decode()}")
            count += 1
        if count != frames:
            sys.exit(f"{name}: {count} frames of {frames}")
    tj.tjDestroy(handle)


def main():
    path = sys.argv[1]
    try:
        if os.path.isdir(path):
            read_dicom(path)
        else:
            read_openslide(path)
    except Exception as error:  # the reader's own words are the test's message
        sys.exit(f"{path}: {type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
