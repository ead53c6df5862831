#!/usr/bin/env bash
# Runs one program as root "on the device", isolated from this machine.
#
#   run-in-sandbox.sh --run-dir DIR --tools DIR [options] -- PROGRAM [ARGS...]
#
# Options:
#   --run-dir DIR          the run's host folder (see "Run folder" below); must exist
#   --tools DIR            folder holding the built sandbox-init, sandbox-sh,
#                          sandbox-standin, service-manager and wdfeed
#   --root-size BYTES      size of the tmpfs under the overlay's upper layer,
#                          i.e. the device's room on "/" (default 64 MiB)
#   --cwd DIR              device folder the program starts in (default /)
#   --fake-time TIME       the program's clock: "@EPOCH" freezes it at EPOCH
#                          seconds; any other TIME is handed to libfaketime as is
#   --kill-after-ms N      SIGKILL the program N ms after it started
#   --no-service-manager   do not start the service-manager process
#
# The program sees a private mount and PID namespace whose "/" is an overlay:
# lower layer this machine's root (read only), upper layer on a tmpfs of the
# chosen size. It gets a fresh /proc, a fresh tmpfs /tmp holding /tmp/ramdisk,
# a minimal /dev, a recording /bin/sh, stand-ins for /usr/bin/systemctl,
# /usr/bin/journalctl and /usr/sbin/watchdog (in a lower layer of the overlay,
# so not in the upper layer), busybox syslogd and a process named
# service-manager.
#
# Run folder (host side):
#   box/           mounted at /run/sandbox inside; the caller may put there
#     stage/entries  NUL-separated records KIND MODE PATH ARG applied in order
#                    before the run: f (ARG: source under box/stage/), l (ARG:
#                    link target), d, r (remove; MODE ignored)
#     before.sh, after.sh  shell texts run by the real dash before/after the program
#   box/rec/       records written during the run: commands, standins, syslog,
#                  signals, feeder, feeder-running, reaped, status, stdout,
#                  stderr, before.out, after.out, after.err, tmp-listing
#   changes        NUL-separated records KIND MODE PATH LINKTARGET of the upper
#                  layer; KIND is f, d, l, w (whiteout) or o
#   device/        copy of the upper layer's directories, files and links
#
# Exit status 0 when the sandbox worked (the program's own status is in
# box/rec/status); otherwise the sandbox failed and stderr says why.
set -euo pipefail

readonly DEVICE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
readonly BOX=/run/sandbox          # where box/ appears inside the sandbox
readonly WAIT_STEPS=500            # bounded waits: 500 x 10 ms

fail() {
  echo "run-in-sandbox: $*" >&2
  exit 2
}

phase=host
run_dir=
tools=
root_size=$((64 << 20))
cwd=/
fake_time=
kill_after_ms=
service_manager=1
if [[ ${1:-} == --phase=* ]]; then
  phase=${1#--phase=}
  shift
fi
original_args=("$@")

while [ $# -gt 0 ]; do
  case $1 in
    --run-dir) run_dir=${2:?}; shift ;;
    --tools) tools=${2:?}; shift ;;
    --root-size) root_size=${2:?}; shift ;;
    --cwd) cwd=${2:?}; shift ;;
    --fake-time) fake_time=${2:?}; shift ;;
    --kill-after-ms) kill_after_ms=${2:?}; shift ;;
    --no-service-manager) service_manager=0 ;;
    --) shift; break ;;
    *) fail "unknown option: $1" ;;
  esac
  shift
