#!/usr/bin/env bash
# Redraws docs/report.png, the README's picture of the HTML report: the
# tool's --report page of the bundled floor plan in headless Chromium,
# zoomed to the bathroom, with the pointer on a piece of a split segment.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/apps/linerepair}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$tool" data/raster_floorplan_house_lsd.lines -o "$scratch/out.csv" --report "$scratch/report.html"
/usr/bin/python3 - "$scratch" docs/report.png <<'PY'
import csv
import math
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

scratch, target = sys.argv[1], sys.argv[2]
# The washbasin, toilet and bathtub of the plan.
x0, y0, x1, y1 = 1585.0, 25.0, 2215.0, 545.0
with open(f"{scratch}/out.csv", newline="") as f:
    rows = [tuple(map(float, r)) for r in list(csv.reader(f))[1:]]
# The pointer rests on a segment of some length near the detail's middle.
cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
def score(r):
    mx, my = (r[0] + r[2]) / 2, (r[1] + r[3]) / 2
    inside = x0 + 60 < mx < x1 - 300 and y0 + 60 < my < y1 - 120
    return math.dist((mx, my), (cx, cy)) if inside and math.dist(r[:2], r[2:]) > 25 else math.inf
hover = min(rows, key=score)

options = webdriver.ChromeOptions()
for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,820",
                 "--hide-scrollbars"):
    options.add_argument(argument)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get(f"file://{scratch}/report.html")
    for _ in range(600):
        if driver.execute_script("return window.lrReport && window.lrReport.ready"):
            break
        time.sleep(0.1)
    driver.execute_script("window.lrReport.zoomTo(arguments[0], arguments[1], arguments[2], arguments[3]);",
                          x0, y0, x1, y1)
    px, py = driver.execute_script("return window.lrReport.toClient(arguments[0], arguments[1]);",
                                   (hover[0] + hover[2]) / 2, (hover[1] + hover[3]) / 2)
    canvas = driver.find_element(By.ID, "canvas")
    rect = canvas.rect
    ActionChains(driver).move_to_element_with_offset(
        canvas, px - rect["x"] - rect["width"] / 2, py - rect["y"] - rect["height"] / 2).perform()
    time.sleep(0.3)
    driver.save_screenshot(target)
finally:
    driver.quit()
print(target)
PY
