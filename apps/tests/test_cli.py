"""Tests of the linerepair command-line tool, run through the built binary:
formats and their round trips, error reports and exit statuses, atomic
output, batch mode, statistics and the preview pictures."""
import json
import math
import os
import pty
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

CLI = os.path.abspath(os.environ["LINEREPAIR_CLI"])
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


@pytest.mark.parametrize("args", [["--threads", "1"], ["--threads", "8"], ["--threads", "0"],
                                  ["-j", "2", "--out-dir", "{out}"]])
def test_any_thread_count_gives_the_same_doubles(tmp_path, plan_result, args):
    # A tiled copy of the plan, large enough that the threads share work.
    plan = PLAN.read_bytes()
    tiles = [struct.pack("<4d", x1 + dx, y1 + dy, x2 + dx, y2 + dy)
             for dx in range(0, 4000, 800) for dy in range(0, 3000, 600)
             for (x1, y1, x2, y2) in records(plan)]
    big = tmp_path / "big.lines"
    big.write_bytes(b"".join(tiles))
    alone = tmp_path / "alone.lines"
    assert run(big, "-o", alone, "--threads", "1").returncode == 0
    out = tmp_path / "out"
    args = [a.format(out=out) for a in args]
    target = ["-o", tmp_path / "shared.lines"] if "--out-dir" not in args else [PLAN]
    done = run(big, *target, *args)
    assert done.returncode == 0, done.stderr
    shared = tmp_path / "shared.lines" if "--out-dir" not in args else out / "big.lines"
    assert shared.read_bytes() == alone.read_bytes()
    if "--out-dir" in args:
        assert records((out / PLAN.name).read_bytes()) == plan_result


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


@pytest.mark.parametrize("ext", FORMATS)
def test_an_input_without_a_name_is_read_in_the_format_its_bytes_show(tmp_path, plan_result, ext):
    source = tmp_path / ("plan" + ext)
    write_input(source, records(PLAN.read_bytes()))
    given = run("-", "--format", "lines", stdin=PLAN.read_bytes())
    assert given.returncode == 0, given.stderr
    assert records(given.stdout) == plan_result
    # Standard input by "-" or by no operand, and /dev/fd/N as process
    # substitution gives it: the output is in the format found.
    out = tmp_path / ("out" + ext)
    for args in [["-"], []]:
        done = run(*args, stdin=source.read_bytes())
        assert done.returncode == 0, done.stderr
        out.write_bytes(done.stdout)
        assert parse(out) == plan_result
    reader, writer = os.pipe()
    feeder = subprocess.Popen(["cat", source], stdout=writer)
    os.close(writer)
    try:
        done = subprocess.run([CLI, f"/dev/fd/{reader}", "-o", tmp_path / "fd.lines"], pass_fds=[reader],
                              capture_output=True, timeout=120)
    finally:
        os.close(reader)
        feeder.wait(timeout=60)
    assert done.returncode == 0, done.stderr
    assert records((tmp_path / "fd.lines").read_bytes()) == plan_result


def test_no_operand_and_a_terminal_for_standard_input_is_a_usage_error():
    master, slave = pty.openpty()
    try:
        done = subprocess.run([CLI], stdin=slave, capture_output=True, timeout=120)
    finally:
        os.close(slave)
        os.close(master)
    assert done.returncode == 2
    assert done.stderr.decode().startswith("linerepair: no input: name a segment file, or pipe segments into")


def test_a_geojson_polyline_becomes_one_segment_per_step(tmp_path):
    source = tmp_path / "poly.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": [{
        "type": "Feature", "properties": {},
        "geometry": {"type": "LineString", "coordinates": [[0, 0], [40, 0], [40, 40]]}}]}))
    done = run(source, "-o", tmp_path / "out.json", "--stats")
    assert done.returncode == 0, done.stderr
    assert b": 2 in," in done.stderr


# (file name, content, expected message). The content is malformed or holds
# a coordinate the library refuses; the message must name file and place in
# the file's own terms, with the number as it was written.
MALFORMED = [
    ("fields.csv", "x1,y1,x2,y2\n0,0,1,1\n0,0,1\n", "fields.csv:3: expected x1,y1,x2,y2, found 3 fields"),
    ("word.csv", "0,0,1,1\n0,abc,1,1\n", "word.csv:2: field 2 ('abc') is not a number"),
    ("late_header.csv", "0,0,1,1\nx1,y1,x2,y2\n", "late_header.csv:2: field 1 ('x1') is not a number"),
    ("pandas.csv", ",x1,y1,x2,y2\n0,0.0,0.0,10.0,0.0\n",
     "pandas.csv:1: x1,y1,x2,y2 must be the first columns, and the header has 1 column before them (pandas writes its index there: save with to_csv(index=False))"),
    ("huge.csv", "0,0,1e999,1\n", "huge.csv:1: field 3 ('1e999') is beyond the largest double"),
    ("open_quote.csv", '0,0,1,"1\n', "open_quote.csv:1: a quoted field has no closing quote"),
    ("nan.csv", "# comment\n\nx1,y1,x2,y2\n0,0,1,1\n0,nan,1,1\n", "nan.csv:5: field 2 (y1) is NaN"),
    ("inf.csv", "0,0,1,-inf\n", "inf.csv:1: field 4 (y2) is -inf"),
    ("far.csv", "0,0,1e10,0\n", "far.csv:1: field 3 (x2) = 1e10 does not fit a 32-bit integer"),
    ("quoted_far.csv", '0,0,"+1.5E10",0\n', "quoted_far.csv:1: field 3 (x2) = +1.5E10 does not fit"),
    ("wide.csv", "0,0,2e9,0\n0,0,-2e9,0\n",
     "wide.csv:2: field 3 (x2) = -2e9 and line 1, field 3 (x2) = 2e9 spread too far in x"),
    ("short.lines", b"\0" * 40, "short.lines: record 1 (byte 32) is truncated"),
    ("nan.lines", struct.pack("<8d", 0, 0, 1, 1, 0, 0, math.nan, 1), "nan.lines: record 1, x2 is NaN"),
    ("syntax.json", "[[0, 0, 1, 1],\n [0, 0, 1,", "syntax.json: line 2, column 11: syntax error"),
    ("arity.json", "[[0, 0, 1, 1], [0, 0, 1]]", "arity.json: [1]: expected [x1, y1, x2, y2], found an array of 3"),
    ("text.json", '[[0, 0, "1", 1]]', "text.json: [0][2] is string, not a number"),
    ("object.json", '{"lines": []}', "object.json: expected an array"),
    ("overflow.json", "[[0, 0, 1, 1],\n [0, 0, 1e999, 1]]", "overflow.json: line 2, column 9: [1][2] (x2) = 1e999 is beyond the largest double"),
    ("overflow.geojson", '{"type": "LineString", "coordinates": [[0, 0], [1e400, 1]]}',
     "overflow.geojson: line 1, column 49: coordinates[1][0] = 1e400 is beyond the largest double"),
    ("far.json", "[[0, 0, 1, 1], [0, 1.7976931348623157e308, 1, 1]]",
     "far.json: [1][1] (y1) = 1.7976931348623157e+308 does not fit"),
    ("points.geojson", '{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [0, 0]}}]}',
     "points.geojson: features[0].geometry is a Point, not a LineString or MultiLineString"),
    ("topology.geojson", '{"type": "Topology"}', "topology.geojson: expected a GeoJSON FeatureCollection, Feature"),
    ("nan.geojson", '{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}}, {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1e308, 1]]}}]}',
     "nan.geojson: features[1].geometry.coordinates[1][0] (x2) = 1e+308 does not fit"),
    ("multi.geojson", '{"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[0, 0], [5, 5], [9, 1e300]]]}',
     "multi.geojson: coordinates[1][2][1] (y2) = 1e+300 does not fit"),
    # Hostile bytes: named for what they are, escaped, and cut short.
    ("utf16le.csv", "x1,y1,x2,y2\n0,0,1,1\n".encode("utf-16"), "utf16le.csv: the text is UTF-16 (little-endian); save it as UTF-8"),
    ("utf16be.json", "\ufeff[[0, 0, 1, 1]]".encode("utf-16-be"), "utf16be.json: the text is UTF-16 (big-endian)"),
    ("utf16plain.csv", "0,0,1,1\n".encode("utf-16-le"), "utf16plain.csv: the text is UTF-16 without a byte order mark"),
    ("latin1.geojson", '{"type": "LineString", "name": "Stra\u00dfe"}'.encode("latin-1"),
     "latin1.geojson:1: not UTF-8 text (byte 0xDF at column 37)"),
    ("nul.csv", b"0,0,1,1\n0,0\x00,1,1\n", "nul.csv:2: field 2 ('0\\0') is not a number"),
    ("escape.csv", "0,0,1,\x1b[31mred\n", "escape.csv:1: field 4 ('\\x1b[31mred') is not a number"),
    ("long.csv", "0,0,1," + "9" * 10_000_000 + "\n", "long.csv:1: field 4 ('" + "9" * 40 + "...') is beyond the largest double"),
    ("long.json", "[[0, 0, 1, " + "1" * 10_000_000 + "x]]", "long.json: line 1, column 12: [0][3] (y2) = " + "1" * 40 + "... is beyond"),
    # nlohmann-json alone would take a NUL for the end of the input.
    ("nul_after.json", b"[[0, 0, 10, 0]]\n\0garbage", "nul_after.json: line 2, column 1: trailing content after the document: a NUL byte"),
    ("nul_inside.json", b"[[0, 0, \0, 10, 0]]", "nul_inside.json: line 1, column 9: a NUL byte inside the document"),
    # Text or float32 under the records' extension.
    ("text.lines", "x1,y1,x2,y2\n0,0,10,0\n", "text.lines: looks like text; `.lines` holds 32-byte records of four little-endian float64"),
    # The library's message about the number comes first; the hint after it.
    ("float32.lines", struct.pack("<8f", 1419, 471, 1420, 452.5, 1420, 452.5, 1430, 400),
     "float32.lines: record 0, x1 = "),
    ("odd_float32.lines", struct.pack("<4f", 1419, 471, 1420, 452.5) * 3,
     "odd_float32.lines: record 1 (byte 32) is truncated: the size, 48 bytes, is not a multiple of 32; 16-byte records are four float32, and `.lines` holds 32-byte records of four little-endian float64 (numpy dtype '<f8')"),
    # Nesting is refused as it is read: this one, built whole, killed the
    # tool by stack overflow when the next key was added.
    ("deep.geojson", '{"type": "Feature", "properties": {"a": ' + "[" * 100_000 + "]" * 100_000 +
     ', "b": 1}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [10, 0]]}}',
     "deep.geojson: line 1, column 551: properties.a[0][0][0][0][0][0]... nests deeper than 512 arrays and objects"),
    ("deep.json", "[[0, 0, 1, 1],\n " + "{\"k\": " * 600 + "1" + "}" * 600 + "]",
     "deep.json: line 2, column 3068: [1].k.k.k.k.k.k.k... nests deeper than 512 arrays and objects"),
]


