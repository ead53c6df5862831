#!/usr/bin/env bash
# What a newcomer meets: a new Debian 12 root (mmdebstrap, minbase, from the
# Debian sources this machine's apt uses), the checkout copied in, `bash
# scripts/setup.sh` run there, and then, in that root, the canary of every
# program on scripts/tools.list. A package that setup does not install fails
# here, before any build. First, scripts/check-tool-list.py: every outside
# program that the scripts and tests run must be on the list.
#
# The root after setup is cached as FWUP_CACHE/fresh-root-KEY, KEY a hash of
# setup.sh, tools.sh and the packages of tools.list; the canaries run in it
# read-only, with the checkout copied anew into an empty /tmp.
#
# Inside, nothing is registered or mounted on this machine: everything runs
# in a private mount namespace; the root gets its own /proc, a /dev of a few
# devices, a read-only /sys, and this machine's binfmt_misc bound read-only,
# so armhf programs run through the interpreter registered here.
#
# Usage: scripts/fresh-root-check.sh [--rebuild]   (--rebuild: set up a new root
#        even when one is cached; the test command's --long does)
# Environment: FWUP_CACHE (default ~/.cache/fwup), DEBIAN_MIRROR (default the
# sources of /etc/apt/sources.list.d/debian.sources, else deb.debian.org).
# Runs as root.
set -euo pipefail

# The whole script is one compound command, read in full before it starts, so
# that editing the file cannot change a run in progress.
{
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
# shellcheck source=scripts/tools.sh
. "$here/tools.sh"
require mmdebstrap unshare git python3

rebuild=0
case ${1:-} in
  --rebuild) rebuild=1 ;;
  "") ;;
  *) echo "usage: $0 [--rebuild]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: needs root" >&2; exit 1; }

note() { echo "fresh-root: $*"; }
fail() { echo "fresh-root: $*" >&2; exit 1; }

python3 "$here/check-tool-list.py" "$root"

suite=bookworm
variant=minbase
cache=${FWUP_CACHE:-$HOME/.cache/fwup}
# What decides the root: the recipe, setup and the packages the list names
# (a canary's text does not).
key=$( (echo "suite=$suite variant=$variant"; cat "$here/setup.sh" "$here/tools.sh"; tool_packages) |
  sha256sum | cut -c1-16)
ready=$cache/fresh-root-$key

sources=${DEBIAN_MIRROR:-}
if [ -z "$sources" ]; then
  sources=/etc/apt/sources.list.d/debian.sources
  [ -s "$sources" ] || sources=http://deb.debian.org/debian
fi

# The checkout's files as git knows them, without build folders.
copy_checkout() {
  local into=$1
  mkdir -p "$into"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do [ -e "$path" ] && printf '%s\0' "$path"; done |
    tar --null -T - -cf - | tar -C "$into" -xf -
}

# in_root ROOT ro|rw COMMAND [FOLDER]: runs COMMAND with bash in ROOT, as
# above, with FOLDER of this machine at /tmp/work; ro makes the root
# read-only but for /tmp, /run and /dev/shm, which start empty.
in_root() {
  local tree=$1 mode=$2 command=$3 folder=${4:-}
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --pid --fork --propagation private bash -euo pipefail -c '
    tree=$1 mode=$2 command=$3 folder=$4
    mount --bind "$tree" "$tree"
    [ "$mode" = rw ] || mount -o remount,bind,ro "$tree"
    mount -t proc proc "$tree/proc"
    mount --bind /proc/sys/fs/binfmt_misc "$tree/proc/sys/fs/binfmt_misc"
    mount -o remount,bind,ro "$tree/proc/sys/fs/binfmt_misc"
    mount -t sysfs -o ro sysfs "$tree/sys"
    mount -t tmpfs -o mode=0755 dev "$tree/dev"
    for node in null zero full random urandom tty; do
      touch "$tree/dev/$node"
      mount --bind "/dev/$node" "$tree/dev/$node"
    done
    mkdir "$tree/dev/shm" "$tree/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$tree/dev/shm"
    ln -s /proc/self/fd "$tree/dev/fd"
    ln -s /proc/self/fd/0 "$tree/dev/stdin"
    ln -s /proc/self/fd/1 "$tree/dev/stdout"
    ln -s /proc/self/fd/2 "$tree/dev/stderr"
    mount -t tmpfs -o mode=1777 tmp "$tree/tmp"
    mount -t tmpfs -o mode=0755 run "$tree/run"
    if [ -n "$folder" ]; then
      mkdir "$tree/tmp/work"
      mount --bind "$folder" "$tree/tmp/work"
    fi
    exec chroot "$tree" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TMPDIR=/tmp bash -euo pipefail -c "$command"
  ' in-root "$tree" "$mode" "$command" "$folder"
}

