#!/bin/sh
# The product tree's job, run on the device from the job disk (/job) by
# fwtest-job (see README.md, "The product tree"). /job/params sets MODE:
#   bench    (a) the full package over the device's own tree, beside
#            tar -xJf of the same tree plus sync; (b) the full package again
#            (validation only), beside sha1sum of every file; (c) the thin
#            delta
#   memory   the full package uploaded to UPLOAD (/tmp/ramdisk or /tmp), once
# and RAMDISK (the size option of /tmp/ramdisk's tmpfs). Each measured run
# ends in one "fwtest: result NAME key=value..." line for the host.
set -u
. /job/params
say() { echo "fwtest: $*" >/dev/console; }
now() { cut -d' ' -f1 /proc/uptime; }

root_dev=$(findmnt -n -o SOURCE /)
disk=${root_dev#/dev/}
# Bytes the kernel sent to the root disk so far (sectors of 512 bytes).
written() { awk '{ print $7 * 512 }' "/sys/block/$disk/stat"; }

# The host made the overlay larger than the image: the root grows into it,
# without the kernel's zeroing of the new inode tables in the background
# (tens of MiB written during the first runs otherwise).
mount -o remount,noinit_itable /
resize2fs "$root_dev" >/dev/null 2>&1 || say "resize2fs failed"
mkdir -p /tmp/ramdisk
mount -t tmpfs -o "size=$RAMDISK" tmpfs /tmp/ramdisk
say "root free $(df -m --output=avail / | tail -n1) MiB, memory $(awk '/^MemTotal/ { print $2 }' /proc/meminfo) KiB"

# Peaks every half second until /run/sampler.stop, then one line in
# /run/sampler.out: the largest VmHWM (KiB) of fwpilot and of treemend, and
# the most KiB used in /tmp (its own file system only) and in /tmp/ramdisk.
# With it, the uptimes at which treemend was first and last seen: fwpilot's
# own work before and after the validator.
sampler() {
  pf=0 pt=0 ut=0 ur=0 seen_from=- seen_to=-
  while [ ! -e /run/sampler.stop ]; do
    for pid in $(pgrep -x fwpilot); do
      v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
      [ "${v:-0}" -gt "$pf" ] && pf=$v
    done
    for pid in $(pgrep -x treemend); do
      read -r up _ </proc/uptime
      [ "$seen_from" = - ] && seen_from=$up
      seen_to=$up
      v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
      [ "${v:-0}" -gt "$pt" ] && pt=$v
    done
    v=$(du -skx /tmp 2>/dev/null | cut -f1)
    [ "${v:-0}" -gt "$ut" ] && ut=$v
    v=$(stat -f -c '%b %f %S' /tmp/ramdisk | awk '{ print int(($1 - $2) * $3 / 1024) }')
    [ "${v:-0}" -gt "$ur" ] && ur=$v
    sleep 0.5
  done
  echo "fwpilot_kib=$pf treemend_kib=$pt tmp_kib=$ut ramdisk_kib=$ur treemend_from=$seen_from" \
    "treemend_to=$seen_to" >/run/sampler.out
}

# span NAME COMMAND...: runs COMMAND from a cold page cache with the sampler
# beside it. The span is the command's start to its exit (a peer's command
# ends with its own sync); the bytes written are read after a further sync,
# so that what the command left in the page cache counts too.
span() {
  name=$1
  shift
  sync
  echo 3 >/proc/sys/vm/drop_caches
  rm -f /run/sampler.stop /run/sampler.out
  sampler &
  sp=$!
  w0=$(written)
  t0=$(now)
  "$@"
  st=$?
  t1=$(now)
  : >/run/sampler.stop
  wait "$sp"
  sync
  w1=$(written)
  say "result $name status=$st seconds=$(echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }') start=$t0" \
    "written=$((w1 - w0)) $(cat /run/sampler.out) oom=$(dmesg | grep -c -i -E 'out of memory|oom-kill')"
}

# stage FILE FOLDER: the package uploaded as a fresh ud name, the feeder in
# /tmp and the service-manager stand-in running, as the updater leaves them.
stage() {
  if ! cp "$1" "$2/ud$(date +%s)"; then
    say "upload of $(basename "$1") to $2 failed"
  fi
  cp /usr/local/share/fwtest/wdfeed /tmp/wdfeed
  chmod 0755 /tmp/wdfeed
  if ! pgrep -x service-manager >/dev/null; then
    # A background job of this shell would start with SIGINT ignored.
    env --default-signal=INT /usr/local/sbin/service-manager /run/service-manager.state &
    sleep 1
  fi
  sync
}

# after NAME: what the run left, for the host: its record and how many of
# the tree's changed files are new now.
after() {
  cp /var/lib/fwpilot/last-run.json "/job/$1.last-run.json" 2>/dev/null
  [ -e /etc/upgrade_started ] && marker=kept || marker=removed
  say "after $1 marker=$marker new=$(cd / && sha1sum -c /job/changes.sha1 2>/dev/null | grep -c ': OK$')" \
    "of=$(wc -l </job/changes.sha1) state=$(stat -c %s /var/lib/fwpilot/installed.db 2>/dev/null || echo 0)"
}

pilot() { /job/fwpilot /tmp/wdfeed >/dev/null 2>&1; }
# The commands fwpilot runs at every run's close, alone: what they write.
closing() { journalctl --flush && systemctl preset-all && systemctl mask user@example.com; } >/dev/null 2>&1
# The peers' exact command lines (xz from the job disk: the tree has none).
peer_tar() { PATH=/job/bin:$PATH tar --numeric-owner -xJpf /tmp/ramdisk/tree.tar.xz -C /peer && sync; }
peer_sha1sum() { cd / && sha1sum --quiet -c /job/tree.sha1; }

case $MODE in
  bench)
    rm -rf /peer
    mkdir /peer
    cp /job/tree.tar.xz /tmp/ramdisk/tree.tar.xz
    span a-peer peer_tar
    rm -f /tmp/ramdisk/tree.tar.xz
    rm -rf /peer
    stage /job/full.pkg /tmp/ramdisk
    span a-full pilot
    after a-full
    span b-peer peer_sha1sum
    stage /job/full.pkg /tmp/ramdisk
    span b-full pilot
    after b-full
    stage /job/delta.pkg /tmp/ramdisk
    span c-delta pilot
    after c-delta
    span c-closing closing
    # What a run writes beside the content: the same thin delta on the
    # device it produced (nothing to change), and a run with no upload.
    stage /job/delta.pkg /tmp/ramdisk
    span c-again pilot
    after c-again
    span n-none pilot
    say "delta files new=$(cd / && sha1sum -c /job/delta.sha1 2>/dev/null | grep -c ': OK$') of=$(wc -l </job/delta.sha1)"
    ;;
  profile)
    # Where the validation's time goes: the full package installed, then
    # treemend --check of the tree against sha1sum of the same files, each
    # from a cold cache, then once more under strace -c.
    stage /job/full.pkg /tmp/ramdisk
    span install pilot
    cp /job/treemend /job/base.db /tmp/
    span check-cold /tmp/treemend --check /tmp/base.db
    span sha1sum-cold peer_sha1sum
    sync
    peer_sha1sum
    t0=$(now); /tmp/treemend --check /tmp/base.db >/dev/null 2>&1; t1=$(now)
    say "result check-warm seconds=$(echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }')"
    t0=$(now); peer_sha1sum; t1=$(now)
    say "result sha1sum-warm seconds=$(echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }')"
    strace -c -f -o /job/check.strace /tmp/treemend --check /tmp/base.db >/dev/null 2>&1
    (cd / && strace -c -f -o /job/sha1sum.strace sha1sum --quiet -c /job/tree.sha1)
    ;;
  memory)
    stage /job/full.pkg "$UPLOAD"
    span memory pilot
    after memory
    journalctl -b --no-pager -o cat | grep -i -E 'fwpilot|treemend|upg|passing over|oom|killed process' | tail -n 40 >/job/memory.journal
    dmesg | grep -i -E -A3 'out of memory|oom-kill' >/job/memory.dmesg
    ;;
esac
sync
