#!/usr/bin/env bash
# Redraws docs/before_after.png, the README's picture: the tool's preview of
# the bundled floor plan without snapping (threshold NaN) beside the
# repaired one (threshold 3), the same detail of each at full scale.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/apps/linerepair}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$tool" data/raster_floorplan_house_lsd.lines -o "$scratch/before.csv" -t nan --preview "$scratch/before.png"
"$tool" data/raster_floorplan_house_lsd.lines -o "$scratch/after.csv" -t 3 --preview "$scratch/after.png"
/usr/bin/python3 - "$scratch" docs/before_after.png <<'PY'
import sys
import cv2
import numpy as np

scratch, target = sys.argv[1], sys.argv[2]
# A detail with a washbasin, a toilet and a bathtub: many short detector
# segments whose ends almost meet.
top, left, height, width = 40, 1600, 520, 640
panels = []
for name, title in (("before", "no snapping (threshold NaN)"), ("after", "repaired (threshold 3)")):
    image = cv2.imread(f"{scratch}/{name}.png")
    panel = image[top:top + height, left:left + width].copy()
    band = np.full((34, width, 3), 255, np.uint8)
    cv2.putText(band, title, (10, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (40, 40, 40), 1, cv2.LINE_AA)
    panels.append(np.vstack([band, panel]))
    # The legend is the bottom band below the drawing's margin, as tall and
    # as wide as the preview's size makes it: found as the last run of
    # blank rows, cut to its inked columns and scaled to the picture.
    blank = (image == 255).all(axis=(1, 2))
    row = len(blank) - 1
    while blank[row]:
        row -= 1
    while not blank[row]:
        row -= 1
    legend = image[row + 1:]
    inked = np.where(~(legend == 255).all(axis=(0, 2)))[0]
    legend = legend[:, max(inked[0] - 8, 0):inked[-1] + 9]
gap = np.full((panels[0].shape[0], 16, 3), 255, np.uint8)
picture = np.hstack([panels[0], gap, panels[1]])
if legend.shape[1] > picture.shape[1]:
    factor = picture.shape[1] / legend.shape[1]
    legend = cv2.resize(legend, (picture.shape[1], round(legend.shape[0] * factor)), interpolation=cv2.INTER_AREA)
legend_row = np.full((legend.shape[0] + 8, picture.shape[1], 3), 255, np.uint8)
legend_row[4:4 + legend.shape[0], :legend.shape[1]] = legend
picture = np.vstack([picture, legend_row])
cv2.imwrite(target, picture, [cv2.IMWRITE_PNG_COMPRESSION, 9])
print(target, picture.shape[1], "x", picture.shape[0])
PY
