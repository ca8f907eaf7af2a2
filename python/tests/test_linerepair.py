"""Tests of the Python package: the accepted input shapes, the argument
checks, the result array and RepairResult, the exception mapping, the
released GIL, Ctrl-C, repair_many on threads and on a dask cluster, the type
stubs, the README's snippets, and an end-to-end run of OpenCV's line segment
detector on the bundled floor plan image."""
import math
import os
import signal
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
    assert linerepair.repair(plan()).tobytes() == expected.tobytes()  # the default threshold is 3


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


def test_version_is_the_librarys_and_the_projects():
    # One version everywhere: CMake's project(), the C header, the library
    # loaded at run time (linerepair_version) and the package.
    import re
    root = DATA.parent
    project = re.search(r"project\(linerepair VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text()).group(1)
    header = re.search(r'#define LINEREPAIR_VERSION_STRING "([0-9.]+)"', (root / "include" / "linerepair.h").read_text())
    assert linerepair.__version__ == project == header.group(1)
    assert "__version__" in linerepair.__all__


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


NOT_ARRAY_LIKE = {
    "none": None,  # what cv2's detect() gives for an image without segments
    "scalar": 5.0,
    "string": "0 0 1 1",
    "dict": {"x1": 0},
    "strings": [("a", "b", "c", "d")],
    "none_inside": [(0, 0, 1, None)],
    "complex": np.zeros((1, 4), complex),
    "generator": ((0, 0, 1, 1) for _ in range(1)),
}


@pytest.mark.parametrize("lines", NOT_ARRAY_LIKE.values(), ids=NOT_ARRAY_LIKE.keys())
def test_input_that_is_not_an_array_of_real_numbers_raises_type_error(lines):
    with pytest.raises(TypeError, match="lines must"):
        linerepair.repair(lines)


@pytest.mark.parametrize("call,error,message", [
    (lambda: linerepair.repair([(0, 0, 1, 1)], None), TypeError, "threshold must be a real number"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], "3"), TypeError, "threshold must be a real number"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], dtype=np.int32), ValueError, "dtype must be float64 or float32"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], max_passes=2.5), TypeError, "integer"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], debug_image=3), TypeError, "PathLike"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], debug_image="a\0b.png"), ValueError, "embedded null byte"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], debug_image=b"a\0b.png"), ValueError, "embedded null byte"),
    (lambda: linerepair.repair([(0, 0, 1, 1), (0, 0, 1)]), ValueError, "shape"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], threads=-1), ValueError, "threads must be"),
    (lambda: linerepair.repair([(0, 0, 1, 1)], threads=2.0), TypeError, "integer"),
], ids=["threshold_none", "threshold_str", "dtype_int", "passes_float", "path_int", "path_nul", "path_nul_bytes",
        "ragged", "threads_negative", "threads_float"])
