#!/usr/bin/env bash
# A real root file system through the database and the validator: the armhf
# Debian tree of scripts/armhf-rootfs.sh is extracted with its owners, modes
# and attributes, packed by `fwpack db`, and installed by treemend in the
# device sandbox over an empty /target. The installed tree must equal the
# extracted one by the independent walk (tree-record: type, twelve mode bits,
# owner, group, size, SHA-1, link target, attributes, hard links), and a
# second run must find nothing to change.
#
# The database's paths are device paths and the sandbox's root is this
# machine's, so a copy of the database is moved below /target with SQL; link
# targets stay as they are.
#
# Usage: scripts/real-rootfs-check.sh [--build DIR] [--treemend FILE] [--tarball FILE]
#   --build DIR      the native build (default build): fwpack, treemend,
#                    tree-record and the sandbox's tools; the work folder is
#                    DIR/real-rootfs
#   --treemend FILE  the validator to install with (default DIR's)
#   --tarball FILE   the root file system (default: what scripts/armhf-rootfs.sh prints)
# Run as root: the extraction keeps owners and the sandbox needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/tools.sh
. "$root/scripts/tools.sh"
require sqlite3
build=$root/build
tarball=
treemend=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "${2:?}" && pwd); shift ;;
    --treemend) treemend=${2:?}; shift ;;
    --tarball) tarball=${2:?}; shift ;;
    *) echo "usage: $0 [--build DIR] [--treemend FILE] [--tarball FILE]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$tarball" ] || tarball=$(bash "$root/scripts/armhf-rootfs.sh")

fail() {
  echo "real-rootfs-check: $*" >&2
  exit 1
}
note() { echo "real-rootfs-check: $*"; }
seconds() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.1f", (to - from) / 1e9 }'; }

fwpack=$build/tools/fwpack
treemend=$(readlink -f "${treemend:-$build/validator/treemend}")
tree_record=$build/sandbox/helpers/tree-record
for program in "$fwpack" "$treemend" "$tree_record" "$build/sandbox/tools/sandbox-init"; do
  [ -x "$program" ] || fail "missing $program (build first)"
done
[ -s "$tarball" ] || fail "no root file system tarball at $tarball"
tarball=$(readlink -f "$tarball")

work=$build/real-rootfs
rm -rf "$work"
mkdir -p "$work/rootfs" "$work/sandbox/box/stage"
cd "$work"

tar --xattrs --xattrs-include='*' --numeric-owner -xpf "$tarball" -C rootfs
# Device nodes, FIFOs and sockets cannot be carried ("other"): they are
# expected to be missing on the device.
"$tree_record" walk rootfs >rootfs.all
LC_ALL=C grep -v ' other$' rootfs.all | LC_ALL=C sort >expected.walk || true
not_carried=$(grep -c ' other$' rootfs.all || true)

started=$(date +%s%N)
# Every entry of the tree, device-local state included: the walk below
# compares them all.
"$fwpack" db --no-default-excludes rootfs -o rootfs.db >fwpack-db.log 2>&1 ||
  fail "fwpack db failed: $(tail -n 5 fwpack-db.log)"
note "database built in $(seconds "$started" "$(date +%s%N)") s: $(tail -n 1 fwpack-db.log)"
grep 'warning' fwpack-db.log || true

cp rootfs.db target.db
sqlite3 target.db <<'SQL'
.bail on
BEGIN;
UPDATE dirs SET path = '/target' || path;
UPDATE files SET path = '/target' || path;
UPDATE links SET path = '/target' || path;
UPDATE xattrs SET path = '/target' || path;
UPDATE hardlinks SET path = '/target' || path, file = '/target' || file;
UPDATE shared_content SET path = '/target' || path, file = '/target' || file;
UPDATE grouped_files SET path = '/target' || path;
COMMIT;
SQL

# The device: treemend and the database in /tmp, an empty /target; the
# second run and the walk after the first run, in the same device.
box=$work/sandbox/box
cp "$treemend" "$box/stage/treemend"
cp target.db "$box/stage/filesystem.db"
cp "$tree_record" "$box/tree-record"
printf '%s\0' f 700 /tmp/treemend treemend f 600 /tmp/filesystem.db filesystem.db d 755 /target '' \
  >"$box/stage/entries"
