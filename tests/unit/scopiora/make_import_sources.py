"""Writes source images for the import tests into FOLDER:

plain.tif   1500 x 1000 RGB, no resolution: smooth ramps R = x*255/w, G = y*255/h,
            B = 255 - (x+y)*255/(w+h) (integer arithmetic)
aperio.svs  the same pixels, tiled, with an Aperio-style description (AppMag 20, MPP 0.5) and
            a thumbnail, a grey 280 x 300 label (value 200) and a 1100 x 400 macro (value 100)
"""
import sys

import numpy as np
import tifffile

folder = sys.argv[1]
h, w = 1000, 1500
y, x = np.mgrid[0:h, 0:w]
img = np.stack([x * 255 // w, y * 255 // h, 255 - (x + y) * 255 // (w + h)], axis=-1).astype(np.uint8)
tifffile.imwrite(f"{folder}/plain.tif", img, photometric="rgb", metadata=None)
head = "Aperio Image Library v10.0.0\n"
with tifffile.TiffWriter(f"{folder}/aperio.svs") as t:
    t.write(img, tile=(256, 256), photometric="rgb", metadata=None,
            description=head + "1500x1000 [0,0 1500x1000] (256x256) |AppMag = 20|MPP = 0.5000")
    t.write(img[::8, ::8].copy(), photometric="rgb", metadata=None, description=head + "thumbnail")
    t.write(np.full((300, 280, 3), 200, np.uint8), photometric="rgb", metadata=None,
            description=head + "label 280x300")
    t.write(np.full((400, 1100, 3), 100, np.uint8), photometric="rgb", metadata=None,
            description=head + "macro 1100x400")
