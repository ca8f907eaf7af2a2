"""The tool's HTML report in a real browser (headless Chromium through
Selenium): the bundled floor plan's page shows the counts of --stats, the
source and exact coordinates of a segment under the pointer, reacts to
layers, zoom, search and the swipe view, logs no errors, and a report of
100,000 segments loads within a generous bound. Screenshots of the fit view
and of a deep zoom with the tooltip are kept in LINEREPAIR_ARTIFACT_DIR."""
import csv
import hashlib
import math
import os
import re
import struct
import subprocess
import time
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

CLI = os.path.abspath(os.environ["LINEREPAIR_CLI"])
DATA = Path(os.environ["LINEREPAIR_DATA_DIR"]).resolve()
PLAN = DATA / "raster_floorplan_house_lsd.lines"
ARTIFACTS = Path(os.environ.get("LINEREPAIR_ARTIFACT_DIR", ".")).resolve()
# Generous: the machine may be busy with other builds and browsers.
LOAD_SECONDS = 120


def run(*args, cwd=None):
    result = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=600)
    assert result.returncode == 0, result.stderr
    return result


def plan_records():
    raw = PLAN.read_bytes()
    return [struct.unpack_from("<4d", raw, 32 * i) for i in range(len(raw) // 32)]


@pytest.fixture(scope="module")
def plan_report(tmp_path_factory):
    """The page the README's command makes, the rows of its result, the
    --stats line, and every output's source (carried by an id column)."""
    work = tmp_path_factory.mktemp("report")
    stats = run(PLAN, "-o", "out.csv", "--report", "out.html", "--stats", cwd=work).stderr
    with open(work / "out.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    # The same records with their row number as an extra column, which the
    # tool carries to every output descending from the row.
    with open(work / "plan_ids.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["x1", "y1", "x2", "y2", "id"])
        for i, r in enumerate(plan_records()):
            writer.writerow([repr(v) for v in r] + [i])
    run(work / "plan_ids.csv", "-o", work / "ids_out.csv")
    with open(work / "ids_out.csv", newline="") as f:
        carried = list(csv.reader(f))[1:]
    assert [r[:4] for r in carried] == rows
    return {"page": work / "out.html", "rows": rows, "sources": [int(r[4]) for r in carried], "stats": stats}


@pytest.fixture(scope="module")
def driver():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900",
                     "--no-first-run", "--no-default-browser-check"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    browser.set_page_load_timeout(LOAD_SECONDS)
    browser.set_script_timeout(LOAD_SECONDS)
    yield browser
    browser.quit()


def open_report(driver, page):
    driver.get(page.as_uri())
    deadline = time.monotonic() + LOAD_SECONDS
    while time.monotonic() < deadline:
        state = driver.execute_script("const r = window.lrReport; return r ? [r.ready, r.error] : [false, null];")
        assert state[1] is None, state[1]
        if state[0]:
            return
        time.sleep(0.1)
    pytest.fail(f"{page} did not finish loading in {LOAD_SECONDS} s")


def errors_logged(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def canvas_digest(driver):
    # A full frame now, so that the digest does not depend on timing.
    data = driver.execute_script("window.lrReport.render(); return document.getElementById('canvas').toDataURL();")
    return hashlib.sha256(data.encode()).hexdigest()


def segment_distance(px, py, s):
    x1, y1, x2, y2 = s
    dx, dy = x2 - x1, y2 - y1
    length = dx * dx + dy * dy
    u = 0.0 if length == 0 else max(0.0, min(1.0, ((px - x1) * dx + (py - y1) * dy) / length))
    return math.hypot(x1 + u * dx - px, y1 + u * dy - py)


def lonely_segment(rows):
    """A long result segment whose middle lies far from every other one, so
    that the pointer there can only mean it."""
    segments = [tuple(map(float, r)) for r in rows]
    by_length = sorted(range(len(segments)), key=lambda j: -math.dist(segments[j][:2], segments[j][2:]))
    for j in by_length:
        x1, y1, x2, y2 = segments[j]
        mx, my = (x1 + x2) / 2, (y1 + y2) / 2
        if all(segment_distance(mx, my, s) > 8 for k, s in enumerate(segments) if k != j):
            return j, mx, my
    pytest.fail("no lonely segment in the plan")


def point_at(driver, x, y):
    """Moves the pointer onto the drawing point (x, y)."""
    cx, cy = driver.execute_script("return window.lrReport.toClient(arguments[0], arguments[1]);", x, y)
    canvas = driver.find_element(By.ID, "canvas")
    rect = canvas.rect
    ActionChains(driver).move_to_element_with_offset(
        canvas, cx - rect["x"] - rect["width"] / 2, cy - rect["y"] - rect["height"] / 2).perform()


def test_counts_shown_match_the_tools_stats(driver, plan_report):
    open_report(driver, plan_report["page"])
    found = re.search(r"(\d+) in, (\d+) out, (\d+) hidden, (\d+) added by splits, (\d+) pass", plan_report["stats"])
    assert found, plan_report["stats"]
    shown = {key: driver.find_element(By.ID, "count-" + key).text.replace(",", "")
             for key in ("in", "out", "hidden", "added", "passes", "converged", "threshold", "time")}
    assert [shown[k] for k in ("in", "out", "hidden", "added", "passes")] == list(found.groups())
    assert shown["converged"] == "yes"
    assert shown["threshold"] == "3"
    assert shown["time"].endswith(" ms")
    assert errors_logged(driver) == []


def test_fit_view_screenshot_is_kept(driver, plan_report):
    open_report(driver, plan_report["page"])
    driver.execute_script("window.lrReport.fit();")
    target = ARTIFACTS / "report_fit.png"
    assert driver.save_screenshot(str(target))
    assert target.stat().st_size > 10000


def test_hover_shows_the_source_and_the_exact_coordinates(driver, plan_report):
    open_report(driver, plan_report["page"])
    rows, sources = plan_report["rows"], plan_report["sources"]
    j, mx, my = lonely_segment(rows)
    x1, y1, x2, y2 = map(float, rows[j])
    pad = 20
    driver.execute_script("window.lrReport.zoomTo(arguments[0], arguments[1], arguments[2], arguments[3]);",
                          min(x1, x2) - pad, min(y1, y2) - pad, max(x1, x2) + pad, max(y1, y2) + pad)
    point_at(driver, mx, my)
    tip = driver.find_element(By.ID, "tip")
    text = tip.text
    assert tip.is_displayed()
    assert text.startswith(f"output {j}  source input {sources[j]}\n"), text
    # The CSV holds the shortest decimals that read back to the doubles,
    # as the tooltip does.
    assert f"({rows[j][0]}, {rows[j][1]})\n({rows[j][2]}, {rows[j][3]})" in text
    assert errors_logged(driver) == []


def test_deep_zoom_with_tooltip_screenshot_is_kept(driver, plan_report):
    open_report(driver, plan_report["page"])
    rows = plan_report["rows"]
    sources = plan_report["sources"]
    # A piece of a split segment, zoomed in to a few pixels' neighbourhood.
    j = next(j for j in range(len(rows)) if sources.count(sources[j]) > 1)
    x1, y1, x2, y2 = map(float, rows[j])
    mx, my = (x1 + x2) / 2, (y1 + y2) / 2
    driver.execute_script("window.lrReport.zoomTo(arguments[0] - 12, arguments[1] - 8, arguments[0] + 12, arguments[1] + 8);",
                          mx, my)
    point_at(driver, mx, my)
    text = driver.find_element(By.ID, "tip").text
    assert "(split)" in text and text.startswith("output "), text
    target = ARTIFACTS / "report_zoom_hover.png"
    assert driver.save_screenshot(str(target))


def test_clicking_a_piece_lists_every_output_of_its_source(driver, plan_report):
    open_report(driver, plan_report["page"])
    rows, sources = plan_report["rows"], plan_report["sources"]
    j, mx, my = lonely_segment(rows)
    driver.execute_script("window.lrReport.zoomTo(arguments[0] - 30, arguments[1] - 30, arguments[0] + 30, arguments[1] + 30);",
                          mx, my)
    before = canvas_digest(driver)
    point_at(driver, mx, my)
    ActionChains(driver).click().perform()
    info = driver.find_element(By.ID, "info").text
    source = sources[j]
    assert info.startswith(f"input {source}")
    for k, s in enumerate(sources):
        assert (f" output {k}\n" in info) == (s == source)
    assert canvas_digest(driver) != before  # the source's outputs are highlighted


def test_search_by_index_selects_and_frames_the_record(driver, plan_report):
    open_report(driver, plan_report["page"])
    sources = plan_report["sources"]
    cases = [("o5", f"input {sources[5]}"), ("i7", "input 7"), ("12", f"input {sources[12]}")]
    for query, start in cases:
        box = driver.find_element(By.ID, "search")
        box.clear()
        box.send_keys(query, Keys.ENTER)
        assert driver.find_element(By.ID, "info").text.startswith(start + "\n") or \
            driver.find_element(By.ID, "info").text.startswith(start + " "), query
    box = driver.find_element(By.ID, "search")
    box.clear()
    box.send_keys(f"o{len(sources)}", Keys.ENTER)
    assert "does not exist" in driver.find_element(By.ID, "status").text
    assert errors_logged(driver) == []


def test_toggling_a_layer_changes_the_canvas(driver, plan_report):
    open_report(driver, plan_report["page"])
    shown = canvas_digest(driver)
    for layer in ("result", "input", "dangling"):
        box = driver.find_element(By.ID, "layer-" + layer)
        box.click()
        hidden = canvas_digest(driver)
        assert hidden != shown, layer
        box.click()
        assert canvas_digest(driver) == shown, layer


def test_zoom_by_keys_wheel_and_fit(driver, plan_report):
    open_report(driver, plan_report["page"])
    driver.execute_script("window.lrReport.fit();")
    fit_scale = driver.execute_script("return window.lrReport.view.s;")
    fit_digest = canvas_digest(driver)
    driver.execute_script("document.getElementById('canvas').focus();")
    ActionChains(driver).send_keys("+").perform()
    assert driver.execute_script("return window.lrReport.view.s;") == pytest.approx(fit_scale * 1.5)
    assert canvas_digest(driver) != fit_digest
    ActionChains(driver).send_keys("-", "-").perform()
    assert driver.execute_script("return window.lrReport.view.s;") == pytest.approx(fit_scale / 1.5)
    driver.execute_script("""
        const c = document.getElementById('canvas');
        c.dispatchEvent(new WheelEvent('wheel', {deltaY: -500, clientX: 700, clientY: 400, bubbles: true, cancelable: true}));""")
    assert driver.execute_script("return window.lrReport.view.s;") > fit_scale
    x = driver.execute_script("return window.lrReport.view.x;")
    ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
    assert driver.execute_script("return window.lrReport.view.x;") > x
    ActionChains(driver).send_keys("0").perform()
    assert driver.execute_script("return window.lrReport.view.s;") == pytest.approx(fit_scale)
    assert canvas_digest(driver) == fit_digest
    assert errors_logged(driver) == []


def test_swipe_view_shows_before_and_after_sides(driver, plan_report):
    open_report(driver, plan_report["page"])
    plain = canvas_digest(driver)
    driver.find_element(By.ID, "swipe").click()
    assert canvas_digest(driver) != plain
    assert driver.find_element(By.ID, "label-before").is_displayed()
    assert driver.find_element(By.ID, "label-after").is_displayed()
    driver.find_element(By.ID, "swipe").click()
    assert canvas_digest(driver) == plain


def test_report_of_100k_segments_loads_within_a_bound(driver, tmp_path):
    # Copies of the plan side by side, a quarter of its size (exact in
    # binary), as a detector would give for a large scan: float32 values.
    records = plan_records()
    count = 100_000
    per_row = 12
    data = bytearray()
    for n in range(count):
        copy, i = divmod(n, len(records))
        dx, dy = 650 * (copy % per_row), 360 * (copy // per_row)
        x1, y1, x2, y2 = records[i]
        values = struct.unpack("<4f", struct.pack("<4f", x1 / 4 + dx, y1 / 4 + dy, x2 / 4 + dx, y2 / 4 + dy))
        data += struct.pack("<4d", *values)
    lines = tmp_path / "large.lines"
    lines.write_bytes(bytes(data))
    page = tmp_path / "large.html"
    run(lines, "--no-output", "--report", page)
    assert page.stat().st_size <= 40 * count
    started = time.monotonic()
    open_report(driver, page)
    assert time.monotonic() - started < LOAD_SECONDS
    assert driver.execute_script("return window.lrReport.marks.input;") == count
    assert errors_logged(driver) == []


# Four small scenes, one change each, as the repair gives them at threshold 3:
# B's end meets A and is attached there, which splits A in two; D's end is
# drawn over by E and cut back, and the two ends then merge; F lies under G
# and is hidden; the ends of H and I merge.
SCENE = """x1,y1,x2,y2
0,0,100,0
50.2,1.9,50.2,40
200,100,300,100
250,100,350,100
400,200,420,200
395,200,425,200
500,300,540,300
541.5,301,541.5,340
"""
SCENE_MARKS = {"input": 8, "result": 8, "hidden": 1, "trimmed": 1, "attached": 1, "clustered": 4,
               "splits": 1, "pieces": 2, "junctions": 1, "dangling": 9, "dropped": 0}


def test_marks_of_a_known_repair(driver, tmp_path):
    scene = tmp_path / "scene.csv"
    scene.write_text(SCENE)
    page = tmp_path / "scene.html"
    run(scene, "-o", tmp_path / "out.csv", "--report", page)
    open_report(driver, page)
    assert driver.execute_script("return window.lrReport.marks;") == SCENE_MARKS
    # Output 1 is B: its first end was attached to A (input 0).
    driver.execute_script("window.lrReport.zoomTo(40, -5, 60, 45);")
    point_at(driver, 50, 30)
    assert "output 1  source input 1\n(50, 0)\n(50, 42)\nend 1 attached to input 0 from (50, -1)" == \
        driver.find_element(By.ID, "tip").text
    assert errors_logged(driver) == []