def assert_one_prefix(stderr):
    """Every message line carries the tool's name once, and no raw control byte."""
    text = stderr.decode()
    assert "\x00" not in text and "\x1b" not in text
    for line in text.splitlines():
        assert line.startswith("linerepair: ") or line.startswith("Run with --help"), line
        assert line.count("linerepair:") <= 1, line


@pytest.mark.parametrize("name,content,message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_is_reported_with_its_place(tmp_path, name, content, message):
    source = tmp_path / name
    source.write_bytes(content if isinstance(content, bytes) else content.encode())
    out = tmp_path / "out.csv"
    done = run(source, "-o", out)
    assert done.returncode == 1
    assert "linerepair: " + str(tmp_path / message) in done.stderr.decode()
    if name.endswith("float32.lines"):
        assert done.stderr.decode().endswith("`.lines` holds 32-byte records of four little-endian float64 "
                                             "(numpy dtype '<f8')\n")
    assert len(done.stderr) < 400
    assert_one_prefix(done.stderr)
    assert done.stdout == b""
    assert not out.exists()


# (what is wrong, arguments, expected reason) for files that cannot be
# opened, read or written: the system's own words.
SYSTEM_ERRORS = [
    ("missing input", ["{d}/absent.csv", "-o", "{d}/out.csv"], "absent.csv: cannot open: No such file or directory"),
    ("directory as input", ["{d}/dir.csv", "-o", "{d}/out.csv"], "dir.csv: cannot read: Is a directory"),
    ("directory as input, named by format", ["{d}", "--input-format", "csv", "-o", "{d}/out.csv"], ": cannot read: Is a directory"),
    ("output in a missing directory", ["{d}/s.csv", "-o", "{d}/nowhere/out.csv"], "nowhere/out.csv: cannot create the file: No such file or directory"),
    ("output below a file", ["{d}/s.csv", "-o", "{d}/s.csv/out.csv"], "s.csv/out.csv: cannot create the file: Not a directory"),
    ("full device", ["{d}/s.csv", "-o", "/dev/full"], "/dev/full: cannot write: No space left on device"),
    # Once, not "/dev/full: cannot write the report: /dev/full: cannot write: ...".
    ("full device as the report", ["{d}/s.csv", "--no-output", "--report", "/dev/full"],
     "linerepair: /dev/full: cannot write: No space left on device\n"),
]


@pytest.mark.parametrize("args,message", [e[1:] for e in SYSTEM_ERRORS], ids=[e[0] for e in SYSTEM_ERRORS])
def test_open_read_and_write_failures_give_the_system_reason(tmp_path, args, message):
    (tmp_path / "dir.csv").mkdir()
    (tmp_path / "s.csv").write_text("0,0,10,0\n0,5,10,5\n")
    args = [a.format(d=tmp_path) for a in args]
    done = run(*args)
    assert done.returncode == 1
    assert message in done.stderr.decode()
    assert_one_prefix(done.stderr)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.csv", "s.csv"]


def as_nobody(*args):
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLI,
                           *map(str, args)], capture_output=True, timeout=120)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to become another user")
def test_permission_denied_is_named():
    shared = Path(tempfile.mkdtemp())
    try:
        shared.chmod(0o755)
        source = shared / "s.csv"
        source.write_text("0,0,10,0\n")
        private = shared / "private.csv"
        private.write_text("0,0,10,0\n")
        private.chmod(0o600)
        done = as_nobody(private, "--format", "csv")
        assert done.returncode == 1
        assert f"linerepair: {private}: cannot open: Permission denied" in done.stderr.decode()
        done = as_nobody(source, "-o", shared / "out.csv")
        assert done.returncode == 1
        assert f"{shared}/out.csv: cannot create the file: Permission denied" in done.stderr.decode()
    finally:
        shutil.rmtree(shared)


