#!/usr/bin/env bash
# Benchmarks the project against its peers on this machine, in one run, and
# prints the ratios and one line per performance goal. Asserts nothing on time:
# it fails only when a program under test fails or gives a wrong result.
#
# Usage: scripts/bench.sh [--smoke] [--scale X] [--repeat N] [--build DIR]
#                         [--data DIR] [--fresh]
#
#   --smoke       everything once on tiny inputs (for the test command)
#   --scale X     multiply every file count and byte size by X (default 1,
#                 or $BENCH_SCALE)
#   --repeat N    runs per measurement, the fastest counts (default 3, or
#                 $BENCH_REPEAT; a measurement whose first run takes over 30 s
#                 is run once)
#   --build DIR   build folder (default build-bench, or $BENCH_BUILD_DIR);
#                 configured as Release when it has no CMake cache yet
#   --data DIR    where inputs and scratch trees go (default DIR/benchdata, or
#                 $BENCH_DATA_DIR; --smoke uses its smoke/ subfolder);
#                 generated inputs are kept for the next run
#   --fresh       generate every input anew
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
#
# A run at scale 1 (not --smoke) writes docs/performance.md and its plot;
# other runs write performance.md into the data folder.
set -euo pipefail

# The whole script is one compound command, read in full before it starts, so
# that editing the file cannot change a run in progress.
{
root=$(cd "$(dirname "$0")/.." && pwd)

smoke=0
scale=${BENCH_SCALE:-1}
repeat=${BENCH_REPEAT:-3}
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=${BENCH_DATA_DIR:-}
fresh=0
preset=${BENCH_XZ_PRESET:-6}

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
    -h|--help) usage; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
  shift
