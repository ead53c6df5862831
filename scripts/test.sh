#!/usr/bin/env bash
# Builds everything and runs every test: the unit and system tests in a normal
# build and again with AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz targets for a bounded time, static analysis, and each benchmark once
# on a small input. Run as root (the system tests use the device sandbox).
#
# Usage: scripts/test.sh [--long]   (--long: twenty power cuts on the booted
# ARM device instead of three, every failing-disk case and 120 flush points
# of the recorded upgrade instead of three cases and 12 points, UBIFS, the
# fuller product tree installed on it in little RAM, the new root of the
# setup check set up again even when one is cached, and every hand-written
# fault of scripts/mutants.tsv put in and caught)
# Environment: FUZZ_SECONDS (per fuzz target, default 60), ARM_DEVICE_CUTS
# (power cuts on the booted ARM device; overrides --long), FWUP_CACHE (where
# the ARM device's image and the setup check's root are cached, default
# ~/.cache/fwup).
set -euo pipefail
arm_device_cuts=3
long=false
fresh_root=()
if [ "${1:-}" = --long ]; then
  arm_device_cuts=20
  long=true
  fresh_root=(--rebuild)
fi
arm_device_cuts=${ARM_DEVICE_CUTS:-$arm_device_cuts}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The device programs keep their records in /var/lib/fwpilot: nothing the
# tests run may make this machine's (checked at the end).
host_records_before=false
[ ! -e /var/lib/fwpilot ] || host_records_before=true

bash scripts/setup.sh
# shellcheck source=scripts/tools.sh
. scripts/tools.sh
require cmake ctest ninja python3

jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "a new Debian 12 root: setup there, then every program of scripts/tools.list works"
bash scripts/fresh-root-check.sh "${fresh_root[@]}"

step "build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFWUP_SANITIZE=ON -DFWUP_BUILD_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

step "armhf cross-build: unit tests under emulation"
cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWUP_BUILD_BENCH=OFF
cmake --build build-armhf -j "$jobs"
ctest --test-dir build-armhf --output-on-failure -j "$jobs" -LE system

step "armhf fwpilot and treemend on the sandboxed device: the demo upgrade and the power cut"
# Under emulation a traced kill costs seconds, so the ARM run takes one slice
# of each kind of power cut; the native run above covers every kill point.
# Under the driver the ARM slice cuts after a change; the cuts after a
# counted write inside the large file run natively.
arm_power_cut='Changes/KillAfterEachChange.*/EveryChangeNumbered0Mod6:Writes/KillInsideFile.*/LargeFileRandomWrite'
arm_power_cut+=':Moments/KillAtAMoment.*/0:Driver/KillUnderDriver.*/AfterTheFirstChange'
export FW_DEVICE_FWPILOT=$root/build-armhf/driver/fwpilot
export FW_DEVICE_TREEMEND=$root/build-armhf/validator/treemend
export FW_DEVICE_SQLITE=$(readlink -f /usr/lib/arm-linux-gnueabihf/libsqlite3.so.0)
build/demo/demo_upgrade "$root/build-armhf/demo-work"
build/tests/system/e2e/e2e_fault_tests --gtest_filter="${ARM_FAULT_TESTS:-$arm_power_cut}"
unset FW_DEVICE_FWPILOT FW_DEVICE_TREEMEND FW_DEVICE_SQLITE

step "the booted armhf device: the upgrade, then $arm_device_cuts power cuts"
require qemu-system-arm qemu-img mke2fs debugfs
# The image is built once and cached outside the checkout (scripts/armdevice).
python3 scripts/armdevice/armdevice.py --work build-armhf/armdevice --fwpilot build-armhf/driver/fwpilot \
  --treemend build-armhf/validator/treemend --fwpack build/tools/fwpack --cuts "$arm_device_cuts"

step "the booted armhf device: fwfetch.timer fetches the upgrade from nginx on the device (beside the next steps)"
# About four minutes: one boot, the programs as cmake --install lays them out.
# A second device runs it beside the steps below (each device is one
# emulated core); its lines are shown once it is done.
mkdir -p build-armhf
python3 scripts/armdevice/fetch_case.py --work build-armhf/fetchdevice --build-armhf build-armhf \
  --fwpack build/tools/fwpack >build-armhf/fetch-case.log 2>&1 &