@pytest.mark.skipif(os.geteuid() == 0 and not shutil.which("setpriv"), reason="root needs to become another user")
def test_a_write_protected_target_is_kept_as_cp_keeps_it():
    # Renaming over it would need only the directory's permission.
    shared = Path(tempfile.mkdtemp())
    try:
        shared.chmod(0o777)
        source = shared / "s.csv"
        source.write_text("0,0,10,0\n")
        protected = [shared / "ro.csv", shared / "ro.png"]
        for path in protected:
            path.write_text("old\n")
            if os.geteuid() == 0:
                os.chown(path, 65534, 65534)
            path.chmod(0o444)
        runner = as_nobody if os.geteuid() == 0 else run
        for target, args in [(protected[0], ["-o", protected[0]]),
                             (protected[1], ["--no-output", "--preview", shared / "p.svg", "--debug-image", protected[1]])]:
            done = runner(source, *args)
            assert done.returncode == 1
            assert f"linerepair: {target}: cannot write: Permission denied" in done.stderr.decode()
            assert sorted(p.name for p in shared.iterdir()) == ["ro.csv", "ro.png", "s.csv"]
            assert target.read_text() == "old\n"
        # Root may write any file: it replaces it, as cp does, keeping the mode.
        if os.geteuid() == 0:
            assert run(source, "-o", protected[0]).returncode == 0
            assert protected[0].read_text().startswith("x1,y1,x2,y2\n")
            assert stat.S_IMODE(protected[0].stat().st_mode) == 0o444
    finally:
        shutil.rmtree(shared)


def test_a_missing_input_is_reported(tmp_path):
    done = run(tmp_path / "absent.csv", "-o", tmp_path / "out.csv")
    assert done.returncode == 1
    assert "absent.csv: cannot open: No such file or directory" in done.stderr.decode()


USAGE = [
    ("unknown option", ["{plan}", "--frobnicate"]),
    ("several inputs without --out-dir", ["{plan}", "{plan}"]),
    ("-o with --out-dir", ["{plan}", "-o", "x.csv", "--out-dir", "d"]),
    ("unknown extension", ["{plan}", "-o", "out.txt"]),
    ("bad --format", ["{plan}", "--format", "xml"]),
    ("bad --input-format", ["-", "--input-format", "xml"]),
    ("-o an existing directory", ["{plan}", "-o", "sub"]),
    ("--no-output with -o", ["{plan}", "--no-output", "-o", "x.csv"]),
    ("preview wider than the largest", ["{plan}", "--no-output", "--preview", "p.png", "--preview-width", "16385"]),
    ("preview narrower than its margins", ["{plan}", "--no-output", "--preview", "p.png", "--preview-width", "24"]),
    ("--quiet with --verbose", ["{plan}", "-q", "-v"]),
    ("preview neither png nor svg", ["{plan}", "-o", "x.csv", "--preview", "p.jpg"]),
    ("debug image without writer", ["{plan}", "-o", "x.csv", "--debug-image", "d.xyz"]),
    ("debug image without the drawing", ["{plan}", "-o", "x.csv", "--topology-only", "--debug-image", "d.png"]),
    ("negative jobs", ["{plan}", "-j", "-1"]),
    ("negative threads", ["{plan}", "--threads", "-1"]),
    ("threshold not a number", ["{plan}", "-t", "three"]),
    ("threshold empty", ["{plan}", "-t", ""]),
    ("threshold blank", ["{plan}", "--threshold=  "]),
    ("batch preview without {name}", ["{plan}", "--out-dir", "d", "--preview", "p.png"]),
    ("two inputs, one output name", ["{plan}", "sub/{plan_name}", "--out-dir", "d"]),
    ("two outputs, one file by two names", ["{plan}", "-o", "./p.svg", "--output-format", "csv", "--preview", "p.svg"]),
]


