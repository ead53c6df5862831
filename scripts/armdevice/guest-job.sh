#!/bin/sh
# The test job, run on the device from the job disk (/job) by fwtest-job.
# /job/params sets MODE (upgrade, cut or after-cut) and, for a cut, CUT
# (extract, rename or time) and CUT_AT (the rename's number or the seconds
# into the repair). Lines starting "fwtest:" go to the host on the console;
# all other output goes to the journal.
set -u
. /job/params
say() { echo "fwtest: $*" >/dev/console; }
check() { # NAME CONDITION...: one "check" line for the host
  name=$1
  shift
  if "$@"; then say "check $name ok"; else say "check $name FAIL"; fi
}

# The payload's files as the device holds them, one line each:
# path size mode (octal) sha1. Few processes: each costs under emulation.
dump_payload() {
  find /opt/fwtest -type f -printf '%p %s %m\n' | LC_ALL=C sort >/run/fwtest.meta
  find /opt/fwtest -type f -print0 | xargs -0 -r sha1sum | awk '{ print $2, $1 }' | LC_ALL=C sort >/run/fwtest.sums
  LC_ALL=C join /run/fwtest.meta /run/fwtest.sums >"$1"
  sync
}

# The device's updater: the package in the RAM disk, the feeder in /tmp.
stage_upgrade() {
  mkdir -p /tmp/ramdisk
  mountpoint -q /tmp/ramdisk || mount -t tmpfs -o size=256m tmpfs /tmp/ramdisk
  cp /job/package "/tmp/ramdisk/$PACKAGE_NAME"
  cp /usr/local/share/fwtest/wdfeed /tmp/wdfeed
  chmod 0755 /tmp/wdfeed
  # A background job of this shell would start with SIGINT ignored.
  env --default-signal=INT /usr/local/sbin/service-manager /run/service-manager.state &
  sleep 1
}

# Stops PID and tells the host to cut the power now.
cut_now() {
  kill -STOP "$1" 2>/dev/null
  say "cut $CUT at $(cut -d' ' -f1 /proc/uptime)"
  sleep 600
}

# Whether PID stays stopped: a stop state and no context switch over half a
# second (a traced rename passes through a short stop of its own).
stopped() {
  first=$(grep -E '^(State|voluntary_ctxt|nonvoluntary_ctxt)' "/proc/$1/status" 2>/dev/null | tr -d '\n')
  case $first in *stopped*|*"tracing stop"*) ;; *) return 1 ;; esac
  sleep 0.5
  [ "$first" = "$(grep -E '^(State|voluntary_ctxt|nonvoluntary_ctxt)' "/proc/$1/status" 2>/dev/null | tr -d '\n')" ]
}

# Watches the run for the moment of the cut.
monitor() {
  started=""
  seen=""
  tracer=""
  while :; do
    validator=$(pgrep -x treemend | head -n1)
    case $CUT in
      none)
        # Only measures the repair's length, for the host's choice of moments.
        if [ -n "$validator" ] && [ -z "$seen" ]; then seen=$(cut -d' ' -f1 /proc/uptime); fi
        if [ -z "$validator" ] && [ -n "$seen" ]; then
          say "validator seconds $(echo "$seen $(cut -d' ' -f1 /proc/uptime)" | awk '{printf "%.1f", $2 - $1}')"
          return
        fi ;;
      extract)
        pilot=$(pgrep -x fwpilot | head -n1)
        if [ -n "$pilot" ] && [ -z "$validator" ] && [ -s /tmp/filesystem.db ]; then cut_now "$pilot"; fi ;;
      rename)
        # strace, attached while the validator still validates, stops it
        # right after its CUT_AT-th rename. (Its seccomp filter would be
        # quicker but loses the injection.)
        if [ -n "$validator" ] && [ -z "$tracer" ]; then
          strace -qq -o /run/fwtest-strace.log -p "$validator" -e trace=renameat,renameat2 \
            -e inject=renameat:signal=SIGSTOP:when="$CUT_AT" &
          tracer=$!
        fi
        if grep -q 'stopped by SIGSTOP' /run/fwtest-strace.log 2>/dev/null && stopped "$validator"; then
          say "renames traced $(grep -c '^renameat' /run/fwtest-strace.log)"
          cut_now "$validator"
        fi ;;
      time)
        if [ -n "$validator" ]; then
          now=$(cut -d. -f1 /proc/uptime)
          [ -n "$started" ] || started=$now
          if [ $((now - started)) -ge "$CUT_AT" ]; then cut_now "$validator"; fi
        fi ;;
    esac
    sleep 0.2
  done
}

run_pilot() {
  start=$(cut -d' ' -f1 /proc/uptime)
  /job/fwpilot /tmp/wdfeed
  status=$?
  say "fwpilot status $status seconds $(echo "$start $(cut -d' ' -f1 /proc/uptime)" | awk '{printf "%.1f", $2 - $1}')"
}

# Installs the payload's old version, as the device had it before.
if [ "$MODE" != after-cut ]; then
  cp -a /job/old/. /
  sync
fi

if [ "$MODE" = after-cut ]; then
  say "fsck $(journalctl -b -u systemd-fsck-root --no-pager -o cat | tr '\n' ' ')"
  dump_payload /job/after-cut.state
  say "dumped after-cut"
fi

stage_upgrade
monitor &
watcher=$!
run_pilot
sleep 1
kill "$watcher" 2>/dev/null
[ "$MODE" = cut ] && say "not cut"

check fwpilot-status [ "$status" = 1 ]
check marker-removed [ ! -e /etc/upgrade_started ]
check feeder-stopped sh -c '! pgrep -x wdfeed >/dev/null && [ ! -e /tmp/wdfeed ]'
check service-manager-stopped grep -qx stopped-by-sigint /run/service-manager.state
check user-masked sh -c '[ "$(systemctl is-enabled user@example.com 2>&1)" = masked ]'
check journal-run sh -c 'journalctl -b --no-pager | grep -q "Beginning upgrade" &&
  journalctl -b --no-pager | grep -q "Successfully upgraded firmware"'
check journal-persistent sh -c 'ls /var/log/journal/*/system.journal >/dev/null 2>&1'

# Who holds the watchdog: exactly one process, busybox's daemon.
holders() {
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = /dev/watchdog ] || continue
    pid=${fd#/proc/}
    cat "/proc/${pid%%/*}/comm"
  done | sort | tr '\n' ' '
}
check watchdog-daemon sh -c "[ \"$(holders)\" = 'watchdog ' ]"
say "watchdog holders: $(holders)"
if [ "$MODE" = upgrade ]; then
  # softdog resets within its timeout when nobody feeds it.
  sleep 30
  check watchdog-after-30s sh -c "[ \"$(holders)\" = 'watchdog ' ]"
fi
# What the device says it runs and did, for the host to compare with the package.
cp /var/lib/fwpilot/installed.json /job/installed.json 2>/dev/null
/job/fwpilot --status --json >/job/status.json 2>&1
say "status exit $?"
dump_payload /job/final.state
say "dumped final"
