#!/usr/bin/env python3
"""Runs the upgrade on the booted armhf test device, and power cuts.

Each case boots the cached image (scripts/armdevice/image.sh) under
qemu-system-arm with a copy-on-write overlay of the root and a job disk made
here; the device runs guest-job.sh from it and the host reads the "fwtest:"
lines of the serial console. See README.md beside this file.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

BOOT_LIMIT = 15 * 60  # seconds for one boot and its job; turns a hang into a failure


def log(*args):
    print("armdevice:", *args, flush=True)


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# --- the payload: an old tree on the device, a new one in the package -------

class Payload:
    """Files under /opt/fwtest: some replaced, some unchanged, some new."""

    def __init__(self, work, seed, changed, unchanged, added):
        self.old_root = os.path.join(work, "old")
        self.new_root = os.path.join(work, "new")
        self.old = {}  # path -> (size, sha1, mode)
        self.new = {}
        self.changed = changed
        rng = random.Random(seed)
        for root in (self.old_root, self.new_root):
            if os.path.exists(root):
                shutil.rmtree(root)
            os.makedirs(os.path.join(root, "opt", "fwtest"))
            os.chmod(root, 0o755)
            os.chmod(os.path.join(root, "opt"), 0o755)
            os.chmod(os.path.join(root, "opt", "fwtest"), 0o755)
        n = 0
        for kind, count in (("changed", changed), ("unchanged", unchanged), ("added", added)):
            for _ in range(count):
                folder = "new" if kind == "added" else "d%02d" % (n % 8)
                path = "/opt/fwtest/%s/f%04d" % (folder, n)
                n += 1
                mode = rng.choice((0o644, 0o600, 0o755))
                first = self._content(rng)
                if kind != "added":
                    self._write(self.old_root, self.old, path, first, mode)
                if kind == "changed":
                    second = self._content(rng)
                    while len(second) == len(first):
                        second = self._content(rng)
                    self._write(self.new_root, self.new, path, second, mode)
                else:
                    self._write(self.new_root, self.new, path, first, mode)

    @staticmethod
    def _content(rng):
        # Half noise, half repeated text: xz has work to do on both.
        size = rng.randint(1024, 96 * 1024)
        noise = rng.randbytes(size // 2)
        text = (b"line %d of the firmware payload\n" % rng.randint(0, 9999)) * (size // 64 + 1)
        return (noise + text)[:size]

    @staticmethod
    def _write(root, table, path, data, mode):
        full = root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        for d in (os.path.dirname(full),):
            os.chmod(d, 0o755)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)
        table[path] = (len(data), hashlib.sha1(data).hexdigest(), mode)

    def writes(self):
        """Files the repair writes, hence renames it makes."""
        return sum(1 for p, v in self.new.items() if self.old.get(p) != v)


def read_state(text):
    state = {}
    for line in text.splitlines():
        parts = line.split(" ")
        if len(parts) == 4:
            state[parts[0]] = (int(parts[1]), parts[3], int(parts[2], 8))
    return state


def converged(payload, state):
    """Differences between the device and the target, as text lines."""
    problems = []
    for path, want in sorted(payload.new.items()):
        have = state.get(path)
        if have != want:
            problems.append("%s: %s, want %s" % (path, have, want))
    return problems


def torn_files(payload, state):
    """Files that are neither wholly old nor wholly new: (path, what)."""
    torn = []
    for path in sorted(set(payload.old) | set(payload.new)):
        have = state.get(path)
        old, new = payload.old.get(path), payload.new.get(path)
        if have is None:
            if old is not None:
                torn.append((path, "missing"))
            continue
        if old is not None and have[:2] == old[:2]:
            continue
        if have[:2] == new[:2]:
            continue
        if have[0] == 0:
            torn.append((path, "empty"))
        elif have[0] < max(new[0], old[0] if old else 0):
            torn.append((path, "short (%d bytes)" % have[0]))
        else:
            torn.append((path, "mixed content"))
    return torn


# --- one boot of the device ---------------------------------------------------

class Boot:
    """qemu on an overlay and a job disk; collects the console's fwtest lines."""

    def __init__(self, image, overlay, job_image, console_log, cut_on_request, extra_disks=(), memory=1024,
                 limit=BOOT_LIMIT):
        self.lines = []
        self.seconds = None  # boot: qemu start to the job's start
        self.done = False
        self.cut = False
        start = time.monotonic()
        cmd = [
            "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a7", "-m", str(memory), "-smp", "1",
            "-nographic", "-no-reboot",
            "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
            "-append", "console=ttyAMA0 panic=-1 quiet systemd.show_status=0",
            "-drive", "if=none,id=root,format=qcow2,file=" + overlay,
            "-device", "virtio-blk-device,drive=root",
            "-drive", "if=none,id=job,format=raw,file=" + job_image,
            "-device", "virtio-blk-device,drive=job",
            "-netdev", "user,id=net,restrict=on", "-device", "virtio-net-device,netdev=net",
        ]
        for i, disk in enumerate(extra_disks):
            cmd += ["-drive", "if=none,id=extra%d,format=raw,cache=unsafe,file=%s" % (i, disk),
                    "-device", "virtio-blk-device,drive=extra%d" % i]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        timer = threading.Timer(limit, proc.kill)
        timer.start()
        with open(console_log, "wb") as out:
            for raw in proc.stdout:
                out.write(raw)
                out.flush()
                line = raw.decode("utf-8", "replace").strip()
                at = line.find("fwtest: ")
                if at < 0:
                    continue
                line = line[at + len("fwtest: "):]
                self.lines.append(line)
                if line.startswith("job start") and self.seconds is None:
                    self.seconds = time.monotonic() - start
                if line == "done":
                    self.done = True
                if line.startswith("cut ") and cut_on_request:
                    # The power cut: nothing the guest has not written out survives.
                    proc.send_signal(signal.SIGKILL)
                    self.cut = True
        proc.wait()
        timer.cancel()
        self.timed_out = not self.done and not self.cut and time.monotonic() - start >= limit
        self.reset = not self.done and not self.cut and not self.timed_out
        self.total = time.monotonic() - start

    def value(self, prefix):
        for line in self.lines:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        return None

    def checks(self):
        return [line[len("check "):] for line in self.lines if line.startswith("check ")]