def test_bad_arguments_raise_before_the_library_runs(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("threads", [0, 2, 8, 2**40])
def test_any_thread_count_gives_the_same_bits(plan_repaired, threads):
    # A large copy of the plan, so that the library does share its work.
    big = np.concatenate([plan() + (dx, dy, dx, dy) for dx in range(0, 4000, 800) for dy in range(0, 3000, 600)])
    alone = linerepair.repair(big, 3.0, return_info=True)
    shared = linerepair.repair(big, 3.0, return_info=True, threads=threads)
    assert alone.lines.tobytes() == shared.lines.tobytes()
    assert np.array_equal(alone.sources, shared.sources)
    assert linerepair.repair(plan(), 3.0, threads=threads).tobytes() == plan_repaired.tobytes()


def test_masked_rows_are_left_out_and_sources_count_the_callers_rows():
    segments = np.array([(0, 0, 10, 0), (math.nan, 0, 5, 5), (20, 0, 30, 0), (5, -5, 5, 1)])
    masked = np.ma.masked_array(segments, mask=np.zeros_like(segments, bool))
    masked[1, 0] = np.ma.masked  # the NaN under the mask is never read
    got = linerepair.repair(masked, return_info=True)
    kept = segments[[0, 2, 3]]
    expected = linerepair.repair(kept, return_info=True)
    assert got.lines.tobytes() == expected.lines.tobytes()
    assert got.sources.tolist() == [[0, 2, 3][s] for s in expected.sources]
    unmasked = np.ma.masked_array(kept)  # no mask at all: every row counts
    assert linerepair.repair(unmasked).tobytes() == expected.lines.tobytes()


def test_float32_result_is_the_float64_one_rounded_and_opencv_draws_it(plan_repaired):
    import cv2

    single = linerepair.repair(plan(), dtype=np.float32)
    assert single.dtype == np.float32
    assert single.tobytes() == plan_repaired.astype(np.float32).tobytes()
    canvas = np.zeros((1200, 1700, 3), np.uint8)
    cv2.createLineSegmentDetector().drawSegments(canvas, single)
    assert canvas.any()


def test_debug_image_accepts_str_and_path(tmp_path):
    import cv2

    linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=str(tmp_path / "a.png"))
    linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=tmp_path / "b.png")
    a = cv2.imread(str(tmp_path / "a.png"))
    assert a.shape == (4, 14, 3)  # the spread plus a 2-pixel border each side
    assert (tmp_path / "b.png").read_bytes() == (tmp_path / "a.png").read_bytes()
    linerepair.repair([(0, 0, 10, 0)], 3.0, debug_image=os.fsencode(tmp_path / "c.png"))
    assert (tmp_path / "c.png").read_bytes() == (tmp_path / "a.png").read_bytes()


@pytest.mark.parametrize("name,reason", [
    ("missing/d.png", "No such file or directory"),  # cv2.imwrite only returns False here
    ("e.unknown", 'no image writer for the extension ".unknown"'),
    ("noextension", "no extension to choose an image format by"),
], ids=["missing_directory", "unknown_extension", "no_extension"])
def test_a_debug_image_that_cannot_be_written_raises_os_error(tmp_path, name, reason):
    with pytest.raises(OSError, match=reason):
        linerepair.repair([(0, 0, 10, 0)], debug_image=tmp_path / name)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime reserves more address space than the cap")
def test_a_drawing_beyond_the_address_space_limit_raises_memory_error():
    script = ("import resource, linerepair\n"
              "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
              "try:\n"
              "    linerepair.repair([(0, 0, 20000, 0), (0, 0, 0, 20000)])\n"
              "except MemoryError as error:\n"
              "    print(error)\n")
    env = dict(os.environ, PYTHONPATH=str(Path(linerepair.__file__).parent.parent))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert run.stdout == "could not allocate the 1200480048 bytes that the drawing of 20004 by 20004 pixels needs\n", \
        run.stderr


def test_return_info_on_a_t_junction_and_a_hidden_segment():
    # The first segment lies under the second and is hidden; the vertical's
    # lower end lands inside the horizontal, which is split there.
    info = linerepair.repair([(3, 0, 7, 0), (0, 0, 10, 0), (5, -5, 5, 1)], return_info=True)
    assert info.lines.tolist() == [[-2, 0, 5, 0], [5, -7, 5, 0], [5, 0, 11, 0]]
    assert info.sources.tolist() == [1, 2, 1]
    assert (info.passes, info.converged, info.hidden, info.added) == (2, True, 1, 1)
    assert isinstance(info.converged, bool)


def test_return_info_on_the_plan_agrees_with_the_plain_call(plan_repaired):
    info = linerepair.repair(plan(), return_info=True)
    assert info.lines.tobytes() == plan_repaired.tobytes()
    assert len(info.lines) == len(plan()) - info.hidden + info.added
    assert info.sources.min() >= 0 and info.sources.max() < len(plan())
    assert info.converged and info.passes >= 2
    bounded = linerepair.repair(plan(), max_passes=1, return_info=True)
    assert (bounded.passes, bounded.converged) == (1, False)
    assert linerepair.repair(plan(), max_passes=10**12).tobytes() == plan_repaired.tobytes()


