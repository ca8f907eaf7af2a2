"""Tests of linerepair.report(): the page's data block, read back by a
decoder written here from the packing's description, gives every input,
kept and result coordinate bit for bit and every source; the Python page
carries the same data block as the command-line tool's; the page fetches
nothing; and results that do not belong to the lines are refused."""
import base64
import os
import re
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

import linerepair

DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"


def plan():
    return np.fromfile(PLAN, dtype="<f8").reshape(-1, 4)


def data_block(page):
    text = Path(page).read_text(encoding="utf-8")
    return zlib.decompress(base64.b64decode(re.search(r'id="lr-data">([^<]*)<', text).group(1)))


def decode(raw):
    """The input, kept and result records with their sources, from the
    packing as apps/report.cpp describes it."""
    assert raw[:4] == b"LRR1"
    n, s, m, p, e = struct.unpack_from("<5I", raw, 4)
    at = 24

    def planes():
        nonlocal at
        values = np.frombuffer(raw, np.uint8, 8 * e, at).reshape(8, e).T.copy().view("<f8").reshape(-1)
        at += 8 * e
        return values

    wx, wy = planes(), planes()
    points, written = [], iter(zip(wx, wy))

    def varint():
        nonlocal at
        value, shift = 0, 0
        while True:
            byte = raw[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    def unzig(z):
        return (z >> 1) ^ -(z & 1)

    def point(code_base, ref=None, end=None):
        code = varint()
        if ref is not None and code < 2:
            return ref[code]
        if code == code_base:
            points.append(next(written))
            return len(points) - 1
        if ref is not None and code == 3:
            rx, ry = points[ref[end]]
            points.append((float(int(rx) + unzig(varint())), float(int(ry) + unzig(varint()))))
            return len(points) - 1
        return code - (1 if ref is None else 4)

    inputs = [(point(0), point(0)) for _ in range(n)]

    def sources(count):
        out, previous = [], -1
        for _ in range(count):
            previous += 1 + unzig(varint())
            out.append(previous)
        return out

    kept_sources, result_sources = sources(s), sources(m)
    kept = [tuple(point(2, inputs[i], end) for end in (0, 1)) for i in kept_sources]
    kept_of = {i: k for k, i in enumerate(kept_sources)}
    result = [tuple(point(2, kept[kept_of[i]], end) for end in (0, 1)) for i in result_sources]
    assert at == len(raw) and len(points) == p

    def records(ends):
        return np.array([[*points[a], *points[b]] for a, b in ends], dtype=np.float64).reshape(-1, 4)

    return records(inputs), records(kept), kept_sources, records(result), result_sources


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).reshape(-1, 4).tobytes()


CASES = {
    "the floor plan": lambda: plan(),
    "empty": lambda: np.zeros((0, 4)),
    "shared ends, -0, points and a record drawn over": lambda: np.array([
        [-0.0, 0.0, 10.0, 0.0], [0.0, 0.0, 0.0, 10.0], [10.0, 0.0, 10.0, 10.0], [5.5, 5.5, 5.5, 5.5],
        [20.0, 20.0, 40.0, 20.0], [20.0, 20.0, 40.0, 20.0], [1e6 + 0.1, 3.25, 1e6 + 30.7, 3.25]]),
    "ends that need attaching": lambda: np.array([
        [0.0, 0.0, 100.0, 0.0], [50.2, 1.9, 50.2, 40.0], [0.4, 50.0, 99.7, 50.3], [30.0, 48.0, 30.0, 10.0]]),
}


@pytest.mark.parametrize("threshold", [3.0, float("nan")])
@pytest.mark.parametrize("case", CASES)
def test_data_block_gives_every_coordinate_and_source_bit_for_bit(tmp_path, case, threshold):
    lines = CASES[case]()
    info = linerepair.repair(lines, threshold, return_info=True)
    visible = linerepair.repair(lines, float("nan"), return_info=True)
    page = tmp_path / "r.html"
    linerepair.report(lines, info, page, threshold=threshold)
    inputs, kept, kept_sources, result, result_sources = decode(data_block(page))
    assert bits(inputs) == bits(lines)
    assert bits(kept) == bits(visible.lines) and kept_sources == list(visible.sources)
    assert bits(result) == bits(info.lines) and result_sources == list(info.sources)
    if "LINEREPAIR_CLI" in os.environ:  # the tool packs the same bytes
        source = tmp_path / "in.lines"
        source.write_bytes(bits(lines))
        subprocess.run([os.environ["LINEREPAIR_CLI"], source, "--no-output", "-q", "-t", repr(threshold),
                        "--report", tmp_path / "tool.html"], check=True, timeout=120)
        assert data_block(tmp_path / "tool.html") == data_block(page)


@pytest.mark.skipif("LINEREPAIR_CLI" not in os.environ, reason="built without the command-line tool")
def test_page_carries_the_same_data_as_the_tools_report(tmp_path):
    tool_page = tmp_path / "tool.html"
    subprocess.run([os.environ["LINEREPAIR_CLI"], PLAN, "--no-output", "--report", tool_page],
                   check=True, timeout=120)
    lines = plan()
    from_info = tmp_path / "info.html"
    from_array = tmp_path / "array.html"
    linerepair.report(lines, linerepair.repair(lines, return_info=True), from_info)
    linerepair.report(lines, linerepair.repair(lines), from_array, name="plan", milliseconds=12.5)
    assert data_block(from_info) == data_block(tool_page) == data_block(from_array)
    page = from_array.read_text(encoding="utf-8")
    assert '"name": "plan"' in page and '"milliseconds": 12.5' in page


