#!/bin/sh
# The fetch case's job, run on the device from the job disk (/job) by
# fwtest-job: the programs installed as `cmake --install` lays them out,
# nginx serving the host's release folder over TLS on 127.0.0.1, then
# fwfetch.timer starts fwfetch.service, which fetches, checks and hands the
# package to fwpilot in a unit of its own. Lines starting "fwtest:" go to the
# host on the console; all other output goes to the journal.
set -u
. /job/params
say() { echo "fwtest: $*" >/dev/console; }
check() { # NAME CONDITION...: one "check" line for the host
  name=$1
  shift
  if "$@"; then say "check $name ok"; else say "check $name FAIL"; fi
}
# Up to $1 tries a second apart until the rest of the line succeeds.
wait_for() {
  tries=$1
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 1
  done
}
# The journal of a unit on the console, for the host's log of a failure.
show_journal() {
  journalctl -b -u "$1" --no-pager -o cat | tail -n 40 | while IFS= read -r line; do say "journal $1: $line"; done
}

# The payload's old version, as the device had it before.
cp -a /job/old/. /

# What cmake --install put under its DESTDIR, and the users it asks for.
cp -a /job/install/. /
systemd-sysusers
check transfer-user id fwfetch
# A product image that enables only what its presets name: the fetcher's
# own preset file must keep its timer on.
mkdir -p /etc/systemd/system-preset
echo 'disable *' >/etc/systemd/system-preset/99-fwtest-default.preset
systemctl daemon-reload
check units-verify systemd-analyze verify --man=no /usr/lib/systemd/system/fwfetch.service \
  /usr/lib/systemd/system/fwfetch.timer
systemctl preset fwfetch.timer
check timer-preset-enabled sh -c '[ "$(systemctl is-enabled fwfetch.timer)" = enabled ]'

# The device maker's part: keys, CA, feeder, configuration, the RAM disk.
install -D -m 0644 /job/release.pub /etc/fwpilot/keys/release.pem
install -m 0644 /job/ca.pem /etc/fwpilot/ca.pem
install -D -m 0755 /usr/local/share/fwtest/wdfeed /usr/lib/fwpilot/wdfeed
cat >/etc/fwpilot/fetch.conf <<EOF
# the fetch case: the release folder on this device's loopback
index_url=https://127.0.0.1:8443/index.json
ca_file=/etc/fwpilot/ca.pem
feeder=wdfeed
connect_timeout=30
low_speed_time=120
EOF
mkdir -p /tmp/ramdisk
mountpoint -q /tmp/ramdisk || mount -t tmpfs -o size=256m tmpfs /tmp/ramdisk
sync

# nginx, as the project's tests run it: its own prefix, every path in it.
web=/run/fwtest-nginx
mkdir -p "$web"
cp -a /job/release "$web/www"
install -m 0644 /job/server.pem "$web/server.pem"
install -m 0600 /job/server.key "$web/server.key"
cat >"$web/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log;
events { worker_connections 64; }
http {
  access_log $web/access.log;
  client_body_temp_path $web/temp-body;
  proxy_temp_path $web/temp-proxy;
  fastcgi_temp_path $web/temp-fastcgi;
  uwsgi_temp_path $web/temp-uwsgi;
  scgi_temp_path $web/temp-scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $web/server.pem;
    ssl_certificate_key $web/server.key;
    root $web/www;
  }
}
EOF
systemd-run --quiet --unit=fwtest-nginx /usr/sbin/nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log"
# 127.0.0.1:8443 (hex 0100007F:20FB) listening (state 0A).
check nginx-listening wait_for 60 grep -q '0100007F:20FB 00000000:0000 0A' /proc/net/tcp

# The service manager the upgrade stops. A background job of this shell
# would start with SIGINT ignored.
env --default-signal=INT /usr/local/sbin/service-manager /run/service-manager.state &

check fetch-check sh -c '/usr/sbin/fwfetch --check --json | tee /run/fwtest-check.json | grep -q "\"would-fetch\""'
say "fwfetch --check: $(cat /run/fwtest-check.json)"

