#!/usr/bin/env bash
# Measures the project against its peers on this machine, each figure beside
# its peer in the same run, and writes what it found to the data folder:
#
#   machine.tsv   NAME<TAB>VALUE: the machine and the run's settings
#   results.tsv   one row per figure, after a header row:
#                 name  value  peer  ratio  goal  met  what
#                 "-" where a field does not apply. ratio is value / peer;
#                 goal ("<= 1.1", ">= 0.9", "< 64") applies to the ratio, or
#                 to the value when the row has no peer; met is PASS or MISS;
#                 what says what a goal row measures.
#   runs.log      every single run: LABEL SECONDS PEAK_KIB STATUS
#
# Asserts nothing on time: it fails only when a program under test fails or
# gives a wrong result. scripts/bench.sh runs it and then the renderer; run
# alone, it takes its settings from the environment:
#
#   BENCH_BUILD_DIR  build folder (required); configured as Release when it
#                    has no CMake cache yet
#   BENCH_DATA_DIR   inputs, scratch trees and results (default
#                    BENCH_BUILD_DIR/benchdata); generated inputs are kept
#   BENCH_SMOKE      1: everything once on tiny inputs (default 0)
#   BENCH_SCALE      multiply every file count and byte size (default 1)
#   BENCH_REPEAT     runs per measurement, the fastest counts (default 3; a
#                    measurement whose first run takes over 30 s is run once)
#   BENCH_FRESH      1: generate every input anew (default 0)
#   BENCH_XZ_PRESET  xz preset of the generated databases (default 6)
set -euo pipefail

# The whole script is one compound command, read in full before it starts, so
# that editing the file cannot change a run in progress.
{
root=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "bench: $*" >&2; exit 1; }

build=${BENCH_BUILD_DIR:?BENCH_BUILD_DIR must name the build folder}
data=${BENCH_DATA_DIR:-$build/benchdata}
smoke=${BENCH_SMOKE:-0}
scale=${BENCH_SCALE:-1}
repeat=${BENCH_REPEAT:-3}
fresh=${BENCH_FRESH:-0}
preset=${BENCH_XZ_PRESET:-6}
awk -v x="$scale" 'BEGIN { exit !(x + 0 > 0) }' || die "--scale must be a positive number"
[[ $repeat =~ ^[1-9][0-9]*$ ]] || die "--repeat must be a positive whole number"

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
  large_bytes=$((8 * MiB))
  full=0
else
  pkg_bytes=$(scaled $((256 * MiB)))
  tree_files=$(scaled 20000) tree_bytes=$(scaled $((500 * MiB)))
  big_min=$((1 * MiB)) big_max=$((40 * MiB)) big_share=0.002
  scaling_files=("$(scaled 1000)" "$(scaled 10000)" "$(scaled 100000)")
  micro_args=(--benchmark_min_time=0.5)
  read_file_mib=64
  large_bytes=$(scaled $((200 * MiB)))
  full=$(awk -v x="$scale" 'BEGIN { print (x == 1) ? 1 : 0 }')
fi
small_max_scaling=8192
long_run=30

# shellcheck source=scripts/tools.sh
. "$root/scripts/tools.sh"
require sqlite3 xz cmake
for tool in md5sum sha1sum xargs find diff awk tar; do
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
# A successful treemend keeps the installed state in /var/lib/fwpilot. Run
# here as root, each run gets an empty /var/lib of its own (a tmpfs in a
# private mount namespace), so that the bench never writes this machine's.
# No "--" in this command: pair() splits its two commands at the first one.
treemend_run=("$treemend")
if [ "$(id -u)" = 0 ]; then
  treemend_run=(unshare --mount --propagation private sh -c 'mount -t tmpfs bench-state /var/lib && exec "$@"' sh
    "$treemend")
fi
fwpack=$build/tools/fwpack
runner=$build/bench/fw_bench_run
sqlite_lib=$(readlink -f "$(ldd "$treemend" | awk '/libsqlite3/ { print $3 }')")
[ -f "$sqlite_lib" ] || die "cannot find the SQLite library treemend loads"

mkdir -p "$data"
inputs=$data/inputs
work=$data/work
mkdir -p "$inputs" "$work"
machine=$data/machine.tsv
: > "$machine"
results=$data/results.tsv
printf 'name\tvalue\tpeer\tratio\tgoal\tmet\twhat\n' > "$results"
raw=$data/runs.log
: > "$raw"