def test_page_fetches_nothing(tmp_path):
    page = tmp_path / "r.html"
    lines = plan()
    linerepair.report(lines, linerepair.repair(lines, return_info=True), page)
    text = page.read_text(encoding="utf-8")
    assert not re.search(r"https?:|<link|<img|<iframe|\bsrc=|@import|fetch\(|XMLHttpRequest", text)


BAD_RESULTS = {
    "another threshold's result": (lambda l: linerepair.repair(l, 7.0), ValueError, "not the float64 repair"),
    "a float32 result": (lambda l: linerepair.repair(l, dtype=np.float32), ValueError, "not the float64 repair"),
    "a float32 RepairResult": (lambda l: linerepair.repair(l, return_info=True, dtype=np.float32), ValueError,
                               "exact float64"),
    "sources beyond the lines": (lambda l: linerepair.RepairResult(np.zeros((1, 4)), np.array([len(l)]), 1, True, 0, 0),
                                 ValueError, "row numbers"),
}


@pytest.mark.parametrize("case", BAD_RESULTS)
def test_results_that_do_not_belong_to_the_lines_are_refused(tmp_path, case):
    make, error, message = BAD_RESULTS[case]
    lines = plan()
    with pytest.raises(error, match=message):
        linerepair.report(lines, make(lines), tmp_path / "r.html")
    assert not (tmp_path / "r.html").exists()


def test_masked_rows_are_refused(tmp_path):
    lines = np.ma.masked_array(plan(), mask=False)
    lines[3, 1] = np.ma.masked
    with pytest.raises(ValueError, match="masked rows"):
        linerepair.report(lines, linerepair.repair(lines, return_info=True), tmp_path / "r.html")


def test_topology_only_page_shows_no_visibility_pass(tmp_path):
    # The drawing would hide the first record under the second and refuse
    # the third; a topology_only repair does neither, and its page showed
    # records hidden that were not, or could not be written at all.
    lines = np.array([[2.0, 0.0, 8.0, 0.0], [0.0, 0.0, 10.0, 0.0], [0.0, 5.0, 1e12 + 0.5, 5.0]])
    info = linerepair.repair(lines, 3.0, return_info=True, topology_only=True)
    page = tmp_path / "r.html"
    linerepair.report(lines, info, page, topology_only=True)
    inputs, kept, kept_sources, result, result_sources = decode(data_block(page))
    assert bits(inputs) == bits(lines)
    assert bits(kept) == bits(lines) and kept_sources == [0, 1, 2]
    assert bits(result) == bits(info.lines) and result_sources == list(info.sources)
    again = tmp_path / "again.html"
    linerepair.report(lines, info.lines, again, name="r.html", topology_only=True)
    assert data_block(again) == data_block(page)
    if "LINEREPAIR_CLI" in os.environ:  # the tool packs the same bytes
        source = tmp_path / "in.lines"
        source.write_bytes(bits(lines))
        subprocess.run([os.environ["LINEREPAIR_CLI"], source, "--no-output", "-q", "--topology-only",
                        "--report", tmp_path / "tool.html"], check=True, timeout=120)
        assert data_block(tmp_path / "tool.html") == data_block(page)


def test_undecodable_names_and_unusable_times(tmp_path):
    # A file name's undecodable byte came back from os.fsdecode as a lone
    # surrogate, which UTF-8 refused after the page was opened: an empty
    # page was left behind. A NaN time got JSON's error, also after the
    # lines were repaired.
    lines = CASES["ends that need attaching"]()
    info = linerepair.repair(lines, return_info=True)
    page = os.path.join(os.fsencode(tmp_path), b"r\xff.html")
    linerepair.report(lines, info, page)
    assert "<title>r\ufffd.html - linerepair report</title>" in Path(os.fsdecode(page)).read_text(encoding="utf-8")
    named = tmp_path / "named.html"
    linerepair.report(lines, info, named, name="\udcff</script>")
    text = named.read_text(encoding="utf-8")
    assert "<title>\ufffd&lt;/script&gt; - linerepair report</title>" in text
    assert '"name": "\ufffd\\u003c/script\\u003e"' in text
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="milliseconds must be a finite time"):
            linerepair.report(lines, info, tmp_path / "timed.html", milliseconds=bad)
    assert not (tmp_path / "timed.html").exists()


def test_interrupted_write_leaves_the_old_page(tmp_path, monkeypatch):
    # The page was written in place: Ctrl-C or a full disk midway left a
    # truncated page where the last good one had been.
    lines = CASES["ends that need attaching"]()
    info = linerepair.repair(lines, return_info=True)
    page = tmp_path / "r.html"
    page.write_text("the last good page")
    page.chmod(0o640)

    def interrupted(*args):
        raise KeyboardInterrupt

    with monkeypatch.context() as m:
        m.setattr(os, "replace", interrupted)
        with pytest.raises(KeyboardInterrupt):
            linerepair.report(lines, info, page)
    assert page.read_text() == "the last good page" and os.listdir(tmp_path) == ["r.html"]
    linerepair.report(lines, info, page)
    assert decode(data_block(page))[3].tobytes() == bits(info.lines)
    assert page.stat().st_mode & 0o777 == 0o640 and os.listdir(tmp_path) == ["r.html"]
    with pytest.raises(FileNotFoundError, match="no_such_dir"):
        linerepair.report(lines, info, tmp_path / "no_such_dir" / "r.html")
