#!/usr/bin/python3
"""Regenerates the benchmark drawings of data/ (see data/README.md) from
Debian's packages: opencv-doc, xfig-libs, fig2dev, kicad-demos and
python3-opencv. Writes raw Line2d records (four little-endian doubles
x1, y1, x2, y2 per segment, no header), coordinates in pixels, y down.

    apt-get install opencv-doc xfig-libs fig2dev kicad-demos python3-opencv
    scripts/make-bench-drawings.py [OUT_DIR]      # default: data/

Detector sets: OpenCV's line segment detector with default parameters
(LSD_REFINE_STD), as for the bundled sets, in detector order, float32
widened to double. Vector sets: every polyline flattened to its segments
in painting order, coordinates rounded to 3 decimals.
"""
import math
import os
import re
import subprocess
import sys
import tempfile

import cv2
import numpy as np

OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data"
XFIG = "/usr/share/xfig/Libraries"
KICAD = "/usr/share/kicad/demos"
DPI = 300  # fig drawings are rendered and exported at 300 dpi, as the bundled plan
MARGIN = 8.0  # vector sets start 8 px from the origin, as the bundled plan


def write_lines(path, segments):
    data = np.ascontiguousarray(np.asarray(segments, dtype="<f8").reshape(-1, 4))
    data.tofile(path)
    return len(data)


def detect(image_path):
    image = cv2.imread(image_path, cv2.IMREAD_GRAYSCALE)
    if image is None:
        raise SystemExit(f"cannot read {image_path}")
    found = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD).detect(image)[0]
    return found.reshape(-1, 4).astype(np.float64)


def render_fig(fig, png):
    # The same rendering as the bundled floor plan: 300 dpi, 20 px border.
    subprocess.run(["fig2dev", "-L", "png", "-m", "3.75", "-b", "20", "-g", "white", fig, png], check=True)


def dxf_segments(path):
    """LINE entities and POLYLINE/VERTEX sequences of a DXF file (fig2dev
    writes arcs, ellipses and splines as polylines), in file order."""
    with open(path, errors="replace") as f:
        rows = f.read().split("\n")
    pairs = [(rows[i].strip(), rows[i + 1].strip()) for i in range(0, len(rows) - 1, 2)]
    segments = []
    vertices = None
    closed = False
    entity = None
    values = {}

    def finish_entity():
        if entity == "VERTEX" and vertices is not None:
            vertices.append((float(values["10"]), float(values["20"])))
        elif entity == "LINE":
            segments.append((float(values["10"]), float(values["20"]), float(values["11"]), float(values["21"])))

    for code, value in pairs:
        if code != "0":
            values[code] = value
            if entity == "POLYLINE" and code == "70":
                closed = int(value) & 1 == 1
            continue
        finish_entity()
        if value == "POLYLINE":
            vertices = []
            closed = False
        elif value == "SEQEND" and vertices is not None:
            points = vertices + ([vertices[0]] if closed and len(vertices) > 2 else [])
            segments.extend((a[0], a[1], b[0], b[1]) for a, b in zip(points, points[1:]) if a != b)
            vertices = None
        entity = value
        values = {}
    return np.array(segments, dtype=np.float64)


def fig_vector(fig, workdir):
    dxf = os.path.join(workdir, "export.dxf")
    subprocess.run(["fig2dev", "-L", "dxf", fig, dxf], check=True)
    # Inches to pixels; fig2dev keeps the figure's y down.
    s = dxf_segments(dxf) * DPI
    s[:, 0::2] += MARGIN - s[:, 0::2].min()
    s[:, 1::2] += MARGIN - s[:, 1::2].min()
    return np.round(s, 3)


def sexpr(text):
    """Nested lists of a KiCad s-expression file; atoms stay strings."""
    tokens = re.findall(r'"(?:[^"\\]|\\.)*"|\(|\)|[^\s()"]+', text)
    stack = [[]]
    for t in tokens:
        if t == "(":
            stack.append([])
        elif t == ")":
            done = stack.pop()
            stack[-1].append(done)
        else:
            stack[-1].append(t.strip('"'))
    return stack[0][0]


def field(node, name):
    for child in node[1:]:
        if isinstance(child, list) and child and child[0] == name:
            return child
    return None


PCB_LAYERS = {"F.Cu", "B.Cu", "F.SilkS", "B.SilkS", "Edge.Cuts"}
PX_PER_MM = 20.0  # about 500 dpi


def kicad_board(path):
    """Tracks, board and footprint lines on copper, silkscreen and edge
    layers, in file order; footprint lines placed and rotated as the
    footprint is (y down, angles counter-clockwise on the board)."""
    with open(path) as f:
        board = sexpr(f.read())
    segments = []

    def line_of(node, place=None):
        layer = field(node, "layer")
        if layer is None or layer[1] not in PCB_LAYERS:
            return
        a = field(node, "start")
        b = field(node, "end")
        ends = [(float(a[1]), float(a[2])), (float(b[1]), float(b[2]))]
        if place is not None:
            px, py, angle = place
            c = math.cos(math.radians(angle))
            s = math.sin(math.radians(angle))
            ends = [(px + x * c + y * s, py - x * s + y * c) for x, y in ends]
        segments.append((ends[0][0], ends[0][1], ends[1][0], ends[1][1]))

    for item in board[1:]:
        if not isinstance(item, list) or not item:
            continue
        if item[0] in ("segment", "gr_line"):
            line_of(item)
        elif item[0] in ("footprint", "module"):
            at = field(item, "at")
            place = (float(at[1]), float(at[2]), float(at[3]) if len(at) > 3 else 0.0)
            for child in item[1:]:
                if isinstance(child, list) and child and child[0] == "fp_line":
                    line_of(child, place)
    s = np.array(segments, dtype=np.float64) * PX_PER_MM
    s[:, 0::2] += MARGIN - s[:, 0::2].min()
    s[:, 1::2] += MARGIN - s[:, 1::2].min()
    return np.round(s, 3)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "data")
    os.makedirs(out, exist_ok=True)
    sets = []
    with tempfile.TemporaryDirectory() as work:
        for name, image in [("photo_aerial_lsd", "aero3.jpg"), ("photo_circuit_board_lsd", "board.jpg"),
                            ("scan_sudoku_lsd", "sudoku.png")]:
            sets.append((name, detect(os.path.join(OPENCV_DATA, image))))
        for name, fig in [("raster_map_africa_lsd", "Maps/Africa/africa.fig"),
                          ("raster_part_ctrlbox_lsd", "Examples/ctrlbox_lay.fig")]:
            png = os.path.join(work, "render.png")
            render_fig(os.path.join(XFIG, fig), png)
            sets.append((name, detect(png)))
        for name, fig in [("vector_map_western_europe", "Maps/Europe/western_europe.fig"),
                          ("vector_plan_house_plans", "Examples/house_plans.fig"),
                          ("vector_part_isometric", "Examples/isometric_drawing.fig")]:
            sets.append((name, fig_vector(os.path.join(XFIG, fig), work)))
        sets.append(("vector_pcb_coldfire",
                     kicad_board(os.path.join(KICAD, "kit-dev-coldfire-xilinx_5213",
                                              "kit-dev-coldfire-xilinx_5213.kicad_pcb"))))
    for name, segments in sets:
        n = write_lines(os.path.join(out, name + ".lines"), segments)
        xs = segments[:, 0::2]
        ys = segments[:, 1::2]
        print(f"{name}: {n} segments, x {xs.min():.1f} .. {xs.max():.1f}, y {ys.min():.1f} .. {ys.max():.1f}")


if __name__ == "__main__":
    main()