@pytest.mark.parametrize("args", [u[1] for u in USAGE], ids=[u[0] for u in USAGE])
def test_usage_errors_exit_2(tmp_path, args):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / PLAN.name).write_bytes(PLAN.read_bytes())
    done = run(*[a.format(plan=PLAN, plan_name=PLAN.name) for a in args], cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith(b"linerepair: ")
    assert len(done.stderr) < 300  # a plain message, no bound of 300 digits
    assert_one_prefix(done.stderr)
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


def test_a_dangling_symlink_is_written_through_and_a_loop_is_refused(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.csv").symlink_to("sub/new.csv")
    assert run(PLAN, "-o", tmp_path / "link.csv").returncode == 0
    assert (tmp_path / "link.csv").is_symlink()
    assert (tmp_path / "sub" / "new.csv").read_text().startswith("x1,y1,x2,y2\n")
    (tmp_path / "loop.csv").symlink_to("loop.csv")
    done = run(PLAN, "-o", tmp_path / "loop.csv")
    assert done.returncode == 1
    assert f"linerepair: {tmp_path}/loop.csv: cannot write: Too many levels of symbolic links" in done.stderr.decode()
    assert (tmp_path / "loop.csv").is_symlink()


# (what is wrong, arguments, standard input from / standard output appended
# to, expected message): outputs that are an input by some name.
ONTO_AN_INPUT = [
    ("-o onto the input in another format", ["in.svg", "--input-format", "csv", "-o", "in.svg", "--output-format", "json"],
     None, None, "-o in.svg is the same file as the input in.svg"),
    ("preview onto the input", ["in.svg", "--input-format", "csv", "--preview", "in.svg", "-o", "/dev/null"], None, None,
     "--preview in.svg is the same file as the input in.svg"),
    ("preview through a symlink", ["in.svg", "--input-format", "csv", "--preview", "link.svg", "--no-output"], None, None,
     "--preview link.svg is the same file as the input in.svg"),
    ("debug image onto the input", ["in.png", "--input-format", "csv", "--debug-image", "in.png", "--no-output"], None, None,
     "--debug-image in.png is the same file as the input in.png"),
    ("batch output onto another input", ["in.csv", "d/in.csv", "--out-dir", "d"], None, None,
     "--out-dir output d/in.csv is the same file as the input d/in.csv"),
    ("standard output appended to the input", ["in.csv", "--format", "csv"], None, "in.csv",
     "standard output is the same file as the input in.csv"),
]


@pytest.mark.parametrize("args,stdin,stdout,message", [c[1:] for c in ONTO_AN_INPUT], ids=[c[0] for c in ONTO_AN_INPUT])
def test_an_output_that_is_an_input_is_refused(tmp_path, args, stdin, stdout, message):
    square = "0,0,100,0\n100,0,100,100\n100,100,0,100\n0,100,0,0\n"
    for name in ["in.csv", "in.svg", "in.png", "d/a.csv", "d/in.csv"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(square)
    os.link(tmp_path / "in.csv", tmp_path / "hard.csv")
    (tmp_path / "link.svg").symlink_to("in.svg")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    with open(tmp_path / (stdin or "in.csv"), "rb") as source, open(tmp_path / (stdout or "out"), "ab") as sink:
        done = subprocess.run([CLI, *args], cwd=tmp_path, stdin=source, stdout=sink, stderr=subprocess.PIPE,
                              timeout=120)
    (tmp_path / "out").unlink(missing_ok=True)
    assert done.returncode == 2
    assert done.stderr.decode().startswith("linerepair: " + message + ": refusing to overwrite it\n")
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


# The repaired file may replace its own input, under any of its names, as
# long as the format stays: the input is read whole before the atomic
# replacement.
IN_PLACE = [
    ("-o onto the input", ["in.csv", "-o", "./in.csv"], None, "in.csv"),
    ("-o onto a hard link", ["in.csv", "-o", "hard.csv"], None, "hard.csv"),
    ("batch output onto its own input", ["in.csv", "d/a.csv", "--out-dir", "d"], None, "d/a.csv"),
    ("-o onto redirected standard input", ["-", "--format", "csv", "-o", "in.csv"], "in.csv", "in.csv"),
]


@pytest.mark.parametrize("args,stdin,replaced", [c[1:] for c in IN_PLACE], ids=[c[0] for c in IN_PLACE])
def test_an_output_may_replace_its_own_input(tmp_path, args, stdin, replaced):
    square = "0,0,100,0\n100,0,100,100\n100,100,0,100\n0,100,0,0\n"
    for name in ["in.csv", "d/a.csv"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(square)
    os.link(tmp_path / "in.csv", tmp_path / "hard.csv")
    expected = run(tmp_path / "in.csv").stdout
    with open(tmp_path / (stdin or "in.csv"), "rb") as source:
        done = subprocess.run([CLI, *args, "-q"], cwd=tmp_path, stdin=source, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / replaced).read_bytes() == expected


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
    assert "bad.csv:1: expected x1,y1,x2,y2" in stderr
    assert stderr.count("956 in, 1202 out") == 4
    assert stderr.endswith("linerepair: 4 repaired, 1 failed\n")
    assert "\r" not in stderr  # no progress bar when stderr is not a terminal
    names = sorted(p.name for p in out_dir.iterdir())
    assert names == sorted([p.stem + ".lines" for p in inputs] + [p.stem + ".svg" for p in inputs])
    for path in inputs:
        assert records((out_dir / (path.stem + ".lines")).read_bytes()) == plan_result


def test_the_progress_bar_is_cleared_when_the_reader_of_standard_output_goes_away(tmp_path):
    source = tmp_path / "big.lines"
    big_input(source)
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen([CLI, source, "-t", "nan", "--output-format", "csv"], stdout=subprocess.PIPE,
                                   stderr=slave)
        os.close(slave)
        slave = None
        process.stdout.read(100)
        process.stdout.close()  # as `| head -c 100` does
        code = process.wait(timeout=120)
        shown = drain(master)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert code == -signal.SIGPIPE
    assert b"% " in shown
    assert shown.endswith(b"\r\x1b[K")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.lines"]


def test_batch_draws_a_progress_bar_on_a_terminal(tmp_path):
    done, shown = read_pty([CLI, PLAN, PLAN.with_suffix(".csv"), "--out-dir", tmp_path, "-j", "2"])
    assert done.returncode == 0
    assert b"2/2 files" in shown


def test_a_batch_without_output_makes_previews_and_counts(tmp_path):
    inputs = [PLAN, PLAN.with_suffix(".csv")]
    copies = []
    for i, path in enumerate(inputs):
        copies.append(tmp_path / f"in{i}{path.suffix}")
        copies[-1].write_bytes(path.read_bytes())
    done = run(*copies, "--no-output", "--stats", "--preview", tmp_path / "previews" / "{name}.png")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""
    assert done.stderr.decode().count("956 in, 1202 out, 0 hidden") == 2
    assert sorted(p.name for p in (tmp_path / "previews").iterdir()) == ["in0.png", "in1.png"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in0.lines", "in1.csv", "previews"]


def test_stats_count_removed_and_added_segments(tmp_path):
    # The first segment is drawn over completely by the second; the third
    # ends near the others' left end and splits nothing, while the
    # attachment of the second's ends splits once.
    source = tmp_path / "s.csv"
    source.write_text("2,0,5,0\n0,0,10,0\n0,5,0,30\n")
    done = run(source, "-o", tmp_path / "o.csv", "--stats")
    assert done.returncode == 0
    line = done.stderr.decode()
    assert line.startswith(f"{source}: 3 in, 3 out, 1 hidden, 1 added by splits, 3 passes, ")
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


def test_a_lossy_debug_image_is_written_with_a_warning(tmp_path):
    for name, format in [("d.jpg", "JPEG"), ("d.WEBP", "WebP")]:
        done = run(PLAN, "--no-output", "--debug-image", tmp_path / name)
        assert done.returncode == 0, done.stderr
        assert f"linerepair: warning: --debug-image {tmp_path / name}: {format} is lossy and changes the index colours" \
            in done.stderr.decode()
        assert (tmp_path / name).stat().st_size > 0
    assert run(PLAN, "--no-output", "--debug-image", tmp_path / "d.png").stderr == b""


SVG = {"s": "http://www.w3.org/2000/svg"}
INKSCAPE = "{http://www.inkscape.org/namespaces/inkscape}"
MARK_LAYERS = ["hidden-marks", "moved-ends", "split-points", "junctions", "dangling-ends"]


def svg_layers(path):
    """The preview's top-level groups by id, each with its marks' centres:
    every subpath of a mark layer starts at its mark's centre."""
    root = ET.parse(path).getroot()
    layers = {}
    for g in root.findall("s:g", SVG):
        text = " ".join(p.get("d") for p in g.findall("s:path", SVG))
        starts = re.findall(r"M(-?[\d.]+) (-?[\d.]+)", text)
        layers[g.get("id")] = (g, [(float(x), float(y)) for x, y in starts])
    return root, layers


# (name, drawing, marks per layer in MARK_LAYERS order, layers whose marks
# lie on one point): each kind of change gets its own mark.
CHANGES = [
    # Three ends within the threshold snap to their centroid: one moved
    # end where the junction is; the outer ends stay.
    ("snapped star", "10,50,49,50\n51,50,90,50\n50,52,50,90\n", [0, 1, 0, 1, 3], ["moved-ends", "junctions"]),
    # An end 2 px from a wall attaches to it and splits it: the moved end,
    # the split point and the junction share one point.
    # (Its trimmed end is at y 51: drawing and trimming reach a pixel past
    # the end, so a gap of 2 would be closed without a move.)
    ("attached T", "0,50,80,50\n40,53,40,90\n", [0, 1, 1, 1, 3], ["moved-ends", "split-points", "junctions"]),
    # A record drawn over by a later, longer one is hidden: marked at its
    # middle, (20, 0), while the later one's ends dangle.
    ("hidden under a later record", "10,0,30,0\n0,0,40,0\n", [1, 0, 0, 0, 2], []),
    # Trimming alone puts fractional ends on whole pixels: not a move.
    ("trimmed, not moved", "0.4,0.3,100.6,0.2\n", [0, 0, 0, 0, 2], []),
]


@pytest.mark.parametrize("name,drawing,counts,together", CHANGES, ids=[c[0] for c in CHANGES])
def test_svg_preview_marks_each_change(tmp_path, name, drawing, counts, together):
    source = tmp_path / "d.csv"
    source.write_text(drawing)
    done = run(source, "-o", tmp_path / "r.csv", "--preview", tmp_path / "p.svg", "--stats")
    assert done.returncode == 0, done.stderr
    _, layers = svg_layers(tmp_path / "p.svg")
    assert [len(layers[i][1]) for i in MARK_LAYERS] == counts
    assert len(layers["input"][1]) == drawing.count("\n")
    assert len(layers["repaired"][1]) == len(parse(tmp_path / "r.csv"))
    # The hidden mark count is the repair's own.
    assert f" {counts[0]} hidden," in done.stderr.decode()
    if together:
        points = {layers[i][1][0] for i in together}
        assert len(points) == 1, points
    legend = [t.text for t in layers["legend"][0].iter("{http://www.w3.org/2000/svg}text")]
    for label, n in zip(["hidden", "moved end", "split point", "junction, 3+ ends", "dangling end"], counts):
        assert f"{label} ({n})" in legend


def test_without_snapping_the_plan_shows_no_moved_ends_and_no_splits(tmp_path):
    # Every end the detector gave was trimmed onto a whole pixel; none of
    # that is a move.
    done = run(PLAN, "--no-output", "--preview", tmp_path / "p.svg", "-t", "nan")
    assert done.returncode == 0, done.stderr
    _, layers = svg_layers(tmp_path / "p.svg")
    assert (len(layers["moved-ends"][1]), len(layers["split-points"][1])) == (0, 0)
    assert len(layers["dangling-ends"][1]) > 1000


def test_svg_preview_layers_have_ids_names_and_matching_swatches(tmp_path):
    # The attached T and a hidden record: every kind of mark.
    source = tmp_path / "d.csv"
    source.write_text("0,50,80,50\n40,53,40,90\n10,200,30,200\n0,200,40,200\n")
    done = run(source, "--no-output", "--preview", tmp_path / "p.svg")
    assert done.returncode == 0, done.stderr
    root, layers = svg_layers(tmp_path / "p.svg")
    assert list(layers) == ["input", "hidden-records", "repaired", "junctions", "moved-ends", "split-points",
                            "dangling-ends", "hidden-marks", "legend"]
    for g in root.findall("s:g", SVG):
        assert g.get(INKSCAPE + "groupmode") == "layer"
        assert g.get(INKSCAPE + "label")
    # Each legend swatch is drawn as its layer's marks are: the same
    # colours and the same path commands, only larger or smaller.
    swatches = [p for entry in layers["legend"][0].findall("s:g", SVG) for p in entry.findall("s:path", SVG)]
    commands = lambda d: re.sub(r"[-\d. ]+", "", d)
    for layer in MARK_LAYERS:
        g = layers[layer][0]
        mark = g.find("s:path", SVG)
        assert mark is not None, layer
        colour = g.get("fill") if g.get("fill") != "none" else g.get("stroke")
        first = "M" + mark.get("d").split("M")[1]
        assert any(commands(s.get("d")) == commands(first) and colour in (s.get("fill"), s.get("stroke"))
                   for s in swatches), layer


def test_markers_and_legend_grow_with_the_picture(tmp_path):
    sizes = {}
    for width in (1000, 4000):
        svg = tmp_path / f"p{width}.svg"
        png = tmp_path / f"p{width}.png"
        assert run(PLAN, "--no-output", "--preview", svg, "--preview-width", width).returncode == 0
        assert run(PLAN, "--no-output", "--preview", png, "--preview-width", width).returncode == 0
        root, layers = svg_layers(svg)
        # Both pictures come from one layout.
        assert png_size(png) == (int(root.get("width")), int(root.get("height")))
        ring = layers["dangling-ends"][0].find("s:path", SVG).get("d")
        radius = float(re.match(r"M[-\d.]+ [-\d.]+m-([\d.]+)", ring).group(1))
        sizes[width] = (radius, float(layers["legend"][0].get("font-size")))
    # Fitted to one screen, the larger picture shows them at the same size.
    assert sizes[1000] == (4, 13)
    assert sizes[4000] == (12.5, 40.63)


def test_an_svg_too_large_to_open_is_refused_with_the_reason(tmp_path):
    # 400,000 separate short strokes, scaled down to fit 8192 pixels: two
    # lines and two dangling ends each, past 50 MB of SVG.
    source = tmp_path / "many.lines"
    source.write_bytes(b"".join(struct.pack("<4d", 17 * (i % 640), 17 * (i // 640), 17 * (i % 640) + 5,
                                            17 * (i // 640)) for i in range(400_000)))
    svg = tmp_path / "p.svg"
    done = run(source, "--no-output", "--preview", svg)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        f"linerepair: {svg}: cannot draw the preview: an SVG of 400000 input and 400000 repaired segments and "
        "800000 marks would pass 50 MB, more than browsers and editors open quickly: ask for a .png preview\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["many.lines"]
    png = tmp_path / "p.png"
    assert run(source, "--no-output", "--preview", png).returncode == 0
    assert png_size(png)[0] > 6000


# Replacing an existing file: what the user set on it survives.

def test_replacing_a_file_keeps_its_permission_bits_and_owner(tmp_path):
    out = tmp_path / "private.csv"
    out.write_text("old\n")
    out.chmod(0o600)
    if os.geteuid() == 0:
        os.chown(out, 65534, 65534)
    assert run(PLAN, "-o", out).returncode == 0
    info = out.stat()
    assert stat.S_IMODE(info.st_mode) == 0o600
    if os.geteuid() == 0:
        assert (info.st_uid, info.st_gid) == (65534, 65534)
    assert out.read_text().startswith("x1,y1,x2,y2\n")
    # A new file gets what the umask leaves of 0666, as any file the user makes.
    fresh = tmp_path / "fresh.csv"
    old_umask = os.umask(0o027)
    try:
        assert run(PLAN, "-o", fresh).returncode == 0
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o640


def test_a_hard_linked_target_is_replaced_and_its_other_name_keeps_the_old_content(tmp_path):
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    os.link(out, tmp_path / "other.csv")
    done = run(PLAN, "-o", out)
    assert done.returncode == 0
    assert "linerepair: warning: " + str(out) + " has 1 other hard link" in done.stderr.decode()
    assert out.read_text().startswith("x1,y1,x2,y2\n")
    assert (tmp_path / "other.csv").read_text() == "old\n"
    assert run(PLAN, "-o", out, "-q").stderr == b""


def big_input(path):
    """111 thousand short strokes on a small canvas: a quick repair with a large output."""
    path.write_bytes(b"".join(struct.pack("<4d", x, y, x + 1, y)
                              for y in range(0, 1000, 3) for x in range(0, 1000, 3)))


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_an_interrupted_run_leaves_the_old_file_and_no_litter(tmp_path, sig):
    source = tmp_path / "big.lines"
    big_input(source)
    out = tmp_path / "out.geojson"
    argv = [CLI, source, "-t", "nan", "-o", out, "--debug-image", tmp_path / "debug.png"]
    began = time.monotonic()
    assert subprocess.run(argv).returncode == 0
    whole = time.monotonic() - began
    finished = out.read_bytes()
    # Whenever the signal lands (reading, repairing, writing the image or
    # the output, or after the end), the directory holds the old file or
    # the finished one and nothing else. The exceptions are SIGKILL's: the
    # library writes the debug image by name, so SIGKILL during the repair
    # call can leave that temporary, and replacing a file links it under a
    # temporary name two system calls before the rename.
    for share in [0.2, 0.5, 0.7, 0.8, 0.9, 0.95, 1.0]:
        out.write_text("old\n")
        (tmp_path / "debug.png").unlink(missing_ok=True)
        process = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(whole * share)
        process.send_signal(sig)
        code = process.wait(timeout=120)
        names = sorted(p.name for p in tmp_path.iterdir())
        if sig == signal.SIGKILL:
            for p in [*tmp_path.glob(".debug.png.*.tmp.png"), *tmp_path.glob(".out.geojson.*.tmp")]:
                p.unlink()
                names.remove(p.name)
        assert set(names) <= {"big.lines", "out.geojson", "debug.png"}, (share, names)
        assert out.read_bytes() in (b"old\n", finished)
        assert code in (0, -sig)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small filesystem needs root")
def test_a_full_filesystem_fails_the_run_and_leaves_nothing(tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", small]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (small / "keep.csv").write_text("old\n")
        for args, reason in [(["-o", small / "keep.csv"], "keep.csv: cannot write: No space left on device"),
                             (["--no-output", "--debug-image", small / "debug.png"], "debug.png: cannot write the debug image"),
                             (["--no-output", "--preview", small / "p.svg", "--preview-width", "4000"], "p.svg: cannot write: No space left on device")]:
            source = tmp_path / "plan.geojson"
            write_input(source, records(PLAN.read_bytes()) * 20)
            done = run(source, *args)
            assert done.returncode == 1, args
            assert reason in done.stderr.decode()
            assert sorted(p.name for p in small.iterdir()) == ["keep.csv"]
            assert (small / "keep.csv").read_text() == "old\n"
    finally:
        subprocess.run(["umount", small])


def test_a_drawing_too_large_for_memory_says_how_large(tmp_path):
    source = tmp_path / "vast.csv"
    source.write_text("0,0,1000000,0\n0,0,0,1000000\n")
    done = run(source, "--no-output")
    assert done.returncode == 1
    assert f"linerepair: {source}: out of memory: the drawing would be 1000004 by 1000004 pixels and need" \
        in done.stderr.decode()


def instrumented(binary):
    needed = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    return "libasan" in needed or "libtsan" in needed


@pytest.mark.skipif(instrumented(CLI), reason="sanitizer runtimes reserve more address space than the cap")
def test_a_drawing_beyond_the_address_space_limit_is_out_of_memory(tmp_path):
    # 1.2 GB of drawing under a 600 MB cap: OpenCV's failed allocation is
    # memory, not a debug image that nobody asked for.
    import resource

    source = tmp_path / "wide.csv"
    source.write_text("0,0,20000,0\n0,0,0,20000\n")
    cap = 600 << 20
    done = subprocess.run([CLI, source, "--no-output"], capture_output=True, timeout=120,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
    assert done.returncode == 1
    assert done.stderr.decode() == f"linerepair: {source}: out of memory: could not allocate the 1200480048 " \
        "bytes that the drawing of 20004 by 20004 pixels needs\n"


# Formats

def test_input_and_output_formats_are_chosen_apart(plan_result):
    done = run("-", "--input-format", "lines", "--output-format", "json", stdin=PLAN.read_bytes())
    assert done.returncode == 0, done.stderr
    assert [tuple(map(float, r)) for r in json.loads(done.stdout)] == plan_result
    csv = run("-", "--input-format", "json", "--format", "csv", stdin=done.stdout)
    assert csv.returncode == 0, csv.stderr
    assert csv.stdout.startswith(b"x1,y1,x2,y2\n")
    # --format sets both, so this reads CSV from standard input.
    assert run("-", "--format", "csv", stdin=b"0,0,10,0\n").returncode == 0


def test_a_device_or_pipe_without_extension_gets_csv(tmp_path):
    assert run(PLAN, "-o", "/dev/null").returncode == 0
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    done = run(PLAN, "-o", fifo)
    received = reader.communicate(timeout=60)[0]
    assert done.returncode == 0, done.stderr
    assert received.startswith(b"x1,y1,x2,y2\n")
    assert fifo.is_fifo()


def test_a_run_can_make_only_a_preview(tmp_path):
    done = run(PLAN, "--no-output", "--preview", tmp_path / "p.svg")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.svg"]


def test_a_wide_preview_draws_the_whole_drawing(tmp_path):
    cv2 = pytest.importorskip("cv2")
    done = run(PLAN, "--no-output", "--preview", tmp_path / "p.png", "--preview-width", "10000")
    assert done.returncode == 0, done.stderr
    image = cv2.imread(str(tmp_path / "p.png"))
    height, width = image.shape[:2]
    assert width == 10000
    # The plan's rightmost end lies on the right margin: the drawing
    # reaches it, not a fixed 8192 px.
    dark = (image[:height - 400, width - 200:] < 128).any()
    assert dark
    assert not (image[:, 8200:width - 200] == 255).all()


# (drawing, width, expected message or the picture's size): a tall drawing
# is refused with the widest width that fits, or with none when even the
# narrowest preview is too tall.
TALL_PREVIEWS = [
    ("0,0,0,1000\n0,0,10,0\n", 1000, "taller than 16384: ask for a width of at most 254, or leave out --preview-width"),
    ("0,0,0,1000\n0,0,10,0\n", 254, (254, 16346)),
    ("0,0,0,40000\n0,0,1,0\n", 1000, "taller than 16384, and no width fits: even the narrowest, 25, would give 20173"),
    ("0,0,0,40000\n0,0,1,0\n", 0, None),
    # Too narrow for the legend on one row: one entry a row.
    ("0,0,10,0\n", 25, (25, 25 + 7 * 20 + 8)),
]


@pytest.mark.parametrize("drawing,width,expected", TALL_PREVIEWS)
def test_preview_width_limits(tmp_path, drawing, width, expected):
    source = tmp_path / "d.csv"
    source.write_text(drawing)
    preview = tmp_path / "p.png"
    done = run(source, "--no-output", "--preview", preview, *(["--preview-width", width] if width else []))
    if isinstance(expected, str):
        assert done.returncode == 1
        assert f"linerepair: {preview}: cannot draw the preview: the preview would be" in done.stderr.decode()
        assert expected in done.stderr.decode()
        assert list(tmp_path.iterdir()) == [source]
    else:
        assert done.returncode == 0, done.stderr
        size = png_size(preview)
        assert size == expected if expected else size[0] <= 8192 and size[1] <= 8192 + 7 * 20 + 8


def features(path):
    return json.loads(path.read_text())["features"]


def test_geojson_reads_multilinestrings_bare_features_and_geometries(tmp_path):
    shapes = {
        "multi.geojson": {"type": "FeatureCollection", "features": [
            {"type": "Feature", "properties": {"n": 1}, "geometry": {
                "type": "MultiLineString", "coordinates": [[[0, 0, 7], [40, 0, 7]], [[0, 20], [40, 20]]]}},
            {"type": "Feature", "properties": {"n": 2}, "geometry": None}]},
        "feature.geojson": {"type": "Feature", "properties": None, "geometry": {
            "type": "MultiLineString", "coordinates": [[[0, 0], [40, 0]], [[0, 20], [40, 20]]]}},
        "geometry.geojson": {"type": "MultiLineString", "coordinates": [[[0, 0], [40, 0]], [[0, 20], [40, 20]]]},
    }
    results = []
    for name, doc in shapes.items():
        (tmp_path / name).write_text(json.dumps(doc))
        done = run(tmp_path / name, "-o", tmp_path / ("out_" + name), "-v")
        assert done.returncode == 0, done.stderr
        assert "2 in," in done.stderr.decode()
        results.append(parse(tmp_path / ("out_" + name)))
    # z is dropped: the same plane lines give the same repair.
    assert results[0] == results[1] == results[2]
    assert "1 feature without geometry skipped" in run(tmp_path / "multi.geojson", "--no-output", "-v").stderr.decode()


def test_properties_nested_to_the_limit_are_carried(tmp_path):
    source = tmp_path / "deep.geojson"
    # The root, the features array, a feature and its properties are 4 of the 512 levels.
    nested = "[" * 508 + "]" * 508
    source.write_text('{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"a": ' + nested +
                      ', "b": 1}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [10, 0]]}}]}')
    out = tmp_path / "out.geojson"
    done = run(source, "-o", out)
    assert done.returncode == 0, done.stderr
    properties = features(out)[0]["properties"]
    assert properties["b"] == 1
    depth, value = 0, properties["a"]
    while value:
        depth, value = depth + 1, value[0]
    assert depth == 507


def test_skip_invalid_leaves_out_unreadable_features_and_names_each(tmp_path):
    line = lambda y: {"type": "LineString", "coordinates": [[0, y], [40, y]]}
    source = tmp_path / "mixed.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": 1}, "geometry": line(0)},
        {"type": "Feature", "properties": {"n": 2}, "geometry": {
            "type": "MultiLineString", "coordinates": [line(20)["coordinates"], []]}},
        {"type": "Feature", "properties": {"n": 3}, "geometry": {"type": "Point", "coordinates": [5, 5]}},
        {"type": "Feature", "properties": {"n": 5}, "geometry": line(40)}]}))
    rows = tmp_path / "mixed.csv"
    rows.write_text("x1,y1,x2,y2\n0,0,40,0\n0,20,forty,20\n0,40\n0,40,40,40\n")
    for path, reasons in [(source, ["features[1].geometry.coordinates[1]: a LineString needs at least 2 positions",
                                    "features[2].geometry is a Point, not a LineString or MultiLineString"]),
                          (rows, ["mixed.csv:3: field 3 ('forty') is not a number", "mixed.csv:4: expected x1,y1,x2,y2"])]:
        assert run(path, "--no-output").returncode == 1
        out = tmp_path / ("out" + path.suffix)
        done = run(path, "-o", out, "--skip-invalid", "--stats")
        assert done.returncode == 0, done.stderr
        stderr = done.stderr.decode()
        for reason in reasons:
            assert reason in stderr and stderr.count(": skipped\n") == 2, reason
        assert "2 in, 2 unreadable skipped, 2 out," in stderr
        assert sorted(r[1] for r in parse(out)) == [0, 40]
        if path == source:
            assert [f["properties"]["n"] for f in features(out)] == [1, 5]
        assert b"skipped" not in run(path, "-o", out, "--skip-invalid", "-q").stderr


# Three input records: the second is drawn over the first, the third ends
# near the second's left end. Outputs on y = 0 descend from the second
# record, outputs on x = 0 from the third.
SPLIT_CASE = [(2, 0, 5, 0), (0, 0, 10, 0), (0, 5, 0, 30)]


def test_geojson_output_carries_each_source_features_properties(tmp_path):
    source = tmp_path / "in.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"layer": "hidden", "z": 1},
         "geometry": {"type": "LineString", "coordinates": [s[:2], s[2:]]}} if i == 0 else
        {"type": "Feature", "properties": {"layer": ["wall", "door"][i - 1], "confidence": -0.0, "b": 1},
         "geometry": {"type": "LineString", "coordinates": [s[:2], s[2:]]}}
        for i, s in enumerate(SPLIT_CASE)]}))
    out = tmp_path / "out.geojson"
    assert run(source, "-o", out).returncode == 0
    result = features(out)
    assert len(result) == 3
    for f in result:
        (x1, y1), (x2, y2) = f["geometry"]["coordinates"]
        expected = "door" if max(y1, y2) > 5 else "wall"
        assert f["properties"]["layer"] == expected, f
        # As written: order kept, -0.0 kept.
        assert list(f["properties"]) == ["layer", "confidence", "b"]
        assert math.copysign(1, f["properties"]["confidence"]) == -1


def test_csv_reads_quotes_signs_underflow_and_carries_extra_columns(tmp_path):
    source = tmp_path / "in.csv"
    source.write_text('"x1","Y1",x2,"y2","layer",note\n'
                      '2,0,5,0,hidden,\n'
                      '"+0","0",+10,1e-400,"wall, outer","said ""hi"""\n'
                      '0,5,"0",30,door,"two\nlines"\n')
    out = tmp_path / "out.csv"
    done = run(source, "-o", out)
    assert done.returncode == 0, done.stderr
    header, body = out.read_text().split("\n", 1)
    assert header == 'x1,y1,x2,y2,layer,note'  # the header's own names for the carried columns
    assert body.count('"wall, outer","said ""hi"""') == 2  # the split's piece carries it too
    assert body.count('door,"two\nlines"') == 1
    assert "hidden" not in body
    # Written to JSON, the columns have nowhere to go: said without -v.
    converted = run(source, "-o", tmp_path / "out.json")
    assert converted.returncode == 0
    assert converted.stderr.decode() == f"linerepair: warning: {source}: its extra columns are not carried into json\n"
    assert run(source, "-o", tmp_path / "out.json", "-q").stderr == b""


def test_attributes_follow_their_segments_from_csv_to_geojson_and_back(tmp_path):
    source = tmp_path / "in.csv"
    source.write_text('x1,y1,x2,y2,layer,width,visible,tags,code,note\n'
                      '2,0,5,0,hidden,1,true,,007,\n'
                      '0,0,10,0,wall,-0.5,false,"[""outer"", 2]",12,"said ""hi"""\n'
                      '0,5,0,30,door,1e3,true,"{""swing"": ""in""}","12",\n')
    geojson = tmp_path / "out.geojson"
    done = run(source, "-o", geojson)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    result = features(geojson)
    assert len(result) == 3
    by_layer = {f["properties"]["layer"]: f["properties"] for f in result}
    assert set(by_layer) == {"wall", "door"}
    wall, door = by_layer["wall"], by_layer["door"]
    # Numbers, booleans, JSON text and nulls become themselves; other text,
    # and anything quoted that is no array or object, stays a string.
    assert wall == {"layer": "wall", "width": -0.5, "visible": False, "tags": ["outer", 2], "code": 12,
                    "note": 'said "hi"'}
    assert door == {"layer": "door", "width": 1000, "visible": True, "tags": {"swing": "in"}, "code": "12",
                    "note": None}
    # And back: the same columns, the same values as CSV spells them (the
    # GeoJSON reader knows 1e3 as the number 1000.0).
    back = tmp_path / "back.csv"
    assert run(geojson, "-o", back, "-t", "nan").returncode == 0
    rows = back.read_text().splitlines()
    assert rows[0] == "x1,y1,x2,y2,layer,width,visible,tags,code,note"
    assert any(r.endswith(',door,1000.0,true,"{""swing"":""in""}","12",') for r in rows)
    assert any(r.endswith(',wall,-0.5,false,"[""outer"",2]",12,"said ""hi"""') for r in rows)


def test_geojson_properties_become_columns_and_what_cannot_be_carried_is_warned(tmp_path):
    source = tmp_path / "in.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "a, b", "levels": [1, [2, 3]]},
         "geometry": {"type": "LineString", "coordinates": [[0, 0], [40, 0]]}},
        {"type": "Feature", "properties": {"height": 2.5, "name": "12"},
         "geometry": {"type": "LineString", "coordinates": [[0, 40], [40, 40]]}},
        {"type": "Feature", "properties": {"name": "lost"}, "geometry": None}]}))
    out = tmp_path / "out.csv"
    done = run(source, "-o", out, "-t", "nan")
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode() == f"linerepair: warning: {source}: 1 feature without geometry skipped\n"
    rows = out.read_text().splitlines()
    assert rows[0] == "x1,y1,x2,y2,name,levels,height"
    assert rows[1].endswith(',"a, b","[1,[2,3]]",') and rows[2].endswith(',"12",,2.5')
    assert run(source, "-o", out, "-q").stderr == b""
    # A row longer than its header: the value has no name to go by.
    ragged = tmp_path / "ragged.csv"
    ragged.write_text("x1,y1,x2,y2,layer\n0,0,10,0,wall,extra\n")
    done = run(ragged, "-o", tmp_path / "ragged.geojson")
    assert "1 value past the header's last column not carried: they have no column name" in done.stderr.decode()
    assert features(tmp_path / "ragged.geojson")[0]["properties"] == {"layer": "wall"}


