"""Fault-table rows of the batch: names and attribute files as data, outputs claimed by one
batch at a time, the log refused when it is not ours, identity of sets and slides."""
from fault_support import *  # noqa: F401,F403

PENDING = "being built"

ROWS = {
    "latin1_attributes": ("a slide's NAME.json in ISO-8859-1", PENDING),
    "deep_attributes": ("NAME.json nested 100,000 arrays deep", PENDING),
    "shared_output": ("two batches with their own logs convert the same slides into one DEST", PENDING),
    "collision_on_disk": ("a.mvx (mode 3) and a.mvxf in separate batches into one DEST", PENDING),
    "skip_cut_short": ("--skip-existing after a .svs or a level file was cut short", PENDING),
    "log_not_a_log": ("logName names a finished output, or a slide when SOURCE is DEST", PENDING),
    "shared_series_uid": ("two slides given one SeriesInstanceUID, by their files or the batch", PENDING),
    "log_hard_link": ("DEST/MVXTIFF.txt is a hard link to a file elsewhere", PENDING),
    "newline_name": ("a newline in a slide name forges no log line", PENDING),
    "long_name_dicom": ("a 251-to-255-byte slide name in mode 5", PENDING),
    "slide_rewritten": ("a slide rewritten in place while it converts", PENDING),
}


class Rows:
    """Row methods: row_ID for each id above."""
