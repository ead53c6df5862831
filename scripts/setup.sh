#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building, testing, the
# demo and the armhf cross-build need, and enables running armhf programs
# under emulation. Runs as root (or through sudo when available).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tools.sh
. "$here/tools.sh"

# What the build links and the tests load; the programs that the scripts and
# tests run come with their packages from scripts/tools.list.
packages=(
  libsqlite3-dev liblzma-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  file time coreutils findutils
  # the device's 32-bit ARM build, run under user-mode emulation
  libc6:armhf libstdc++6:armhf libgcc-s1:armhf libsqlite3-0:armhf
  libsqlite3-dev:armhf liblzma-dev:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libcurl4-openssl-dev:armhf
)
# What brings the programs of scripts/tools.list (each entry there names its
# packages too; recommended packages are never installed, so a program that
# needs one has it named here).
packages+=(
  # building and the armhf cross-build under user-mode emulation
  build-essential cmake ninja-build pkg-config g++-arm-linux-gnueabihf
  qemu-user-static binfmt-support
  # the tests: the openssl command line, a software token and the OpenSSL
  # engine that reaches it, JSON schemas, manuals, the device sandbox
  openssl softhsm2 p11-kit opensc libengine-pkcs11-openssl
  python3 python3-jsonschema groff-base sqlite3 xz-utils busybox-static faketime procps util-linux
  # the fleet tests' web server (its service never started)
  nginx-light nginx nginx-common libnginx-mod-http-echo
  valgrind
  # sanitizers, fuzzing, static analysis
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck
  # the booted armhf device and the new root of the setup check
  mmdebstrap arch-test gpg qemu-system-arm qemu-utils kmod e2fsprogs
  # benchmarks and their plot
  fonts-liberation gnuplot-nox eatmydata squashfs-tools
  # the benchmark's peers for an update: static deltas, delta of tars, binary diffs
  ostree xdelta3 bsdiff
  # the scripts' helpers
  git xxd
)
# A package that tools.list names and this list lacks is a setup that a new
# machine would miss.
for p in $(tool_packages); do
  case " ${packages[*]} " in
    *" $p "*) ;;
    *) echo "setup: scripts/tools.list names $p, which scripts/setup.sh does not install" >&2; exit 1 ;;
  esac
done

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
  # No service a package brings (nginx) may start here: the tests run their
  # own servers. A policy that forbids starting (which apt's maintainer
  # scripts consult, never run here) is put in place for the install when
  # the machine has none.
  sbin=/usr/sbin
  policy=$sbin/policy-rc.d
  added_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 0755 "$policy"
    added_policy=1
  fi
  status=0
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ -n "$added_policy" ]; then "${as_root[@]}" rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
fi

# armhf programs run through binfmt_misc and qemu-user; where the machine did
# not mount binfmt_misc at boot, mount it and register the interpreter. A
# read-only binfmt_misc (a root that borrows the machine's, as
# scripts/fresh-root-check.sh makes) is left as it is.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  "${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
    echo "setup: cannot mount binfmt_misc; armhf programs will not run" >&2
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-arm" ]; then
  if [ ! -w "$binfmt/register" ]; then
    echo "setup: binfmt_misc is read-only here and has no qemu-arm; armhf programs will not run" >&2
  else
    "${as_root[@]}" update-binfmts --enable qemu-arm ||
      echo "setup: cannot register qemu-arm; armhf programs will not run" >&2
  fi
fi
