#!/usr/bin/env bash
# Installs what is missing, builds the library and its command-line tool,
# and repairs the bundled real floor plan: writes out/repaired.csv, the
# index-colour debug image out/debug.png, the preview out/preview.png and
# the HTML report out/report.html.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target linerepair_cli
mkdir -p out
build/apps/linerepair data/raster_floorplan_house_lsd.lines -o out/repaired.csv \
  --debug-image out/debug.png --preview out/preview.png --report out/report.html --stats
echo "repaired segments -> out/repaired.csv, debug image -> out/debug.png, preview -> out/preview.png, report -> out/report.html"