work=
scratch=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$work" ] || rm -rf --one-file-system "$work"
  [ -z "$scratch" ] || rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

if [ "$rebuild" = 1 ] || [ ! -e "$ready/etc/fresh-root-key" ]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/fresh-root-build.XXXXXX")
  started=$SECONDS
  note "a new $suite root ($variant) from $sources"
  unshare --mount --propagation private mmdebstrap --quiet --variant="$variant" --format=directory \
    "$suite" "$work/root" "$sources" >"$work/mmdebstrap.log" 2>&1 ||
    fail "mmdebstrap failed: $(tail -n 20 "$work/mmdebstrap.log")"
  copy_checkout "$work/root/root/checkout"
  # Services are not started in a root that is not booted.
  printf '#!/bin/sh\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d"
  chmod 0755 "$work/root/usr/sbin/policy-rc.d"
  note "bash scripts/setup.sh in it (log: $ready.setup.log)"
  status=0
  in_root "$work/root" rw 'cd /root/checkout && bash scripts/setup.sh && apt-get clean' >"$ready.setup.log" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || fail "setup failed in the new root: $(tail -n 30 "$ready.setup.log")"
  rm -rf "$work/root/root/checkout" "$work/root/usr/sbin/policy-rc.d"
  echo "$key" >"$work/root/etc/fresh-root-key"
  # Roots of an earlier setup go.
  for old in "$cache"/fresh-root-????????????????; do
    [ "$old" = "$ready" ] || [ ! -d "$old" ] || rm -rf --one-file-system "$old" "$old.setup.log"
  done
  rm -rf --one-file-system "$ready"
  mv "$work/root" "$ready"
  note "set up in $((SECONDS - started)) s: $ready"
else
  note "the root set up by this setup.sh and tool list: $ready"
fi

# The canaries, each from a copy of the checkout, every one reported.
started=$SECONDS
scratch=$(mktemp -d "$cache/fresh-root-scratch.XXXXXX")
copy_checkout "$scratch/checkout"
tool_entries >"$scratch/canaries"
# shellcheck disable=SC2016 # expanded inside the root
if ! in_root "$ready" ro '
  failed=0 count=0
  while IFS="|" read -r name packages canary; do
    count=$((count + 1))
    # Each canary finds /tmp empty but for the checkout.
    find /tmp -mindepth 1 -maxdepth 1 ! -name work -exec rm -rf {} +
    if out=$(cd /tmp/work/checkout && timeout 300 bash -c "$canary" 2>&1 </dev/null); then
      echo "fresh-root:   ok    $name"
    else
      failed=$((failed + 1))
      echo "fresh-root:   FAIL  $name (packages: $packages)"
      echo "      canary: $canary"
      printf "%s\n" "$out" | tail -n 15 | sed "s/^/      | /"
    fi
  done </tmp/work/canaries
  echo "fresh-root: $((count - failed)) of $count canaries ok"
  [ "$failed" -eq 0 ]
' "$scratch"; then
  fail "a program on scripts/tools.list does not work after setup in a new root: add its packages there"
fi
note "canaries run in $((SECONDS - started)) s"
exit 0
}
