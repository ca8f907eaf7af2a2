#!/usr/bin/env bash
# CI: a quick smoke run of the benchmarks at small sizes only (the real
# sets, the benchmark drawings and the 1k synthetic plan), to catch a
# benchmark that no longer builds or runs. The full run and its figures are in bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x build/bench/bench_repair ]; then
  scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEREPAIR_WERROR=ON
  cmake --build build -j "$(nproc)" --target bench_repair
fi
# A filter that matches nothing would make a run that passes by doing
# nothing: each of its parts must still name benchmarks.
filter='(_lsd|_house|vector_[a-z_]+|synth_1k)(/iterations:[0-9]+)?$'
for part in '_lsd' '_house' 'vector_pcb' 'synth_1k'; do
  if ! build/bench/bench_repair --benchmark_list_tests --benchmark_filter="$filter" | grep -q -- "$part"; then
    echo "ci-bench-smoke: the filter $filter matches no benchmark of $part" >&2
    exit 1
  fi
done
build/bench/bench_repair --benchmark_filter="$filter" --benchmark_min_time=0.01
