#!/usr/bin/env bash
# Builds everything and runs every test: the unit and system tests in a normal
# build and again with AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz targets for a bounded time, static analysis, and each benchmark once
# on a small input. Run as root (the system tests use the device sandbox).
#
# Usage: scripts/test.sh
# Environment: FUZZ_SECONDS (per fuzz target, default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFWUP_SANITIZE=ON -DFWUP_BUILD_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

for extra in scripts/fuzz.sh scripts/static-analysis.sh; do
  if [ -f "$extra" ]; then
    step "$extra"
    bash "$extra"
  fi
done

if [ -f scripts/bench.sh ]; then
  step "benchmarks, once each on a small input (no timing is asserted)"
  bash scripts/bench.sh --smoke
fi

step "all tests passed"