done
awk -v x="$scale" 'BEGIN { exit !(x + 0 > 0) }' || die "--scale must be a positive number"
[[ $repeat =~ ^[1-9][0-9]*$ ]] || die "--repeat must be a positive whole number"
case $build in /*) ;; *) build=$PWD/$build ;; esac
data=${data:-$build/benchdata}
case $data in /*) ;; *) data=$PWD/$data ;; esac
# A smoke run keeps its tiny inputs apart, so that it never replaces the
# inputs of a full run.
[ "$smoke" = 0 ] || data=$data/smoke

MiB=$((1 << 20))
# Sizes at scale 1, then scaled. The scaling trees hold small files only.
scaled() { awk -v n="$1" -v x="$scale" 'BEGIN { v = int(n * x + 0.5); print (v < 1 ? 1 : v) }'; }
if [ "$smoke" = 1 ]; then
  repeat=1
  pkg_bytes=$((1 * MiB))
  tree_files=200 tree_bytes=$((2 * MiB)) big_min=$((64 << 10)) big_max=$((512 << 10)) big_share=0.01
  scaling_files=(10 100 1000)
  micro_args=(--benchmark_min_time=0.001)
  read_file_mib=1
  full=0
else
  pkg_bytes=$(scaled $((256 * MiB)))
  tree_files=$(scaled 20000) tree_bytes=$(scaled $((500 * MiB)))
  big_min=$((1 * MiB)) big_max=$((40 * MiB)) big_share=0.002
  scaling_files=("$(scaled 1000)" "$(scaled 10000)" "$(scaled 100000)")
  micro_args=(--benchmark_min_time=0.5)
  read_file_mib=64
  full=$(awk -v x="$scale" 'BEGIN { print (x == 1) ? 1 : 0 }')
fi
small_max_scaling=8192
long_run=30

for tool in sqlite3 xz md5sum sha1sum xargs find diff awk cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

# ---------------------------------------------------------------- build
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $build_type in
  Release|RelWithDebInfo) ;;
  *) echo "bench: note: build type '${build_type:-none}' is not optimised; figures will be slow" >&2 ;;
esac
cmake --build "$build" --target treemend fwpack fw_bench_digest fw_bench_tree fw_bench_package_stage \
  fw_bench_run > "$build/bench-build.log" 2>&1 || { tail -30 "$build/bench-build.log" >&2; die "build failed"; }
treemend=$build/validator/treemend
fwpack=$build/tools/fwpack
runner=$build/bench/fw_bench_run
sqlite_lib=$(readlink -f "$(ldd "$treemend" | awk '/libsqlite3/ { print $3 }')")
[ -f "$sqlite_lib" ] || die "cannot find the SQLite library treemend loads"

mkdir -p "$data"
inputs=$data/inputs
work=$data/work
mkdir -p "$inputs" "$work"
results=$data/results.tsv
: > "$results"
raw=$data/runs.log
: > "$raw"

# ---------------------------------------------------------------- measuring
declare -A T M   # fastest seconds and largest peak memory (KiB) per label

# measure_once LABEL PREPARE STDOUT COMMAND...: runs PREPARE (a shell
# function, untimed), then COMMAND with its standard output sent to STDOUT,
# and keeps the fastest time and the largest peak memory seen for LABEL.
measure_once() {
  local label=$1 prepare=$2 out=$3
  shift 3
  "$prepare"
  "$runner" --result "$work/result" --stdout "$out" -- "$@" || die "$label: cannot run $1"
  local seconds rss status
  read -r seconds rss status < "$work/result"
  echo "$label $seconds $rss $status" >> "$raw"
  [ "$status" = 0 ] || die "$label: $* exited with status $status"
  if [ -z "${T[$label]:-}" ] || awk -v a="$seconds" -v b="${T[$label]}" 'BEGIN { exit !(a + 0 < b + 0) }'; then
    T[$label]=$(awk -v s="$seconds" 'BEGIN { printf "%.3f", s }')
  fi
  if [ -z "${M[$label]:-}" ] || [ "$rss" -gt "${M[$label]}" ]; then
    M[$label]=$rss
  fi
}

# rounds_after SECONDS: how many rounds a measurement gets, given the seconds
# its first round took.
rounds_after() {
  awk -v s="$1" -v r="$repeat" -v long="$long_run" 'BEGIN { print (s > long) ? 1 : r }'
}

record() { printf '%s\t%s\n' "$1" "$2" >> "$results"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
nothing() { :; }
settle() { sync; }

# pair LABEL_A PREP_A OUT_A CMD_A -- LABEL_B PREP_B OUT_B CMD_B: measures
# both, alternating, the fastest of the rounds counting.
pair() {
  local a=() b=() seen=0 arg
  for arg in "$@"; do
    if [ "$seen" = 0 ] && [ "$arg" = "--" ]; then
      seen=1
    elif [ "$seen" = 0 ]; then
      a+=("$arg")
    else
      b+=("$arg")
    fi
  done
  measure_once "${a[@]}"
  measure_once "${b[@]}"
  local n i
  n=$(rounds_after "${T[${a[0]}]}")
  for ((i = 1; i < n; i++)); do
    if ((i % 2)); then
      measure_once "${b[@]}"
      measure_once "${a[@]}"
    else
      measure_once "${a[@]}"
      measure_once "${b[@]}"
    fi
  done
}

# ---------------------------------------------------------------- inputs
generator_stamp=$(sha1sum < "$root/bench/tree_generator.cpp" | cut -c1-12)

# make_tree NAME ARGS...: a generated tree with its databases and blobs in
# $inputs/NAME, made again only when its recipe changed:
#   src/       the tree (also the device tree that matches its database)
#   orig.db    the database as fwpack db writes it (paths from "/")
#   match.db   paths moved under src/, for the validation
#   empty.db   paths moved under $work/NAME-dev, for the repair from empty
#   blobs/     each file's xz blob as PATH.xz, for the peer
#   files0, blobs0  NUL-separated lists of the tree's files and the blobs
make_tree() {
  local name=$1
  shift
  local dir=$inputs/$name
  local recipe="generator $generator_stamp preset $preset args $*"
  if [ "$fresh" = 0 ] && [ -f "$dir/recipe" ] && [ "$(cat "$dir/recipe")" = "$recipe" ]; then
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "bench: generating $name ($*)" >&2
  "$build/bench/fw_bench_tree" --root "$dir/src" "$@" > "$dir/summary"
  "$fwpack" db "$dir/src" -o "$dir/orig.db" --xz-preset "$preset" > "$dir/db.log" 2>&1 ||
    { cat "$dir/db.log" >&2; die "fwpack db failed for $name"; }
  rebase_db "$dir/orig.db" "$dir/match.db" "$dir/src"
  rebase_db "$dir/orig.db" "$dir/empty.db" "$work/$name-dev"
  mkdir -p "$dir/blobs"
  (cd "$dir" && sqlite3 orig.db "SELECT count(writefile('blobs' || path || '.xz', file)) FROM files;" >/dev/null)
  find "$dir/src" -type f -print0 > "$dir/files0"
  find "$dir/blobs" -type f -name '*.xz' -print0 > "$dir/blobs0"
  echo "$recipe" > "$dir/recipe"
}

# The database maps the tree's root to "/"; moving every path under PREFIX
# makes treemend work inside the bench folder. treemend still measures the
# free space of "/", which only reads.
rebase_db() {
  local from=$1 to=$2 prefix=$3
  cp "$from" "$to"
  local quoted=${prefix//\'/\'\'}
  sqlite3 "$to" "BEGIN;
    UPDATE dirs SET path = '$quoted' || path;
    UPDATE files SET path = '$quoted' || path;
    UPDATE links SET path = '$quoted' || path;
    COMMIT;"
}

# A package with the tree's database as inner file 4, as fwpilot gets it.
make_package_for() {
  local dir=$inputs/$1
  [ -f "$dir/package" ] && [ "$dir/package" -nt "$dir/orig.db" ] && [ "$dir/package" -nt "$treemend" ] && return
  : > "$work/empty0"
  "$fwpack" pack -o "$dir/package" "$work/empty0" "$work/empty0" "$treemend" "$sqlite_lib" "$dir/orig.db" \
    > /dev/null || die "fwpack pack failed for $1"
}

# ---------------------------------------------------------------- machine
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem_total=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
data_fs=$(findmnt -n -o FSTYPE -T "$data" 2>/dev/null || stat -f -c %T "$data")
record machine.cpu "${cpu_model:-unknown}"
record machine.nproc "$(nproc)"
record machine.memory "$mem_total"
record machine.kernel "$(uname -r)"
record machine.fs "$data_fs"
record machine.build "$build_type"
record run.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record run.load.start "$(cut -d' ' -f1 /proc/loadavg)"
record run.repeat "$repeat"
record run.scale "$scale"
record run.smoke "$smoke"
record run.preset "$preset"

# ---------------------------------------------------------------- 1: digests
echo "== MD5 and read sizes (micro-benchmarks)"
TMPDIR=$work FW_BENCH_READ_FILE_MIB=$read_file_mib "$build/bench/fw_bench_digest" "${micro_args[@]}" \
  > "$work/digest.out" 2> "$work/digest.err" || { cat "$work/digest.err" >&2; die "fw_bench_digest failed"; }
grep -v -e '^ratio ' -e '^readsize ' "$work/digest.out" | sed -n '/^---/,$p'
while read -r kind a b c d e; do
  case $kind in
    ratio) record "md5.$b.ours" "$c"; record "md5.$b.openssl" "$d"; record "md5.$b.ratio" "$e"
           echo "MD5 $b bytes: ours $c MB/s, OpenSSL $d MB/s, ratio $e" ;;
    readsize) record "readsize.$a.$b" "$c" ;;
  esac
done < "$work/digest.out"

# ---------------------------------------------------------------- 2: package
echo "== package verification ($((pkg_bytes / 1024)) KiB)"
pkg=$inputs/package-$pkg_bytes
if [ "$fresh" = 1 ] || [ ! -f "$pkg" ] || [ "$pkg" -ot "$treemend" ]; then
  filler=$((pkg_bytes - 5 * 128 - $(stat -c %s "$treemend") - $(stat -c %s "$sqlite_lib") - 2 * 4096))
  [ "$filler" -gt 0 ] || filler=4096
  head -c 4096 /dev/urandom > "$work/inner0"
  head -c 4096 /dev/urandom > "$work/inner1"
  head -c "$filler" /dev/urandom > "$work/inner4"
  "$fwpack" pack -o "$pkg" "$work/inner0" "$work/inner1" "$treemend" "$sqlite_lib" "$work/inner4" > /dev/null ||
    die "fwpack pack failed"
  rm -f "$work/inner0" "$work/inner1" "$work/inner4"
fi
cat "$pkg" > /dev/null
pair pkg.ours nothing /dev/null "$fwpack" inspect "$pkg" -- pkg.peer nothing /dev/null md5sum "$pkg"
record pkg.bytes "$(stat -c %s "$pkg")"
record pkg.ours "${T[pkg.ours]}"
record pkg.peer "${T[pkg.peer]}"
record pkg.ratio "$(ratio "${T[pkg.ours]}" "${T[pkg.peer]}")"
echo "fwpack inspect ${T[pkg.ours]} s, md5sum ${T[pkg.peer]} s, ratio $(ratio "${T[pkg.ours]}" "${T[pkg.peer]}")"

# ---------------------------------------------------------------- 3: trees
# Sets up the repair of NAME from an empty device, for treemend and for xz.
name=
empty_device() { rm -rf "$work/$name-dev"; mkdir -p "$work/$name-dev"; settle; }
xz_outputs_removed() { find "$inputs/$name/blobs" -type f ! -name '*.xz' -delete; settle; }

# check_repaired NAME: the repaired device holds exactly the tree.
check_repaired() {
  diff -r --no-dereference "$inputs/$1/src" "$work/$1-dev" > "$work/diff.out" ||
    { head -20 "$work/diff.out" >&2; die "the repaired tree $1 differs from its source"; }
}

# bench_tree NAME: validation and repair of one generated tree, both peers.
bench_tree() {
  name=$1
  local dir=$inputs/$name
  local xz_cmd=(xargs -0 -a "$dir/blobs0" xz -d -k -T1 --)
  # Warm the page cache for both sides of the validation.
  cat "$dir/match.db" > /dev/null
  xargs -0 -a "$dir/files0" cat > /dev/null
  settle
  pair "$name.validate.ours" nothing "$work/treemend.out" "$treemend" "$dir/match.db" \
    -- "$name.validate.peer" nothing /dev/null xargs -0 -a "$dir/files0" sha1sum
  [ ! -s "$work/treemend.out" ] || { head "$work/treemend.out" >&2; die "$name: the matching tree was not clean"; }

  measure_once "$name.repair.ours" empty_device /dev/null "$treemend" "$dir/empty.db"
  check_repaired "$name"
  measure_once "$name.repair.peer" xz_outputs_removed /dev/null "${xz_cmd[@]}"
  local n i
  n=$(rounds_after "${T[$name.repair.ours]}")
  for ((i = 1; i < n; i++)); do
    measure_once "$name.repair.ours" empty_device /dev/null "$treemend" "$dir/empty.db"
    measure_once "$name.repair.peer" xz_outputs_removed /dev/null "${xz_cmd[@]}"
  done
}

# bench_package NAME: fwpilot's package work and fwpack inspect on the
# package that carries NAME's database; their peak memory is what counts.
stage_emptied() { rm -rf "$work/stage"; mkdir -p "$work/stage"; settle; }
bench_package() {
  make_package_for "$1"
  measure_once "$1.stage" stage_emptied /dev/null "$build/bench/fw_bench_package_stage" "$inputs/$1/package" \
    "$work/stage"
  cmp -s "$work/stage/filesystem.db" "$inputs/$1/orig.db" || die "$1: the extracted database differs"
  measure_once "$1.inspect" nothing /dev/null "$fwpack" inspect "$inputs/$1/package"
  rm -rf "$work/stage"
}

# report_tree NAME: its figures into the results.
report_tree() {
  local n=$1 files dirs links bytes largest
  read -r _ files _ dirs _ links _ bytes _ largest < "$inputs/$n/summary"
  record "$n.files" "$files"
  record "$n.dirs" "$dirs"
  record "$n.links" "$links"
  record "$n.bytes" "$bytes"
  record "$n.largest" "$largest"
  record "$n.dbbytes" "$(stat -c %s "$inputs/$n/orig.db")"
  local what
  for what in validate.ours validate.peer repair.ours repair.peer; do
    record "$n.$what" "${T[$n.$what]}"
  done
  record "$n.validate.ratio" "$(ratio "${T[$n.validate.ours]}" "${T[$n.validate.peer]}")"
  record "$n.repair.ratio" "$(ratio "${T[$n.repair.ours]}" "${T[$n.repair.peer]}")"
  local peak=${M[$n.validate.ours]}
  [ "${M[$n.repair.ours]}" -gt "$peak" ] && peak=${M[$n.repair.ours]}
  record "$n.treemend.kib" "$peak"
  record "$n.stage.kib" "${M[$n.stage]}"
  record "$n.stage.seconds" "${T[$n.stage]}"
  record "$n.inspect.kib" "${M[$n.inspect]}"
  printf '%s: %s files, %s MiB: validation %s s vs sha1sum %s s (ratio %s); repair %s s vs xz %s s (ratio %s);' \
    "$n" "$files" "$(mib $((bytes / 1024)))" "${T[$n.validate.ours]}" "${T[$n.validate.peer]}" \
    "$(ratio "${T[$n.validate.ours]}" "${T[$n.validate.peer]}")" "${T[$n.repair.ours]}" "${T[$n.repair.peer]}" \
    "$(ratio "${T[$n.repair.ours]}" "${T[$n.repair.peer]}")"
  printf ' peak memory treemend %s MiB, fwpilot package work %s MiB\n' "$(mib "$peak")" "$(mib "${M[$n.stage]}")"
}

echo "== tree of $tree_files files"
make_tree tree --files "$tree_files" --total "$tree_bytes" --small-min 16 --small-max 262144 \
  --big-share "$big_share" --big-min "$big_min" --big-max "$big_max" --seed 1
bench_tree tree
bench_package tree
report_tree tree
# What durability costs: the same repair with every sync made a no-op, and
# the peer followed by one sync of everything it wrote.
if command -v eatmydata >/dev/null; then
  measure_once tree.repair.nosync empty_device /dev/null eatmydata "$treemend" "$inputs/tree/empty.db"
  check_repaired tree
  record tree.repair.nosync "${T[tree.repair.nosync]}"
  echo "repair with syncs disabled (eatmydata): ${T[tree.repair.nosync]} s"
fi
measure_once tree.repair.peersync xz_outputs_removed /dev/null sh -c 'xargs -0 -a "$1" xz -d -k -T1 -- && sync' sh \
  "$inputs/tree/blobs0"
record tree.repair.peersync "${T[tree.repair.peersync]}"
echo "xz -d followed by sync: ${T[tree.repair.peersync]} s"
xz_outputs_removed
rm -rf "$work/tree-dev"

echo "== scaling"
scaling_names=()
for files in "${scaling_files[@]}"; do
  n=s$files
  scaling_names+=("$n")
  make_tree "$n" --files "$files" --small-min 16 --small-max "$small_max_scaling" --seed 2
  bench_tree "$n"
  bench_package "$n"
  report_tree "$n"
  xz_outputs_removed
  rm -rf "$work/$n-dev"
done

# ---------------------------------------------------------------- goals
goals=$data/goals.tsv
: > "$goals"
# goal NAME FIGURE OP LIMIT TEXT: OP is "<=", ">=" or "<".
goal() {
  local met
  met=$(awk -v f="$2" -v l="$4" -v op="$3" \
    'BEGIN { ok = (op == "<=") ? f <= l : (op == ">=") ? f >= l : f < l; print ok ? "PASS" : "MISS" }')
  printf '%s\t%s\t%s %s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$met" "$5" >> "$goals"
  printf 'GOAL %-28s %10s  (%s %s)  %s\n' "$1" "$2" "$3" "$4" "$met"
}
small=${scaling_names[0]} middle=${scaling_names[1]} large=${scaling_names[2]}
step() { ratio "${T[$2.$1.ours]}" "${T[$3.$1.ours]}"; }
echo "== goals"
goal md5-64KiB "$(awk -F'\t' '$1 == "md5.65536.ratio" { print $2 }' "$results")" ">=" 0.9 \
  "our MD5 speed / OpenSSL's, 64 KiB buffer"
goal md5-16MiB "$(awk -F'\t' '$1 == "md5.16777216.ratio" { print $2 }' "$results")" ">=" 0.9 \
  "our MD5 speed / OpenSSL's, 16 MiB buffer"
goal package-verification "$(ratio "${T[pkg.ours]}" "${T[pkg.peer]}")" "<=" 1.1 "fwpack inspect time / md5sum time"
goal validation "$(ratio "${T[tree.validate.ours]}" "${T[tree.validate.peer]}")" "<=" 1.0 \
  "treemend time / sha1sum time, matching tree"
goal repair "$(ratio "${T[tree.repair.ours]}" "${T[tree.repair.peer]}")" "<=" 1.3 \
  "treemend time / xz -d time, repair from empty"
goal validation-scaling-1 "$(step validate "$middle" "$small")" "<=" 12 "validation time, $middle / $small"
goal validation-scaling-2 "$(step validate "$large" "$middle")" "<=" 12 "validation time, $large / $middle"
goal repair-scaling-1 "$(step repair "$middle" "$small")" "<=" 12 "repair time, $middle / $small"
goal repair-scaling-2 "$(step repair "$large" "$middle")" "<=" 12 "repair time, $large / $middle"
goal treemend-memory "$(mib "$(awk -F'\t' -v k="$large.treemend.kib" '$1 == k { print $2 }' "$results")")" "<" 64 \
  "treemend peak MiB at $large"
goal fwpilot-memory "$(mib "${M[$large.stage]}")" "<" 8 "fwpilot package work peak MiB at $large"

# ---------------------------------------------------------------- report
record run.load.end "$(cut -d' ' -f1 /proc/loadavg)"
if [ "$full" = 1 ]; then
  doc=$root/docs/performance.md
else
  doc=$data/performance.md
fi
plot_name=performance-scaling.png
plot=$(dirname "$doc")/$plot_name
scaling_dat=$data/scaling.dat
for n in "${scaling_names[@]}"; do
  printf '%s %s %s %s %s\n' "${n#s}" "${T[$n.validate.ours]}" "${T[$n.validate.peer]}" "${T[$n.repair.ours]}" \
    "${T[$n.repair.peer]}"
done > "$scaling_dat"
have_plot=0
if command -v gnuplot >/dev/null; then
  gnuplot <<GNUPLOT && have_plot=1 || echo "bench: gnuplot failed; no plot" >&2
set terminal pngcairo size 900,560 font ",10"
set output "$plot"
set title "Time against tree size (small files)"
set xlabel "files in the tree"
set ylabel "seconds"
set logscale xy
set grid
set key left top
plot "$scaling_dat" using 1:4 with linespoints lw 2 lc rgb "#b03030" pt 7 title "treemend repair from empty", \
     "$scaling_dat" using 1:5 with linespoints lw 2 lc rgb "#b03030" pt 6 dt 2 title "xz -d of the same blobs", \
     "$scaling_dat" using 1:2 with linespoints lw 2 lc rgb "#2050b0" pt 5 title "treemend validation, tree matches", \
     "$scaling_dat" using 1:3 with linespoints lw 2 lc rgb "#2050b0" pt 4 dt 2 title "sha1sum of the same files"
GNUPLOT
else
  echo "bench: gnuplot is missing (Debian package gnuplot-nox); no plot" >&2
fi

value() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$results"; }
# row CELL...: one row of a Markdown table.
row() { printf '|'; printf ' %s |' "$@"; printf '\n'; }
size_text() { if [ "$1" -ge "$MiB" ]; then echo "$(($1 / MiB)) MiB"; else echo "$(($1 / 1024)) KiB"; fi; }
write_doc() {
  local n
  echo "# Performance"
  echo
  if [ "$full" = 1 ]; then
    echo "Written by \`scripts/bench.sh\` from its last full run. Run it again to refresh every figure here."
  else
    echo "Written by \`scripts/bench.sh\` (scale $scale, smoke $smoke): not a full run."
  fi
  echo
  echo "## Machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| Date | $(value run.date) |"
  echo "| CPU | $(value machine.cpu), $(value machine.nproc) logical CPUs (every program here uses one) |"
  echo "| Memory | $(value machine.memory) |"
  echo "| Kernel | $(value machine.kernel) |"
  echo "| File system of the bench folder | $(value machine.fs) |"
  echo "| Load average (1 min) at start and end of the run | $(value run.load.start), $(value run.load.end) |"
  echo "| Build | $(value machine.build) |"
  echo "| Databases | built by \`fwpack db\` with xz preset $(value run.preset) |"
  echo
  if [ "$(value run.repeat)" = 1 ]; then
    echo "Each figure is from one run, with"
  else
    echo "Each figure is the fastest of $(value run.repeat) runs (one run when the first took over ${long_run} s), with"
  fi
  echo "the page cache warm and the project and its peer taking turns. Times are wall-clock seconds"
  echo "of the whole program. Peak memory is the largest resident set (as \`wait4\` reports it) of the"
  echo "program and of the children it waited for. Before every repair the device folder is emptied"
  echo "and everything synced."
  echo
  echo "## Goals"
  echo
  echo "| Goal | Figure | Limit | Met |"
  echo "|---|---|---|---|"
  while IFS=$'\t' read -r gname figure limit met text; do
    echo "| $text | $figure | $limit | $met |"
  done < "$goals"
  echo
  echo "## MD5"
  echo
  echo "\`md5_append\` against OpenSSL's MD5 through EVP, in the same benchmark binary (MB/s, 10^6 bytes)."
  echo
  echo "| Buffer | ours | OpenSSL | ours / OpenSSL |"
  echo "|---|---|---|---|"
  for n in 65536 16777216; do
    echo "| $(size_text "$n") | $(value "md5.$n.ours") | $(value "md5.$n.openssl") | $(value "md5.$n.ratio") |"
  done
  echo
  echo "Streaming a cached file through the digest, by read size (MB/s): the package reader and the"
  echo "validator's file digest read 64 KiB at a time, close to the best here with a small fixed buffer."
  echo
  echo "| Read size | MD5 (ours) | SHA-1 (OpenSSL) |"
  echo "|---|---|---|"
  for n in 1024 4096 16384 65536 262144 1048576; do
    [ -n "$(value "readsize.md5.$n")" ] || continue
    echo "| $(size_text "$n") | $(value "readsize.md5.$n") | $(value "readsize.sha1.$n") |"
  done
  echo
  echo "## Package verification"
  echo
  echo "| Package | \`fwpack inspect\` (s) | \`md5sum\` (s) | ratio |"
  echo "|---|---|---|---|"
  echo "| $(mib $(($(value pkg.bytes) / 1024))) MiB | $(value pkg.ours) | $(value pkg.peer) | $(value pkg.ratio) |"
  echo
  echo "## A tree of $(value tree.files) files"
  echo
  echo "$(value tree.files) files in $(value tree.dirs) folders with $(value tree.links) symbolic links,"
  echo "$(mib $(($(value tree.bytes) / 1024))) MiB in all, sizes from a few bytes to"
  echo "$(mib $(($(value tree.largest) / 1024))) MiB (most below 100 KiB); text, program-like and"
  echo "incompressible contents. The database is $(mib $(($(value tree.dbbytes) / 1024))) MiB."
  echo
  local ours peer
  row Operation "treemend (s)" peer "peer (s)" ratio
  row --- --- --- --- ---
  ours=$(value tree.validate.ours) peer=$(value tree.validate.peer)
  row "validation, tree matches its database" "$ours" "\`sha1sum\` of every file" "$peer" "$(ratio "$ours" "$peer")"
  ours=$(value tree.repair.ours) peer=$(value tree.repair.peer)
  row "repair from an empty device" "$ours" "\`xz -d -k\` of every blob" "$peer" "$(ratio "$ours" "$peer")"
  if [ -n "$(value tree.repair.nosync)" ]; then
    ours=$(value tree.repair.nosync)
    row "repair, every sync a no-op (eatmydata)" "$ours" "\`xz -d -k\` of every blob" "$peer" "$(ratio "$ours" "$peer")"
  fi
  ours=$(value tree.repair.ours) peer=$(value tree.repair.peersync)
  row "repair from an empty device" "$ours" "\`xz -d -k\`, then \`sync\`" "$peer" "$(ratio "$ours" "$peer")"
  echo
  echo "The peers run through \`xargs\`, a few processes for all files; \`xz\` finds its output folders"
  echo "in place, while treemend creates them. treemend also confirms each written file's digest and"
  echo "makes each file durable before it replaces the old one; \`xz\` leaves its output to the page cache."
  if [ -n "$(value tree.repair.nosync)" ]; then
    echo "With every sync disabled the repair takes $(value tree.repair.nosync) s instead of $(value tree.repair.ours) s:"
    echo "syncing accounts for $(awk -v a="$(value tree.repair.ours)" -v b="$(value tree.repair.nosync)" \
      'BEGIN { printf "%.0f", (a - b) / a * 100 }') % of the repair time."
  fi
  echo
  echo "Peak memory: treemend $(mib "$(value tree.treemend.kib)") MiB (it holds one file's compressed"
  echo "content at a time, here at most $(mib $(($(value tree.largest) / 1024))) MiB of content);"
  echo "fwpilot's package work $(mib "$(value tree.stage.kib)") MiB; \`fwpack inspect\` $(mib "$(value tree.inspect.kib)") MiB."
  echo
  echo "## Scaling"
  echo
  echo "Trees of small files (16 bytes to $((small_max_scaling / 1024)) KiB, log-uniform), in folders of about 25."
  echo
  row Files MiB "validation (s)" "\`sha1sum\` (s)" ratio "repair (s)" "\`xz -d\` (s)" ratio "treemend peak (MiB)" \
    "fwpilot package work peak (MiB)" "\`fwpack inspect\` peak (MiB)"
  row --- --- --- --- --- --- --- --- --- --- ---
  for n in "${scaling_names[@]}"; do
    row "$(value "$n.files")" "$(mib $(($(value "$n.bytes") / 1024)))" \
      "$(value "$n.validate.ours")" "$(value "$n.validate.peer")" "$(value "$n.validate.ratio")" \
      "$(value "$n.repair.ours")" "$(value "$n.repair.peer")" "$(value "$n.repair.ratio")" \
      "$(mib "$(value "$n.treemend.kib")")" "$(mib "$(value "$n.stage.kib")")" "$(mib "$(value "$n.inspect.kib")")"
  done
  echo
  echo "Time for ten times the files: validation $(step validate "$middle" "$small") and $(step validate "$large" "$middle"),"
  echo "repair $(step repair "$middle" "$small") and $(step repair "$large" "$middle")."
  echo
  if [ "$have_plot" = 1 ]; then
    echo "![Time against tree size, treemend beside its peers]($plot_name)"
    echo
  fi
  echo "fwpilot's package work is measured with \`fw_bench_package_stage\` (bench/), which parses and"
  echo "verifies the package and extracts inner files 2, 3 and 4 exactly as the driver does, linked"
  echo "like fwpilot; the whole of fwpilot runs only inside the device sandbox."
}
write_doc > "$doc"
echo "== written $doc"
exit 0
}
