#!/usr/bin/env python3
"""A failing disk under the upgrade, and every flush point of one upgrade.

One boot of the armhf test device (scripts/armdevice) with a third disk:
the device's tree on a device-mapper target over it, fwpilot and its
validator in a chroot whose "/" is that file system. Each case breaks the
disk in the middle of the repair, heals it and checks: the validator failed,
the marker stayed, every payload file is wholly old or new, every file the
validator's result calls changed is new; then a rerun converges. The same
boot records one upgrade through dm-log-writes; the host replays the log to
each flush point onto an image file and checks every image with e2fsck and
debugfs (no mount). See README.md beside this file.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import armdevice
import logwrites

CASES = ("read-eio", "write-eio", "disk-gone", "remount-ro", "enospc")
DEFAULT_CASES = ("read-eio", "remount-ro", "enospc")
MIB = 1 << 20
# Regions of the third disk, in 512-byte sectors: the failing disk, the
# recorded disk and its log.
DISK = (0, 256 * MIB // 512)
LOGDATA = (256 * MIB // 512, 256 * MIB // 512)
LOGDEV = (512 * MIB // 512, 768 * MIB // 512)
SCRATCH_BYTES = (LOGDEV[0] + LOGDEV[1]) * 512
# Room the host needs: the disk (sparse, but it fills) and two replay images.
HOST_ROOM = SCRATCH_BYTES + 2 * LOGDATA[1] * 512 + 512 * MIB

log = armdevice.log


def stamp(start, what):
    log("%s (%.0f s)" % (what, time.monotonic() - start))


def read_job(image, name):
    return armdevice.Harness._read_job_file(image, name)


def validator_document(image, name):
    """The run record's validator member and status: (document, status, upgraded)."""
    text = read_job(image, name + ".last-run.json")
    try:
        record = json.loads(text)
    except ValueError:
        return None, None, None
    return record.get("validator"), record.get("validator_status"), record.get("upgraded")


def reported_but_not_new(payload, doc, state):
    """Paths the validator's result calls changed that the disk does not
    hold in their new form."""
    wrong = []
    changed = (doc or {}).get("changed") or {}
    for kind in ("created", "rewritten", "bits"):
        for path in (changed.get(kind) or {}).get("paths") or []:
            want, have = payload.new.get(path), state.get(path)
            if want is None or not path.startswith("/opt/fwtest/"):
                continue
            good = have is not None and (have[2] == want[2] if kind == "bits" else have[:2] == want[:2])
            if not good:
                wrong.append("%s %s: %s" % (kind, path, "missing" if have is None else "not new"))
    return wrong


def check_case(h, case, image, lines, failures):
    """One failing-disk case's results from the job disk."""
    def fail(what):
        failures.append("%s: %s" % (case, what))

    if not any(line.startswith("fault %s at" % case) for line in lines):
        fail("the fault did not happen during the repair")
    doc, status, upgraded = validator_document(image, case + ".fault")
    pilot = next((line.split()[-1] for line in lines if line.startswith(case + ".fault fwpilot status ")), None)
    if case == "disk-gone" and status is None and pilot not in (None, "0", "1"):
        # Its libraries lie on the dead disk too: fwpilot itself may die
        # when it pages them in, and its record with it.
        log("%s: fwpilot ended with status %s, no run record" % (case, pilot))
    elif status in (None, 0) or upgraded:
        fail("the validator did not fail (status %s, upgraded %s)" % (status, upgraded))
    if doc is not None and (doc.get("exit_status") != 1 or doc.get("complete")):
        fail("the validator's result claims success")
    after = armdevice.read_state(read_job(image, case + ".after.state"))
    for path, what in armdevice.torn_files(h.payload, after):
        fail("after the fault %s is %s" % (path, what))
    for wrong in reported_but_not_new(h.payload, doc, after):
        fail("reported as changed but not on the disk: %s" % wrong)
    doc, status, upgraded = validator_document(image, case + ".rerun")
    if status != 0 or not upgraded:
        fail("the rerun did not succeed (status %s)" % status)
    for problem in armdevice.converged(h.payload, armdevice.read_state(read_job(image, case + ".final.state")))[:5]:
        fail("after the rerun: %s" % problem)
    placed = sum(1 for p, v in h.payload.new.items() if h.payload.old.get(p) != v and after.get(p) == v)
    log("%s: %d of %d files new after the fault; rerun %s" % (
        case, placed, h.payload.writes(), "converged" if status == 0 else "FAILED"))


