#!/usr/bin/python3
"""Damages one tile of an MVX slide in place, through the file layout of docs/mvx-format.md.

    plant_tile.py SLIDE LEVEL COLUMN ROW HOW

HOW is one of
  zero-inside   zeroes a stretch in the middle of the tile's coded data (markers intact)
  zero-tail     zeroes the last quarter of the tile's stream, its EOI included
  randomise     overwrites the middle half of the tile's coded data with random bytes
  break-header  zeroes the tile's frame header, so that the slide SDK cannot read the tile
  grey          replaces the tile with a one-component (grey) JPEG of the same size
  sampling-420  replaces the tile with a 4:2:0 JPEG of the same size

Replacement streams are appended to the file and the tile's entry points at them; the
format allows streams anywhere after the header.
"""
import io
import random
import struct
import sys

from PIL import Image


def tile_entry(f):
    f.seek(0)
    header = f.read(64)
    assert header[:8] == b"MVXSLIDE", "not a slide"
    kind, width, height, tile, _scale, _mpp, level_count, channels = struct.unpack_from(
        "<IIIIifII", header, 12)
    directory = struct.unpack_from("<Q", header, 48)[0]
    planes = channels if kind == 1 else 1
    levels_at = directory + channels * 1036 + 3 * 24
    f.seek(levels_at)
    levels = [struct.unpack("<IIII", f.read(16)) for _ in range(level_count)]
    index_at = levels_at + level_count * 16
    return levels, planes, index_at


def main():
    path, level, column, row, how = sys.argv[1], *map(int, sys.argv[2:5]), sys.argv[5]
    with open(path, "r+b") as f:
        levels, planes, index_at = tile_entry(f)
        first = sum(w_cols * rows for (_w, _h, w_cols, rows) in levels[:level]) * planes
        columns = levels[level][2]
        entry_at = index_at + (first + (row * columns + column) * planes) * 16
        f.seek(entry_at)
        offset, length = struct.unpack("<QI", f.read(12))
        assert length > 0, "the slide lacks that tile"
        f.seek(offset)
        stream = bytearray(f.read(length))
        sos = stream.index(b"\xff\xda")
        coded = sos + 2 + (stream[sos + 2] << 8 | stream[sos + 3])
        rng = random.Random(7)
        if how == "zero-inside":
            start = coded + (length - coded) // 3
            stream[start:start + (length - coded) // 3] = bytes((length - coded) // 3)
        elif how == "zero-tail":
            stream[length - length // 4:] = bytes(length // 4)
        elif how == "randomise":
            quarter = (length - coded) // 4
            stream[coded + quarter:length - quarter] = bytes(
                rng.randrange(256) for _ in range(length - quarter - coded - quarter))
        elif how == "break-header":
            sof = stream.index(b"\xff\xc0")
            stream[sof:sof + 16] = bytes(16)
        elif how in ("grey", "sampling-420"):
            image = Image.open(io.BytesIO(bytes(stream)))
            image.load()
            out = io.BytesIO()
            if how == "grey":
                image.convert("L").save(out, "JPEG", quality=80)
            else:
                image.convert("RGB").save(out, "JPEG", quality=80, subsampling=2)
            f.seek(0, 2)
            new_offset = f.tell()
            f.write(out.getvalue())
            f.seek(entry_at)
            f.write(struct.pack("<QI", new_offset, len(out.getvalue())))
            return
        else:
            sys.exit(f"plant_tile.py: unknown damage {how}")
        f.seek(offset)
        f.write(stream)


if __name__ == "__main__":
    main()
