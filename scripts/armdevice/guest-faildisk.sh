#!/bin/sh
# The failing-disk job, run on the device from the job disk (/job) by
# fwtest-job. The device's tree lies on a device-mapper target over the third
# disk; fwpilot and its validator run in a chroot whose "/" is that file
# system, so the free space and every path they see are the failing disk's.
# /job/params sets CASES (the faults, in order), LOG_WRITES (1: record one
# upgrade through dm-log-writes), UBIFS (1: the enospc case on UBIFS over a
# simulated NAND chip), FAULT_AFTER (the validator's renames before a fault) and the
# disk's regions in 512-byte sectors: DISK_* (the failing disk), LOGDATA_*
# and LOGDEV_* (the recorded disk and its log). Results go to /job, one file
# per case and phase; "fwtest:" lines go to the host.
set -u
. /job/params
say() { echo "fwtest: $*" >/dev/console; }
M=/mnt/device
last=$(cut -d' ' -f1 /proc/uptime)
# Says how long the step since the previous one took.
step() {
  now=$(cut -d' ' -f1 /proc/uptime)
  say "step $1 $(echo "$last $now" | awk '{printf "%.1f", $2 - $1}') s"
  last=$now
}

scratch=
for b in /sys/block/vd*; do
  d=/dev/${b##*/}
  case $(blkid -o value -s LABEL "$d" 2>/dev/null) in root | fwjob) continue ;; esac
  scratch=$d
done
need=$(((LOGDEV_START + LOGDEV_SECTORS) * 512))
have=$(blockdev --getsize64 "$scratch" 2>/dev/null || echo 0)
if [ -z "$scratch" ] || [ "$have" -lt "$need" ]; then
  say "check scratch-disk FAIL ($scratch: $have bytes, need $need)"
  exit 1
fi
say "space scratch $have bytes; root free $(df -B1 --output=avail / | tail -n1) bytes; memory free $(awk '/MemAvailable/ {print $2 * 1024}' /proc/meminfo) bytes"
modprobe dm-mod && modprobe dm-flakey && modprobe dm-log-writes || say "check modules FAIL"
mkdir -p "$M" /run/fwtest

# --- the device's root on the disk ---------------------------------------

# Copies program (a path) to the same path under the root, with the shared
# libraries it loads; the validator's SQLite is fwpilot's to put there.
copy_program() {
  mkdir -p "$M$(dirname "$2")"
  cp -L "$1" "$M$2"
  for lib in $(ldd "$1" | sed -n 's|.*=> \(/[^ ]*\) .*|\1|p; s|^[[:space:]]*\(/[^ ]*\) .*|\1|p'); do
    case $lib in *libsqlite3*) continue ;; esac
    [ -e "$M$lib" ] && continue
    mkdir -p "$M$(dirname "$lib")"
    cp -L "$lib" "$M$lib"
  done
}

# A small device root: the commands fwpilot runs, stand-ins for systemd's
# and the watchdog's, the service manager, the feeder and the payload's old
# files.
make_root() {
  mkdir -p "$M/usr/bin" "$M/usr/sbin" "$M/usr/lib" "$M/usr/local/sbin" "$M/etc" "$M/tmp" "$M/proc" "$M/dev" \
    "$M/run" "$M/var/lib/fwpilot" "$M/root"
  ln -s usr/bin "$M/bin"
  ln -s usr/sbin "$M/sbin"
  ln -s usr/lib "$M/lib"
  chmod 1777 "$M/tmp"
  for program in sh touch rm ln find xargs pkill sleep sync env cat; do
    copy_program "$(command -v "$program")" "/usr/bin/$program"
  done
  copy_program /job/treemend /run/fwtest-libs-of-treemend
  rm -f "$M/run/fwtest-libs-of-treemend"
  for standin in /usr/bin/systemctl /usr/bin/journalctl /usr/sbin/watchdog; do
    printf '#!/bin/sh\nexit 0\n' >"$M$standin"
    chmod 0755 "$M$standin"
  done
  install -m 0755 /usr/local/sbin/service-manager "$M/usr/local/sbin/service-manager"
  cp -a /job/old/. "$M/"
  sync
}

