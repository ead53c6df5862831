#!/usr/bin/env bash
# Benchmarks the project against its peers on this machine, in one run, and
# prints the ratios and one line per performance goal. Asserts nothing on time:
# it fails only when a program under test fails or gives a wrong result.
#
# Usage: scripts/bench.sh [--smoke] [--scale X] [--repeat N] [--build DIR]
#                         [--data DIR] [--fresh] [--render]
#        scripts/bench.sh --armdevice [--build DIR] [--data DIR]
#
#   --smoke       everything once on tiny inputs (for the test command)
#   --scale X     multiply every file count and byte size by X (default 1,
#                 or $BENCH_SCALE)
#   --repeat N    runs per measurement, the fastest counts (default 3, or
#                 $BENCH_REPEAT; a measurement whose first run takes over 30 s
#                 is run once)
#   --build DIR   build folder (default build-bench, or $BENCH_BUILD_DIR);
#                 configured as Release when it has no CMake cache yet
#   --data DIR    where inputs, scratch trees and results go (default
#                 DIR/benchdata, or $BENCH_DATA_DIR; --smoke uses its smoke/
#                 subfolder); generated inputs are kept for the next run
#   --fresh       generate every input anew
#   --render      measure nothing: write the report again from the data
#                 folder's last results
#   --armdevice   measure only the fuller product tree on the booted ARM
#                 device (scripts/armdevice/product.py bench: one boot of
#                 30 to 60 minutes, root) and put its section into
#                 docs/performance.md; the other sections stay
#
# $BENCH_XZ_PRESET sets the xz preset of the generated databases (default 6).
#
# What is measured, each against its peer:
#   MD5 on 64 KiB and 16 MiB buffers             OpenSSL's MD5 (micro-benchmark)
#   fwpack inspect of a 256 MiB package          md5sum of the package
#   treemend on a tree that matches its database sha1sum of the tree's files
#   treemend repairing that tree from empty      xz -d of the same blobs into files
#   both at 1,000, 10,000 and 100,000 files      the same peers
#   peak memory of treemend and of fwpilot's package work at each size
#   fwpack db of those trees on all cores        fwpack db -j 1 (same bytes required)
#   fwpack db of an armhf root file system       mksquashfs -comp xz, tar | xz -T0
#     (scripts/armhf-rootfs.sh --bench; root)    (all on every core)
#   delta package of an update of that tree      the full package; an OSTree
#     (also --thin, without validator or        static delta, xdelta3 -9 of sorted
#     library), built and applied                tars, bsdiff of the changed files
#   treemend repairing one 200 MiB file          xz -d of its blob; peak memory
#
# Two steps: scripts/bench/measure.sh writes the figures to results.tsv (and
# the machine to machine.tsv) in the data folder, then scripts/bench/render.sh
# turns them into the report. The report of a full run (scale 1, not --smoke)
# is docs/performance.md with its plot; other runs write performance.md into
# the data folder.
set -euo pipefail

# The whole script is one compound command, read in full before it starts, so
# that editing the file cannot change a run in progress.
{
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

smoke=0
scale=${BENCH_SCALE:-1}
repeat=${BENCH_REPEAT:-3}
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=${BENCH_DATA_DIR:-}
fresh=0
render_only=0
armdevice=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
die() { echo "bench: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --scale) scale=${2:?--scale needs a number}; shift ;;
    --repeat) repeat=${2:?--repeat needs a number}; shift ;;
    --build) build=${2:?--build needs a folder}; shift ;;
    --data) data=${2:?--data needs a folder}; shift ;;
    --fresh) fresh=1 ;;
    --render) render_only=1 ;;
    --armdevice) armdevice=1 ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
  shift
done
case $build in /*) ;; *) build=$PWD/$build ;; esac
data=${data:-$build/benchdata}
case $data in /*) ;; *) data=$PWD/$data ;; esac
# A smoke run keeps its tiny inputs apart, so that it never replaces the
# inputs of a full run.
[ "$smoke" = 0 ] || data=$data/smoke

if [ "$armdevice" = 1 ]; then
  # The armhf programs as the benchmark's armhf treemend is built, fwpilot
  # beside it; the host's fwpack from the Release build.
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target fwpack >/dev/null
  arm=$build/armhf
  [ -f "$arm/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DFWUP_BUILD_TOOLS=OFF -DFWUP_BUILD_BENCH=OFF >/dev/null
  cmake --build "$arm" --target treemend fwpilot >/dev/null
  python3 "$root/scripts/armdevice/product.py" bench --work "$data/armdevice" --fwpilot "$arm/driver/fwpilot" \
    --treemend "$arm/validator/treemend" --fwpack "$build/tools/fwpack" --markdown "$root/docs/performance.md"
  exit $?
fi

if [ "$render_only" = 0 ]; then
  BENCH_BUILD_DIR=$build BENCH_DATA_DIR=$data BENCH_SMOKE=$smoke BENCH_SCALE=$scale BENCH_REPEAT=$repeat \
    BENCH_FRESH=$fresh bash "$here/bench/measure.sh"
fi

# Only a full run's figures replace the project's report.
[ -f "$data/machine.tsv" ] || die "no results in $data (run scripts/bench.sh without --render first)"
if [ "$(awk -F'\t' '$1 == "run.full" { print $2 }' "$data/machine.tsv")" = 1 ]; then
  doc=$root/docs/performance.md
else
  doc=$data/performance.md
fi
bash "$here/bench/render.sh" "$data" "$doc"
echo "== written $doc"
exit 0
}