# ---------------------------------------------------------------- recording
# info NAME VALUE: one line of the machine description.
info() { printf '%s\t%s\n' "$1" "$2" >> "$machine"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# row NAME VALUE [PEER [RATIO]]: one figure; RATIO defaults to VALUE / PEER.
row() {
  local peer=${3:--} r=${4:-}
  if [ -z "$r" ]; then
    if [ "$peer" = - ]; then r=-; else r=$(ratio "$2" "$peer"); fi
  fi
  printf '%s\t%s\t%s\t%s\t-\t-\t-\n' "$1" "$2" "$peer" "$r" >> "$results"
}

# goal_row NAME VALUE PEER RATIO OP LIMIT WHAT: a figure with a goal, which
# applies to RATIO, or to VALUE when PEER is "-". OP is "<=", ">=" or "<".
goal_row() {
  local figure=$4
  [ "$3" != - ] || figure=$2
  local met
  met=$(awk -v f="$figure" -v l="$6" -v op="$5" \
    'BEGIN { ok = (op == "<=") ? f <= l : (op == ">=") ? f >= l : f < l; print ok ? "PASS" : "MISS" }')
  printf '%s\t%s\t%s\t%s\t%s %s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$met" "$7" >> "$results"
}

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
  # Every file with a stream of its own: the peer decodes the same streams.
  "$fwpack" db "$dir/src" -o "$dir/orig.db" --xz-preset "$preset" --content-per-file > "$dir/db.log" 2>&1 ||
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
# (and the rows naming where shared or grouped content is) makes treemend
# work inside the bench folder. treemend still measures the
# free space of "/", which only reads.
rebase_db() {
  local from=$1 to=$2 prefix=$3
  cp "$from" "$to"
  local quoted=${prefix//\'/\'\'}
  sqlite3 "$to" "BEGIN;
    UPDATE dirs SET path = '$quoted' || path;
    UPDATE files SET path = '$quoted' || path;
    UPDATE links SET path = '$quoted' || path;
    UPDATE shared_content SET path = '$quoted' || path, file = '$quoted' || shared_content.file;
    UPDATE grouped_files SET path = '$quoted' || path;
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
info machine.cpu "${cpu_model:-unknown}"
info machine.nproc "$(nproc)"
info machine.memory "$mem_total"
info machine.kernel "$(uname -r)"
info machine.fs "$data_fs"
info machine.build "$build_type"
info run.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
info run.load.start "$(cut -d' ' -f1 /proc/loadavg)"
info run.repeat "$repeat"
info run.long "$long_run"
info run.scale "$scale"
info run.smoke "$smoke"
info run.full "$full"
info run.preset "$preset"
info run.scaling.max "$small_max_scaling"

# ---------------------------------------------------------------- 1: digests
echo "== MD5 and read sizes (micro-benchmarks)"
TMPDIR=$work FW_BENCH_READ_FILE_MIB=$read_file_mib "$build/bench/fw_bench_digest" "${micro_args[@]}" \
  > "$work/digest.out" 2> "$work/digest.err" || { cat "$work/digest.err" >&2; die "fw_bench_digest failed"; }
grep -v -e '^ratio ' -e '^readsize ' "$work/digest.out" | sed -n '/^---/,$p'
while read -r kind a b c d e; do
  case $kind in
    ratio)
      case $b in
        65536) goal_row "md5.$b" "$c" "$d" "$e" ">=" 0.9 "our MD5 speed / OpenSSL's, 64 KiB buffer" ;;
        16777216) goal_row "md5.$b" "$c" "$d" "$e" ">=" 0.9 "our MD5 speed / OpenSSL's, 16 MiB buffer" ;;
        *) row "md5.$b" "$c" "$d" "$e" ;;
      esac
      echo "MD5 $b bytes: ours $c MB/s, OpenSSL $d MB/s, ratio $e" ;;
    readsize) row "readsize.$a.$b" "$c" ;;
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
row pkg.bytes "$(stat -c %s "$pkg")"
goal_row pkg "${T[pkg.ours]}" "${T[pkg.peer]}" "$(ratio "${T[pkg.ours]}" "${T[pkg.peer]}")" "<=" 1.1 \
  "fwpack inspect time / md5sum time"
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
  pair "$name.validate.ours" nothing "$work/treemend.out" "${treemend_run[@]}" "$dir/match.db" \
    -- "$name.validate.peer" nothing /dev/null xargs -0 -a "$dir/files0" sha1sum
  [ ! -s "$work/treemend.out" ] || { head "$work/treemend.out" >&2; die "$name: the matching tree was not clean"; }

  measure_once "$name.repair.ours" empty_device /dev/null "${treemend_run[@]}" "$dir/empty.db"
  check_repaired "$name"
  measure_once "$name.repair.peer" xz_outputs_removed /dev/null "${xz_cmd[@]}"
  local n i
  n=$(rounds_after "${T[$name.repair.ours]}")
  for ((i = 1; i < n; i++)); do
    measure_once "$name.repair.ours" empty_device /dev/null "${treemend_run[@]}" "$dir/empty.db"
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

