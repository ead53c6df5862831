#!/usr/bin/env bash
# The main job: builds everything, then runs the demo upgrade of a sandboxed
# device (tests/system/e2e/demo_upgrade.cpp) and prints its summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

exec "$build/tests/system/e2e/demo_upgrade" "$root/$build/demo"