# Messages and flags

def test_help_shows_formats_examples_and_exit_statuses_in_plain_words():
    done = run("--help")
    assert done.returncode == 0
    text = done.stdout.decode()
    for part in ["Usage: linerepair [OPTIONS] [FILE...]", "Formats, by extension", ".lines    32-byte records",
                 "Examples:\n  linerepair plan.csv -o repaired.csv", "Exit status:\n  0  ", "  2  a usage error",
                 "-j,--jobs N ", "0 is one per core"]:
        assert part in text, part
    # CLI11's own fragments: types, bounds, requirements, exclusions.
    for fragment in ["TEXT", "FLOAT", "INT", "REQUIRED", "Excludes", "POSITIVE", " in ["]:
        assert fragment not in text, fragment


def test_the_man_page_knows_every_option_of_the_help():
    page = DATA.parent / "apps" / "linerepair.1"
    text = page.read_text()
    help_text = run("--help").stdout.decode()
    options = {word.split("=")[0] for line in help_text.splitlines() if line.startswith("  -")
               for word in line.split()[0].split(",")}
    assert "--skip-invalid" in options and "-j" in options
    for option in options:
        assert option.replace("-", "\\-") in text, option
    if shutil.which("groff"):
        rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                                  env={**os.environ, "LC_ALL": "C.UTF-8"}, timeout=60)
        assert rendered.returncode == 0 and rendered.stderr == b"", rendered.stderr