fetch_case=$!

step "the booted armhf device: a validator built without its syncs must lose a file in a cut"
cmake -S . -B build-armhf-nosync -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWUP_BUILD_BENCH=OFF -DFWUP_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF \
  -DFWUP_TEST_SKIP_SYNC=ON
cmake --build build-armhf-nosync -j "$jobs" --target treemend
python3 scripts/armdevice/armdevice.py --work build-armhf-nosync/armdevice --fwpilot build-armhf/driver/fwpilot \
  --treemend build-armhf-nosync/validator/treemend --fwpack build/tools/fwpack --cuts 2 --no-upgrade \
  --expect-torn --cut-plan late-renames

step "the booted armhf device: a failing disk under the repair, and every flush point of one upgrade"
# One boot: the failing-disk cases, then one upgrade recorded through
# dm-log-writes, replayed here to its flush points (scripts/armdevice/README.md).
faildisk=(--cases read-eio,remount-ro,enospc --marks 12 --reruns 3)
if $long; then
  faildisk=(--cases all --marks 120 --reruns 6 --ubifs)
fi
python3 scripts/armdevice/faildisk.py --work build-armhf/faildisk --fwpilot build-armhf/driver/fwpilot \
  --treemend build-armhf/validator/treemend --fwpack build/tools/fwpack --host-treemend build/validator/treemend \
  --sandbox-tools build/sandbox/tools "${faildisk[@]}"
step "the booted armhf device: the fetch case's outcome"
fetch_status=0
wait "$fetch_case" || fetch_status=$?
cat build-armhf/fetch-case.log
if [ "$fetch_status" -ne 0 ]; then
  echo "test: the fetch case failed with status $fetch_status" >&2
  exit 1
fi
if $long; then
  step "the booted armhf device: a validator built without its syncs must fail the failing disk and the replay"
  python3 scripts/armdevice/faildisk.py --work build-armhf-nosync/faildisk --fwpilot build-armhf/driver/fwpilot \
    --treemend build-armhf-nosync/validator/treemend --fwpack build/tools/fwpack --cases remount-ro --marks 120 \
    --expect-failure
fi
if $long; then
  step "the booted armhf device: the fuller product tree in 256 MiB and 128 MiB of RAM, and an upload too big for its RAM disk"
  # The tree of scripts/armhf-rootfs.sh --bench (built once, cached). Its full
  # package uploaded to /tmp/ramdisk installs in 256 MiB, uploaded to /tmp in
  # 128 MiB; in 192 MiB it does not fit a RAM disk of half the RAM, and the
  # run must stop before any change.
  python3 scripts/armdevice/product.py memory --work build-armhf/product --fwpilot build-armhf/driver/fwpilot \
    --treemend build-armhf/validator/treemend --fwpack build/tools/fwpack \
    --memory 256:/tmp/ramdisk --memory 128:/tmp --memory '192:/tmp/ramdisk:50%!stop'
fi

step "fuzz targets, ${FUZZ_SECONDS:-60} s each"
bash scripts/fuzz.sh

step "a real root file system: the armhf Debian tree through fwpack db and treemend, compared by a walk"
# The ARM device's cached tarball (scripts/armhf-rootfs.sh), installed over an empty folder in the sandbox.
bash scripts/real-rootfs-check.sh --build build

step "static analysis: clang-format, clang-tidy, cppcheck"
bash scripts/static-analysis.sh

step "benchmarks, once each on a small input (no timing is asserted)"
bash scripts/bench.sh --smoke --build build

if $long; then
  step "mutants: each hand-written fault of scripts/mutants.tsv must fail a test"
  bash scripts/mutants.sh --work build-mutants
fi

if ! $host_records_before && [ -e /var/lib/fwpilot ]; then
  echo "test: something the tests ran wrote this machine's /var/lib/fwpilot" >&2
  exit 1
fi
step "all tests passed"
