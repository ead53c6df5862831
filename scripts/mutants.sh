#!/usr/bin/env bash
# Puts each hand-written fault of scripts/mutants.tsv into a copy of the tree,
# one at a time, and runs the tests that cover it: a fault no test notices
# (a surviving mutant) is a test that is missing. Reports a table and the
# score; exits non-zero when a mutant survives or a fault cannot be put in
# (its text is not found exactly once, or it does not build).
#
# Usage: scripts/mutants.sh [--work DIR] [--only ID[,ID...]] [--list]
#   --work DIR  the copy and its build (default build-mutants beside the
#               checkout's build); kept between runs, so rebuilds are
#               incremental
#   --only      run the listed mutants alone
#   --list      print the list and exit
# Environment: MUTANT_JOBS (build and test jobs, default 8),
#   MUTANT_TEST_TIMEOUT (seconds per test, default 300).
#
# The list: one mutant a line, tab-separated: id, file, the text to find
# (exactly once in the file), its replacement (\n and \t stand for a line
# end and a tab), what the fault means, the ctest -R regex of the tests that
# cover it, and a status: empty (run it), "pending: why" (a test still to
# come, reported apart) or "equivalent: why" (no behaviour changes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/mutants.tsv
work=$root/build-mutants
only=
list_only=false
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$(realpath -m "$2"); shift 2 ;;
    --only) only=",$2,"; shift 2 ;;
    --list) list_only=true; shift ;;
    *) echo "usage: $0 [--work DIR] [--only ID[,ID...]] [--list]" >&2; exit 2 ;;
  esac
done
jobs=${MUTANT_JOBS:-8}
if $list_only; then
  grep -v '^#' "$list" | awk -F'\t' 'NF { printf "%-6s %-36s %s%s\n", $1, $2, $5, ($7 != "" ? "  [" $7 "]" : "") }'
  exit 0
fi
timeout=${MUTANT_TEST_TIMEOUT:-300}


tree=$work/tree
build=$work/build
results=$work/results.tsv
mkdir -p "$work"

# A fresh copy of the tracked files as they are in the checkout now (their
# times kept, so the build in the copy only redoes what changed).
rm -rf "$tree"
mkdir -p "$tree"
(cd "$root" && git ls-files -z --cached | tar --null -T - -cf -) | tar -xf - -C "$tree"
# A fault may leave a name unused: in the copy that is a warning, not an error.
sed -i 's/ -Werror)/)/' "$tree/CMakeLists.txt"

cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWUP_BUILD_BENCH=OFF >"$work/configure.log"
echo "building the copy once (log: $work/build.log)"
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || {
  tail -n 30 "$work/build.log"
  echo "the unchanged copy does not build" >&2
  exit 1
}

# Puts one fault in (put) or takes it out again (restore), by Python so that
# any byte of the text is matched literally.
apply() {
  python3 - "$@" <<'PY'
import sys
mode, path, find, replace, saved = sys.argv[1:6]
unescape = lambda t: t.replace("\\n", "\n").replace("\\t", "\t")
if mode == "restore":
    open(path, "wb").write(open(saved, "rb").read())
    sys.exit(0)
text = open(path, encoding="utf-8").read()
needle = unescape(find)
count = text.count(needle)
if count != 1:
    print(f"found {count} times", file=sys.stderr)
    sys.exit(3)
open(saved, "w", encoding="utf-8").write(text)
open(path, "w", encoding="utf-8").write(text.replace(needle, unescape(replace)))
PY
}

: >"$results"
started=$(date +%s)
# The list's lines as fields split by \x1f, which unlike a tab keeps an empty
# field (an empty replacement) in its place.
fields() {
  python3 -c '
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if line and not line.startswith("#"):
        print("\x1f".join((line.split("\t") + [""] * 7)[:7]))' "$list"
}

while IFS=$'\x1f' read -r id file find replace meaning tests status; do
  if [ -n "$only" ] && [[ "$only" != *",$id,"* ]]; then
    continue
  fi
  outcome=
  case "$status" in
    pending*) outcome=pending ;;
    equivalent*) outcome=equivalent ;;
  esac
  if [ -z "$outcome" ]; then
    saved=$work/saved.original
    log=$work/mutant-$id.log
    if ! apply put "$tree/$file" "$find" "$replace" "$saved" 2>"$log"; then
      outcome="error: text $(cat "$log")"
    elif ! cmake --build "$build" -j "$jobs" >"$log" 2>&1 </dev/null; then
      outcome="error: does not build"
      apply restore "$tree/$file" - - "$saved"
    else
      if ctest --test-dir "$build" -R "$tests" -j "$jobs" --timeout "$timeout" >>"$log" 2>&1 </dev/null; then
        if grep -q "No tests were found" "$log"; then
          outcome="error: no test matches $tests"
        else
          outcome=survived
        fi
      else
        outcome=killed
      fi
      apply restore "$tree/$file" - - "$saved"
    fi
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$id" "$file" "$outcome" "$meaning" "$status" >>"$results"
  printf '%-6s %-10s %s\n' "$id" "${outcome%%:*}" "$meaning"
done < <(fields)
# The copy ends as the checkout: the next run rebuilds only what the faults touched.
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || true

elapsed=$(($(date +%s) - started))
echo
echo "== mutants: $(wc -l <"$results") in $elapsed s"
awk -F'\t' '
  { count[$3 ~ /^error/ ? "error" : $3]++ }
  $3 == "survived" || $3 ~ /^error/ { bad = bad sprintf("  %-6s %-36s %s: %s\n", $1, $2, $3, $4) }
  $3 == "pending" || $3 == "equivalent" { apart = apart sprintf("  %-6s %-36s %s (%s)\n", $1, $2, $4, $5) }
  END {
    run = count["killed"] + count["survived"]
    printf "killed %d, survived %d, errors %d, pending %d, equivalent %d\n", count["killed"], count["survived"],
           count["error"], count["pending"], count["equivalent"]
    if (run > 0) printf "score: %d of %d non-equivalent mutants killed (%.1f %%)\n", count["killed"], run, 100 * count["killed"] / run
    if (bad != "") printf "not killed:\n%s", bad
    if (apart != "") printf "not run:\n%s", apart
  }' "$results"
! grep -qP '\t(survived|error[^\t]*)\t' "$results"
