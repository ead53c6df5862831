#!/usr/bin/env bash
# Static analysis at zero findings: clang-format (the code follows
# .clang-format), clang-tidy (.clang-tidy, relaxed for tests/ by
# tests/.clang-tidy) over every translation unit of the project, and cppcheck
# (suppressions with their reasons in .cppcheck-suppressions). Exits non-zero
# on any finding.
#
# A translation unit that clang-tidy passed is not analysed again until it,
# one of the project's headers, its compile command, the configuration or the
# tool changes; ANALYSIS_FULL=1 analyses everything.
#
# Usage: scripts/static-analysis.sh [format] [tidy] [cppcheck]   (default: all three)
# Environment: ANALYSIS_BUILD_DIR (default build-analysis), JOBS (default nproc),
#              ANALYSIS_FULL (1: ignore the record of passed translation units).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/tools.sh
. "$root/scripts/tools.sh"

build=$root/${ANALYSIS_BUILD_DIR:-build-analysis}
fuzz_build=$build-fuzz
jobs=${JOBS:-$(nproc)}
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format tidy cppcheck)

# The formatting and the check set belong to one release of the tools.
pick() {
  local tool
  for tool in "$@"; do
    if command -v "$tool" >/dev/null; then
      command -v "$tool"
      return
    fi
  done
  echo "static-analysis: none of $* is installed (scripts/setup.sh installs them)" >&2
  exit 1
}

# Every C and C++ source and header of the project, build folders excluded.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
  else
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \
      \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -printf '%P\0'
  fi
}

failed=()

run_format() {
  require clang-format
  local clang_format
  clang_format=$(pick clang-format-14 clang-format)
  echo "static-analysis: $("$clang_format" --version)"
  if sources | xargs -0 -r -P "$jobs" -n 16 "$clang_format" --style=file --dry-run --Werror; then
    echo "static-analysis: clang-format: no findings"
  else
    echo "static-analysis: clang-format: the files above differ from .clang-format" \
      "(fix: clang-format -i FILE)" >&2
    failed+=(clang-format)
  fi
}

# Configures the two builds whose compile commands are analysed: the normal
# one (libraries, programs, tests, benchmarks) and, for fuzz/, a clang build
# with the fuzz targets. Configuring is enough: no header is made at build time.
configure() {
  require cmake ninja python3
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DBUILD_TESTING=ON -DFWUP_BUILD_TOOLS=ON -DFWUP_BUILD_BENCH=ON >/dev/null
  if command -v clang++ >/dev/null; then
    CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DFWUP_BUILD_FUZZ=ON -DFWUP_SANITIZE=ON -DBUILD_TESTING=OFF -DFWUP_BUILD_BENCH=OFF >/dev/null
  else
    echo "static-analysis: clang++ is missing: fuzz/ is not analysed" >&2
    failed+=(fuzz-configure)
  fi
  # One compile database with each of the project's translation units once:
  # fuzz/ from the fuzz build, everything else from the normal one.
  mkdir -p "$build/analysis"
  python3 - "$root" "$build" "$fuzz_build" "$build/analysis/compile_commands.json" <<'EOF'
import json, os, sys
root, build, fuzz_build, out = sys.argv[1:]
def load(directory):
    path = os.path.join(directory, "compile_commands.json")
    return json.load(open(path)) if os.path.exists(path) else []
fuzz_dir = os.path.join(root, "fuzz") + os.sep
entries, seen = [], set()
for entry in load(build) + load(fuzz_build):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(root + os.sep) or path.startswith(build) or path in seen:
        continue
    from_fuzz = entry["directory"].startswith(fuzz_build)
    if from_fuzz != path.startswith(fuzz_dir):
        continue
    seen.add(path)
    entries.append(entry)
json.dump(entries, open(out, "w"), indent=1)
EOF
}