done
[ $# -gt 0 ] || fail "no program given (usage: run-in-sandbox.sh --run-dir DIR --tools DIR [options] -- PROGRAM [ARGS...])"
program=("$@")
if [ "$phase" != device ] && [ -n "$run_dir" ] && [ -d "$run_dir" ]; then
  run_dir=$(cd "$run_dir" && pwd)
fi

# Waits up to five seconds for a test command to succeed.
wait_for() {
  local i
  for ((i = 0; i < WAIT_STEPS; i++)); do
    if "$@"; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# ---------------------------------------------------------------------------
# On the host: check what the sandbox needs, prepare box/, enter namespaces.
host_phase() {
  [ -n "$run_dir" ] && [ -d "$run_dir" ] || fail "--run-dir must name an existing folder"
  [ -n "$tools" ] || fail "--tools is required"
  [[ $root_size =~ ^[0-9]+$ ]] && [ "$root_size" -gt 0 ] || fail "--root-size must be a positive byte count"
  [ -z "$kill_after_ms" ] || [[ $kill_after_ms =~ ^[0-9]+$ ]] || fail "--kill-after-ms must be a number"
  local tool
  for tool in sandbox-init sandbox-sh sandbox-standin service-manager wdfeed; do
    [ -x "$tools/$tool" ] || fail "missing built tool $tools/$tool"
  done
  for tool in unshare chroot busybox touch find xargs rm ln pkill pgrep; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
  done
  [ -x /usr/bin/dash ] || fail "/usr/bin/dash is missing"
  if [ -n "$fake_time" ] && ! compgen -G '/usr/lib/*/faketime/libfaketime.so.1' >/dev/null; then
    fail "libfaketime is not installed (package faketime)"
  fi

  local box=$run_dir/box
  mkdir -p "$box/bin" "$box/rec" "$box/stage" "$box/standins" "$run_dir/mnt" "$run_dir/device"
  cp "$tools/sandbox-init" "$tools/sandbox-sh" "$tools/service-manager" "$box/bin/"
  cp /usr/bin/dash "$box/bin/dash"
  cp "$0" "$box/bin/run-in-sandbox.sh"
  for tool in systemctl systemd-run journalctl watchdog; do
    cp "$tools/sandbox-standin" "$box/standins/$tool"
  done

  local userns=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! unshare --user --map-root-user true 2>/dev/null; then
      fail "not running as root, and this kernel refuses unprivileged user namespaces; run the system tests as root"
    fi
    userns=(--user --map-root-user)
    export SANDBOX_USERNS=1
  fi
  # sandbox-init is PID 1: it reaps orphans such as the feeder and notes
  # their names in rec/reaped.
  exec unshare "${userns[@]}" --mount --pid --fork --propagation private --mount-proc --kill-child \
    "$box/bin/sandbox-init" "$box/rec/reaped" "$BASH" "$0" --phase=ns "${original_args[@]}"
}

# ---------------------------------------------------------------------------
# In the new namespaces (as the only child of sandbox-init), still seeing the
# host's files: build the device's root, run the device phase in it, then
# record the upper layer.
ns_phase() {
  local mnt=$run_dir/mnt
  local root=$mnt/root upper=$mnt/upper
  mount -t tmpfs -o "size=$root_size,mode=0755" sandbox-root "$mnt" || fail "cannot mount the root tmpfs"
  mkdir "$upper" "$mnt/work" "$root"
  # The stand-ins lie in a lower layer of their own above this machine's root,
  # at the names the device has them under (/usr/bin, /usr/sbin): found on
  # the device's PATH, whatever PATH a program sets, without being changes of
  # the device.
  local standins=$run_dir/standin-layer
  mkdir -p "$standins"
  mount -t tmpfs -o mode=0755 sandbox-standins "$standins" || fail "cannot mount the stand-in layer"
  (umask 022 && mkdir -p "$standins/usr/bin" "$standins/usr/sbin")
  local tool
  for tool in usr/bin/systemctl usr/bin/systemd-run usr/bin/journalctl usr/sbin/watchdog; do
    cp "$run_dir/box/standins/${tool##*/}" "$standins/$tool"
  done
  if ! mount -t overlay sandbox-overlay -o "lowerdir=$standins:/,upperdir=$upper,workdir=$mnt/work" "$root"; then
    if [ -n "${SANDBOX_USERNS:-}" ]; then
      fail "cannot mount an overlay of / in an unprivileged user namespace (the kernel refuses a lower layer with locked submounts such as /proc); run the system tests as root"
    fi
    fail "cannot mount the overlay of /"
  fi

  local dir
  for dir in proc tmp dev run; do
    [ -d "$root/$dir" ] && [ ! -L "$root/$dir" ] || fail "this machine has no folder /$dir to mount over"
  done
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=1777 sandbox-tmp "$root/tmp"
  mkdir -m 0755 "$root/tmp/ramdisk"

  mount -t tmpfs -o mode=0755 sandbox-dev "$root/dev"
  local node
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"

  mount -t tmpfs -o mode=0755 sandbox-run "$root/run"
  mkdir "$root$BOX"
  mount --bind "$run_dir/box" "$root$BOX"
  # /usr/bin/sh is a link to dash and a mount follows it: the wrapper takes
  # dash's place and runs the copy in box/bin. No file of the overlay changes.
  mount --bind "$run_dir/box/bin/sandbox-sh" "$root/usr/bin/sh"

  local status=0
  chroot "$root" /usr/bin/env -i PATH="$DEVICE_PATH" HOME=/root \
    /usr/bin/bash "$BOX/bin/run-in-sandbox.sh" --phase=device "${original_args[@]}" || status=$?

  # Nothing may change the upper layer while it is recorded.
  kill -KILL -1 2>/dev/null || true
  wait_for only_init_and_me "$root/proc" || fail "processes of the run did not end"
  [ "$status" -eq 0 ] || exit "$status"
  record_upper "$upper" "$run_dir"
}

only_init_and_me() {
  local entry
  for entry in "$1"/[0-9]*; do
    case ${entry##*/} in
      1 | "$BASHPID") ;;
      *) return 1 ;;
    esac
  done
}

# Writes the manifest of the upper layer and copies its files and links.
record_upper() {
  local upper=$1 out=$2
  local kind mode path target
  (
    cd "$upper"
    find . -mindepth 1 -printf '%y\0%m\0%P\0%l\0' |
      while IFS= read -r -d '' kind && IFS= read -r -d '' mode &&
        IFS= read -r -d '' path && IFS= read -r -d '' target; do
        case $kind in
          f | d | l) ;;
          c) if [ "$(stat -c %t:%T -- "./$path")" = 0:0 ]; then kind=w; else kind=o; fi ;;
          *) kind=o ;;
        esac
        printf '%s\0%s\0/%s\0%s\0' "$kind" "$mode" "$path" "$target"
      done
  ) >"$out/changes"
  (
    cd "$upper"
    find . -mindepth 1 -type d -print0 | (cd "$out/device" && xargs -0r mkdir -p --)
    find . -mindepth 1 \( -type f -o -type l \) -print0 |
      xargs -0r cp -P --parents --preserve=mode,timestamps -t "$out/device" --
  )
}

