#!/usr/bin/env bash
# Fails when the shared library's dynamic symbol table exports anything of
# ours beyond the C interface and the two raster primitives.
set -euo pipefail
library="$1"
expected='bresenham_line(int, int, int, int)
clamp(cv::Point_<int>, cv::Mat const&)
create_repair_processor
destroy_repair_processor
free_lines
process_lines'
# Defined, global symbols only; the version node of the script is not a symbol of ours.
actual=$(nm -DC --defined-only "$library" | awk '$2 ~ /^[A-TV-Z]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' \
         | grep -v '^LINEREPAIR_' | sort)
if [ "$actual" != "$(sort <<<"$expected")" ]; then
  echo "exported symbols differ from the public interface:"
  diff <(sort <<<"$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(wc -l <<<"$actual") symbols, as expected"
