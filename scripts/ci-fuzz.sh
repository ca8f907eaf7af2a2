#!/usr/bin/env bash
# CI: fuzzes process_lines for a bounded time (FUZZ_SECONDS, default 120)
# with libFuzzer + ASan + UBSan, starting from the committed corpus. Any
# finding fails the run; its input is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
seconds=${FUZZ_SECONDS:-120}
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLINEREPAIR_WERROR=ON -DLINEREPAIR_SANITIZER=address -DLINEREPAIR_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_process_lines

# The committed corpus stays untouched; new inputs go to a scratch copy.
rm -rf build-fuzz/corpus build-fuzz/findings
mkdir -p build-fuzz/corpus build-fuzz/findings
cp fuzz/corpus/* build-fuzz/corpus/
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build-fuzz/fuzz/fuzz_process_lines -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ build-fuzz/corpus
