#!/usr/bin/env bash
# Makes (once) the booted test device: the armmp kernel, a small initrd
# (virtio block and ext4 only) and an ext4 image of the armhf root file
# system with the test-job unit, the softdog watchdog and busybox's watchdog
# daemon. Prints the folder that holds vmlinuz, initrd.img and root.img.
# Everything is cached under FWUP_CACHE, keyed by the recipe (this script,
# the guest files and the root file system's own key).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${FWUP_CACHE:-$HOME/.cache/fwup}
# shellcheck source=scripts/tools.sh
. "$root/scripts/tools.sh"
require mmdebstrap depmod mke2fs busybox

rootfs=$(bash "$root/scripts/armhf-rootfs.sh")
key=$( (basename "$rootfs"; cat "$0" "$here"/guest/*) | sha256sum | cut -c1-16)
out=$cache/armdevice-$key
if [ -s "$out/root.img" ]; then
  echo "$out"
  exit 0
fi

mirror=${DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
  mirror=${mirror:-http://deb.debian.org/debian}
fi

work=$(mktemp -d "$cache/armdevice-build.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
echo "armdevice: building $out" >&2

# The kernel package and its modules, unpacked without installing anything.
mmdebstrap --quiet --variant=extract --architectures=armhf --include=linux-image-armmp \
  --format=tar bookworm "$work/kernel.tar" "$mirror" >&2
mkdir "$work/kernel"
tar -C "$work/kernel" -xf "$work/kernel.tar" --wildcards './boot/vmlinuz-*' './lib/modules/*'
version=$(basename "$(ls -d "$work"/kernel/lib/modules/*)")
modules=$work/kernel/lib/modules/$version
depmod -b "$work/kernel" "$version"

# A module with what it needs first, from modules.dep.
ordered=()
add_module() {
  local path=$1 dep
  for have in "${ordered[@]:-}"; do [ "$have" = "$path" ] && return; done
  for dep in $(sed -n "s|^$path: *||p" "$modules/modules.dep"); do add_module "$dep"; done
  ordered+=("$path")
}
for name in virtio_mmio virtio_blk ext4 crc32c_generic; do
  add_module "$(grep -o "^[^:]*/$name\.ko" "$modules/modules.dep")"
done

mkdir -p "$work/initrd/bin" "$work/initrd/modules"
tar -C "$work/initrd" -xf "$rootfs" ./bin/busybox 2>/dev/null ||
  tar -C "$work/initrd" -xf "$rootfs" ./usr/bin/busybox
[ -e "$work/initrd/bin/busybox" ] || mv "$work/initrd/usr/bin/busybox" "$work/initrd/bin/busybox"
for path in "${ordered[@]}"; do
  cp "$modules/$path" "$work/initrd/modules/"
  basename "$path" >>"$work/initrd/modules/order"
done
install -m 0755 "$here/guest/init" "$work/initrd/init"
(cd "$work/initrd" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -9) >"$work/initrd.img"

# The failing-disk cases' modules, on the root only: device-mapper with its
# flakey and log-writes targets, and UBIFS on a simulated NAND chip (with the
# compressors it asks the crypto API for). A module built into the kernel
# needs nothing.
for name in dm-flakey dm-log-writes nandsim ubifs deflate zstd lzo; do
  if path=$(grep -o "^[^:]*/$name\.ko" "$modules/modules.dep"); then
    add_module "$path"
  elif ! grep -q "/$name\.ko\$" "$modules/modules.builtin"; then
    echo "armdevice: the kernel has no module $name" >&2
    exit 1
  fi
done

# The root: the tarball, the kernel's modules that the device uses, and
# the test job.
tree=$work/tree
mkdir "$tree"
tar -C "$tree" -xf "$rootfs"
mkdir -p "$tree/lib/modules/$version/kernel"
for path in "${ordered[@]}" kernel/drivers/watchdog/softdog.ko; do
  mkdir -p "$tree/lib/modules/$version/$(dirname "$path")"
  cp "$modules/$path" "$tree/lib/modules/$version/$path"
done
cp "$modules"/modules.order "$modules"/modules.builtin* "$tree/lib/modules/$version/"
depmod -b "$tree" "$version"
echo softdog >"$tree/etc/modules-load.d/softdog.conf"
printf 'LABEL=root / ext4 rw,noauto_da_alloc,errors=remount-ro 0 1\n' >"$tree/etc/fstab"
echo armdevice >"$tree/etc/hostname"
echo 0123456789abcdef0123456789abcdef >"$tree/etc/machine-id"
mkdir -p "$tree/var/log/journal"
ln -sf /bin/busybox "$tree/usr/sbin/watchdog"
install -m 0755 "$here/guest/fwtest-job" "$here/guest/service-manager" "$tree/usr/local/sbin/"
install -D -m 0755 "$here/guest/wdfeed" "$tree/usr/local/share/fwtest/wdfeed"
install -m 0644 "$here/guest/fwtest-job.service" "$tree/etc/systemd/system/"
ln -sf ../fwtest-job.service "$tree/etc/systemd/system/multi-user.target.wants/fwtest-job.service"
# Nothing but the job runs: no login prompt, no timers.
for unit in serial-getty@ttyAMA0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-tmpfiles-clean.timer; do
  ln -sf /dev/null "$tree/etc/systemd/system/$unit"
done
# nginx serves only the fetch case, which starts its own.
ln -sf /dev/null "$tree/etc/systemd/system/nginx.service"

size_mb=$(($(du -sm "$tree" | cut -f1) + 400))
mkdir -p "$out.partial"
cp "$work/kernel/boot/vmlinuz-$version" "$out.partial/vmlinuz"
cp "$work/initrd.img" "$out.partial/initrd.img"
mke2fs -q -t ext4 -L root -d "$tree" "$out.partial/root.img" "${size_mb}M"
rm -rf "$out"
mv "$out.partial" "$out"
echo "$out"