def test_version_names_the_tool_and_the_library():
    header = (DATA.parent / "include" / "linerepair.h").read_text()
    version = header.split('#define LINEREPAIR_VERSION_STRING "', 1)[1].split('"', 1)[0]
    done = run("--version")
    assert done.returncode == 0
    assert done.stdout.decode() == f"linerepair {version} (library {version})\n"


def test_output_onto_a_directory_says_so(tmp_path):
    done = run(PLAN, "-o", tmp_path)
    assert done.returncode == 2
    assert done.stderr.decode().startswith(f"linerepair: -o {tmp_path}: is a directory (--out-dir writes into a directory)\n")
    assert list(tmp_path.iterdir()) == []


def test_jobs_zero_is_one_per_core(tmp_path):
    done = run(PLAN, PLAN.with_suffix(".csv"), "--out-dir", tmp_path, "-j", "0", "-q")
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([PLAN.name, PLAN.with_suffix(".csv").name])


def test_standard_input_has_one_name(tmp_path):
    done = run("-", "--format", "csv", stdin=b"0,0,1,1\n0,0,1,nan\n")
    assert done.returncode == 1
    assert done.stderr.decode() == "linerepair: standard input:2: field 4 (y2) is NaN\n"


def test_the_last_threshold_wins_and_a_huge_one_is_warned_about(tmp_path):
    source = tmp_path / "s.csv"
    source.write_text("0,0,10,0\n12,1,30,1\n")
    last_nan = run(source, "--format", "csv", "-t", "5", "-t", "nan")
    only_nan = run(source, "--format", "csv", "-t", "nan")
    assert last_nan.returncode == 0 and last_nan.stdout == only_nan.stdout
    assert last_nan.stderr == b""
    for t in ["inf", "-inf"]:
        collapsed = run(source, "--format", "csv", "-t", t)
        assert collapsed.returncode == 0
        assert "linerepair: warning: " + str(source) + ": the threshold is infinite, larger than the drawing (30 across)" \
            in collapsed.stderr.decode()
    assert run(source, "--format", "csv", "-t", "inf", "--quiet").stderr == b""
    # Only the square of the threshold counts: a negative one is its absolute value.
    negative = run(source, "--format", "csv", "-t", "-50")
    assert negative.stdout == run(source, "--format", "csv", "-t", "50", "-q").stdout
    assert "the threshold 50 (-t -50) is larger than the drawing (30 across)" in negative.stderr.decode()
    assert run(source, "--format", "csv", "-t", "-1").stdout == run(source, "--format", "csv", "-t", "1").stdout


