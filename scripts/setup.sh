#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building, testing, the
# demo and the armhf cross-build need, and enables running armhf programs
# under emulation. Runs as root (or through sudo when available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config file
  libsqlite3-dev liblzma-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 xz-utils time
  # the tests' JSON checks (fwpack inspect --json against its schema) and
  # the manuals' rendering
  python3 python3-jsonschema groff-base
  # benchmarks: the plot, the "syncs disabled" comparison and the builder's
  # peer on the real root file system
  gnuplot-nox eatmydata squashfs-tools
  # the device sandbox of the system tests
  util-linux busybox-static faketime procps findutils coreutils
  # signing with a key kept in a token: a software token, the OpenSSL
  # engine that reaches it and the tool that makes keys inside it
  softhsm2 libengine-pkcs11-openssl p11-kit opensc pcscd
  # sanitizers, fuzzing, static analysis, memory checks
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind
  # the device's 32-bit ARM build, run under user-mode emulation
  g++-arm-linux-gnueabihf qemu-user-static binfmt-support
  libc6:armhf libstdc++6:armhf libgcc-s1:armhf libsqlite3-0:armhf
  libsqlite3-dev:armhf liblzma-dev:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  # the booted armhf test device (scripts/armdevice)
  mmdebstrap qemu-system-arm qemu-utils kmod e2fsprogs python3
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: needs root" >&2; exit 1; }
  as_root=(sudo)
fi

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${as_root[@]}" dpkg --add-architecture armhf
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# armhf programs run through binfmt_misc and qemu-user; where the machine did
# not mount binfmt_misc at boot, mount it and register the interpreter.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
    echo "setup: cannot mount binfmt_misc; armhf programs will not run" >&2
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-arm" ]; then
  "${as_root[@]}" update-binfmts --enable qemu-arm ||
    echo "setup: cannot register qemu-arm; armhf programs will not run" >&2
fi