# record_tree NAME [GOALS]: its figures into the results; with GOALS, the
# validation and repair rows carry the tree's goals.
record_tree() {
  local n=$1 goals=${2:-} files dirs links bytes largest
  read -r _ files _ dirs _ links _ bytes _ largest < "$inputs/$n/summary"
  row "$n.files" "$files"
  row "$n.dirs" "$dirs"
  row "$n.links" "$links"
  row "$n.bytes" "$bytes"
  row "$n.largest" "$largest"
  row "$n.dbbytes" "$(stat -c %s "$inputs/$n/orig.db")"
  local validate repair
  validate=$(ratio "${T[$n.validate.ours]}" "${T[$n.validate.peer]}")
  repair=$(ratio "${T[$n.repair.ours]}" "${T[$n.repair.peer]}")
  if [ -n "$goals" ]; then
    goal_row "$n.validate" "${T[$n.validate.ours]}" "${T[$n.validate.peer]}" "$validate" "<=" 1.0 \
      "treemend time / sha1sum time, matching tree"
    goal_row "$n.repair" "${T[$n.repair.ours]}" "${T[$n.repair.peer]}" "$repair" "<=" 1.3 \
      "treemend time / xz -d time, repair from empty"
  else
    row "$n.validate" "${T[$n.validate.ours]}" "${T[$n.validate.peer]}" "$validate"
    row "$n.repair" "${T[$n.repair.ours]}" "${T[$n.repair.peer]}" "$repair"
  fi
  local peak=${M[$n.validate.ours]}
  [ "${M[$n.repair.ours]}" -gt "$peak" ] && peak=${M[$n.repair.ours]}
  row "$n.treemend.kib" "$peak"
  row "$n.stage.kib" "${M[$n.stage]}"
  row "$n.stage.seconds" "${T[$n.stage]}"
  row "$n.inspect.kib" "${M[$n.inspect]}"
  printf '%s: %s files, %s MiB: validation %s s vs sha1sum %s s (ratio %s); repair %s s vs xz %s s (ratio %s);' \
    "$n" "$files" "$(mib $((bytes / 1024)))" "${T[$n.validate.ours]}" "${T[$n.validate.peer]}" "$validate" \
    "${T[$n.repair.ours]}" "${T[$n.repair.peer]}" "$repair"
  printf ' peak memory treemend %s MiB, fwpilot package work %s MiB\n' "$(mib "$peak")" "$(mib "${M[$n.stage]}")"
}

echo "== tree of $tree_files files"
make_tree tree --files "$tree_files" --total "$tree_bytes" --small-min 16 --small-max 262144 \
  --big-share "$big_share" --big-min "$big_min" --big-max "$big_max" --seed 1
bench_tree tree
bench_package tree
record_tree tree goals
# What durability costs: the same repair with every sync made a no-op, and
# the peer followed by one sync of everything it wrote.
if command -v eatmydata >/dev/null; then
  measure_once tree.repair.nosync empty_device /dev/null eatmydata "${treemend_run[@]}" "$inputs/tree/empty.db"
  check_repaired tree
  row tree.repair.nosync "${T[tree.repair.nosync]}" "${T[tree.repair.peer]}"
  echo "repair with syncs disabled (eatmydata): ${T[tree.repair.nosync]} s"
fi
measure_once tree.repair.peersync xz_outputs_removed /dev/null sh -c 'xargs -0 -a "$1" xz -d -k -T1 -- && sync' sh \
  "$inputs/tree/blobs0"
row tree.repair.peersync "${T[tree.repair.ours]}" "${T[tree.repair.peersync]}"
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
  record_tree "$n"
  xz_outputs_removed
  rm -rf "$work/$n-dev"
done

# ---------------------------------------------------------------- 4: builder
# fwpack db of each generated tree on one core and on all of them (its
# default -j); the two databases must be the same bytes.
db_j1_removed() { rm -f "$work/db-j1.db"; settle; }
db_jall_removed() { rm -f "$work/db-jall.db"; settle; }
bench_db() {
  local n=$1 src=$inputs/$1/src
  xargs -0 -a "$inputs/$n/files0" cat > /dev/null
  pair "$n.db.j1" db_j1_removed /dev/null "$fwpack" db "$src" -o "$work/db-j1.db" --xz-preset "$preset" -j 1 \
    -- "$n.db.jall" db_jall_removed /dev/null "$fwpack" db "$src" -o "$work/db-jall.db" --xz-preset "$preset"
  cmp -s "$work/db-j1.db" "$work/db-jall.db" || die "$n: fwpack db wrote other bytes at -j 1 than on all cores"
  rm -f "$work/db-j1.db" "$work/db-jall.db"
  row "$n.db" "${T[$n.db.jall]}" "${T[$n.db.j1]}"
  row "$n.db.kib" "${M[$n.db.jall]}"
  row "$n.db.j1.kib" "${M[$n.db.j1]}"
  echo "$n: fwpack db on all cores ${T[$n.db.jall]} s, -j 1 ${T[$n.db.j1]} s" \
    "(speed-up $(ratio "${T[$n.db.j1]}" "${T[$n.db.jall]}")), peak $(mib "${M[$n.db.jall]}") MiB"
}
echo "== fwpack db, one core against all"
info run.db.cores "$(nproc)"
for n in tree "${scaling_names[@]}"; do
  bench_db "$n"