run_tidy() {
  require clang-tidy
  local clang_tidy
  clang_tidy=$(pick clang-tidy-14 clang-tidy)
  echo "static-analysis: $("$clang_tidy" --version | grep -i version)"
  local db=$build/analysis
  local cache=$build/analysis/clang-tidy-passed
  [ "${ANALYSIS_FULL:-0}" = 1 ] && rm -rf "$cache"
  mkdir -p "$cache" "$build/analysis/logs"

  # What every result depends on besides the unit itself: the tool, the
  # configuration and all of the project's headers.
  local common
  common=$({
    "$clang_tidy" --version
    find . -name .clang-tidy -not -path './build*' -print0 | sort -z | xargs -0 cat
    sources | tr '\0' '\n' | grep -E '\.(h|hpp)$' | sort | xargs cat
    find "$build" "$fuzz_build" -path '*/generated/*.h' -print0 2>/dev/null | sort -z | xargs -0 -r cat
  } | sha256sum | cut -d' ' -f1)

  # One line per unit: its file and the key of its result.
  python3 - "$db/compile_commands.json" "$common" >"$db/units.txt" <<'EOF'
import hashlib, json, os, sys
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    key = hashlib.sha256()
    key.update(sys.argv[2].encode())
    key.update(json.dumps(entry, sort_keys=True).encode())
    key.update(open(path, "rb").read())
    print(path, key.hexdigest())
EOF

  local header_filter
  header_filter="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/(common|format|signature|sandbox|demo|package|cleanup|driver|validator|tools|tests|bench|fuzz)/"
  export clang_tidy db cache header_filter
  # shellcheck disable=SC2317 # run by xargs below
  tidy_unit() {
    local file=$1 key=$2
    [ -e "$cache/$key" ] && return 0
    local log
    log=$db/logs/$(printf '%s' "$file" | tr '/' '_').log
    if "$clang_tidy" -p "$db" --quiet --header-filter="$header_filter" "$file" >"$log" 2>&1; then
      touch "$cache/$key"
    else
      grep -v -E '^[0-9]+ (warning|error)s? (generated|treated as errors)\.$' "$log" >&2 || true
      return 1
    fi
  }
  export -f tidy_unit

  # Records of units that no longer look like this go.
  local stamp
  for stamp in "$cache"/*; do
    [ -e "$stamp" ] || continue
    grep -q " ${stamp##*/}\$" "$db/units.txt" || rm -f "$stamp"
  done

  local units
  units=$(wc -l <"$db/units.txt")
  local start=$SECONDS
  if xargs -P "$jobs" -L 1 bash -c 'tidy_unit "$@"' _ <"$db/units.txt"; then
    echo "static-analysis: clang-tidy: no findings in $units translation units ($((SECONDS - start)) s)"
  else
    echo "static-analysis: clang-tidy: findings above" >&2
    failed+=(clang-tidy)
  fi
}

run_cppcheck() {
  require cppcheck
  local cppcheck
  cppcheck=$(pick cppcheck)
  echo "static-analysis: $("$cppcheck" --version)"
  mkdir -p "$build/analysis/cppcheck"
  # cppcheck does not predefine the compiler's architecture macro; code that
  # chooses by architecture would otherwise stop at its #error.
  local arch
  arch=$("${CC:-cc}" -dM -E -x c /dev/null | awk '$2 ~ /^__(x86_64|aarch64|arm|i386)__$/ {print "-D" $2}')
  # shellcheck disable=SC2086 # arch is empty or one -D option
  if "$cppcheck" --project="$build/analysis/compile_commands.json" --std=c++17 $arch \
    --enable=warning,performance,portability,style --inline-suppr --error-exitcode=1 \
    --library=posix,gnu,googletest,openssl,sqlite3 --suppressions-list=.cppcheck-suppressions \
    --cppcheck-build-dir="$build/analysis/cppcheck" -j "$jobs" --quiet \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
    echo "static-analysis: cppcheck: no findings"
  else
    echo "static-analysis: cppcheck: findings above" >&2
    failed+=(cppcheck)
  fi
}

configured=no
for step in "${steps[@]}"; do
  case $step in
    format) run_format ;;
    tidy | cppcheck)
      if [ "$configured" = no ]; then
        configure
        configured=yes
      fi
      "run_$step"
      ;;
    *)
      echo "static-analysis: unknown step $step (format, tidy, cppcheck)" >&2
      exit 2
      ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "static-analysis: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "static-analysis: all clean"
