#!/usr/bin/env bash
# CI: the library and its tests alone, without the command-line tool, the
# benchmarks or the Python module, so that none of CLI11, nlohmann-json,
# GDAL, Google Benchmark or pybind11 is needed; the configure must not even look.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

dir=build-library-only
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEREPAIR_WERROR=ON \
  -DLINEREPAIR_BUILD_CLI=OFF -DLINEREPAIR_BUILD_BENCHMARKS=OFF -DLINEREPAIR_PYTHON=OFF >/dev/null
if grep -E '^((CLI11|nlohmann_json|benchmark|pybind11)_DIR|GDAL_LIBRARY):' "$dir/CMakeCache.txt"; then
  echo "the library-only configure looked for an optional dependency" >&2
  exit 1
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
