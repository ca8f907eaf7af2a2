"""Tests of the linerepair command-line tool, run through the built binary:
formats and their round trips, error reports and exit statuses, atomic
output, batch mode, statistics and the preview pictures."""
import json
import math
import os
import pty
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

CLI = os.environ["LINEREPAIR_CLI"]
DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"


def run(*args, stdin=None, cwd=None):
    return subprocess.run([CLI, *map(str, args)], input=stdin, capture_output=True, cwd=cwd,
                          timeout=120)


def records(raw):
    return [struct.unpack_from("<4d", raw, i) for i in range(0, len(raw), 32)]


def parse(path):
    """Reads an output file of any format back into 4-tuples of floats."""
    text = path.read_text() if path.suffix != ".lines" else None
    if path.suffix == ".lines":
        return records(path.read_bytes())
    if path.suffix == ".csv":
        rows = text.splitlines()
        assert rows[0] == "x1,y1,x2,y2"
        return [tuple(float(v) for v in row.split(",")) for row in rows[1:]]
    doc = json.loads(text)
    if path.suffix == ".json":
        return [tuple(map(float, item)) for item in doc]
    return [tuple(map(float, f["geometry"]["coordinates"][0] + f["geometry"]["coordinates"][1]))
            for f in doc["features"]]


def write_input(path, segments):
    """Writes segments in the format of path's extension, the way a user would."""
    if path.suffix == ".lines":
        path.write_bytes(b"".join(struct.pack("<4d", *s) for s in segments))
    elif path.suffix == ".csv":
        path.write_text("\ufeff# saved by a spreadsheet\nx1,y1,x2,y2\n" + "".join(
            ",".join(repr(v) for v in s) + "\n" for s in segments), encoding="utf-8")
    elif path.suffix == ".json":
        path.write_text(json.dumps([list(s) for s in segments]))
    else:
        path.write_text(json.dumps({"type": "FeatureCollection", "features": [
            {"type": "Feature", "properties": None,
             "geometry": {"type": "LineString", "coordinates": [s[:2], s[2:]]}}
            for s in segments]}))


FORMATS = [".lines", ".csv", ".json", ".geojson"]


@pytest.fixture(scope="module")
def plan_result(tmp_path_factory):
    out = tmp_path_factory.mktemp("plan") / "repaired.lines"
    done = run(PLAN, "-o", out)
    assert done.returncode == 0, done.stderr
    return records(out.read_bytes())


@pytest.mark.parametrize("ext", FORMATS)
def test_every_output_format_holds_the_same_doubles(tmp_path, plan_result, ext):
    out = tmp_path / ("repaired" + ext)
    assert run(PLAN, "-o", out).returncode == 0
    assert parse(out) == plan_result


@pytest.mark.parametrize("ext", FORMATS)
def test_every_input_format_gives_the_same_repair(tmp_path, plan_result, ext):
    source = tmp_path / ("plan" + ext)
    write_input(source, records(PLAN.read_bytes()))
    out = tmp_path / "out.lines"
    done = run(source, "-o", out)
    assert done.returncode == 0, done.stderr
    assert records(out.read_bytes()) == plan_result


def test_standard_input_and_output_need_format(plan_result):
    done = run("-", "--format", "lines", stdin=PLAN.read_bytes())
    assert done.returncode == 0, done.stderr
    assert records(done.stdout) == plan_result
    assert run("-", stdin=PLAN.read_bytes()).returncode == 2


def test_a_geojson_polyline_becomes_one_segment_per_step(tmp_path):
    source = tmp_path / "poly.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": [{
        "type": "Feature", "properties": {},
        "geometry": {"type": "LineString", "coordinates": [[0, 0], [40, 0], [40, 40]]}}]}))
    done = run(source, "-o", tmp_path / "out.json", "--stats")
    assert done.returncode == 0, done.stderr
    assert b": 2 in," in done.stderr


