#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs, the
# manuals and the completion land where they belong, and that the manuals
# render without a warning.
# Usage: check_install.sh BUILD_DIR PREFIX WITH_TOOLS(ON|OFF)
set -eu
build=$1
prefix=$2
tools=$3

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
expect() {
  kind=$1
  path=$prefix/$2
  case $kind in
    program) [ -f "$path" ] && [ -x "$path" ] ;;
    file) [ -f "$path" ] && [ ! -x "$path" ] ;;
  esac || { echo "missing or wrong: $kind $2" >&2; status=1; }
}

expect program sbin/fwpilot
expect program sbin/treemend
expect program sbin/fwfetch
expect file lib/systemd/system/fwfetch.service
expect file lib/systemd/system/fwfetch.timer
expect file lib/sysusers.d/fwfetch.conf
# preset-all, which every upgrade runs, must keep the fetcher's timer on
grep -qx 'enable fwfetch.timer' "$prefix/lib/systemd/system-preset/50-fwfetch.preset" ||
  { echo "the preset does not enable fwfetch.timer" >&2; status=1; }
expect file share/man/man8/fwpilot.8
expect file share/man/man8/treemend.8
if [ "$tools" = ON ]; then
  expect program bin/fwpack
  expect file share/man/man1/fwpack.1
  expect file share/bash-completion/completions/fwpack
  bash -n "$prefix/share/bash-completion/completions/fwpack" || status=1
fi

for page in "$prefix"/share/man/man*/*; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    status=1
  fi
done
exit $status
