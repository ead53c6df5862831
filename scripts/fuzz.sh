#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan), replays every committed
# corpus file once, then fuzzes each target for FUZZ_SECONDS over a scratch
# copy of its corpus, all targets at the same time. Fails on any crash, leak,
# timeout, out-of-memory or sanitizer report, and copies the input that caused
# it to fuzz/crashes/<target>/; once the cause is fixed, move it to
# fuzz/corpus/<target>/ as a regression case.
#
# Usage: scripts/fuzz.sh [TARGET...]
# Environment: FUZZ_SECONDS (default 60), FUZZ_BUILD_DIR (default build-fuzz).
#
# Run as root, each fuzzer gets a private mount namespace in which every file
# system is read-only except its own scratch folder: the validator's passes
# create, chmod and replace the paths its input names, and this keeps a
# mistake in the harness's confinement from reaching the machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-60}
build=$root/${FUZZ_BUILD_DIR:-build-fuzz}
all_targets=(fuzz_headers fuzz_package fuzz_compressed_writer fuzz_validator fuzz_elf_header fuzz_release_index
  fuzz_delta_decoder)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

max_len() {
  case $1 in
    fuzz_headers) echo 1200 ;;
    fuzz_package) echo 8192 ;;
    fuzz_compressed_writer) echo 65536 ;;
    fuzz_validator) echo 4096 ;;
    fuzz_elf_header) echo 64 ;;
    fuzz_release_index) echo 4096 ;;
    fuzz_delta_decoder) echo 16384 ;;
    *) echo "fuzz: unknown target $1" >&2; exit 2 ;;
  esac
}
for t in "${targets[@]}"; do max_len "$t" >/dev/null; done

# shellcheck source=scripts/tools.sh
. "$root/scripts/tools.sh"
require clang clang++ cmake ninja
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFWUP_BUILD_FUZZ=ON -DFWUP_SANITIZE=ON -DBUILD_TESTING=OFF -DFWUP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

run=$build/fuzz-run
rm -rf "$run"
mkdir -p "$run"

jail=no
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  jail=yes
else
  echo "fuzz: not root or no mount namespace: running without the read-only jail"
fi

# Runs a command with only the folder $1 writable (when the jail is on).
confined() {
  local writable=$1
  shift
  if [ "$jail" = no ]; then
    "$@"
    return
  fi
  unshare -m sh -c '
    set -e
    writable=$1; shift
    mount --make-rprivate /
    for m in $(awk "{print \$5}" /proc/self/mountinfo | sort -u); do
      case $m in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
      mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
    mount --bind "$writable" "$writable"
    mount -o remount,bind,rw "$writable"
    exec "$@"
  ' confined "$writable" "$@"
}

# Common flags: stdout of the code under test is noise here.
flags=(-close_fd_mask=1 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1)

report_pattern='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==fuzz invariant broken==|Test unit written'

fuzz_one() {
  local t=$1 work=$run/$1
  local bin=$build/fuzz/$t dict=$root/fuzz/dict/$t.dict seeds=$root/fuzz/corpus/$t
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  local dict_flag=()
  [ -f "$dict" ] && dict_flag=(-dict="$dict")

  # Regression run: every committed input once.
  local files=()
  [ -d "$seeds" ] && mapfile -t files < <(find "$seeds" -type f | sort)
  if [ ${#files[@]} -gt 0 ]; then
    cp "${files[@]}" "$work/corpus/"
    if ! TMPDIR=$work/tmp confined "$work" "$bin" "${flags[@]}" -artifact_prefix="$work/artifacts/" \
        "${files[@]}" >"$work/regression.log" 2>&1 || grep -qE "$report_pattern" "$work/regression.log"; then
      echo "fail" >"$work/status"
      return
    fi
  fi

  TMPDIR=$work/tmp confined "$work" "$bin" "${flags[@]}" "${dict_flag[@]}" -max_len="$(max_len "$t")" \
    -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 &&
    ! grep -qE "$report_pattern" "$work/fuzz.log" && echo "ok" >"$work/status" || echo "fail" >"$work/status"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, in parallel (jail: $jail)"
pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

failed=0
for t in "${targets[@]}"; do
  work=$run/$t
  status=$(cat "$work/status" 2>/dev/null || echo fail)
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz.log" 2>/dev/null | tail -1 |
    sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*/\1 runs, cov \2, ft \3, corpus \4/' || true)
  printf 'fuzz: %-24s %s  %s\n' "$t" "$status" "${stats:-no fuzzing stats}"
  if [ "$status" != ok ]; then
    failed=1
    log=$work/fuzz.log
    [ -f "$log" ] || log=$work/regression.log
    echo "----- $t: $log (last lines)"
    tail -n 40 "$log" || true
    if [ "$log" = "$work/regression.log" ]; then
      echo "----- $t: the committed input that failed: $(grep '^Running: ' "$log" | tail -1 | cut -d' ' -f2-)"
    fi
    if compgen -G "$work/artifacts/*" >/dev/null; then
      mkdir -p "$root/fuzz/crashes/$t"
      cp "$work/artifacts/"* "$root/fuzz/crashes/$t/"
      echo "----- $t: input copied to fuzz/crashes/$t/: $(cd "$work/artifacts" && ls | tr '\n' ' ')"
    fi
  fi
done
exit $failed
