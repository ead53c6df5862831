# The update's peers, sourced by scripts/bench/rootfs.sh (it uses that
# script's and measure.sh's variables and helpers): what other systems send
# for the same update of the real tree, built and applied here in the same
# run as fwpack's delta:
#
#   ostree   a static delta between two commits of the old and the new tree
#            (Debian's ostree, repositories in bare mode so that owners and
#            attributes count), one file with everything inline
#   xdelta3  -9 of the two trees as tars sorted by name
#   bsdiff   of each changed file against its old version
#   fwpack   build --base, and with --thin (no validator or library)
#
# Each gets its size, build time and peak memory, and apply time and peak
# memory: ostree's apply-offline into a repository holding the old commit,
# xdelta3 -d and bspatch against the old files, treemend on the delta's
# database moved under a copy of the old tree. The goal's ratio is fwpack's
# thin delta against the OSTree static delta.
# shellcheck shell=bash disable=SC2154 # measure.sh and rootfs.sh set the variables

# peers_missing: the peers' programs that are not installed, or nothing.
peers_missing() {
  local tool missing=()
  for tool in ostree xdelta3 bsdiff bspatch; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} = 0 ] || echo "${missing[*]} missing (scripts/setup.sh installs ostree, xdelta3 and bsdiff)"
}

# Each peer's inputs and outputs, removed before the next build.
peer_dir=$work/peers
ostree_delta_removed() { rm -f "$peer_dir/ostree.delta"; settle; }
# A device repository at the old commit, made anew for each apply.
ostree_device_made() {
  rm -rf "$peer_dir/device.repo"
  ostree --repo="$peer_dir/device.repo" init --mode=bare
  ostree --repo="$peer_dir/device.repo" pull-local "$peer_dir/host.repo" old > /dev/null
  settle
}
xdelta_removed() { rm -f "$peer_dir/update.xd3"; settle; }
xdelta_applied_removed() { rm -f "$peer_dir/applied.tar"; settle; }
bsdiff_removed() { rm -rf "$peer_dir/bsdiff"; mkdir -p "$peer_dir/bsdiff"; settle; }
bspatch_removed() { rm -rf "$peer_dir/bspatched"; mkdir -p "$peer_dir/bspatched"; settle; }
thin_removed() { rm -f "$peer_dir/thin.pkg"; settle; }
# The old tree again, for treemend to bring up to the new one.
apply_tree_made() {
  rm -rf "$peer_dir/apply-dev"
  cp -a "$rootfs_dir/src" "$peer_dir/apply-dev"
  settle
}

