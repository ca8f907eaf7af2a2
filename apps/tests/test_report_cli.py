"""The tool's --report option without a browser: one page per input with
{name} in batches, refused paths, the page's summary of the run, and the
page written only when the whole run succeeds."""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

CLI = os.path.abspath(os.environ["LINEREPAIR_CLI"])
DATA = Path(os.environ["LINEREPAIR_DATA_DIR"]).resolve()
PLAN = DATA / "raster_floorplan_house_lsd.lines"
PHOTO = DATA / "photo_building_lsd.lines"


def run(*args, cwd=None):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120)


def meta(page):
    return json.loads(re.search(r"window\.LR_META = (.*);</script>", Path(page).read_text()).group(1))


def test_batch_writes_one_report_per_input_by_name(tmp_path):
    result = run(PLAN, PHOTO, "--out-dir", tmp_path / "out", "--report", tmp_path / "out/{name}.html", "-q")
    assert result.returncode == 0, result.stderr
    for source in (PLAN, PHOTO):
        page = tmp_path / "out" / (source.stem + ".html")
        assert meta(page)["name"] == str(source)


REFUSED = [
    ("batch without {name}", ["{plan}", "{photo}", "--out-dir", "d", "--report", "r.html"],
     "--report with several inputs needs {name}"),
    ("report onto the input", ["{plan}", "-o", "o.csv", "--report", "{plan}"], "is the same file as"),
    ("report onto the output", ["{plan}", "-o", "o.csv", "--report", "o.csv"], "two outputs would be written"),
    ("report to a file named -", ["{plan}", "--no-output", "--report", "-"], "--report needs a file name, not -"),
]


@pytest.mark.parametrize("name,args,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_report_paths(tmp_path, name, args, message):
    result = run(*[a.format(plan=PLAN, photo=PHOTO) for a in args], cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not (tmp_path / "-").exists()


def test_page_summarises_the_run(tmp_path):
    page = tmp_path / "r.html"
    result = run(PLAN, "--no-output", "--report", page, "-t", "nan", "--stats")
    assert result.returncode == 0, result.stderr
    counts = meta(page)
    assert counts["threshold"] == "nan" and counts["passes"] == 1 and counts["converged"] is True
    assert counts["milliseconds"] > 0 and counts["drop_points"] is False
    assert f"{counts['hidden']} hidden, {counts['added']} added by splits" in result.stderr
    text = page.read_text()
    assert "<title>" + str(PLAN) + " - linerepair report</title>" in text
    assert not re.search(r"https?:|<link|<img|\bsrc=", text)


def test_no_report_is_left_when_the_run_fails(tmp_path):
    page = tmp_path / "r.html"
    bad = tmp_path / "bad.csv"
    bad.write_text("x1,y1,x2,y2\n0,0,nan,1\n")
    result = run(bad, "--no-output", "--report", page)
    assert result.returncode == 1
    assert not page.exists()
    assert list(tmp_path.iterdir()) == [bad]