def faces(lines):
    pytest.importorskip("shapely")
    from shapely.geometry import LineString
    from shapely.ops import polygonize, unary_union
    strokes = [LineString([(r[0], r[1]), (r[2], r[3])]) for r in lines if (r[0], r[1]) != (r[2], r[3])]
    return len(list(polygonize(unary_union(strokes))))


def test_topology_only_keeps_what_a_vector_drawing_closes():
    # The drawing stretches a lone stroke by its caps; without it the
    # record comes back as it was.
    assert linerepair.repair([(0, 0, 10, 0)]).tolist() == [[-2, 0, 11, 0]]
    assert linerepair.repair([(0, 0, 10, 0)], topology_only=True).tolist() == [[0, 0, 10, 0]]
    # Door swings flattened to chords: the drawing hides chords under later
    # ones and opens rooms; the passes alone keep every face, also when run
    # again on their own result.
    plan = np.fromfile(DATA / "vector_floorplan_house.lines", dtype="<f8").reshape(-1, 4)
    before = faces(plan)
    assert faces(linerepair.repair(plan)) < before
    once = linerepair.repair(plan, topology_only=True, return_info=True)
    assert once.hidden == 0 and faces(once.lines) >= before
    assert faces(linerepair.repair(once.lines, topology_only=True)) >= before
    with pytest.raises(OverflowError, match="too large for the topology passes"):
        linerepair.repair([(0, 0, 1e300, 0)], topology_only=True)
    assert linerepair.repair_many([[(0, 0, 10, 0)]], topology_only=True, workers=1)[0].tolist() == [[0, 0, 10, 0]]


def test_float32_result_beyond_its_range_is_refused():
    # topology_only takes coordinates up to about 3.35e153; a float32
    # result turned those into infinities with only numpy's warning.
    lines = [(0, 0, 1e100, 0), (5e99, 1, 5e99, 1e99)]
    with pytest.raises(OverflowError, match=r"result row 0 x2 = 5e\+99 does not fit float32"):
        linerepair.repair(lines, topology_only=True, dtype=np.float32)
    with pytest.raises(OverflowError, match="does not fit float32"):
        linerepair.repair_many([lines], topology_only=True, dtype=np.float32, workers=1)
    # Within range it still narrows, and underflow to 0 is rounding, not refused.
    small = linerepair.repair([(0, 0, 1e-40, 0), (1, 1, 3e38, 1)], 0.0, topology_only=True, dtype=np.float32)
    assert small.dtype == np.float32 and np.isfinite(small).all()


def test_drop_points_removes_exactly_the_zero_length_records_and_their_sources():
    # Stretched to (-2, 0, 2, 0), the short segment's ends lie within 5 of
    # each other and snap into one point.
    assert linerepair.repair([(0, 0, 1, 0)], 5.0).tolist() == [[0, 0, 0, 0]]
    assert linerepair.repair([(0, 0, 1, 0)], 5.0, drop_points=True).shape == (0, 4)
    segments = np.concatenate([plan(), [(100, 100, 101, 100), (200, 300, 200, 301)]])
    full = linerepair.repair(segments, return_info=True)
    points = (full.lines[:, 0] == full.lines[:, 2]) & (full.lines[:, 1] == full.lines[:, 3])
    assert points.sum() >= 2
    dropped = linerepair.repair(segments, drop_points=True, return_info=True)
    assert dropped.lines.tobytes() == full.lines[~points].tobytes()
    assert dropped.sources.tolist() == full.sources[~points].tolist()


# Run in a child interpreter, so that a held GIL shows as a time-out
# rather than hanging the test run.
GIL_PROBE = """
import os, sys, threading, time
import linerepair

fifo = os.path.join(sys.argv[1], "debug.png")
os.mkfifo(fifo)
worker = threading.Thread(target=linerepair.repair, args=([(0, 0, 10, 0)],), kwargs={"debug_image": fifo})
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


# SIGINT must reach the child while repair() runs: the call holds the
# debug image open on a pipe, which a helper thread reads only after the
# parent has sent the signal. The profile hook tells a call that ended in
# the interrupt (c_exception) from one that finished (c_return) and was
# interrupted after.
INTERRUPT_PROBE = """
import os, sys, threading
import numpy as np
import linerepair

