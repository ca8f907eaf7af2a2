#!/usr/bin/env bash
# CI: the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (leaks detected, first report fatal), then the concurrency tests under
# ThreadSanitizer. Each sanitizer has its own build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEREPAIR_WERROR=ON \
  -DLINEREPAIR_SANITIZER=address >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -E '^PythonModule$'
# An uninstrumented interpreter loads the instrumented module: the runtime
# (and libstdc++, whose __cxa_throw it intercepts) must be loaded first, and
# the interpreter's own never-freed objects are not ours to report.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -R '^PythonModule$'

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEREPAIR_WERROR=ON \
  -DLINEREPAIR_SANITIZER=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests parallel_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" -L concurrency