# ---------------------------------------------------------------------------
# Inside the device (chroot): stage, start the daemons, run the program and
# record what it did.
rec=$BOX/rec

stage_entries() {
  local list=$BOX/stage/entries kind mode path arg
  [ -f "$list" ] || return 0
  while IFS= read -r -d '' kind && IFS= read -r -d '' mode &&
    IFS= read -r -d '' path && IFS= read -r -d '' arg; do
    case $kind in
      f)
        mkdir -p -- "$(dirname -- "$path")"
        rm -f -- "$path"
        cp -- "$BOX/stage/$arg" "$path"
        chmod "$mode" -- "$path"
        ;;
      l)
        mkdir -p -- "$(dirname -- "$path")"
        rm -f -- "$path"
        ln -s -- "$arg" "$path"
        ;;
      d)
        mkdir -p -- "$path"
        chmod "$mode" -- "$path"
        ;;
      r) rm -rf -- "$path" ;;
      *) fail "bad staging entry kind '$kind'" ;;
    esac
  done <"$list"
}

start_syslogd() {
  busybox syslogd -n -O "$rec/syslog" </dev/null >/dev/null 2>"$rec/syslogd.err" &
  wait_for test -S /dev/log || fail "busybox syslogd did not create /dev/log: $(cat "$rec/syslogd.err")"
}

# Makes sure every message sent so far has been written to the log file.
flush_syslog() {
  local marker="sandbox-end-$$-$RANDOM$RANDOM"
  busybox logger -t sandbox -p user.notice "$marker"
  wait_for grep -qF -- "$marker" "$rec/syslog" || fail "syslogd did not write the end marker"
}

service_manager_pid=
start_service_manager() {
  (exec -a service-manager "$BOX/bin/service-manager" \
    "$rec/signals" "$rec/service-manager.ready" "$rec/service-manager.flushed") \
    </dev/null >/dev/null 2>&1 &
  service_manager_pid=$!
  wait_for test -e "$rec/service-manager.ready" || fail "service-manager did not start"
}

# Makes sure every signal sent to the service manager so far is recorded.
flush_service_manager() {
  [ -n "$service_manager_pid" ] || return 0
  kill -s RTMAX "$service_manager_pid" 2>/dev/null || return 0
  wait_for test -e "$rec/service-manager.flushed" || fail "service-manager did not record its signals"
}

