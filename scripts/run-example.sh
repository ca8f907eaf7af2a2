#!/usr/bin/env bash
# Installs what is missing, builds the library and repairs the bundled real
# floor plan: writes out/repaired.csv and the debug image out/debug.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target repair_file
mkdir -p out
build/examples/repair_file data/raster_floorplan_house_lsd.lines out/repaired.csv 3 out/debug.png
echo "debug image -> out/debug.png"