# The changed files' paths, one a line, from rootfs.sh's update list.
update_paths() {
  local i
  for ((i = 1; i < ${#rootfs_update[@]}; i += 2)); do
    echo "${rootfs_update[i]}"
  done
}

# bench_peers NEW DELTA_DB: NEW is the updated tree, DELTA_DB the database of
# fwpack's delta of it against the tree's database.
bench_peers() {
  local new=$1 delta_db=$2 old=$rootfs_dir/src why
  why=$(peers_missing)
  if [ -n "$why" ]; then
    info run.peers.missing "$why"
    echo "bench: update peers not measured: $why" >&2
    return
  fi
  rm -rf "$peer_dir"
  mkdir -p "$peer_dir"

  # OSTree: both trees committed (the ingest stands for fwpack db, and is not
  # counted), then the static delta between the commits. A commit holds no
  # device node, FIFO or socket (an image's /dev is made at boot), so each
  # tree is committed from a copy made of hard links without them.
  ostree --repo="$peer_dir/host.repo" init --mode=bare
  local side tree
  for side in old new; do
    tree=$old
    [ "$side" = old ] || tree=$new
    cp -al "$tree" "$peer_dir/$side.tree"
    find "$peer_dir/$side.tree" \( -type b -o -type c -o -type p -o -type s \) -delete
    ostree --repo="$peer_dir/host.repo" commit --branch="$side" --tree=dir="$peer_dir/$side.tree" --no-bindings \
      > /dev/null || die "ostree commit of the $side tree failed"
    rm -rf "$peer_dir/$side.tree"
  done
  # A fallback object would be sent beside the delta file: none, so that the
  # file is all a device fetches.
  measure_once peer.ostree.build ostree_delta_removed /dev/null ostree --repo="$peer_dir/host.repo" static-delta \
    generate --from=old --to=new --inline --min-fallback-size=4096 --filename="$peer_dir/ostree.delta"
  measure_once peer.ostree.apply ostree_device_made /dev/null ostree --repo="$peer_dir/device.repo" static-delta \
    apply-offline "$peer_dir/ostree.delta"
  ostree --repo="$peer_dir/device.repo" ls "$(ostree --repo="$peer_dir/host.repo" rev-parse new)" / > /dev/null ||
    die "the OSTree static delta did not bring the device repository to the new commit"
  rm -rf "$peer_dir/device.repo" "$peer_dir/host.repo"

  # xdelta3 of the sorted tars (the tars are the inputs, not counted).
  tar --sort=name --numeric-owner --xattrs -C "$old" -cf "$peer_dir/old.tar" .
  tar --sort=name --numeric-owner --xattrs -C "$new" -cf "$peer_dir/new.tar" .
  measure_once peer.xdelta.build xdelta_removed /dev/null xdelta3 -e -9 -f -s "$peer_dir/old.tar" \
    "$peer_dir/new.tar" "$peer_dir/update.xd3"
  measure_once peer.xdelta.apply xdelta_applied_removed /dev/null xdelta3 -d -f -s "$peer_dir/old.tar" \
    "$peer_dir/update.xd3" "$peer_dir/applied.tar"
  cmp -s "$peer_dir/new.tar" "$peer_dir/applied.tar" || die "xdelta3 -d did not give the new tar"
  rm -f "$peer_dir/old.tar" "$peer_dir/new.tar" "$peer_dir/applied.tar"

  # bsdiff of each changed file, and bspatch of each.
  local paths
  paths=$(update_paths | tr '\n' ' ')
  # shellcheck disable=SC2016 # the arguments expand in the inner shell
  measure_once peer.bsdiff.build bsdiff_removed /dev/null bash -c \
    'set -e; old=$1 new=$2 out=$3; shift 3; for p; do bsdiff "$old$p" "$new$p" "$out/$(basename "$p")"; done' \
    bash "$old" "$new" "$peer_dir/bsdiff" $paths
  # shellcheck disable=SC2016
  measure_once peer.bsdiff.apply bspatch_removed /dev/null bash -c \
    'set -e; old=$1 in=$2 out=$3; shift 3; for p; do n=$(basename "$p"); bspatch "$old$p" "$out/$n" "$in/$n"; done' \
    bash "$old" "$peer_dir/bsdiff" "$peer_dir/bspatched" $paths
  local p
  for p in $paths; do
    cmp -s "$new$p" "$peer_dir/bspatched/$(basename "$p")" || die "bspatch did not give the new $p"
  done

  # fwpack: the thin delta, and treemend applying the delta's database to a
  # copy of the old tree.
  measure_once peer.thin.build thin_removed /dev/null "$fwpack" build --rootfs "$new" --thin --base \
    "$rootfs_dir/base.db" -o "$peer_dir/thin.pkg" --quiet
  rebase_db "$delta_db" "$peer_dir/apply.db" "$peer_dir/apply-dev"
  # A real tree's database names paths in its attribute and hard link tables too.
  local quoted=${peer_dir//\'/\'\'}/apply-dev
  sqlite3 "$peer_dir/apply.db" "BEGIN;
    UPDATE xattrs SET path = '$quoted' || path;
    UPDATE hardlinks SET path = '$quoted' || path, file = '$quoted' || hardlinks.file;
    COMMIT;"
  measure_once peer.ours.apply apply_tree_made /dev/null "${treemend_run[@]}" "$peer_dir/apply.db"
  for p in $paths; do
    cmp -s "$new$p" "$peer_dir/apply-dev$p" || die "treemend did not give the new $p"
  done

  local ostree_size xdelta_size bsdiff_size thin_size delta_size
  ostree_size=$(stat -c %s "$peer_dir/ostree.delta")
  xdelta_size=$(stat -c %s "$peer_dir/update.xd3")
  bsdiff_size=$(find "$peer_dir/bsdiff" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  thin_size=$(stat -c %s "$peer_dir/thin.pkg")
  delta_size=$(stat -c %s "$work/rootfs-delta.pkg")
  goal_row delta.ostree "$thin_size" "$ostree_size" "$(ratio "$thin_size" "$ostree_size")" "<=" 0.9 \
    "thin delta package size / OSTree static delta size, update of 3 files"
  row delta.ostree.full "$delta_size" "$ostree_size"
  row peer.ostree.size "$ostree_size"
  row peer.xdelta.size "$xdelta_size" "$ostree_size"
  row peer.bsdiff.size "$bsdiff_size" "$ostree_size"
  row peer.thin.size "$thin_size" "$delta_size"
  local label
  for label in ostree.build ostree.apply xdelta.build xdelta.apply bsdiff.build bsdiff.apply thin.build ours.apply; do
    row "peer.$label" "${T[peer.$label]}"
    row "peer.$label.kib" "${M[peer.$label]}"
  done
  rm -rf "$peer_dir"
  echo "peers: OSTree static delta $ostree_size bytes, xdelta3 $xdelta_size, bsdiff $bsdiff_size;" \
    "fwpack delta $delta_size, thin $thin_size ($(ratio "$thin_size" "$ostree_size") of OSTree's)"
}