# The timer fires the service (its boot delay has passed by now, up to its
# randomised delay more); fwfetch's schedule has no poll yet, so it polls.
start=$(cut -d' ' -f1 /proc/uptime)
systemctl start fwfetch.timer
ran() { [ "$(systemctl show -P ExecMainExitTimestampMonotonic fwfetch.service)" != 0 ]; }
check timer-started-service wait_for 240 ran
check service-succeeded sh -c '[ "$(systemctl show -P Result fwfetch.service)" = success ]'
check service-fetched sh -c 'journalctl -b -u fwfetch.service --no-pager -o cat | grep -q "^fetched: "'
show_journal fwfetch.service

# fwpilot runs in its own unit; the job waits for it to end (bounded).
pilot_running() { systemctl list-units --all --no-legend --plain 'fwpilot-upgrade-*' | grep -q 'active\|activating'; }
pilot_gone() { ! pgrep -x fwpilot >/dev/null && ! pilot_running; }
wait_for 1200 pilot_gone
status=$(journalctl -b -u 'fwpilot-upgrade-*' --no-pager -o cat |
  sed -n 's/.*Main process exited, code=exited, status=\([0-9]*\).*/\1/p' | tail -n 1)
say "fwpilot status ${status:-0} seconds $(echo "$start $(cut -d' ' -f1 /proc/uptime)" | awk '{printf "%.1f", $2 - $1}')"
show_journal 'fwpilot-upgrade-*'

check fwpilot-status [ "${status:-0}" = 1 ]
check marker-removed [ ! -e /etc/upgrade_started ]
check feeder-stopped sh -c '! pgrep -x wdfeed >/dev/null && [ ! -e /tmp/wdfeed ]'
check upload-taken sh -c '! ls /tmp/ramdisk/ud* /tmp/ud* >/dev/null 2>&1'
check service-manager-stopped grep -qx stopped-by-sigint /run/service-manager.state
check journal-run sh -c 'journalctl -b --no-pager | grep -q "Beginning upgrade" &&
  journalctl -b --no-pager | grep -q "Successfully upgraded firmware"'

# Who holds the watchdog: exactly one process, busybox's daemon, which
# fwpilot started at its end and which outlives fwpilot's unit.
holders() {
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = /dev/watchdog ] || continue
    pid=${fd#/proc/}
    cat "/proc/${pid%%/*}/comm"
  done | sort | tr '\n' ' '
}
check watchdog-daemon sh -c "[ \"$(holders)\" = 'watchdog ' ]"
say "watchdog holders: $(holders)"

# Every upgrade runs preset-all: the timer stays on.
check timer-enabled-after-upgrade sh -c '[ "$(systemctl is-enabled fwfetch.timer)" = enabled ]'
systemctl preset-all
check timer-enabled-after-preset-all sh -c '[ "$(systemctl is-enabled fwfetch.timer)" = enabled ]'
check preset-file grep -qx 'enable fwfetch.timer' /usr/lib/systemd/system-preset/50-fwfetch.preset
# Without that file the same preset-all turns the timer off: the file is
# what keeps it on. (preset-all reports the image's masked units as errors
# and applies the presets all the same.)
mv /usr/lib/systemd/system-preset/50-fwfetch.preset /run/
systemctl preset-all
check timer-disabled-without-preset sh -c '[ "$(systemctl is-enabled fwfetch.timer)" = disabled ]'
mv /run/50-fwfetch.preset /usr/lib/systemd/system-preset/
systemctl preset-all
check timer-enabled-again sh -c '[ "$(systemctl is-enabled fwfetch.timer)" = enabled ]'

# The next poll finds the device at the release it installed.
check poll-after-upgrade sh -c '/usr/sbin/fwfetch --once --json | tee /run/fwtest-again.json | grep -q "\"none\""'
say "fwfetch --once after the upgrade: $(cat /run/fwtest-again.json)"
check index-state-kept grep -qx "sequence $SEQUENCE" /var/lib/fwpilot/fetch-state

# softdog resets within its timeout when nobody feeds it.
sleep 30
check watchdog-after-30s sh -c "[ \"$(holders)\" = 'watchdog ' ]"
systemctl stop fwtest-nginx

find /opt/fwtest -type f -printf '%p %s %m\n' | LC_ALL=C sort >/run/fwtest.meta
find /opt/fwtest -type f -print0 | xargs -0 -r sha1sum | awk '{ print $2, $1 }' | LC_ALL=C sort >/run/fwtest.sums
LC_ALL=C join /run/fwtest.meta /run/fwtest.sums >/job/final.state
sync
say "dumped final"