done

# ---------------------------------------------------------------- 4b: real tree
# fwpack db of an armhf Debian root file system against mksquashfs and
# tar | xz, then the delta package of an update of it. A smoke run leaves
# them out: they need root, the cached tree and the host's apt sources.
# shellcheck source=scripts/bench/rootfs.sh
source "$root/scripts/bench/rootfs.sh"
if [ "$smoke" = 1 ]; then
  info run.rootfs.missing "a smoke run leaves the real tree out"
elif why=$(rootfs_missing) && [ -n "$why" ]; then
  info run.rootfs.missing "$why"
  echo "bench: real tree not measured: $why" >&2
else
  echo "== fwpack db against mksquashfs and tar | xz on a real root file system"
  make_rootfs
  bench_rootfs
  echo "== delta package of an update of that tree"
  bench_delta
fi

# ---------------------------------------------------------------- 5: one large file
# treemend repairing a device that lacks one large file: its content is read
# from the database in pieces, so its peak memory does not grow with the file.
echo "== repair of one file of $((large_bytes / MiB)) MiB"
make_tree large --files 1 --big-share 1 --big-min "$large_bytes" --big-max "$large_bytes" --seed 3
name=large
cat "$inputs/large/empty.db" > /dev/null
measure_once large.repair.ours empty_device /dev/null "${treemend_run[@]}" "$inputs/large/empty.db"
check_repaired large
measure_once large.repair.peer xz_outputs_removed /dev/null xargs -0 -a "$inputs/large/blobs0" xz -d -k -T1 --
xz_outputs_removed
rm -rf "$work/large-dev"
read -r _ _ _ _ _ _ _ _ _ largest < "$inputs/large/summary"
row large.bytes "$largest"
row large.dbbytes "$(stat -c %s "$inputs/large/orig.db")"
row large.repair "${T[large.repair.ours]}" "${T[large.repair.peer]}"
row large.xz.kib "${M[large.repair.peer]}"
goal_row memory.large "$(mib "${M[large.repair.ours]}")" - - "<" 24 \
  "treemend peak MiB repairing one $((largest / MiB)) MiB file"
echo "treemend repair of one $((largest / MiB)) MiB file: ${T[large.repair.ours]} s," \
  "peak $(mib "${M[large.repair.ours]}") MiB; xz -d ${T[large.repair.peer]} s, peak $(mib "${M[large.repair.peer]}") MiB"

# ---------------------------------------------------------------- goals
# Time for ten times the files, and the peak memory at the largest tree.
small=${scaling_names[0]} middle=${scaling_names[1]} large=${scaling_names[2]}
scaling_row() {
  local figure=$1 what=$2 text=$3 more=$4 fewer=$5
  goal_row "$figure" "${T[$more.$what.ours]}" "${T[$fewer.$what.ours]}" \
    "$(ratio "${T[$more.$what.ours]}" "${T[$fewer.$what.ours]}")" "<=" 12 "$text time, $more / $fewer"
}
scaling_row scaling.validate.1 validate validation "$middle" "$small"
scaling_row scaling.validate.2 validate validation "$large" "$middle"
scaling_row scaling.repair.1 repair repair "$middle" "$small"
scaling_row scaling.repair.2 repair repair "$large" "$middle"
peak=$(awk -F'\t' -v k="$large.treemend.kib" '$1 == k { print $2 }' "$results")
goal_row memory.treemend "$(mib "$peak")" - - "<" 64 "treemend peak MiB at $large"
goal_row memory.fwpilot "$(mib "${M[$large.stage]}")" - - "<" 8 "fwpilot package work peak MiB at $large"
info run.load.end "$(cut -d' ' -f1 /proc/loadavg)"

echo "== goals"
awk -F'\t' 'NR > 1 && $5 != "-" {
    split($5, limit, " ")
    printf "GOAL %-28s %10s  (%s %s)  %s\n", $1, ($3 == "-") ? $2 : $4, limit[1], limit[2], $6
  }' "$results"
exit 0
}