# What a run needs beside the disk: /proc, /dev, the RAM disk, and /run and
# the run record's folder in memory, so that the record of a run on a broken
# disk can still be read.
mount_extras() {
  mount -t proc proc "$M/proc"
  mount --bind /dev "$M/dev"
  mount -t tmpfs -o size=64m tmpfs "$M/run"
  mkdir -p "$M/tmp/ramdisk"
  mount -t tmpfs -o size=128m tmpfs "$M/tmp/ramdisk"
  mount -t tmpfs -o size=16m tmpfs "$M/var/lib/fwpilot"
}

umount_extras() {
  for d in var/lib/fwpilot tmp/ramdisk run dev proc; do
    umount "$M/$d" 2>/dev/null || umount -l "$M/$d"
  done
}

# Every minute of a run, what runs in the chroot and where it waits: a run
# that hangs shows where.
heartbeat() {
  while sleep 60; do
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root")" = "$M" ] || continue
      printf '%s:%s:%s ' "$(cat "$p/comm")" "$(awk '/^State/ {print $2}' "$p/status")" "$(cat "$p/wchan")"
    done | { read -r procs; say "$1 running: $procs"; }
  done
}

# Runs one upgrade in the chroot: the package uploaded to the RAM disk, the
# feeder in /tmp, the service manager running; NAME.out and NAME.last-run.json
# go to the job disk.
run_pilot() {
  cp /job/package "$M/tmp/ramdisk/$PACKAGE_NAME"
  cp /job/fwpilot "$M/run/fwpilot"
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$M/tmp/wdfeed" && chmod 0755 "$M/tmp/wdfeed" ||
    say "$1: no feeder staged"
  env --default-signal=INT chroot "$M" /usr/local/sbin/service-manager /run/service-manager.state &
  sleep 1
  rm -f /run/fwtest/pilot-done
  heartbeat "$1" &
  beat=$!
  chroot "$M" /run/fwpilot /tmp/wdfeed >"/job/$1.out" 2>&1
  pilot_status=$?
  touch /run/fwtest/pilot-done
  kill "$beat" 2>/dev/null
  tail -n 3 "/job/$1.out" | while read -r line; do say "$1: $line"; done
  # A run on a dead disk may leave the feeder or the service manager behind.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root")" = "$M" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  cp "$M/var/lib/fwpilot/last-run.json" "/job/$1.last-run.json" 2>/dev/null || say "$1: no run record"
  say "$1 fwpilot status $pilot_status"
}

# The payload's files under the mounted root, one line each: path size
# mode (octal) sha1.
dump_payload() {
  (cd "$M" && find opt/fwtest -type f -printf '/%p %s %m\n') | LC_ALL=C sort >/run/fwtest/meta
  (cd "$M" && find opt/fwtest -type f -print0 | xargs -0 -r sha1sum) | awk '{ print "/" $2, $1 }' |
    LC_ALL=C sort >/run/fwtest/sums
  LC_ALL=C join /run/fwtest/meta /run/fwtest/sums >"$1"
  sync
}

# --- the faults ------------------------------------------------------------

table_linear() { echo "0 $DISK_SECTORS linear $scratch $DISK_START"; }

# Replaces the failing disk's table with the text on standard input.
load_table() {
  dmsetup suspend fwdisk && dmsetup load fwdisk && dmsetup resume fwdisk
}

# Whether PID stays stopped: a stop state and no context switch over half a
# second (a traced rename passes through a short stop of its own).
stopped() {
  first=$(grep -E '^(State|voluntary_ctxt|nonvoluntary_ctxt)' "/proc/$1/status" 2>/dev/null | tr -d '\n')
  case $first in *stopped*|*"tracing stop"*) ;; *) return 1 ;; esac
  sleep 0.5
  [ "$first" = "$(grep -E '^(State|voluntary_ctxt|nonvoluntary_ctxt)' "/proc/$1/status" 2>/dev/null | tr -d '\n')" ]
}