def test_name_is_replaced_everywhere_in_a_path(tmp_path):
    done = run(PLAN, "--out-dir", tmp_path, "--preview", str(tmp_path / "{name}-{name}.svg"), "-q")
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""  # --quiet: not even the summary
    assert (tmp_path / (PLAN.stem + "-" + PLAN.stem + ".svg")).exists()
    # Standard input is "stdin" there, not "-".
    done = run("-", "--format", "lines", "--no-output", "--preview", str(tmp_path / "{name}.svg"), stdin=PLAN.read_bytes())
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "stdin.svg").exists()


def test_verbose_prints_the_counts_and_the_batch_ends_with_a_summary(tmp_path):
    done = run(PLAN, "--out-dir", tmp_path, "-v")
    lines = done.stderr.decode().splitlines()
    assert lines[0].startswith(f"{PLAN}: 956 in, 1202 out, 0 hidden, 246 added by splits, ")
    assert lines[-1] == "linerepair: 1 repaired, 0 failed"


def test_drop_points_leaves_out_collapsed_records(tmp_path):
    # A stroke shorter than the threshold, at a corner, collapses into it.
    source = tmp_path / "s.csv"
    source.write_text("0,0,40,0\n40,0,40,40\n40,1,41,1\n")
    kept = run(source, "--format", "csv", "--stats")
    dropped = run(source, "--format", "csv", "--stats", "--drop-points")
    assert kept.returncode == dropped.returncode == 0

    def rows(out):
        return [tuple(map(float, r.split(","))) for r in out.decode().splitlines()[1:]]

    points = [r for r in rows(kept.stdout) if r[:2] == r[2:]]
    assert points
    assert rows(dropped.stdout) == [r for r in rows(kept.stdout) if r[:2] != r[2:]]
    assert f"{len(points)} points dropped" in dropped.stderr.decode()


