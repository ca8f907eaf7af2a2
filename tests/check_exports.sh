#!/usr/bin/env bash
# Fails when the shared library's dynamic symbol table exports anything of
# ours beyond the C interface, the two raster primitives and functions
# named linerepair_*; the status interface's three functions must be there.
set -euo pipefail
library="$1"
c_interface='bresenham_line(int, int, int, int)
clamp(cv::Point_<int>, cv::Mat const&)
create_repair_processor
destroy_repair_processor
free_lines
process_lines'
required_extensions='linerepair_options_init
linerepair_repair
linerepair_result_free
linerepair_version'
# Defined, global symbols only, as "TYPE NAME"; the version node of the
# script is not a symbol of ours.
symbols=$(nm -DC --defined-only "$library" | awk '$2 ~ /^[A-TV-Z]$/ { type = $2; $1 = ""; $2 = ""; sub(/^  /, ""); print type " " $0 }' \
          | grep -v ' LINEREPAIR_' | sort -k2)
names=$(cut -d' ' -f2- <<<"$symbols")
extensions=$(grep '^linerepair_' <<<"$names" || true)
others=$(grep -v '^linerepair_' <<<"$names" || true)
status=0
if [ "$others" != "$(sort <<<"$c_interface")" ]; then
  echo "exported symbols differ from the C interface and the raster primitives:"
  diff <(sort <<<"$c_interface") <(echo "$others") || true
  status=1
fi
# Extensions are functions with C linkage: code (T), not data.
if grep ' linerepair_' <<<"$symbols" | grep -v '^T '; then
  echo "the linerepair_ exports above are not functions"
  status=1
fi
missing=$(comm -23 <(sort <<<"$required_extensions") <(echo "$extensions"))
if [ -n "$missing" ]; then
  echo "missing exports: $missing"
  status=1
fi
[ "$status" = 0 ] || exit 1
echo "exports: $(wc -l <<<"$names") symbols, as expected ($(wc -l <<<"$extensions") linerepair_ functions)"
