"""Prints what tifffile and an XML parser see in a QPTIFF file, as key=value lines."""
import sys
import xml.etree.ElementTree as ET

import tifffile


def out(key, value):
    text = str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    print(f"{key}={text}")


def tag_value(page, name):
    tag = page.tags.get(name)
    if tag is None:
        return "<absent>"
    value = tag.value
    if isinstance(value, tuple):
        # RATIONAL pairs read as num/den; byte arrays as comma lists.
        if name in ("XResolution", "YResolution", "XPosition", "YPosition"):
            return f"{value[0]}/{value[1]}"
        return ",".join(str(int(v)) for v in value)
    if isinstance(value, bytes):
        if name in ("SMinSampleValue", "SMaxSampleValue"):
            return ",".join(str(b) for b in value)
        return value.decode("latin-1")
    if hasattr(value, "value"):
        return int(value)
    return value


def text_of(root, path):
    node = root.find(path)
    return "<absent>" if node is None else (node.text or "")


path = sys.argv[1]
with tifffile.TiffFile(path) as tif:
    out("is_bigtiff", tif.is_bigtiff)
    out("is_qpi", getattr(tif, "is_qpi", "<unknown>"))
    out("pages", len(tif.pages))
    # tifffile's own grouping of the pages into images and pyramid levels.
    out("series", ",".join(series.name for series in tif.series))
    for series in tif.series:
        out(f"series.{series.name}.levels",
            ",".join("x".join(str(n) for n in level.shape) for level in series.levels))
    for i, page in enumerate(tif.pages):
        p = f"page{i}."
        out(p + "shape", "x".join(str(n) for n in page.shape))
        out(p + "tiled", page.is_tiled)
        out(p + "tile", f"{page.tilewidth}x{page.tilelength}")
        for name in ("NewSubfileType", "Compression", "PhotometricInterpretation",
                     "SamplesPerPixel", "BitsPerSample", "PlanarConfiguration", "Software",
                     "DateTime", "XResolution", "YResolution", "ResolutionUnit", "XPosition",
                     "YPosition", "SMinSampleValue", "SMaxSampleValue", "Orientation",
                     "ImageDepth", "Artist"):
            out(p + name, tag_value(page, name))
        out(p + "Secondary", tag_value(page, 9270))
        if not page.is_tiled:
            out(p + "StripByteCounts", ",".join(str(n) for n in page.databytecounts))
            if page.compression == 1:
                data = page.asarray()
                out(p + "pixel0", ",".join(str(int(v)) for v in data[0, 0]))
        try:
            root = ET.fromstring(page.description)
        except ET.ParseError as error:
            out(p + "xml", f"error: {error}")
            continue
        out(p + "xml", "ok")
        out(p + "Root", root.tag)
        out(p + "ImageType", text_of(root, "ImageType"))
        out(p + "ComputerName", text_of(root, "ComputerName"))
        out(p + "Objective", text_of(root, "Objective"))
        out(p + "ValidationCode", text_of(root, "ValidationCode"))
        out(p + "ScanProfile", root.find("ScanProfile") is not None)
        out(p + "Mode", text_of(root, "ScanProfile/Mode"))
        out(p + "Name", text_of(root, "Name"))
        out(p + "Color", text_of(root, "Color"))
        out(p + "FilterName", text_of(root, "Responsivity/Filter/Name"))
        out(p + "FilterID", text_of(root, "Responsivity/Filter/FilterID"))