def test_topology_only_takes_the_records_as_given(tmp_path):
    # The drawing stretches a lone stroke by its caps and refuses numbers
    # beyond 32 bits; the passes alone take both as they are.
    source = tmp_path / "s.csv"
    source.write_text("0,0,10,0\n")
    assert run(source, "--format", "csv").stdout == b"x1,y1,x2,y2\n-2,0,11,0\n"
    assert run(source, "--format", "csv", "--topology-only").stdout == b"x1,y1,x2,y2\n0,0,10,0\n"
    source.write_text("0,0,1e12,0\n5e11,0.5,5e11,1e12\n")
    done = run(source, "--format", "csv", "--topology-only", "-t", "1")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"x1,y1,x2,y2\n0,0,5e+11,0\n5e+11,0,5e+11,1e+12\n5e+11,0,1e+12,0\n"


def drain(master):
    """All that a pseudo-terminal's other end wrote, once it has closed."""
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    return shown


def read_pty(argv):
    master, slave = pty.openpty()
    try:
        done = subprocess.run(argv, stderr=slave, stdout=subprocess.DEVNULL, timeout=120)
        os.close(slave)
        slave = None
        shown = drain(master)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    return done, shown


def test_one_file_draws_a_progress_bar_on_a_terminal(tmp_path):
    done, shown = read_pty([CLI, PLAN, "-o", tmp_path / "out.csv"])
    assert done.returncode == 0
    assert b"] 100% " in shown
    assert shown.endswith(b"\r\x1b[K")  # the bar is cleared at the end
    done, shown = read_pty([CLI, PLAN, "-o", tmp_path / "out.csv", "-q"])
    assert shown == b""


def test_the_square_of_what_to_expect(tmp_path):
    # The README's example: if the repair changes, its description must too.
    square = tmp_path / "square.csv"
    square.write_text("x1,y1,x2,y2\n0,0,100,0\n100,0,100,100\n100,100,0,100\n0,100,0,0\n")
    once = run(square, "--format", "csv")
    rows = [tuple(map(float, r.split(","))) for r in once.stdout.decode().splitlines()[1:]]
    assert len(rows) == 8
    assert sum(r[:2] == r[2:] for r in rows) == 4
    assert rows[0] == (0, -1, 100, 0)
    twice = run("-", "--format", "csv", stdin=once.stdout)
    assert twice.stdout != once.stdout
    collapsed = run(square, "--format", "csv", "-t", "inf", "-q")
    assert set(collapsed.stdout.decode().splitlines()[1:]) == {"50.5,49.25,50.5,49.25"}
