#!/usr/bin/env bash
# The main job: builds everything and packs and inspects a sample package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'sample kernel image\n' >"$work/zImage"
printf 'sample device tree\n' >"$work/board.dtb"
"$build/tools/fwpack" pack -o "$work/ud$(date +%s)" "$work/zImage" "$work/board.dtb"
"$build/tools/fwpack" inspect "$work"/ud*
