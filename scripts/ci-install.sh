#!/usr/bin/env bash
# Installs a finished build (default build/) into a scratch prefix and moves
# it, since the package files must be relocatable; then builds and runs
# examples/consumer through find_package and through pkg-config (the
# status consumer repairs a bundled drawing and gets a NaN refused as a
# status; the C++17 consumer does the same through linerepair.hpp), and
# runs the installed tool and Python module.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/prefix"
prefix="$scratch/prefix"
pc_file=$(find "$prefix" -name linerepair.pc)
config_dir=$(dirname "$(find "$prefix" -name linerepairConfig.cmake)")
libdir=$(dirname "$(dirname "$pc_file")")

# OpenCV is private to the shared library: consumers must not be asked for it.
if grep -hv '^ *#' "$pc_file" "$config_dir"/*.cmake | grep -i opencv; then
  echo "ci-install: the installed package files mention OpenCV" >&2
  exit 1
fi

cmake -S examples/consumer -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer-build" >/dev/null
"$scratch/consumer-build/consumer"
"$scratch/consumer-build/consumer_cpp"
"$scratch/consumer-build/consumer_hpp"
"$scratch/consumer-build/status_consumer" data/raster_floorplan_house_lsd.lines

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046  # the flags are meant to split into words
cc -std=c99 -Wall -Werror examples/consumer/consumer.c $(pkg-config --cflags --libs linerepair) \
  -Wl,-rpath,"$libdir" -o "$scratch/consumer-pc"
"$scratch/consumer-pc"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic-errors -Werror examples/consumer/status_consumer.c \
  $(pkg-config --cflags --libs linerepair) -Wl,-rpath,"$libdir" -o "$scratch/status-consumer-pc"
"$scratch/status-consumer-pc" data/raster_floorplan_house_lsd.lines
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -pedantic-errors -Werror examples/consumer/consumer_hpp.cpp \
  $(pkg-config --cflags --libs linerepair) -Wl,-rpath,"$libdir" -o "$scratch/consumer-hpp-pc"
"$scratch/consumer-hpp-pc"
# An older standard or a C compiler is told what the header needs.
for compiler in "c++ -std=c++14 -x c++" "cc -std=c99 -x c"; do
  # shellcheck disable=SC2046,SC2086
  if echo '#include "linerepair.hpp"' | $compiler -fsyntax-only $(pkg-config --cflags linerepair) - \
      2>"$scratch/old-standard.log"; then
    echo "ci-install: linerepair.hpp compiled with $compiler" >&2
    exit 1
  fi
  grep -q 'linerepair.hpp .*C++17' "$scratch/old-standard.log"
done
if readelf -d "$scratch/consumer-pc" | grep -i 'NEEDED.*opencv'; then
  echo "ci-install: the consumer links OpenCV directly" >&2
  exit 1
fi

"$prefix/bin/linerepair" data/raster_floorplan_house_lsd.lines -o "$scratch/repaired.geojson" --stats
"$prefix/bin/linerepair" --version
MANPATH="$prefix/share/man" man -w linerepair >/dev/null
# GDAL is the tool's alone: neither the package files nor the library name it.
if grep -hv '^ *#' "$pc_file" "$config_dir"/*.cmake | grep -i gdal ||
   readelf -d "$(find "$prefix" -name 'liblinerepair.so.*' | head -1)" | grep -i 'NEEDED.*gdal'; then
  echo "ci-install: the library or its package files depend on GDAL" >&2
  exit 1
fi
"$prefix/bin/linerepair" "$scratch/repaired.geojson" -o "$scratch/repaired.gpkg"
"$prefix/bin/linerepair" "$scratch/repaired.gpkg" -o "$scratch/again.shp" --stats
package=$(find "$prefix" -type d -name linerepair -path '*-packages*')
PYTHONPATH=$(dirname "$package") /usr/bin/python3 -c \
  'import linerepair; print("python module", linerepair.__version__, linerepair.repair([(0, 0, 9, 0)], 3.0).shape)'
echo "ci-install: find_package, pkg-config, tool (GeoPackage and Shapefile too) and module all work from a moved prefix"