# --- the cases ----------------------------------------------------------------

class Harness:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)
        self.image = subprocess.run(["bash", os.path.join(HERE, "image.sh")], check=True,
                                    stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
        log("image", self.image)
        self.payload = Payload(self.work, 17, args.changed, args.unchanged, args.added)
        self.package = os.path.join(self.work, "package")
        self.package_name = "ud%d" % int(time.time())
        self._build_package()
        self.lock = threading.Lock()
        self.boot_times = []

    def _build_package(self):
        rootfs = subprocess.run(["bash", os.path.join(ROOT, "scripts", "armhf-rootfs.sh")], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
        libdir = os.path.join(self.work, "lib")
        shutil.rmtree(libdir, ignore_errors=True)
        os.makedirs(libdir)
        names = subprocess.run(["tar", "-tf", rootfs], check=True, stdout=subprocess.PIPE,
                               text=True).stdout.splitlines()
        sqlite = [n for n in names if "/libsqlite3.so.0." in n][0]
        run("tar", "-C", libdir, "-xf", rootfs, sqlite)
        if os.path.exists(self.package):
            os.unlink(self.package)
        run(self.args.fwpack, "build", "--rootfs", self.payload.new_root, "--validator", self.args.treemend,
            "--sqlite", os.path.join(libdir, sqlite), "-o", self.package, stdout=subprocess.DEVNULL)

    def _job_image(self, case_dir, name, params, with_old, script="guest-job.sh", extra=()):
        jobdir = os.path.join(case_dir, name + ".job")
        shutil.rmtree(jobdir, ignore_errors=True)
        os.makedirs(jobdir)
        shutil.copy(os.path.join(HERE, script), os.path.join(jobdir, "job.sh"))
        for source, target in extra:
            shutil.copy(source, os.path.join(jobdir, target))
        shutil.copy(self.args.fwpilot, os.path.join(jobdir, "fwpilot"))
        shutil.copy(self.package, os.path.join(jobdir, "package"))
        params = dict(params, PACKAGE_NAME=self.package_name)
        with open(os.path.join(jobdir, "params"), "w") as f:
            for k, v in params.items():
                f.write("%s=%s\n" % (k, v))
        if with_old:
            run("cp", "-a", self.payload.old_root, os.path.join(jobdir, "old"))
        image = os.path.join(case_dir, name + ".img")
        if os.path.exists(image):
            os.unlink(image)
        size = 64 + 2 * sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(jobdir)
                            for f in fs) // (1 << 20)
        run("mke2fs", "-q", "-t", "ext4", "-L", "fwjob", "-d", jobdir, image, "%dM" % size,
            stdout=subprocess.DEVNULL)
        shutil.rmtree(jobdir)
        return image

    @staticmethod
    def _read_job_file(image, name):
        out = subprocess.run(["debugfs", "-R", "cat /" + name, image], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        return out.stdout

    def _boot(self, case, case_dir, name, overlay, params, with_old, cut):
        image = self._job_image(case_dir, name, params, with_old)
        boot = Boot(self.image, overlay, image, os.path.join(case_dir, name + ".console"), cut)
        what = "cut" if boot.cut else "done" if boot.done else "TIMED OUT" if boot.timed_out else "RESET"
        with self.lock:
            self.boot_times.append(boot.seconds)
            log("%s/%s: boot %s s, %s after %.0f s" % (
                case, name, "%.1f" % boot.seconds if boot.seconds else "?", what, boot.total))
        return boot, image

    @staticmethod
    def _tidy(case_dir):
        """Drops a passed case's disks; the console logs stay."""
        for name in os.listdir(case_dir):
            if name.endswith((".img", ".qcow2")):
                os.unlink(os.path.join(case_dir, name))

    def _overlay(self, case_dir):
        overlay = os.path.join(case_dir, "root.qcow2")
        if os.path.exists(overlay):
            os.unlink(overlay)
        run("qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
            os.path.join(self.image, "root.img"), overlay)
        return overlay

    def _final_checks(self, case, boot, image, failures, skip=()):
        for check in boot.checks():
            name, _, result = check.partition(" ")
            if result != "ok" and name not in skip:
                failures.append("%s: check %s: %s" % (case, name, result))
        problems = converged(self.payload, read_state(self._read_job_file(image, "final.state")))
        for p in problems[:5]:
            failures.append("%s: not the target: %s" % (case, p))
        if len(problems) > 5:
            failures.append("%s: ... %d differences in all" % (case, len(problems)))

    def _status_problems(self, boot, image):
        """installed.json and `fwpilot --status --json` after a successful
        run, against the package that the host built."""
        problems = []
        try:
            installed = json.loads(self._read_job_file(image, "installed.json"))
            status = json.loads(self._read_job_file(image, "status.json"))
        except ValueError as e:
            return ["installed.json or the status is not JSON: %s" % e]
        with open(self.package, "rb") as f:
            sha256 = hashlib.sha256(f.read()).hexdigest()
        inspect = json.loads(subprocess.run([self.args.fwpack, "inspect", "--json", self.package], check=True,
                                            stdout=subprocess.PIPE, text=True).stdout)
        want = {"package name": self.package_name, "sha256": sha256, "state": inspect["database"]["state"],
                "signature": "unsigned"}
        have = {"package name": (installed.get("package") or {}).get("name"), "sha256": installed.get("sha256"),
                "state": installed.get("state"), "signature": installed.get("signature")}
        for key in want:
            if have[key] != want[key]:
                problems.append("installed.json %s is %r, want %r" % (key, have[key], want[key]))
        if boot.value("status exit") != "0":
            problems.append("fwpilot --status --json exited %s" % boot.value("status exit"))
        if status.get("running") is not False:
            problems.append("fwpilot --status says an upgrade runs")
        if status.get("installed") != installed:
            problems.append("fwpilot --status shows another installed.json")
        last = status.get("last_run") or {}
        if last.get("upgraded") is not True or (last.get("package") or {}).get("name") != self.package_name:
            problems.append("fwpilot --status: the last run is not the upgrade: %s" % json.dumps(last)[:200])
        return problems

    def upgrade(self):
        """The whole upgrade on the device; returns (failures, repair seconds)."""
        case = "upgrade"
        case_dir = os.path.join(self.work, case)
        os.makedirs(case_dir, exist_ok=True)
        boot, image = self._boot(case, case_dir, "run", self._overlay(case_dir),
                                 {"MODE": "upgrade", "CUT": "none", "CUT_AT": 0}, True, False)
        failures = []
        if not boot.done:
            return ["upgrade: the device did not finish its job (%s)" % (
                "reset" if boot.reset else "timed out")], None
        self._final_checks(case, boot, image, failures)
        failures += ["%s: %s" % (case, p) for p in self._status_problems(boot, image)]
        if not failures:
            self._tidy(case_dir)
        repair = boot.value("validator seconds")
        log("upgrade: fwpilot %s, validator %s s, holders: %s" % (
            boot.value("fwpilot status"), repair, boot.value("watchdog holders:")))
        return failures, float(repair) if repair else None

    def cut_case(self, index, cut, at):
        """Cuts the power, checks the files after the reboot, reruns the upgrade."""
        case = "cut%02d-%s-%s" % (index, cut, at)
        case_dir = os.path.join(self.work, case)
        os.makedirs(case_dir, exist_ok=True)
        overlay = self._overlay(case_dir)
        failures, torn = [], []
        first, _ = self._boot(case, case_dir, "cut", overlay, {"MODE": "cut", "CUT": cut, "CUT_AT": at}, True,
                              True)
        # A cut timed from the measured upgrade misses when this boot's repair
        # runs faster than that one did (a less loaded host): the same cut,
        # earlier, a few times before it counts as missed.
        while not first.cut and first.done and cut == "time" and at > 1:
            at //= 2
            log("%s: the job ended before the cut; again, cut after %d s" % (case, at))
            overlay = self._overlay(case_dir)
            first, _ = self._boot(case, case_dir, "cut", overlay, {"MODE": "cut", "CUT": cut, "CUT_AT": at}, True,
                                  True)
        if not first.cut:
            failures.append("%s: no power cut (%s)" % (case, "reset" if first.reset else "job ended first"
                                                        if first.done else "timed out"))
            return case, failures, torn
        second, image = self._boot(case, case_dir, "after", overlay, {"MODE": "after-cut", "CUT": "none",
                                                                      "CUT_AT": 0}, False, False)
        if not second.done:
            failures.append("%s: the rebooted device did not finish (%s)" % (
                case, "reset" if second.reset else "timed out"))
            return case, failures, torn
        after = read_state(self._read_job_file(image, "after-cut.state"))
        torn = torn_files(self.payload, after)
        placed = sum(1 for p, v in self.payload.new.items() if self.payload.old.get(p) != v and after.get(p) == v)
        for path, what in torn:
            failures.append("%s: after the cut %s is %s" % (case, path, what))
        rerun = []
        self._final_checks(case, second, image, rerun)
        failures += rerun
        if not failures:
            self._tidy(case_dir)
        kinds = {}
        for _, what in torn:
            kind = what.split(" ")[0]
            kinds[kind] = kinds.get(kind, 0) + 1
        with self.lock:
            log("%s: fsck: %s; %d of %d files already new; %d torn%s; rerun %s" % (
                case, second.value("fsck"), placed, self.payload.writes(), len(torn),
                " (%s)" % ", ".join("%s %d" % kv for kv in sorted(kinds.items())) if kinds else "",
                "converged" if not rerun else "did NOT converge"))
        return case, failures, torn


def plan_cuts(count, payload, repair_seconds):
    """One cut in the extraction, one in the middle of the first batch of new
    files' renames (the replaced files come first, in path order), then
    renames and moments spread over the repair."""
    writes = payload.writes()
    added = writes - payload.changed
    plan = [("extract", 0), ("rename", payload.changed + max(1, min(128, added // 2)))]
    spread = count - len(plan)
    for i in range(spread):
        frac = (i + 1) / (spread + 1)
        if i % 2 == 0 and repair_seconds:
            plan.append(("time", max(1, int(repair_seconds * frac * 0.9))))
        else:
            plan.append(("rename", max(1, int(writes * frac))))
    return plan[:count]


def plan_late_renames(count, payload):
    """Cuts at the last renames: earlier renames have reached the journal by
    then, which is where data that was never synced goes missing."""
    writes = payload.writes()
    return [("rename", max(1, writes - i * 37)) for i in range(count)]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--work", required=True, help="folder for the cases' disks and logs")
    p.add_argument("--fwpilot", required=True, help="the armhf fwpilot")
    p.add_argument("--treemend", required=True, help="the armhf treemend packed as the validator")
    p.add_argument("--fwpack", required=True, help="the host's fwpack")
    p.add_argument("--cuts", type=int, default=3, help="power cuts to run (default 3)")
    p.add_argument("--no-upgrade", action="store_true", help="only the power cuts")
    p.add_argument("--repair-seconds", type=float, default=None,
                   help="the repair's length, when the upgrade case does not run")
    p.add_argument("--expect-torn", action="store_true",
                   help="for a validator built without its syncs: succeed only if some cut tore a file")
    p.add_argument("--cut-plan", choices=("spread", "late-renames"), default="spread",
                   help="spread: extraction, renames and moments over the repair; late-renames: the last renames")
    p.add_argument("--jobs", type=int, default=2, help="devices running at once (default 2)")
    p.add_argument("--changed", type=int, default=300)
    p.add_argument("--unchanged", type=int, default=100)
    p.add_argument("--added", type=int, default=400)
    args = p.parse_args()

    h = Harness(args)
    failures = []
    repair = args.repair_seconds
    if not args.no_upgrade:
        upgrade_failures, measured = h.upgrade()
        failures += upgrade_failures
        repair = measured or repair
    if args.cut_plan == "late-renames":
        plan = plan_late_renames(args.cuts, h.payload)
    else:
        plan = plan_cuts(args.cuts, h.payload, repair)
    torn_cases = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda item: h.cut_case(item[0], *item[1]), enumerate(plan)))
    for case, case_failures, torn in results:
        if torn:
            torn_cases += 1
        if not args.expect_torn:
            failures += case_failures
    times = [t for t in h.boot_times if t]
    if times:
        log("boot times: %s s (min %.1f, max %.1f)" % (
            " ".join("%.0f" % t for t in times), min(times), max(times)))
    log("%d of %d cuts left a file neither old nor new" % (torn_cases, len(plan)))
    if args.expect_torn:
        if torn_cases == 0:
            failures.append("no cut tore a file although the validator does not sync")
    for f in failures:
        log("FAIL", f)
    if args.expect_torn:
        cases, failed = 1, 1 if failures else 0
    else:
        cases = len(plan) + (0 if args.no_upgrade else 1)
        failed = len({f.split(":")[0] for f in failures})
    log("%d passed, %d failed" % (cases - failed, failed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