fifo = os.path.join(sys.argv[1], "debug.png")
os.mkfifo(fifo)
plan = np.fromfile(sys.argv[2], dtype="<f8").reshape(-1, 4)
ends = []

def watch(frame, event, function):
    if event in ("c_return", "c_exception") and getattr(function, "__name__", "") == "repair":
        ends.append(event)

def drain():
    with open(fifo, "rb") as pipe:
        print("inside", flush=True)
        sys.stdin.readline()
        pipe.read()

threading.Thread(target=drain, daemon=True).start()
sys.setprofile(watch)
try:
    linerepair.repair(plan, debug_image=fifo)
    sys.setprofile(None)
    print("finished")
except KeyboardInterrupt:
    sys.setprofile(None)
    print("interrupted", ends[-1])
"""


def test_ctrl_c_ends_a_running_repair_with_keyboard_interrupt(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_PROBE, str(tmp_path), str(PLAN)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "inside\n"
        child.send_signal(signal.SIGINT)
        child.stdin.write("sent\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    assert out == "interrupted c_exception\n"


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


def drawings():
    # The plan, pieces of it, a float32 detector-shaped copy, an empty one.
    segments = plan()
    return [segments, segments[:300], segments[500:].astype(np.float32).reshape(-1, 1, 4),
            np.zeros((0, 4)), segments[::3]]


def same_results(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.lines.tobytes() == e.lines.tobytes()
        assert g.sources.tolist() == e.sources.tolist()
        assert (g.passes, g.converged, g.hidden, g.added) == (e.passes, e.converged, e.hidden, e.added)


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_repair_many_on_threads_equals_repairing_one_by_one(workers):
    options = {"threshold": 2.5, "max_passes": 3, "drop_points": True, "return_info": True}
    expected = [linerepair.repair(d, **options) for d in drawings()]
    same_results(linerepair.repair_many(drawings(), workers=workers, **options), expected)
    plain = linerepair.repair_many(iter(drawings()), dtype=np.float32)
    assert [p.tobytes() for p in plain] == [linerepair.repair(d, dtype=np.float32).tobytes() for d in drawings()]


def test_repair_many_writes_one_debug_image_per_input(tmp_path):
    paths = [tmp_path / "a.png", None, tmp_path / "c.png"]
    linerepair.repair_many(drawings()[:3], debug_image=paths)
    assert (tmp_path / "a.png").exists() and (tmp_path / "c.png").exists()
    with pytest.raises(TypeError, match="one debug_image per input"):
        linerepair.repair_many(drawings(), debug_image=tmp_path / "x.png")
    with pytest.raises(ValueError, match="3 debug images for 5 inputs"):
        linerepair.repair_many(drawings(), debug_image=paths)


@pytest.mark.parametrize("workers", [1, 4])
def test_repair_many_raises_the_failure_noted_with_the_inputs_index(workers):
    inputs = drawings() + [[(0, 0, 1, math.nan)]] + drawings()
    with pytest.raises(ValueError, match=r"lines\[0\]\.y2 is NaN") as caught:
        linerepair.repair_many(inputs, workers=workers)
    assert "while repairing inputs[5]" in caught.value.__notes__
    with pytest.raises(TypeError) as caught:
        linerepair.repair_many([plan(), None])
    assert "while repairing inputs[1]" in caught.value.__notes__


def test_the_flag_repair_many_sets_on_the_way_out_stops_a_running_call(plan_repaired):
    # Its worker threads get no signals: once one drawing has failed, or
    # Ctrl-C reached the waiting thread, the flag is all that stops the rest.
    from linerepair import _linerepair

    flag = _linerepair.CancelFlag()
    records = np.ascontiguousarray(plan())
    unset = _linerepair.repair(records, 3.0, None, 100, False, False, False, 1, flag)[0]
    assert unset.tobytes() == plan_repaired.tobytes()
    flag.set()
    with pytest.raises(KeyboardInterrupt):
        _linerepair.repair(records, 3.0, None, 100, False, False, False, 1, flag)


@pytest.mark.parametrize("call,error,message", [
    (lambda: linerepair.repair_many([], workers=0), ValueError, "workers must be 1 or more"),
    (lambda: linerepair.repair_many([], workers=2, client=object()), ValueError, "not both"),
    (lambda: linerepair.repair_many([], threshhold=3.0), TypeError, "unexpected keyword argument 'threshhold'"),
], ids=["no_workers", "workers_and_client", "misspelt_option"])
def test_repair_many_refuses_bad_options(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_repair_many_on_a_dask_cluster_with_worker_processes_equals_repairing_one_by_one():
    distributed = pytest.importorskip("distributed")
    options = {"threshold": 2.5, "max_passes": 3, "drop_points": True, "return_info": True}
    expected = [linerepair.repair(d, **options) for d in drawings()]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        same_results(linerepair.repair_many(drawings(), client=client, **options), expected)
        # The worker's exception comes back with its type and message.
        with pytest.raises(OverflowError, match=r"lines\[0\]\.x2") as caught:
            linerepair.repair_many([plan(), [(0, 0, 1e10, 1)]], client=client)
        assert "while repairing inputs[1]" in caught.value.__notes__


def test_importing_the_package_imports_no_cluster_code():
    probe = "import sys, linerepair; print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    run = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True, text=True, timeout=60)
    assert run.stdout == "[]\n"


# Type-checks a caller's code against the stubs: a correct use passes, and
# a wrong argument type and a wrong use of the result are both reported.
TYPED_CALLER = """
import numpy as np
import numpy.typing as npt
import linerepair