# (file name, content, expected message). The content is malformed or holds
# a coordinate the library refuses; the message must name file and place.
MALFORMED = [
    ("fields.csv", "x1,y1,x2,y2\n0,0,1,1\n0,0,1\n", "fields.csv:3: expected 4 comma-separated numbers, found 3 fields"),
    ("word.csv", "0,0,1,1\n0,abc,1,1\n", "word.csv:2: field 2 ('abc') is not a number"),
    ("late_header.csv", "0,0,1,1\nx1,y1,x2,y2\n", "late_header.csv:2: field 1 ('x1') is not a number"),
    ("huge.csv", "0,0,1e999,1\n", "huge.csv:1: field 3 ('1e999') is out of the range of a double"),
    ("nan.csv", "# comment\n\nx1,y1,x2,y2\n0,0,1,1\n0,nan,1,1\n", "nan.csv:5: y1 is NaN"),
    ("inf.csv", "0,0,1,-inf\n", "inf.csv:1: y2"),
    ("far.csv", "0,0,1e10,0\n", "far.csv:1: x2"),
    ("wide.csv", "0,0,2e9,0\n0,0,-2e9,0\n", "wide.csv:2:"),
    ("short.lines", b"\0" * 40, "short.lines: record 1 (byte 32) is truncated"),
    ("nan.lines", struct.pack("<8d", 0, 0, 1, 1, 0, 0, math.nan, 1), "nan.lines: record 1: x2 is NaN"),
    ("syntax.json", "[[0, 0, 1, 1],\n [0, 0, 1,", "syntax.json: line 2, column 11: syntax error"),
    ("arity.json", "[[0, 0, 1, 1], [0, 0, 1]]", "arity.json: [1]: expected [x1, y1, x2, y2], found an array of 3"),
    ("text.json", '[[0, 0, "1", 1]]', "text.json: [0][2] is string, not a number"),
    ("object.json", '{"lines": []}', "object.json: expected an array"),
    ("overflow.json", "[[0, 0, 1e999, 1]]", "overflow.json: number overflow"),
    ("points.geojson", '{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [0, 0]}}]}',
     "points.geojson: features[0]: geometry is not a LineString"),
    ("collection.geojson", '{"type": "Feature"}', "collection.geojson: expected a GeoJSON FeatureCollection"),
    ("nan.geojson", '{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}}, {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1e308, 1]]}}]}',
     "nan.geojson: features[1]: x2"),
]


@pytest.mark.parametrize("name,content,message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_is_reported_with_its_place(tmp_path, name, content, message):
    source = tmp_path / name
    source.write_bytes(content if isinstance(content, bytes) else content.encode())
    out = tmp_path / "out.csv"
    done = run(source, "-o", out)
    assert done.returncode == 1
    assert message in done.stderr.decode()
    assert done.stdout == b""
    assert not out.exists()


def test_a_missing_input_is_reported(tmp_path):
    done = run(tmp_path / "absent.csv", "-o", tmp_path / "out.csv")
    assert done.returncode == 1
    assert "absent.csv: cannot open" in done.stderr.decode()


USAGE = [
    ("no input", []),
    ("unknown option", ["{plan}", "--frobnicate"]),
    ("several inputs without --out-dir", ["{plan}", "{plan}"]),
    ("-o with --out-dir", ["{plan}", "-o", "x.csv", "--out-dir", "d"]),
    ("unknown extension", ["{plan}", "-o", "out.txt"]),
    ("bad --format", ["{plan}", "--format", "xml"]),
    ("preview neither png nor svg", ["{plan}", "-o", "x.csv", "--preview", "p.jpg"]),
    ("debug image without writer", ["{plan}", "-o", "x.csv", "--debug-image", "d.xyz"]),
    ("zero jobs", ["{plan}", "-j", "0"]),
    ("threshold not a number", ["{plan}", "-t", "three"]),
    ("batch preview without {name}", ["{plan}", "--out-dir", "d", "--preview", "p.png"]),
    ("two inputs, one output name", ["{plan}", "sub/{plan_name}", "--out-dir", "d"]),
]


@pytest.mark.parametrize("args", [u[1] for u in USAGE], ids=[u[0] for u in USAGE])
def test_usage_errors_exit_2(tmp_path, args):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / PLAN.name).write_bytes(PLAN.read_bytes())
    done = run(*[a.format(plan=PLAN, plan_name=PLAN.name) for a in args], cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr
    assert done.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]


