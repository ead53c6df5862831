#!/usr/bin/env bash
# Runs a command as from a checkout that the device sandbox cannot see, such
# as one under /tmp (the device gets a fresh /tmp): the given folders stay
# where they are for this machine's programs but are empty folders on the
# device. A system test run this way fails if anything it runs on the device
# is taken from the checkout or the build tree by its path instead of being
# staged.
#
#   run-with-checkout-hidden.sh SCRATCH FOLDER... -- COMMAND [ARGS...]
#
# SCRATCH: an empty folder (made if missing) for this run's mounts.
#
# How: in a private mount namespace "/" becomes an overlay of this machine's
# root in which each FOLDER is an empty folder, and the real FOLDER is bind
# mounted back over it. The sandbox builds the device from "/" with another
# overlay, and an overlay never shows the mounts below its lower layer, so
# the device sees only the empty folder. /proc, /sys and /dev are carried
# over; the command runs from the current folder.
set -euo pipefail

fail() {
  echo "run-with-checkout-hidden: $*" >&2
  exit 2
}

if [ "${1:-}" != --inside ]; then
  [ $# -ge 4 ] || fail "usage: run-with-checkout-hidden.sh SCRATCH FOLDER... -- COMMAND [ARGS...]"
  # Like the sandbox, this needs root and never skips.
  [ "$(id -u)" -eq 0 ] || fail "needs root (as the device sandbox does)"
  exec unshare --mount --propagation private "$BASH" "$0" --inside "$@"
fi
shift

scratch=$1
shift
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  [ -d "$1" ] || fail "no folder $1"
  folders+=("$(cd "$1" && pwd -P)")
  shift
done
[ $# -gt 1 ] || fail "no command given"
shift
[ ${#folders[@]} -gt 0 ] || fail "no folder to hide"

mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 checkout-hidden "$scratch"
upper=$scratch/upper root=$scratch/root
mkdir "$upper" "$scratch/work" "$root"

# A folder inside another hidden one is hidden with it.
hidden=()
for folder in "${folders[@]}"; do
  inside=0
  for other in "${folders[@]}"; do
    case $folder in "$other"/*) inside=1 ;; esac
  done
  [ "$inside" -eq 1 ] || hidden+=("$folder")
done

# A whiteout removes the folder from the overlay; made again there, it is
# an empty (opaque) folder to mount the real one on.
for folder in "${hidden[@]}"; do
  mkdir -p "$upper${folder%/*}"
  mknod "$upper$folder" c 0 0
done
mount -t overlay checkout-hidden -o "lowerdir=/,upperdir=$upper,workdir=$scratch/work" "$root" ||
  fail "cannot mount the overlay of /"
for folder in "${hidden[@]}"; do
  mkdir "$root$folder"
  mount --bind "$folder" "$root$folder"
done
for folder in proc sys dev; do
  mount --rbind "/$folder" "$root/$folder"
done

exec chroot "$root" /usr/bin/env --chdir="$PWD" "$@"
