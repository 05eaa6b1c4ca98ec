#!/usr/bin/env python3
"""Prints the named attributes of every .dcm file of a folder, as pydicom reads them.

usage: read_attributes.py FOLDER KEYWORD...
One line per file and keyword, "FILE KEYWORD=VALUE", the values of a multi-valued attribute
joined by backslashes, carriage returns and line feeds as \\r and \\n, "<absent>" for an attribute the file does not hold. A keyword may name
an attribute inside the first item of a sequence, "Sequence.Keyword".
"""
import os
import sys

import pydicom
from pydicom.multival import MultiValue


def text(value):
    if isinstance(value, MultiValue):
        return "\\".join(str(v) for v in value)
    return str(value).replace("\r", "\\r").replace("\n", "\\n")


def lookup(ds, path):
    for part in path.split(".")[:-1]:
        if part not in ds or len(ds[part].value) == 0:
            return None
        ds = ds[part].value[0]
    last = path.split(".")[-1]
    return ds[last].value if last in ds else None


def main():
    folder, keywords = sys.argv[1], sys.argv[2:]
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".dcm"):
            continue
        ds = pydicom.dcmread(os.path.join(folder, name))
        for keyword in keywords:
            value = lookup(ds, keyword)
            print(f"{name} {keyword}={'<absent>' if value is None else text(value)}")


if __name__ == "__main__":
    main()
