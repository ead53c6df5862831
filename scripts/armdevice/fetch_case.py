#!/usr/bin/env python3
"""The booted armhf device upgrades itself from a release folder: fwfetch.timer
starts fwfetch.service, which fetches the signed index and the package from
nginx running on the device (TLS on 127.0.0.1, a CA made here), checks them
and hands the package to fwpilot in a unit of its own.

The host makes the package (the upgrade case's payload, smaller), signs it,
publishes it with `fwpack publish`, installs the armhf build with `cmake
--install` into the job disk, boots the device once and compares the payload
it recorded with the target. See README.md beside this file.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

import armdevice

HERE = os.path.dirname(os.path.abspath(__file__))


def log(*args):
    print("fetchdevice:", *args, flush=True)


def openssl(*args, cwd):
    subprocess.run(("openssl",) + args, check=True, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_credentials(folder):
    """A CA, the server's certificate for 127.0.0.1 and the release key."""
    curve = "ec_paramgen_curve:prime256v1"
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=fetch case CA", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "server.key", "-out",
            "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    openssl("genpkey", "-algorithm", "ed25519", "-out", "release.key", cwd=folder)
    openssl("pkey", "-in", "release.key", "-pubout", "-out", "release.pub", cwd=folder)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--work", required=True, help="folder for the case's disks and logs")
    p.add_argument("--build-armhf", required=True, help="the armhf build folder, installed with cmake --install")
    p.add_argument("--fwpack", required=True, help="the host's fwpack")
    p.add_argument("--changed", type=int, default=60)
    p.add_argument("--unchanged", type=int, default=20)
    p.add_argument("--added", type=int, default=80)
    args = p.parse_args()
    build = os.path.abspath(args.build_armhf)
    work = os.path.abspath(args.work)
    harness = armdevice.Harness(argparse.Namespace(
        work=work, fwpack=args.fwpack, treemend=os.path.join(build, "validator", "treemend"),
        fwpilot=os.path.join(build, "driver", "fwpilot"), changed=args.changed, unchanged=args.unchanged,
        added=args.added))

    case_dir = os.path.join(work, "fetch")
    shutil.rmtree(case_dir, ignore_errors=True)
    jobdir = os.path.join(case_dir, "run.job")
    os.makedirs(jobdir)
    make_credentials(jobdir)
    package = os.path.join(case_dir, "release-2.fw")
    shutil.copy(harness.package, package)
    armdevice.run(args.fwpack, "sign", "--key", os.path.join(jobdir, "release.key"), "--version", "2", package,
                  stdout=subprocess.DEVNULL)
    release = os.path.join(jobdir, "release")
    os.makedirs(release)
    armdevice.run(args.fwpack, "publish", "--key", os.path.join(jobdir, "release.key"), "--expires", "2",
                  release, package, stdout=subprocess.DEVNULL)
    armdevice.run(args.fwpack, "publish", "--verify", "--key", os.path.join(jobdir, "release.pub"), release,
                  stdout=subprocess.DEVNULL)
    with open(os.path.join(release, "index.json")) as f:
        sequence = json.load(f)["sequence"]
    for secret in ("ca.key", "release.key"):
        os.unlink(os.path.join(jobdir, secret))

    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DESTDIR=os.path.join(jobdir, "install")))
    armdevice.run("cp", "-a", harness.payload.old_root, os.path.join(jobdir, "old"))
    shutil.copy(os.path.join(HERE, "fetch-job.sh"), os.path.join(jobdir, "job.sh"))
    with open(os.path.join(jobdir, "params"), "w") as f:
        f.write("SEQUENCE=%d\n" % sequence)
    image = os.path.join(case_dir, "run.img")
    size = 64 + 2 * sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(jobdir)
                        for n in ns if not os.path.islink(os.path.join(d, n))) // (1 << 20)
    armdevice.run("mke2fs", "-q", "-t", "ext4", "-L", "fwjob", "-d", jobdir, image, "%dM" % size,
                  stdout=subprocess.DEVNULL)
    shutil.rmtree(jobdir)

    boot = armdevice.Boot(harness.image, harness._overlay(case_dir), image, os.path.join(case_dir, "run.console"),
                          False)
    log("boot %s s, %s after %.0f s" % ("%.1f" % boot.seconds if boot.seconds else "?",
                                        "done" if boot.done else "TIMED OUT" if boot.timed_out else "RESET",
                                        boot.total))
    for line in boot.lines:
        if line.startswith(("fwfetch", "fwpilot status", "watchdog holders")):
            log(line)
    failures = []
    if not boot.done:
        failures.append("the device did not finish its job")
    else:
        harness._final_checks("fetch", boot, image, failures)
    if failures:
        for line in boot.lines:
            if line.startswith("journal "):
                log(line)
        for f in failures:
            log("FAIL", f)
        log("see", os.path.join(case_dir, "run.console"))
        return 1
    harness._tidy(case_dir)
    log("the device fetched, checked and installed its upgrade through fwfetch.timer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
