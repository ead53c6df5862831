#!/usr/bin/env bash
# The main job: builds what the demo needs (the demo, fwpilot, treemend,
# fwpack and the device sandbox) in a build of its own without the tests,
# then runs the demo upgrade of a sandboxed device (demo/demo_upgrade.cpp)
# and prints its summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# shellcheck source=scripts/tools.sh
. scripts/tools.sh
require cmake ninja

build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DFWUP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target demo_upgrade

# The demo works in demo/work of the build folder.
exec "$build/demo/demo_upgrade"
