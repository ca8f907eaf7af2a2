#!/usr/bin/python3
"""Prints the README's table of thresholds against results on a drawing.

Repairs the drawing (default: the bundled floor plan) once per threshold and
counts, in the output, the records, the passes, the junctions (points where
three or more ends meet) and the dangling ends (ends no other end shares),
as the tool's preview marks them. Run from the top directory after
scripts/test.sh:

    PYTHONPATH=build/python /usr/bin/python3 scripts/threshold-table.py
"""
import collections
import sys

import numpy as np

import linerepair

THRESHOLDS = ("nan", "0.5", "1", "2", "3", "5", "8")


def end_counts(lines):
    # Exact coordinates, as the preview compares them; -0.0 and 0.0 are one key.
    degree = collections.Counter()
    for x1, y1, x2, y2 in lines.tolist():
        degree[(x1, y1)] += 1
        degree[(x2, y2)] += 1
    junctions = sum(1 for n in degree.values() if n >= 3)
    dangling = sum(1 for n in degree.values() if n == 1)
    return junctions, dangling


def main(path):
    lines = np.fromfile(path, "<f8").reshape(-1, 4)
    print(f"{len(lines)} records of `{path}`\n")
    print("| threshold | out | added by splits | passes | zero-length | junctions | dangling ends |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for text in THRESHOLDS:
        info = linerepair.repair(lines, float(text), return_info=True)
        out = info.lines
        points = int(np.count_nonzero((out[:, 0] == out[:, 2]) & (out[:, 1] == out[:, 3])))
        junctions, dangling = end_counts(out)
        print(f"| {text} | {len(out)} | {info.added} | {info.passes} | {points} "
              f"| {junctions} | {dangling} |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/raster_floorplan_house_lsd.lines")