cat >"$box/before.sh" <<'EOF'
set -e
[ -z "$(ls -A /target)" ]
date +%s%N >/run/sandbox/install.start
EOF
cat >"$box/after.sh" <<'EOF'
date +%s%N >/run/sandbox/install.end
/tmp/treemend --check /tmp/filesystem.db >/run/sandbox/check.out 2>&1
echo $? >/run/sandbox/check.status
/tmp/treemend /tmp/filesystem.db >/run/sandbox/second.out 2>&1
echo $? >/run/sandbox/second.status
/run/sandbox/tree-record walk /target >/run/sandbox/device.all 2>/run/sandbox/walk.err
echo $? >/run/sandbox/walk.status
EOF
# Room for the tree twice over: the space rule asks for a fifth more than it needs.
room=$(($(du -sb rootfs | cut -f1) * 2 + (64 << 20)))
bash "$root/sandbox/run-in-sandbox.sh" --run-dir "$work/sandbox" --tools "$build/sandbox/tools" \
  --root-size "$room" --no-service-manager -- /tmp/treemend /tmp/filesystem.db >sandbox.log 2>&1 ||
  fail "the sandbox failed: $(tail -n 5 sandbox.log)"
rm -rf "$work/sandbox/device"  # the upper layer's copy; the walk has what is compared
status=$(cat "$box/rec/status")
[ "$status" = 0 ] || fail "treemend exited $status: $(tail -n 20 "$box/rec/stdout" "$box/rec/syslog")"
note "installed over an empty tree in $(seconds "$(cat "$box/install.start")" "$(cat "$box/install.end")") s"

[ "$(cat "$box/walk.status")" = 0 ] || fail "the walk of the device failed: $(cat "$box/walk.err")"
LC_ALL=C sort "$box/device.all" >device.walk
if ! diff -u expected.walk device.walk >walk.diff; then
  head -n 40 walk.diff >&2
  fail "the device differs from the extracted tree in $(grep -c '^[-+][^-+]' walk.diff) lines (walk.diff in $work)"
fi
[ "$(cat "$box/check.status")" = 0 ] || fail "treemend --check after the install: $(cat "$box/check.out")"
if [ "$(cat "$box/second.status")" != 0 ] || [ -s "$box/second.out" ]; then
  fail "the second run was not idle: status $(cat "$box/second.status"): $(head -n 20 "$box/second.out")"
fi

# What the tree holds; every line of it survived, by the diff above.
count() { LC_ALL=C grep -cE "$1" expected.walk || true; }
files=$(count ' file [0-7]+ ')
note "tree: $(du -sb rootfs | cut -f1) bytes; $(wc -l <expected.walk) entries: $(count ' dir [0-7]+ ') directories, $files files, $(count ' link [0-9]+:[0-9]+ -> ') links; $not_carried device nodes, FIFOs or sockets not carried"
# The mode is octal: a fourth digit holds set-user-ID (4), set-group-ID (2) and sticky (1).
note "set-user-ID files: $(count ' file [4-7][0-7]{3} '), set-group-ID files: $(count ' file [2367][0-7]{3} '), set-group-ID directories: $(count ' dir [2367][0-7]{3} '), sticky directories: $(count ' dir [1357][0-7]{3} ')"
note "owned by others than root: $(count ' (file|dir) [0-7]+ ([1-9][0-9]*:[0-9]+|[0-9]+:[1-9][0-9]*) | link ([1-9][0-9]*:[0-9]+|[0-9]+:[1-9][0-9]*) ')"
note "file capabilities: $(count ' xattr security\.capability='), entries with POSIX ACLs: $(count ' xattr system\.posix_acl_(access|default)='), entries with other attributes: $(count ' xattr (user\.|security\.[^c])')"
note "hard-link groups: $(sed -n 's/.* shares //p' expected.walk | LC_ALL=C sort -u | wc -l), paths sharing a first one: $(count ' shares ')"
note "second run: $(tail -n 1 "$box/check.out")"
note "all $(wc -l <expected.walk) entries survived"
# The walks and logs stay in the work folder; the trees and databases go.
rm -rf rootfs sandbox rootfs.db target.db