# Stops the validator right after its FAULT_AFTER-th rename (strace,
# attached while it still validates) and prints its process number; fails
# when the validator, or fwpilot, ended first.
stop_in_repair() {
  validator=
  while [ -z "$validator" ]; do
    [ -e /run/fwtest/pilot-done ] && return 1
    validator=$(pgrep -x treemend | head -n1)
  done
  rm -f /run/fwtest/strace.log
  strace -qq -o /run/fwtest/strace.log -p "$validator" -e trace=renameat,renameat2 \
    -e inject=renameat:signal=SIGSTOP:when="$FAULT_AFTER" &
  tracer=$!
  until grep -q 'stopped by SIGSTOP' /run/fwtest/strace.log 2>/dev/null && stopped "$validator"; do
    if [ -e /run/fwtest/pilot-done ] || ! kill -0 "$validator" 2>/dev/null; then
      kill "$tracer" 2>/dev/null
      return 1
    fi
    sleep 0.2
  done
  kill "$tracer"
  wait "$tracer"
  echo "$validator"
}

# Sectors of the disk that hold a file, as "start count" lines (the file
# system's blocks are 4 KiB).
file_sectors() {
  debugfs -R "blocks $1" /dev/mapper/fwdisk 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+$' | sort -n |
    awk 'NR == 1 { s = $1; e = $1; next }
         $1 == e + 1 { e = $1; next }
         { print s * 8, (e - s + 1) * 8; s = $1; e = $1 }
         END { if (NR) print s * 8, (e - s + 1) * 8 }'
}

# The table that answers reads and writes of the given sectors with EIO.
table_with_errors() {
  awk -v size="$DISK_SECTORS" -v dev="$scratch" -v base="$DISK_START" '
    { if ($1 > at) print at, $1 - at, "linear", dev, base + at; print $1, $2, "error"; at = $1 + $2 }
    END { if (at < size) print at, size - at, "linear", dev, base + at }' at=0
}

# Breaks the disk with fault KIND for case NAME.
inject() {
  case $1 in
    read-eio)
      # The database's blocks fail, and nothing of it stays cached: the
      # repair's next read of a file's content gets EIO.
      file_sectors /tmp/filesystem.db | table_with_errors | load_table
      echo 3 >/proc/sys/vm/drop_caches ;;
    write-eio)
      # Every write fails; reads still work.
      echo "0 $DISK_SECTORS flakey $scratch $DISK_START 0 1 1 error_writes" | load_table ;;
    disk-gone)
      echo "0 $DISK_SECTORS error" | load_table
      echo 3 >/proc/sys/vm/drop_caches ;;
    remount-ro)
      # ext4's own error path: with errors=remount-ro it aborts the journal
      # and turns read only, as after a metadata error.
      echo 1 >"/sys/fs/ext4/$(basename "$(readlink -f /dev/mapper/fwdisk)")/trigger_fs_error" ;;
    enospc)
      # Another process takes every free block, the reserved ones too
      # (random bytes: UBIFS would compress zeros to nothing).
      fallocate -l "$(df -B1 --output=avail "$M" | tail -n1)" "$M/filler" 2>/dev/null
      dd if=/dev/urandom of="$M/filler2" bs=64k 2>/dev/null
      ;;
  esac
  say "fault $2 at $(cut -d' ' -f1 /proc/uptime)"
}

mount_disk() { mount -t ext4 -o rw,noauto_da_alloc,errors=remount-ro /dev/mapper/fwdisk "$M"; }

# Runs the upgrade of case NAME with fault KIND in its repair, then takes
# the other process's filler away.
upgrade_with_fault() {
  mount_extras
  rm -f /run/fwtest/pilot-done
  (if validator=$(stop_in_repair); then
    inject "$2" "$1"
    kill -CONT "$validator"
  else
    say "$1: the repair ended before the fault"
  fi) &
  injector=$!
  run_pilot "$1.fault"
  wait "$injector"
  step "$1: upgrade with the fault"
  umount_extras
  rm -f "$M/filler" "$M/filler2"
}

# Reruns the upgrade of case NAME on the healed disk.
rerun_upgrade() {
  mount_extras
  run_pilot "$1.rerun"
  umount_extras
  if [ -e "$M/etc/upgrade_started" ]; then say "check $1-marker-removed FAIL"; else say "check $1-marker-removed ok"; fi
  dump_payload "/job/$1.final.state"
}