lines: npt.NDArray[np.floating] = linerepair.repair([(0.0, 0.0, 1.0, 1.0)], 2.0, dtype=np.float32)
info: linerepair.RepairResult = linerepair.repair(lines, return_info=True, max_passes=4)
many: list[npt.NDArray[np.floating]] = linerepair.repair_many([lines], workers=2, drop_points=True)
infos: list[linerepair.RepairResult] = linerepair.repair_many([lines], return_info=True, topology_only=True)
passes: int = info.passes + infos[0].passes
wrong_path = linerepair.repair(lines, debug_image=3)
wrong_field: str = info.converged
wrong_many: list[linerepair.RepairResult] = linerepair.repair_many([lines])
"""


def test_type_stubs_match_the_module_and_check_callers(tmp_path):
    pytest.importorskip("mypy")
    allowlist = Path(__file__).with_name("stubtest_allowlist.txt")
    env = dict(os.environ, PYTHONPATH=str(Path(linerepair.__file__).parent.parent))
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", allowlist, "linerepair"],
                              capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    caller = tmp_path / "caller.py"
    caller.write_text(TYPED_CALLER)
    check = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, caller],
                           capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    errors = [line for line in check.stdout.splitlines() if ": error:" in line]
    assert [e.split(":")[1] for e in errors] == ["11", "12", "13"], check.stdout


def readme_python_snippets():
    text = (DATA.parent / "README.md").read_text(encoding="utf-8")
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return [block.split("```", 1)[0] for block in section.split("```python\n")[1:]]


def test_the_readme_python_snippets_run_as_written(tmp_path):
    # One interpreter for all of them, as a reader would type them in turn,
    # in a directory where the repository's data/ is at hand.
    snippets = readme_python_snippets()
    assert len(snippets) >= 3
    (tmp_path / "data").symlink_to(DATA)
    env = dict(os.environ, PYTHONPATH=str(Path(linerepair.__file__).parent.parent))
    run = subprocess.run([sys.executable, "-c", "\n".join(snippets)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("956 in, ")
    assert (tmp_path / "index.png").exists() and (tmp_path / "drawn.png").exists()
