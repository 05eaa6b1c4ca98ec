"""Prints what OpenSlide sees in an SVS file, as key=value lines."""
import sys

import openslide


def out(key, value):
    text = str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    print(f"{key}={text}")


path = sys.argv[1]
out("vendor", openslide.OpenSlide.detect_format(path))
with openslide.OpenSlide(path) as slide:
    props = slide.properties
    out("level_count", slide.level_count)
    for i, (w, h) in enumerate(slide.level_dimensions):
        out(f"level{i}.size", f"{w}x{h}")
        out(f"level{i}.downsample", f"{slide.level_downsamples[i]:g}")
    out("mpp-x", props.get(openslide.PROPERTY_NAME_MPP_X, "<absent>"))
    out("mpp-y", props.get(openslide.PROPERTY_NAME_MPP_Y, "<absent>"))
    out("objective-power", props.get(openslide.PROPERTY_NAME_OBJECTIVE_POWER, "<absent>"))
    out("aperio.AppMag", props.get("aperio.AppMag", "<absent>"))
    out("associated", ",".join(sorted(slide.associated_images)))
    for name, image in slide.associated_images.items():
        out(f"associated.{name}.size", f"{image.width}x{image.height}")
        out(f"associated.{name}.pixel", "%d,%d,%d" % image.convert("RGB").getpixel((0, 0)))
    # A few base-level pixels: the stored tile and a tile that never arrived.
    for x, y in ((300, 10), (10, 10)):
        r, g, b, a = slide.read_region((x, y), 0, (1, 1)).getpixel((0, 0))
        out(f"pixel.{x}.{y}", f"{r},{g},{b}")