failing_disk_case() {
  name=$1
  table_linear | dmsetup create fwdisk
  mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 -L fwdisk /dev/mapper/fwdisk
  mount_disk
  make_root
  step "$name: root made"
  upgrade_with_fault "$name" "$name"
  umount "$M" 2>/dev/null || umount -l "$M"
  # The disk healthy again: fsck as at boot, then the files as they stand.
  table_linear | load_table
  e2fsck -fy /dev/mapper/fwdisk >"/job/$name.fsck" 2>&1
  say "$name fsck status $?"
  mount_disk
  if [ -e "$M/etc/upgrade_started" ]; then say "check $name-marker-kept ok"; else say "check $name-marker-kept FAIL"; fi
  dump_payload "/job/$name.after.state"
  step "$name: healed and checked"
  rerun_upgrade "$name"
  umount "$M"
  dmsetup remove fwdisk
  step "$name: rerun"
}

# --- every write of one upgrade ---------------------------------------------

# The recorded disk's writes, flushes and marks go to the log region; the
# host replays them. The log starts before mkfs, so a replay starts from a
# zeroed disk.
log_writes_run() {
  echo "0 $LOGDATA_SECTORS linear $scratch $LOGDATA_START" | dmsetup create fwlogdata
  echo "0 $LOGDEV_SECTORS linear $scratch $LOGDEV_START" | dmsetup create fwlogdev
  dd if=/dev/zero of=/dev/mapper/fwlogdev bs=4096 count=1 conv=fsync 2>/dev/null
  echo "0 $LOGDATA_SECTORS log-writes /dev/mapper/fwlogdata /dev/mapper/fwlogdev" | dmsetup create fwlog
  mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 -L fwlog /dev/mapper/fwlog
  mount -t ext4 -o rw,noauto_da_alloc,errors=remount-ro /dev/mapper/fwlog "$M"
  make_root
  sync
  dmsetup message fwlog 0 mark old
  step "log-writes: root made"
  mount_extras
  run_pilot log-writes
  umount_extras
  sync
  dmsetup message fwlog 0 mark new
  if [ -e "$M/etc/upgrade_started" ]; then say "check log-writes-marker-removed FAIL"; else say "check log-writes-marker-removed ok"; fi
  dump_payload /job/log-writes.final.state
  umount "$M"
  dmsetup remove fwlog
  dmsetup remove fwlogdata fwlogdev
  sync
  step "log-writes: upgrade recorded"
}

# --- UBIFS on a simulated NAND chip -----------------------------------------

ubifs_run() {
  # 128 MiB of NAND with 2 KiB pages; UBI on it, one volume over all of it.
  if ! modprobe nandsim first_id_byte=0x20 second_id_byte=0xa1 third_id_byte=0x00 fourth_id_byte=0x15 ||
    ! modprobe ubi || ! modprobe ubifs; then
    say "check ubifs-modules FAIL"
    return
  fi
  mtd=$(awk -F: '/NAND simulator/ { print $1 }' /proc/mtd)
  ubiformat -q -y "/dev/$mtd" && ubiattach -m "${mtd#mtd}" -d 0 >/dev/null && ubimkvol /dev/ubi0 -N root -m >/dev/null &&
    mount -t ubifs ubi0:root "$M" || { say "check ubifs-mount FAIL"; return; }
  make_root
  step "ubifs-enospc: root made"
  # The flash filled by another process during the repair.
  upgrade_with_fault ubifs-enospc enospc
  if [ -e "$M/etc/upgrade_started" ]; then say "check ubifs-enospc-marker-kept ok"; else say "check ubifs-enospc-marker-kept FAIL"; fi
  dump_payload /job/ubifs-enospc.after.state
  rerun_upgrade ubifs-enospc
  umount "$M"
  ubidetach -d 0
  rmmod ubifs ubi nandsim 2>/dev/null
  step "ubifs-enospc: rerun"
}

step "setup"
for fault in $CASES; do failing_disk_case "$fault"; done
[ "$LOG_WRITES" = 1 ] && log_writes_run
[ "$UBIFS" = 1 ] && ubifs_run
dmesg >/job/dmesg
say "cases done"