def test_a_failed_run_leaves_the_old_output_and_no_temporary_file(tmp_path):
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    bad = tmp_path / "bad.csv"
    bad.write_text("0,0,1,nan\n")
    assert run(bad, "-o", out).returncode == 1
    # Here the output is complete when a later step (the preview, in a
    # directory that does not exist) fails: it must not be renamed in.
    assert run(PLAN, "-o", out, "--preview", tmp_path / "missing" / "p.png").returncode == 1
    assert out.read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "out.csv"]
    assert run(PLAN, "-o", out).returncode == 0
    assert out.read_text().startswith("x1,y1,x2,y2\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "out.csv"]


def test_output_through_a_symlink_replaces_the_linked_file(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("old\n")
    (tmp_path / "link.csv").symlink_to(real)
    assert run(PLAN, "-o", tmp_path / "link.csv").returncode == 0
    assert (tmp_path / "link.csv").is_symlink()
    assert real.read_text().startswith("x1,y1,x2,y2\n")


def test_batch_writes_one_output_per_input_and_goes_on_after_a_failure(tmp_path, plan_result):
    inputs = []
    for ext in FORMATS:
        path = tmp_path / ("plan_" + ext[1:] + ext)
        write_input(path, records(PLAN.read_bytes()))
        inputs.append(path)
    bad = tmp_path / "bad.csv"
    bad.write_text("0,0,1\n")
    out_dir = tmp_path / "out" / "new"  # created by the tool
    done = run(*inputs, bad, "--out-dir", out_dir, "--format", "lines", "-j", "3",
               "--preview", out_dir / "{name}.svg", "--stats")
    assert done.returncode == 1
    stderr = done.stderr.decode()
    assert "bad.csv:1: expected 4" in stderr
    assert stderr.count("956 in, 1202 out") == 4
    assert "\r" not in stderr  # no progress bar when stderr is not a terminal
    names = sorted(p.name for p in out_dir.iterdir())
    assert names == sorted([p.stem + ".lines" for p in inputs] + [p.stem + ".svg" for p in inputs])
    for path in inputs:
        assert records((out_dir / (path.stem + ".lines")).read_bytes()) == plan_result


def test_batch_draws_a_progress_bar_on_a_terminal(tmp_path):
    master, slave = pty.openpty()
    try:
        done = subprocess.run([CLI, PLAN, PLAN.with_suffix(".csv"), "--out-dir", tmp_path, "-j", "2"],
                              stderr=slave, stdout=subprocess.DEVNULL, timeout=120)
        os.close(slave)
        slave = None
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert done.returncode == 0
    assert b"2/2 files" in shown


def test_stats_count_removed_and_added_segments(tmp_path):
    # The first segment is drawn over completely by the second; the third
    # ends near the others' left end and splits nothing, while the
    # attachment of the second's ends splits once.
    source = tmp_path / "s.csv"
    source.write_text("2,0,5,0\n0,0,10,0\n0,5,0,30\n")
    done = run(source, "-o", tmp_path / "o.csv", "--stats")
    assert done.returncode == 0
    line = done.stderr.decode()
    assert line.startswith(f"{source}: 3 in, 3 out, 1 removed, 1 added by splits, ")
    assert line.rstrip().endswith(" ms")


def test_nan_threshold_disables_snapping(tmp_path):
    source = tmp_path / "s.csv"
    source.write_text("0,0,10,0\n12,1,30,1\n")
    snapped = run(source, "--format", "csv")
    loose = run(source, "--format", "csv", "-t", "nan")
    assert snapped.returncode == loose.returncode == 0
    assert snapped.stdout != loose.stdout


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_preview_and_debug_image_files(tmp_path):
    done = run(PLAN, "-o", tmp_path / "r.csv", "--debug-image", tmp_path / "debug.png",
               "--preview", tmp_path / "preview.png", "--preview-width", "640")
    assert done.returncode == 0, done.stderr
    assert png_size(tmp_path / "preview.png")[0] == 640
    # The debug image is the index drawing: the span of the truncated
    # coordinates plus a 2-pixel border on each side.
    assert png_size(tmp_path / "debug.png") == (3022 - 76 + 4, 1804 - 76 + 4)


def test_svg_preview_marks_junctions_and_dangling_ends(tmp_path):
    # Three arms meeting near (50, 50): one junction of three ends, and
    # three dangling outer ends.
    source = tmp_path / "star.csv"
    source.write_text("10,50,49,50\n51,50,90,50\n50,52,50,90\n")
    done = run(source, "-o", tmp_path / "r.csv", "--preview", tmp_path / "p.svg")
    assert done.returncode == 0, done.stderr
    svg = ET.parse(tmp_path / "p.svg").getroot()
    ns = {"s": "http://www.w3.org/2000/svg"}
    groups = svg.findall("s:g", ns)
    lines = [len(g.findall("s:line", ns)) for g in groups]
    circles = [len(g.findall("s:circle", ns)) for g in groups]
    repaired = parse(tmp_path / "r.csv")
    assert lines[:2] == [3, len(repaired)]
    assert circles[2:4] == [1, 3]
