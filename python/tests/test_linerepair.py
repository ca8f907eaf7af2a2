"""Tests of the Python module: the accepted input shapes, the result array,
the exception mapping, the released GIL, and an end-to-end run of OpenCV's
line segment detector on the bundled floor plan image."""
import math
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import linerepair

DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"


def plan():
    return np.fromfile(PLAN, dtype="<f8").reshape(-1, 4)


@pytest.fixture(scope="module")
def plan_repaired():
    return linerepair.repair(plan(), 3.0)


@pytest.mark.skipif("LINEREPAIR_CLI" not in os.environ, reason="built without the command-line tool")
def test_result_matches_the_command_line_tool_bit_for_bit(tmp_path, plan_repaired):
    out = tmp_path / "r.lines"
    subprocess.run([os.environ["LINEREPAIR_CLI"], PLAN, "-o", out], check=True, timeout=120)
    expected = np.fromfile(out, dtype="<f8").reshape(-1, 4)
    assert plan_repaired.dtype == np.float64
    assert plan_repaired.shape == expected.shape
    assert plan_repaired.tobytes() == expected.tobytes()


@pytest.mark.parametrize("convert", [
    lambda a: a,
    lambda a: a.astype(np.float32).reshape(-1, 1, 4),  # what cv2's detectors return
    lambda a: [tuple(row) for row in a.tolist()],
    lambda a: np.asfortranarray(a),
    lambda a: np.repeat(a, 2, axis=0)[::2],  # a strided view
], ids=["n4", "detector_n14_float32", "tuples", "fortran", "strided"])
def test_every_input_shape_gives_the_same_result(convert):
    # The bundled values are float32 widened, so float32 holds them exactly.
    segments = plan()[:200]
    expected = linerepair.repair(segments, 3.0)
    assert linerepair.repair(convert(segments), 3.0).tobytes() == expected.tobytes()


def test_the_input_array_is_untouched():
    segments = plan()
    before = segments.copy()
    linerepair.repair(segments, 3.0)
    assert segments.tobytes() == before.tobytes()


@pytest.mark.parametrize("empty", [[], np.zeros((0, 4)), np.zeros((0, 1, 4), np.float32)],
                         ids=["list", "n4", "n14"])
def test_empty_input_gives_an_empty_n_by_4_array(empty):
    result = linerepair.repair(empty, 3.0)
    assert result.shape == (0, 4) and result.dtype == np.float64


# (input, exception, message the library gave)
REFUSED = [
    ([(0, 0, 1, 1), (0, math.nan, 1, 1)], ValueError, "lines[1].y1 is NaN"),
    ([(0, 0, math.inf, 1)], ValueError, "lines[0].x2"),
    ([(0, 0, 1e10, 1)], OverflowError, "lines[0].x2"),
    ([(0, 0, 2e9, 0), (0, 0, -2e9, 0)], OverflowError, "spread too far"),
    (np.zeros((3, 3)), ValueError, "shape (N, 4) or (N, 1, 4), not (3, 3)"),
    (np.zeros((2, 2, 4)), ValueError, "not (2, 2, 4)"),
    ([(0, 0, 1)], ValueError, "not (1, 3)"),
    (np.zeros((0, 3)), ValueError, "not (0, 3)"),
]


@pytest.mark.parametrize("lines,error,message", REFUSED,
                         ids=["nan", "inf", "out_of_range", "too_wide", "n3", "n24", "tuple3", "empty_n3"])
def test_refused_input_raises_with_the_library_message(lines, error, message):
    with pytest.raises(error) as caught:
        linerepair.repair(lines, 3.0)
    assert message in str(caught.value)


def test_non_numeric_input_raises():
    with pytest.raises((ValueError, TypeError)):
        linerepair.repair([("a", "b", "c", "d")], 3.0)


def test_debug_image_accepts_str_and_path(tmp_path):
    import cv2

    linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=str(tmp_path / "a.png"))
    linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=tmp_path / "b.png")
    a = cv2.imread(str(tmp_path / "a.png"))
    assert a.shape == (4, 14, 3)  # the spread plus a 2-pixel border each side
    assert (tmp_path / "b.png").read_bytes() == (tmp_path / "a.png").read_bytes()
    with pytest.raises(RuntimeError):
        linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=tmp_path / "c.unknown")


# Run in a child interpreter, so that a held GIL shows as a time-out
# rather than hanging the test run.
GIL_PROBE = """
import os, sys, threading, time
import linerepair

fifo = os.path.join(sys.argv[1], "debug.png")
os.mkfifo(fifo)
worker = threading.Thread(target=linerepair.repair, args=([(0, 0, 10, 0)], 3.0, fifo))
worker.start()
# The worker now blocks inside repair(), writing the debug image to a pipe
# nobody reads. This thread needs the GIL to wake up and open the reading
# end; were the GIL held during the call, neither could go on.
time.sleep(0.2)
with open(fifo, "rb") as pipe:
    image = pipe.read()
worker.join()
assert image.startswith(b"\\x89PNG"), image[:8]
"""


def test_the_gil_is_released_during_the_call(tmp_path):
    try:
        subprocess.run([sys.executable, "-c", GIL_PROBE, str(tmp_path)], check=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("repair() kept the GIL while it worked")


def test_concurrent_calls_give_equal_results(plan_repaired):
    results = [None] * 4

    def work(i):
        results[i] = linerepair.repair(plan(), 3.0)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.tobytes() == plan_repaired.tobytes() for r in results)


def test_opencv_line_detector_end_to_end(plan_repaired):
    # The bundled segments were produced by exactly this detector call on
    # this image, so the detector's output must repair to the same result.
    import cv2

    image = cv2.imread(str(DATA / "house_plan_300dpi.png"), cv2.IMREAD_GRAYSCALE)
    assert image is not None
    detected = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD).detect(image)[0]
    assert detected.shape == (956, 1, 4) and detected.dtype == np.float32
    repaired = linerepair.repair(detected, 3.0)
    assert repaired.tobytes() == plan_repaired.tobytes()
    assert np.isfinite(repaired).all()
    height, width = image.shape
    assert repaired[:, 0::2].min() > -5 and repaired[:, 0::2].max() < width + 5
    assert repaired[:, 1::2].min() > -5 and repaired[:, 1::2].max() < height + 5
