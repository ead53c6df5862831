#!/usr/bin/env bash
# Makes (once) an armhf Debian 12 root file system with mmdebstrap and prints
# the path of the cached tarball. The cache key is a hash of this recipe, so
# the tarball is rebuilt only when the recipe changes. Other scripts use it
# as a real device tree: ROOTFS=$(scripts/armhf-rootfs.sh).
#
#   --bench   the larger tree of the benchmark: the same packages and the
#             applications of a fuller product image (an interpreter or two,
#             networking, an editor, time zones), about 450 MB
#
# Environment: FWUP_CACHE (default ~/.cache/fwup), DEBIAN_MIRROR (default the
# host's first Debian source, else deb.debian.org). Runs as root; the
# maintainer scripts run under qemu-user (binfmt_misc, see setup.sh).
set -euo pipefail
# shellcheck source=scripts/tools.sh
. "$(dirname "$0")/tools.sh"
require mmdebstrap

suite=bookworm
packages=(
  systemd systemd-sysv dbus udev kmod busybox-static procps e2fsprogs
  # the power-cut tests stop the validator at its Nth rename
  strace
  # the failing-disk cases: device-mapper targets, and UBI on a simulated NAND
  dmsetup mtd-utils
  # what fwpilot and treemend load
  libsqlite3-0 liblzma5 libssl3 libstdc++6
  # what fwfetch loads
  libcurl4
  # the fetcher's case serves its release folder from inside the device
  nginx-light
)

# What a fuller product image adds, for the builder's and the delta's figures.
bench_packages=(
  python3 perl git openssh-server openssh-client curl ca-certificates iproute2 iptables nftables
  network-manager wpasupplicant vim tzdata locales less file gdb
)
case ${1:-} in
  --bench) packages+=("${bench_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
esac

cache=${FWUP_CACHE:-$HOME/.cache/fwup}
mirror=${DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
  mirror=${mirror:-http://deb.debian.org/debian}
fi

recipe="suite=$suite variant=minbase arch=armhf packages=${packages[*]}"
key=$(printf '%s\n' "$recipe" | sha256sum | cut -c1-16)
tarball=$cache/armhf-rootfs-$key.tar

if [ ! -s "$tarball" ]; then
  mkdir -p "$cache"
  partial=$tarball.partial.$$
  trap 'rm -f "$partial"' EXIT
  # The mirror is the caller's; it changes where packages come from, not
  # what they are, so it is left out of the key.
  echo "armhf-rootfs: building $tarball" >&2
  mmdebstrap --quiet --variant=minbase --architectures=armhf \
    --include="$(IFS=,; echo "${packages[*]}")" \
    --format=tar "$suite" "$partial" "$mirror" >&2
  mv "$partial" "$tarball"
  trap - EXIT
fi
echo "$tarball"