# --- the replay ---------------------------------------------------------------

def tree_state(top, prefix="/opt/fwtest"):
    """path -> (size, sha1, mode) of the files under top, named under prefix."""
    state = {}
    for folder, _, files in os.walk(top):
        for name in files:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                data = f.read()
            state[prefix + full[len(top):]] = (len(data), hashlib.sha1(data).hexdigest(),
                                              os.lstat(full).st_mode & 0o7777)
    return state


def image_state(image, work, keep):
    """The payload's files in an ext4 image, read with debugfs; the dumped
    folder stays when keep is set."""
    dump = os.path.join(work, "dump")
    shutil.rmtree(dump, ignore_errors=True)
    os.makedirs(dump)
    subprocess.run(["debugfs", "-R", "rdump /opt/fwtest " + dump, image], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    state = tree_state(os.path.join(dump, "fwtest"))
    if not keep:
        shutil.rmtree(dump)
    return state


class SandboxRerun:
    """The host's own treemend in the device sandbox, over a replayed
    state's payload files: it must bring them to the target."""

    def __init__(self, treemend, fwpack, tools, payload, work):
        self.treemend, self.tools, self.payload = treemend, tools, payload
        self.database = os.path.join(work, "native.db")
        armdevice.run(fwpack, "db", payload.new_root, "-o", self.database, stdout=subprocess.DEVNULL)

    def __call__(self, dump, label):
        run_dir = os.path.join(os.path.dirname(dump), "sandbox")
        stage = os.path.join(run_dir, "box", "stage")
        os.makedirs(stage)
        shutil.copy(self.treemend, os.path.join(stage, "treemend"))
        shutil.copy(self.database, os.path.join(stage, "filesystem.db"))
        entries = ["f", "700", "/tmp/treemend", "treemend", "f", "600", "/tmp/filesystem.db", "filesystem.db"]
        top = os.path.join(dump, "fwtest")
        for n, (folder, dirs, files) in enumerate(sorted(os.walk(top))):
            entries += ["d", "755", "/opt/fwtest" + folder[len(top):], ""]
            for name in sorted(files):
                source = "p%d-%s" % (n, name)
                os.rename(os.path.join(folder, name), os.path.join(stage, source))
                mode = os.lstat(os.path.join(stage, source)).st_mode & 0o7777
                entries += ["f", "%o" % mode, "/opt/fwtest%s/%s" % (folder[len(top):], name), source]
        with open(os.path.join(stage, "entries"), "wb") as f:
            f.write(b"".join(e.encode() + b"\0" for e in entries))
        with open(os.path.join(run_dir, "box", "after.sh"), "w") as f:
            f.write("cp -a /opt/fwtest /run/sandbox/after\n")
        out = subprocess.run(["bash", os.path.join(armdevice.ROOT, "sandbox", "run-in-sandbox.sh"), "--run-dir",
                              run_dir, "--tools", self.tools, "--root-size", str(128 * MIB), "--no-service-manager",
                              "--", "/tmp/treemend", "/tmp/filesystem.db"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        problems = []
        status_file = os.path.join(run_dir, "box", "rec", "status")
        status = open(status_file).read().strip() if os.path.exists(status_file) else None
        if out.returncode != 0 or status != "0":
            problems.append("%s: the rerun in the sandbox failed (status %s): %s" % (
                label, status, out.stdout.strip().splitlines()[-1:]))
        else:
            for problem in armdevice.converged(self.payload, tree_state(os.path.join(run_dir, "box", "after")))[:3]:
                problems.append("%s: the rerun did not converge: %s" % (label, problem))
        shutil.rmtree(run_dir)
        return problems


def check_point(payload, image, work, label, rerun):
    """Problems of one replayed state: fsck after the journal's replay (as a
    mount would do it), then the old-or-new rule for every payload file, and
    when rerun is given, the validator run again over those files."""
    problems = []
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", image], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if fsck.returncode != 0:
        problems.append("%s: e2fsck -fn status %d: %s" % (
            label, fsck.returncode, " / ".join(fsck.stdout.strip().splitlines()[1:6])))
    state = image_state(image, work, rerun is not None)
    if rerun is not None:
        problems += rerun(os.path.join(work, "dump"), label)
        shutil.rmtree(os.path.join(work, "dump"))
    torn = armdevice.torn_files(payload, state)
    for path, what in torn[:5]:
        problems.append("%s: %s is %s" % (label, path, what))
    if len(torn) > 5:
        problems.append("%s: ... %d torn files in all" % (label, len(torn)))
    new = sum(1 for p, v in payload.new.items() if payload.old.get(p) != v and state.get(p, (None,))[:2] == v[:2])
    os.unlink(image)
    return problems, len(torn), new


def replay_and_check(payload, scratch, work, marks, jobs, rerun, reruns):
    """Replays the recorded upgrade to its flush points; returns failures."""
    start = time.monotonic()
    wlog = logwrites.Log(scratch, LOGDEV[0] * 512, LOGDEV[1] * 512, LOGDATA[1] * 512)
    first, last = wlog.mark_index("old"), wlog.mark_index("new")
    points = [first] + [e.index for e in wlog.entries[first:last] if e.is_flush_point()] + [last]
    chosen = logwrites.sample(points, marks)
    # The reruns: the first and last points and some spread between.
    rerun_at = set(logwrites.sample(chosen, reruns, 1)) if rerun else set()
    flushes = sum(1 for e in wlog.entries if e.flags & logwrites.FLUSH)
    fuas = sum(1 for e in wlog.entries if e.flags & logwrites.FUA)
    log("log-writes: %d entries (the super block says %d), %d flushes, %d FUA writes; "
        "%d flush points in the upgrade, checking %d" % (
            len(wlog.entries), wlog.count, flushes, fuas, len(points), len(chosen)))
    image = os.path.join(work, "replay.img")
    with open(image, "wb") as f:
        f.truncate(LOGDATA[1] * 512)
    replay = logwrites.Replay(wlog, image)
    failures, torn_points, torn_total, progress = [], 0, 0, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = []
        for n, index in enumerate(chosen):
            replay.to(index)
            copy = os.path.join(work, "point%d.img" % n)
            subprocess.run(["cp", "--sparse=always", image, copy], check=True)
            point_work = os.path.join(work, "point%d" % n)
            futures.append((index, pool.submit(check_point, payload, copy, point_work, "entry %d" % index,
                                               rerun if index in rerun_at else None)))
        for index, future in futures:
            problems, torn, new = future.result()
            failures += problems
            progress.append(new)
            if torn:
                torn_points += 1
                torn_total += torn
    replay.close()
    os.unlink(image)
    log("log-writes: %d flush points checked, %d with a torn file (%d torn files), files new along the way: %s" % (
        len(chosen), torn_points, torn_total, " ".join(str(n) for n in progress)))
    log("log-writes: the validator rerun in the sandbox over %d of them" % len(rerun_at) if rerun_at else
        "log-writes: no rerun in the sandbox (no --host-treemend)")
    if progress and progress[-1] != payload.writes():
        failures.append("log-writes: the last state holds %d of %d new files" % (progress[-1], payload.writes()))
    stamp(start, "log-writes: replay checked")
    return failures, torn_points


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--work", required=True)
    p.add_argument("--fwpilot", required=True, help="the armhf fwpilot")
    p.add_argument("--treemend", required=True, help="the armhf treemend packed as the validator")
    p.add_argument("--fwpack", required=True, help="the host's fwpack")
    p.add_argument("--cases", default=",".join(DEFAULT_CASES),
                   help="faults, comma-separated, from %s, or 'all' (default %s); 'none' for none" % (
                       ", ".join(CASES), ",".join(DEFAULT_CASES)))
    p.add_argument("--marks", type=int, default=12, help="flush points of the replay to check (default 12)")
    p.add_argument("--no-log-writes", action="store_true", help="no recorded upgrade")
    p.add_argument("--ubifs", action="store_true", help="also the enospc case on UBIFS over a simulated NAND chip")
    p.add_argument("--expect-failure", action="store_true",
                   help="for a validator built without its syncs: succeed only if a check fails")
    p.add_argument("--host-treemend", help="the host's treemend, rerun in the sandbox over replayed states")
    p.add_argument("--sandbox-tools", help="the host build's sandbox/tools folder (with --host-treemend)")
    p.add_argument("--reruns", type=int, default=4, help="replayed states to rerun the validator over (default 4)")
    p.add_argument("--jobs", type=int, default=2, help="replayed images checked at once (default 2)")
    p.add_argument("--fault-after", type=int, default=128,
                   help="the validator's renames before the fault (default 128: within the first batch of "
                   "renames, with files still to write after it)")
    p.add_argument("--changed", type=int, default=120)
    p.add_argument("--unchanged", type=int, default=40)
    p.add_argument("--added", type=int, default=400)
    args = p.parse_args()
    cases = CASES if args.cases == "all" else () if args.cases == "none" else tuple(args.cases.split(","))
    for case in cases:
        if case not in CASES:
            p.error("unknown case %s" % case)

    start = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    room = shutil.disk_usage(args.work).free
    log("host room in %s: %d MiB free, %d MiB needed" % (args.work, room // MIB, HOST_ROOM // MIB))
    if room < HOST_ROOM:
        log("FAIL: not enough room on the host")
        return 1
    h = armdevice.Harness(args)
    stamp(start, "image and package ready")
    case_dir = os.path.join(h.work, "faildisk")
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    scratch = os.path.join(case_dir, "scratch.img")
    with open(scratch, "wb") as f:
        f.truncate(SCRATCH_BYTES)
    params = {
        "CASES": "'%s'" % " ".join(cases), "LOG_WRITES": 0 if args.no_log_writes else 1,
        "UBIFS": 1 if args.ubifs else 0, "FAULT_AFTER": args.fault_after,
        "DISK_START": DISK[0], "DISK_SECTORS": DISK[1], "LOGDATA_START": LOGDATA[0],
        "LOGDATA_SECTORS": LOGDATA[1], "LOGDEV_START": LOGDEV[0], "LOGDEV_SECTORS": LOGDEV[1],
        "PACKAGE_NAME": h.package_name,
    }
    job = h._job_image(case_dir, "run", params, True, "guest-faildisk.sh", [(args.treemend, "treemend")])
    overlay = h._overlay(case_dir)
    boot = armdevice.Boot(h.image, overlay, job, os.path.join(case_dir, "run.console"), False, [scratch])
    log("boot %s s, %s after %.0f s" % ("%.1f" % boot.seconds if boot.seconds else "?",
                                        "done" if boot.done else "RESET or TIMED OUT", boot.total))
    for line in boot.lines:
        if line.startswith(("step ", "space ", "fault ")) or " fsck status " in line:
            log("guest:", line)
    failures = []
    if not boot.done or "cases done" not in boot.lines:
        failures.append("the device did not finish its job")
    for check in boot.checks():
        name, _, result = check.partition(" ")
        if result != "ok":
            failures.append("check %s: %s" % (name, result))
    for case in cases:
        check_case(h, case, job, boot.lines, failures)
    torn_points = 0
    if not args.no_log_writes and boot.done:
        for problem in armdevice.converged(h.payload, armdevice.read_state(read_job(job, "log-writes.final.state"))):
            failures.append("log-writes: not the target: %s" % problem)
            break
        work = tempfile.mkdtemp(prefix="replay.", dir=case_dir)
        try:
            rerun = SandboxRerun(args.host_treemend, args.fwpack, args.sandbox_tools, h.payload, work) \
                if args.host_treemend else None
            replay_failures, torn_points = replay_and_check(h.payload, scratch, work, args.marks, args.jobs, rerun,
                                                            args.reruns)
        except logwrites.LogError as e:
            replay_failures = ["log-writes: %s" % e]
        failures += replay_failures
        shutil.rmtree(work, ignore_errors=True)
    if args.ubifs:
        check_case(h, "ubifs-enospc", job, boot.lines, failures)
    for f in failures:
        log("FAIL" if not args.expect_failure else "found:", f)
    stamp(start, "all done")
    if args.expect_failure:
        if not failures:
            log("FAIL: every check passed although the validator does not sync")
            return 1
        log("the checks caught the validator without its syncs (%d findings)" % len(failures))
        return 0
    if not failures:
        for name in os.listdir(case_dir):
            if name.endswith((".img", ".qcow2")):
                os.unlink(os.path.join(case_dir, name))
    log("%d failing-disk cases, %s; %s" % (len(cases), "log-writes replay" if not args.no_log_writes else "no replay",
                                          "all passed" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
