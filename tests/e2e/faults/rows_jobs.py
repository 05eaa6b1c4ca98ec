"""Fault-table rows of the conversion jobs: slides whose images cannot give a readable output
as they are."""
from fault_support import *  # noqa: F401,F403

PENDING = "being built"

ROWS = {
    "dicom_one_level": ("mode 5, a slide smaller than one tile", PENDING),
    "bad_associated_tiff": ("a label or macro that does not decode, or 1 x 1 pixel, modes 1 and 3", PENDING),
    "bad_associated_dicom": ("a label or macro that does not decode, or 1 x 1 pixel, mode 5", PENDING),
    "no_channels": ("an MVXF slide declaring 0 channels", PENDING),
    "svs_one_level": ("mode 1, a slide of one level keeps the page order readers expect", PENDING),
}


class Rows:
    """Row methods: row_ID for each id above."""
