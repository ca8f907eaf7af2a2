#!/usr/bin/env bash
# CI: fuzzes process_lines and the tool's readers, side by side, for a
# bounded time each (FUZZ_SECONDS, default 120) with libFuzzer + ASan +
# UBSan, starting from the committed corpora. Any finding fails the run;
# its input is left in build-fuzz/findings/ or build-fuzz/findings_segment_io/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
seconds=${FUZZ_SECONDS:-120}
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLINEREPAIR_WERROR=ON -DLINEREPAIR_SANITIZER=address -DLINEREPAIR_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_process_lines fuzz_segment_io

# The committed corpora stay untouched; new inputs go to scratch copies.
# The readers get room for documents nested far past their limit (a
# 100,000-deep array is 200 kB); the records of process_lines need little.
fuzz_target() {
  local target=$1 corpus=$2 findings=$3 max_len=$4
  rm -rf "build-fuzz/$corpus" "build-fuzz/$findings"
  mkdir -p "build-fuzz/$corpus" "build-fuzz/$findings"
  cp "fuzz/$corpus"/* "build-fuzz/$corpus/"
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$findings/" "build-fuzz/$corpus"
}

fuzz_target fuzz_process_lines corpus findings 2048 > build-fuzz/fuzz_process_lines.log 2>&1 &
lines_pid=$!
fuzz_target fuzz_segment_io corpus_segment_io findings_segment_io 262144 > build-fuzz/fuzz_segment_io.log 2>&1 &
readers_pid=$!
status=0
wait "$lines_pid" || status=1
wait "$readers_pid" || status=1
for log in build-fuzz/fuzz_process_lines.log build-fuzz/fuzz_segment_io.log; do
  echo "== $log"
  tail -n 20 "$log"
done
exit "$status"