# The dash copy is the real shell; its commands are not records.
run_script() {
  local script=$1 out=$2 err=$3
  SANDBOX_NO_RECORD=1 PATH=$DEVICE_PATH "$BOX/bin/dash" "$script" </dev/null >"$out" 2>"$err"
}

program_environment() {
  env_vars=(PATH="$DEVICE_PATH" HOME=/root)
  # Sanitizer builds of the programs keep their settings.
  local asan_options=${ASAN_OPTIONS:-}
  [ -z "${UBSAN_OPTIONS:-}" ] || env_vars+=(UBSAN_OPTIONS="$UBSAN_OPTIONS")
  if [ -z "$fake_time" ]; then
    [ -z "$asan_options" ] || env_vars+=(ASAN_OPTIONS="$asan_options")
    return 0
  fi
  # libfaketime is preloaded ahead of an AddressSanitizer runtime.
  env_vars+=(ASAN_OPTIONS="${asan_options:+$asan_options:}verify_asan_link_order=0")
  local library
  library=$(compgen -G '/usr/lib/*/faketime/libfaketime.so.1' | head -n 1)
  # libfaketime lets an "@" time run on from the start of each process; a
  # plain time stays frozen, in children too.
  if [[ $fake_time =~ ^@([0-9]+)$ ]]; then
    env_vars+=(FAKETIME="${BASH_REMATCH[1]}" FAKETIME_FMT=%s)
  else
    env_vars+=(FAKETIME="$fake_time")
  fi
  env_vars+=(LD_PRELOAD="$library" FAKETIME_DONT_FAKE_MONOTONIC=1 DONT_FAKE_MONOTONIC=1)
}

# Whether process pid is alive and not dying: a SIGKILL that was sent but
# not yet acted on (the process has not run since, as on a loaded machine)
# ends it for certain, so it is waited for, a bounded while.
process_alive() {
  local pid=$1 state pending tries
  for ((tries = 0; tries < 500; tries++)); do
    state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]; then
      return 1
    fi
    pending=$(awk '/^(SigPnd|ShdPnd):/ { print $2 }' "/proc/$pid/status" 2>/dev/null | tr '\n' ' ')
    local dying=false mask
    for mask in $pending; do
      (((16#$mask & 0x100) != 0)) && dying=true
    done
    $dying || return 0
    sleep 0.01
  done
  return 0
}

feeder_running() {
  local pid
  for pid in $(cat "$rec/feeder" 2>/dev/null) $(pgrep -x wdfeed || true); do
    if process_alive "$pid"; then
      return 0
    fi
  done
  return 1
}

device_phase() {
  cd /
  stage_entries
  start_syslogd
  [ "$service_manager" -eq 0 ] || start_service_manager

  if [ -f "$BOX/before.sh" ] && ! run_script "$BOX/before.sh" "$rec/before.out" "$rec/before.err"; then
    fail "the before script failed: $(cat "$rec/before.err")"
  fi

  local env_vars
  program_environment
  [ -d "$cwd" ] || fail "working directory $cwd does not exist on the device"
  (cd -- "$cwd" && exec env -i "${env_vars[@]}" "${program[@]}") \
    </dev/null >"$rec/stdout" 2>"$rec/stderr" &
  local pid=$! killer=
  if [ -n "$kill_after_ms" ]; then
    (sleep "$(printf '%d.%03d' $((kill_after_ms / 1000)) $((kill_after_ms % 1000)))" && kill -KILL "$pid") \
      >/dev/null 2>&1 &
    killer=$!
  fi
  local status=0
  wait "$pid" || status=$?
  [ -z "$killer" ] || kill -KILL "$killer" 2>/dev/null || true
  echo "$status" >"$rec/status"

  if feeder_running; then echo 1; else echo 0; fi >"$rec/feeder-running"
  flush_syslog
  flush_service_manager
  if [ -f "$BOX/after.sh" ]; then
    run_script "$BOX/after.sh" "$rec/after.out" "$rec/after.err" || true
  fi
  find /tmp -mindepth 1 -print0 >"$rec/tmp-listing"
}

case $phase in
  host) host_phase ;;
  ns) ns_phase ;;
  device) device_phase ;;
  *) fail "unknown phase $phase" ;;
esac
