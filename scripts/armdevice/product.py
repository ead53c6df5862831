#!/usr/bin/env python3
"""The fuller armhf product tree on the booted test device.

  bench    one boot: (a) the full package of the tree over the device's own
           (smaller) tree beside tar -xJf of the same tree plus sync, (b) the
           full package again (validation only) beside sha1sum of every
           file, (c) the delta of an update of libssl3 and libc-bin; wall
           time, peak memory, peak use of /tmp and /tmp/ramdisk, bytes
           written to the disk; prints the figures and the goals, and writes
           them as a markdown section with --markdown
  memory   one boot per RAM size and upload folder: the full package must
           install, or stop before any change with its reason, never be
           killed for memory
  profile  one boot: treemend --check of the installed tree against sha1sum
           of its files, cold and warm, and both under strace -c

The device is the one of armdevice.py (its image and boot); the job is
guest-product.sh. See README.md beside this file, "The product tree".
"""

import argparse
import fnmatch
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import armdevice  # noqa: E402

ROOT = armdevice.ROOT
log = armdevice.log
run = armdevice.run

# The update of the delta: PACKAGE PATH, each file from the newest armhf
# build the host's apt sources offer (as scripts/bench/rootfs.sh).
UPDATE = (
    ("libssl3", "/usr/lib/arm-linux-gnueabihf/libcrypto.so.3"),
    ("libssl3", "/usr/lib/arm-linux-gnueabihf/libssl.so.3"),
    ("libc-bin", "/usr/sbin/ldconfig"),
)
# The peer's decoder: the tree has no xz of its own.
XZ_PACKAGE = "xz-utils"

# Goals of the benchmark: name -> (limit, text).
GOALS = {
    "a": (1.3, "full package over the device tree / tar -xJf + sync"),
    "b": (1.1, "full package over the same tree (validation) / sha1sum of every file"),
    "treemend": (32.0, "treemend peak MiB, full tree"),
    "fwpilot": (8.0, "fwpilot peak MiB, full tree"),
    "c": (1.15, "bytes written by the delta / (changed content + database, the kept state included)"),
}


def rootfs(bench):
    cmd = ["bash", os.path.join(ROOT, "scripts", "armhf-rootfs.sh")] + (["--bench"] if bench else [])
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]


# What each device makes for itself, left out of every package (fwpack's
# default excludes).
DEVICE_LOCAL = ("/etc/machine-id", "/var/lib/dbus/machine-id", "/etc/ssh/ssh_host_*", "/var/lib/systemd/random-seed",
                "/var/lib/fwpilot/*", "/dev/*", "/proc/*", "/run/*", "/sys/*", "/tmp/*")


def regular_files(tarball):
    """path -> (size, sha1) of every regular file of a tarball that a package holds."""
    files = {}
    with tarfile.open(tarball) as tar:
        for member in tar:
            name = os.path.normpath("/" + member.name)
            if (not member.isfile() or "\n" in name or "\\" in name
                    or any(fnmatch.fnmatchcase(name, pattern) for pattern in DEVICE_LOCAL)):
                continue
            digest = hashlib.sha1()
            with tar.extractfile(member) as f:
                for piece in iter(lambda: f.read(1 << 20), b""):
                    digest.update(piece)
            files[name] = (member.size, digest.hexdigest())
    return files


def write_manifest(path, files):
    with open(path, "w") as f:
        for name, (_, sha1) in sorted(files.items()):
            f.write("%s  .%s\n" % (sha1, name))


def candidate_deb(folder, package):
    """The newest armhf build of PACKAGE that apt offers, downloaded once."""
    policy = subprocess.run(["apt-cache", "policy", package + ":armhf"], stdout=subprocess.PIPE,
                            text=True).stdout
    version = [line.split()[1] for line in policy.splitlines() if line.strip().startswith("Candidate:")]
    if not version or version[0] == "(none)":
        sys.exit("product: apt offers no armhf build of %s" % package)
    name = "%s_%s_armhf.deb" % (package, version[0].replace(":", "%3a"))
    if not os.path.exists(os.path.join(folder, name)):
        run("apt-get", "download", "-qq", "%s:armhf=%s" % (package, version[0]), cwd=folder)
    return os.path.join(folder, name), version[0]


class Inputs:
    """The packages, the peer's archive and the manifests, in DIR/inputs,
    made again only when the trees or the programs changed."""

    FACTS = ("tree_files", "tree_bytes", "changed_files", "changed_bytes", "tarxz_bytes", "delta_bytes",
             "versions", "image_bytes", "full_bytes", "delta_pkg_bytes")

    def __init__(self, work, fwpack, treemend):
        self.dir = os.path.join(work, "inputs")
        os.makedirs(self.dir, exist_ok=True)
        self.full = os.path.join(self.dir, "full.pkg")
        self.delta = os.path.join(self.dir, "delta.pkg")
        self.xz = os.path.join(self.dir, "xzroot", "usr", "bin", "xz")
        small, bench = rootfs(False), rootfs(True)
        key = "%s %s %s %s" % (os.path.basename(bench), os.path.basename(small), file_sha256(fwpack),
                               file_sha256(treemend))
        facts = os.path.join(self.dir, "facts.json")
        if os.path.exists(facts):
            with open(facts) as f:
                known = json.load(f)
            if known.get("key") == key:
                self.__dict__.update(known)
                return
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        self._make(small, bench, fwpack, treemend)
        known = {k: getattr(self, k) for k in self.FACTS}
        known["key"] = key
        with open(facts, "w") as f:
            json.dump(known, f)

    def _make(self, small, bench, fwpack, treemend):
        tree = os.path.join(self.dir, "tree")
        log("extracting", bench)
        os.makedirs(tree)
        run("tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "-xpf", bench, "-C", tree)
        log("the peer's archive")
        with open(os.path.join(self.dir, "tree.tar.xz"), "wb") as out:
            run("xz", "-T4", "-6", "-c", bench, stdout=out)
        new, old = regular_files(bench), regular_files(small)
        # The product ships its validator: a thin delta runs the device's own.
        resident = os.path.join(tree, "usr", "sbin", "treemend")
        shutil.copyfile(treemend, resident)
        os.chmod(resident, 0o755)
        with open(resident, "rb") as f:
            data = f.read()
        new["/usr/sbin/treemend"] = (len(data), hashlib.sha1(data).hexdigest())
        changes = {p: v for p, v in new.items() if old.get(p) != v}
        write_manifest(os.path.join(self.dir, "tree.sha1"), new)
        write_manifest(os.path.join(self.dir, "changes.sha1"), changes)
        self.tree_files, self.tree_bytes = len(new), sum(v[0] for v in new.values())
        self.changed_files, self.changed_bytes = len(changes), sum(v[0] for v in changes.values())
        self.tarxz_bytes = os.path.getsize(os.path.join(self.dir, "tree.tar.xz"))

        debs = os.path.join(self.dir, "debs")
        os.makedirs(debs)
        xz_deb, _ = candidate_deb(debs, XZ_PACKAGE)
        run("dpkg-deb", "-x", xz_deb, os.path.join(self.dir, "xzroot"))

        lib = os.path.join(tree, "usr", "lib", "arm-linux-gnueabihf")
        sqlite = os.path.realpath(os.path.join(lib, "libsqlite3.so.0"))
        log("fwpack build of the tree")
        run(fwpack, "build", "--rootfs", tree, "--validator", treemend, "--sqlite", sqlite, "-o", self.full,
            "--quiet", stdout=subprocess.DEVNULL)
        base = os.path.join(self.dir, "base.db")
        run(fwpack, "db", tree, "-o", base, "--quiet", stdout=subprocess.DEVNULL)

        # The updated tree: the tree with the update's files written in place.
        updated = os.path.join(self.dir, "updated")
        run("cp", "-a", "--reflink=auto", tree, updated)
        delta_files = {}
        self.versions = []
        for package, path in UPDATE:
            deb, version = candidate_deb(debs, package)
            unpacked = os.path.join(self.dir, "unpacked-" + package)
            if not os.path.isdir(unpacked):
                run("dpkg-deb", "-x", deb, unpacked)
            source = unpacked + path
            if not os.path.exists(source):
                source = unpacked + path[len("/usr"):]
            with open(source, "rb") as f:
                data = f.read()
            with open(updated + path, "r+b") as f:
                f.truncate(0)
                f.write(data)
            delta_files[path] = (len(data), hashlib.sha1(data).hexdigest())
            if "%s %s" % (package, version) not in self.versions:
                self.versions.append("%s %s" % (package, version))
        write_manifest(os.path.join(self.dir, "delta.sha1"), delta_files)
        self.delta_bytes = sum(v[0] for v in delta_files.values())
        log("fwpack build --thin of the updated tree")
        run(fwpack, "build", "--rootfs", updated, "--thin", "-o", self.delta, "--base", base, "--quiet",
            stdout=subprocess.DEVNULL)
        shutil.rmtree(updated)

        # What a dual-copy system writes for any upgrade: the tree's whole
        # ext4 image (the smallest one mke2fs makes of it, in steps of 64 MiB).
        size_mb = self.tree_bytes // (1 << 20) + 64
        image = os.path.join(self.dir, "tree.ext4")
        while subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, image, "%dM" % size_mb],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            size_mb += 64
        self.image_bytes = size_mb << 20
        os.unlink(image)
        shutil.rmtree(tree)
        self.full_bytes = os.path.getsize(self.full)
        self.delta_pkg_bytes = os.path.getsize(self.delta)


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def inner_bytes(fwpack, package):
    """Sizes of the package's inner files that the device writes: the
    validator and the SQLite library (2 and 3) and the database (4)."""
    out = subprocess.run([fwpack, "inspect", "--json", package], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    sizes = {inner["index"]: int(inner["size"]) for inner in json.loads(out)["innerFiles"]}
    return sizes.get(2, 0) + sizes.get(3, 0), sizes[4]


def parse_results(boot):
    results = {}
    for line in boot.lines:
        words = line.split()
        if len(words) > 2 and words[0] in ("result", "after"):
            entry = results.setdefault(words[1], {})
            for word in words[2:]:
                key, _, value = word.partition("=")
                entry[key] = value
    return results


def job_image(case_dir, inputs, fwpilot, params, with_archive, extra=()):
    jobdir = os.path.join(case_dir, "job")
    shutil.rmtree(jobdir, ignore_errors=True)
    os.makedirs(os.path.join(jobdir, "bin"))
    shutil.copy(os.path.join(HERE, "guest-product.sh"), os.path.join(jobdir, "job.sh"))
    shutil.copy(fwpilot, os.path.join(jobdir, "fwpilot"))
    shutil.copy(inputs.xz, os.path.join(jobdir, "bin", "xz"))
    names = ["full.pkg", "changes.sha1"]
    if with_archive:
        names += ["delta.pkg", "tree.tar.xz", "tree.sha1", "delta.sha1"]
    for name in names:
        os.link(os.path.join(inputs.dir, name), os.path.join(jobdir, name))
    for path in extra:
        shutil.copy(path, os.path.join(jobdir, os.path.basename(path)))
    with open(os.path.join(jobdir, "params"), "w") as f:
        for k, v in params.items():
            f.write("%s=%s\n" % (k, v))
    image = os.path.join(case_dir, "job.img")
    if os.path.exists(image):
        os.unlink(image)
    size = 64 + 2 * sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(jobdir) for n in ns) // (1 << 20)
    run("mke2fs", "-q", "-t", "ext4", "-L", "fwjob", "-d", jobdir, image, "%dM" % size, stdout=subprocess.DEVNULL)
    shutil.rmtree(jobdir)
    return image


def boot_case(image_dir, case_dir, job, memory, disk_gib, limit):
    overlay = os.path.join(case_dir, "root.qcow2")
    if os.path.exists(overlay):
        os.unlink(overlay)
    # Room for the fuller tree, the database in /tmp and the peer's copy.
    run("qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", os.path.join(image_dir, "root.img"),
        overlay, "%dG" % disk_gib)
    boot = armdevice.Boot(image_dir, overlay, job, os.path.join(case_dir, "console"), False, memory=memory,
                          limit=90 * 60)
    log("%s: boot %s s, %s after %.0f s" % (os.path.basename(case_dir), "%.1f" % boot.seconds if boot.seconds
                                             else "?", "done" if boot.done else "NOT done", boot.total))
    return boot


def read_job_file(image, name):
    return armdevice.Harness._read_job_file(image, name)


def mib(kib):
    return float(kib) / 1024


def bench(args, inputs):
    case_dir = os.path.join(args.work, "bench")
    os.makedirs(case_dir, exist_ok=True)
    load_file = os.path.join(case_dir, "load")
    job = os.path.join(case_dir, "job.img")
    if args.again:
        boot = Console(os.path.join(case_dir, "console"))
        with open(load_file) as f:
            load_before, load_after = (float(v) for v in f.read().split())
    else:
        job = job_image(case_dir, inputs, args.fwpilot, {"MODE": "bench", "RAMDISK": "512m"}, True)
        load_before = os.getloadavg()[0]
        boot = boot_case(args.image, case_dir, job, 1024, 4, 90 * 60)
        load_after = os.getloadavg()[0]
        with open(load_file, "w") as f:
            f.write("%.2f %.2f\n" % (load_before, load_after))
    if not boot.done:
        return ["bench: the device did not finish its job"], None
    r = parse_results(boot)
    failures = []
    for name in ("a-peer", "a-full", "b-peer", "b-full", "c-delta"):
        if name not in r:
            failures.append("bench: no result for " + name)
    if failures:
        return failures, None
    for name in ("a-full", "b-full", "c-delta"):
        record = json.loads(read_job_file(job, name + ".last-run.json") or "null") or {}
        if not record.get("upgraded"):
            failures.append("bench: %s did not upgrade: %s" % (name, record.get("reason")))
        if r[name].get("marker") != "removed":
            failures.append("bench: %s kept the marker" % name)
        if r[name].get("new") != r[name].get("of"):
            failures.append("bench: after %s %s of %s changed files are new" % (name, r[name].get("new"),
                                                                                r[name].get("of")))
    if r["b-peer"]["status"] != "0":
        failures.append("bench: sha1sum found files that are not the tree's after (a)")
    programs, full_db = inner_bytes(args.fwpack, inputs.full)
    delta_programs, delta_db = inner_bytes(args.fwpack, inputs.delta)
    figures = {"r": r, "delta_db": delta_db, "full_db": full_db, "programs": programs,
               "delta_programs": delta_programs,
               "load": (load_before, load_after, os.cpu_count())}
    return failures, figures


class Console:
    """The fwtest lines of a boot's console log, read again."""

    def __init__(self, path):
        self.lines = []
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("utf-8", "replace").strip()
                at = line.find("fwtest: ")
                if at >= 0:
                    self.lines.append(line[at + len("fwtest: "):])
        self.done = "done" in self.lines


def seconds(r, name):
    return float(r[name]["seconds"])


def kept(r, name):
    """Bytes of the installed state the run left, which counts as database."""
    return int(r[name].get("state", 0))


def delta_base_bytes(inputs, figures, r):
    """What the delta's run must write at the least: its changed content, its
    database and the installed state it keeps."""
    return inputs.delta_bytes + figures["delta_db"] + kept(r, "c-delta")


def render(inputs, figures):
    r = figures["r"]
    ratio = {
        "a": seconds(r, "a-full") / seconds(r, "a-peer"),
        "b": seconds(r, "b-full") / seconds(r, "b-peer"),
        "treemend": mib(max(int(r[n]["treemend_kib"]) for n in ("a-full", "b-full", "c-delta"))),
        "fwpilot": mib(max(int(r[n]["fwpilot_kib"]) for n in ("a-full", "b-full", "c-delta"))),
        "c": int(r["c-delta"]["written"]) / delta_base_bytes(inputs, figures, r),
    }
    lines = ["## On the booted ARM device", "",
             "Written by `scripts/bench.sh --armdevice` (scripts/armdevice/product.py) from its last run. The device of",
             "scripts/armdevice (qemu-system-arm, virt board, one Cortex-A7 core under emulation, 1 GiB of RAM, ext4",
             "root on virtio, /tmp on the root, /tmp/ramdisk a tmpfs) holds its own tree (`scripts/armhf-rootfs.sh`) and",
             "installs the fuller product tree (`scripts/armhf-rootfs.sh --bench`: %d files, %.1f MiB) uploaded to"
             % (inputs.tree_files, inputs.tree_bytes / (1 << 20)),
             "/tmp/ramdisk: the full package (%d bytes) and a thin delta (`fwpack build --thin`) of the update of the"
             % inputs.full_bytes,
             "benchmark's three files, which the device's own /usr/sbin/treemend (in the tree) takes",
             "(%s; %d bytes). Each run starts from a cold page cache; the peer runs in the same boot."
             % ("; ".join(inputs.versions), inputs.delta_pkg_bytes),
             "The emulated core shares the host (%d logical CPUs, load average %.1f at the boot and %.1f at its end):"
             % (figures["load"][2], figures["load"][0], figures["load"][1]),
             "on a loaded host the runs of one boot get different shares of it, and the ratios move with that.", "",
             "Spans: fwpilot from its start to its exit; a peer from its start to the end of its own `sync`.",
             "Bytes written: the root disk's written sectors (/sys/block/vda/stat) from the start to a `sync` after the",
             "exit. Peaks: VmHWM of each process and the space used in /tmp (its file system only, `du -skx`)",
             "and in /tmp/ramdisk, sampled every half second.", "",
             "Peers: (a) `tar --numeric-owner -xJpf /tmp/ramdisk/tree.tar.xz -C /peer && sync` (xz %d bytes, preset 6);"
             % inputs.tarxz_bytes,
             "(b) `cd / && sha1sum --quiet -c tree.sha1` (every regular file of the tree).", "",
             "| Case | fwpilot (s) | peer (s) | ratio | fwpilot peak (MiB) | treemend peak (MiB) | /tmp peak (MiB) |"
             " /tmp/ramdisk peak (MiB) | written (MiB) |",
             "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for case, name, peer in (("(a) full over the device tree", "a-full", "a-peer"),
                             ("(b) full over the same tree", "b-full", "b-peer"),
                             ("(c) thin delta", "c-delta", None)):
        e = r[name]
        lines.append("| %s | %s | %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f |" % (
            case, e["seconds"], r[peer]["seconds"] if peer else "-",
            "%.3f" % (seconds(r, name) / seconds(r, peer)) if peer else "-", mib(e["fwpilot_kib"]),
            mib(e["treemend_kib"]), mib(e["tmp_kib"]), mib(e["ramdisk_kib"]), int(e["written"]) / (1 << 20)))
    lines += ["", "Where fwpilot's time goes (treemend seen running, sampled every half second): before it, the",
              "package's check and the extraction of its inner files; after it, the closing steps.", "",
              "| Case | before treemend (s) | treemend (s) | after (s) |", "| --- | --- | --- | --- |"]
    for case, name in (("(a)", "a-full"), ("(b)", "b-full"), ("(c)", "c-delta")):
        e = r[name]
        if e.get("treemend_from", "-") == "-" or "start" not in e:
            continue
        start, first, last = float(e["start"]), float(e["treemend_from"]), float(e["treemend_to"])
        lines.append("| %s | %.1f | %.1f | %.1f |" % (case, first - start, last - first,
                                                       start + float(e["seconds"]) - last))
    lines += ["", "The peer (a) wrote %.1f MiB." % (int(r["a-peer"]["written"]) / (1 << 20)), "",
              "Bytes written against what the upgrade changes (content of the files that differ or are new, plus",
              "the database: the package's, which fwpilot extracts to /tmp, and the installed state the run keeps",
              "in /var/lib/fwpilot) and against the tree's whole ext4 image (%d MiB), what a"
              % (inputs.image_bytes >> 20),
              "dual-copy system writes for any upgrade:", "",
              "| Case | written (MiB) | changed content (MiB) | database (MiB) | written / (content + database) |"
              " written / (content + database + programs) | written / ext4 image |",
              "| --- | --- | --- | --- | --- | --- | --- |"]
    programs = figures["programs"]
    for case, name, content, db, carried in (
            ("(a)", "a-full", inputs.changed_bytes, figures["full_db"], programs),
            ("(b)", "b-full", 0, figures["full_db"], programs),
            ("(c)", "c-delta", inputs.delta_bytes, figures["delta_db"], figures["delta_programs"])):
        w = int(r[name]["written"])
        db += kept(r, name)
        lines.append("| %s | %.1f | %.1f | %.1f | %.3f | %.3f | %.3f |" % (
            case, w / (1 << 20), content / (1 << 20), db / (1 << 20), w / (content + db),
            w / (content + db + carried), w / inputs.image_bytes))
    if "c-closing" in r:
        closing = int(r["c-closing"]["written"])
        rest = int(r["c-delta"]["written"]) - closing
        lines += ["", "The closing commands every run ends with (`journalctl --flush`, `systemctl preset-all`,"
                  " `systemctl mask ...`),",
                  "run alone after (c), took %s s and wrote %.2f MiB; the rest of (c), %.2f MiB, is %.3f of"
                  % (r["c-closing"]["seconds"], closing / (1 << 20), rest / (1 << 20),
                     rest / delta_base_bytes(inputs, figures, r)),
                  "(content + database), and (a) without their time would be %.3f x its peer."
                  % ((seconds(r, "a-full") - seconds(r, "c-closing")) / seconds(r, "a-peer"))]
    if "c-again" in r and "n-none" in r:
        again = int(r["c-again"]["written"])
        lines += ["", "What a run writes beside the content: the same thin delta again, on the device it produced",
                  "(nothing to change), wrote %.2f MiB, %.2f MiB more than its database and the kept state (%.2f MiB);"
                  % (again / (1 << 20), (again - figures["delta_db"] - kept(r, "c-again")) / (1 << 20),
                     (figures["delta_db"] + kept(r, "c-again")) / (1 << 20)),
                  "a run that finds no upload wrote %.2f MiB." % (int(r["n-none"]["written"]) / (1 << 20))]
    lines += ["", "Programs: the validator and the SQLite library that every full package carries (%.2f MiB),"
              % (programs / (1 << 20)),
              "written to /tmp and /usr/lib on each run (the thin delta carries none). The tree's changed content:"
              " %d files that differ or are new." % inputs.changed_files]
    lines += ["", "| Goal | Figure | Limit | Met |", "|---|---|---|---|"]
    for key, (limit, text) in GOALS.items():
        ok = ratio[key] < limit if key in ("treemend", "fwpilot") else ratio[key] <= limit
        lines.append("| %s | %.3f | %s %s | %s |" % (text, ratio[key], "<" if key in ("treemend", "fwpilot")
                                                      else "<=", limit, "PASS" if ok else "MISS"))
    return "\n".join(lines) + "\n"


def put_section(doc, section):
    """Replaces the document's section of the same heading, or adds it at the end."""
    heading = section.splitlines()[0]
    text = open(doc).read() if os.path.exists(doc) else ""
    at = text.find(heading + "\n")
    if at >= 0:
        end = text.find("\n## ", at + len(heading))
        text = text[:at] + section + (text[end + 1:] if end >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(doc, "w") as f:
        f.write(text)


def memory(args, inputs):
    failures = []
    rows = []
    for wanted in args.memory:
        expect = "install"
        if wanted.endswith("!stop"):
            wanted, expect = wanted[:-len("!stop")], "stop"
        mem, upload, ramdisk = (wanted.split(":") + ["100%"])[:3]
        case = "memory-%s-%s" % (mem, upload.strip("/").replace("/", "-"))
        case_dir = os.path.join(args.work, case)
        os.makedirs(case_dir, exist_ok=True)
        job = job_image(case_dir, inputs, args.fwpilot, {"MODE": "memory", "UPLOAD": upload, "RAMDISK": ramdisk},
                        False)
        boot = boot_case(args.image, case_dir, job, int(mem), 3, 30 * 60)
        r = parse_results(boot).get("memory", {})
        record = json.loads(read_job_file(job, "memory.last-run.json") or "null") or {}
        upgraded = bool(record.get("upgraded"))
        new = r.get("new", "?")
        what = "installed" if upgraded else "stopped: %s%s" % (record.get("reason"), " (%s)" % record["error"]
                                                               if record.get("error") else "")
        uploaded = not any(line.startswith("upload of") for line in boot.lines)
        rows.append((mem, upload, uploaded, what, r))
        log("%s: %s; upload %s; %s s, fwpilot %s KiB, treemend %s KiB, oom %s, %s of %s changed files new" % (
            case, what, "ok" if uploaded else "FAILED", r.get("seconds"), r.get("fwpilot_kib"),
            r.get("treemend_kib"), r.get("oom"), new, r.get("of")))
        if not boot.done:
            failures.append("%s: the device did not finish its job (killed for memory?)" % case)
            continue
        if r.get("oom", "0") != "0":
            failures.append("%s: the kernel killed a process for memory:\n%s" % (
                case, read_job_file(job, "memory.dmesg")))
        if expect == "install" and (not upgraded or new != r.get("of")):
            failures.append("%s: did not install (%s)" % (case, what))
        if expect == "stop" and (upgraded or new != "0"):
            failures.append("%s: changed the tree (%s of %s files new) though it should stop first" % (
                case, new, r.get("of")))
        if expect == "stop":
            journal = read_job_file(job, "memory.journal").splitlines()
            passed_over = [line for line in journal if "Passing over" in line]
            log("%s: %s" % (case, "; ".join(passed_over) or "no package passed over; the run's log:\n  " +
                            "\n  ".join(journal)))
            if not record.get("reason") or r.get("marker") != "kept":
                failures.append("%s: stopped without a reason in the record, or without the marker" % case)
        if not failures:
            os.unlink(job)
            os.unlink(os.path.join(case_dir, "root.qcow2"))
    return failures, rows


def profile(args, inputs):
    """treemend --check against sha1sum on the installed tree, and both
    under strace -c: where the validation's time goes on the device."""
    case_dir = os.path.join(args.work, "profile")
    os.makedirs(case_dir, exist_ok=True)
    job = job_image(case_dir, inputs, args.fwpilot, {"MODE": "profile", "RAMDISK": "512m"}, True,
                    (args.treemend, os.path.join(inputs.dir, "base.db")))
    boot = boot_case(args.image, case_dir, job, 1024, 4, 90 * 60)
    for line in boot.lines:
        if line.startswith("result"):
            print(line)
    for name in ("check.strace", "sha1sum.strace"):
        print("==", name)
        print(read_job_file(job, name))
    return [] if boot.done else ["profile: the device did not finish its job"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=("bench", "memory", "profile"))
    p.add_argument("--work", required=True, help="folder for the inputs, the disks and the logs")
    p.add_argument("--fwpilot", required=True, help="the armhf fwpilot")
    p.add_argument("--treemend", required=True, help="the armhf treemend packed as the validator")
    p.add_argument("--fwpack", required=True, help="the host's fwpack")
    p.add_argument("--markdown", help="bench: put the figures into this markdown file's section")
    p.add_argument("--again", action="store_true",
                   help="bench: boot nothing, read the figures again from the last run's console and job disk")
    p.add_argument("--memory", action="append", default=[],
                   help="memory: MIB:FOLDER[:SIZE][!stop]: RAM, upload folder, size option of /tmp/ramdisk's "
                        "tmpfs (default 100%%), and whether the run must stop before any change; e.g. "
                        "256:/tmp/ramdisk or 192:/tmp/ramdisk:50%%!stop (repeatable)")
    args = p.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    args.image = subprocess.run(["bash", os.path.join(HERE, "image.sh")], check=True, stdout=subprocess.PIPE,
                                text=True).stdout.strip().splitlines()[-1]
    inputs = Inputs(args.work, args.fwpack, args.treemend)
    log("tree %d files, %d bytes; %d changed files (%d bytes) over the device tree; full %d, delta %d bytes" % (
        inputs.tree_files, inputs.tree_bytes, inputs.changed_files, inputs.changed_bytes, inputs.full_bytes,
        inputs.delta_pkg_bytes))
    if args.mode == "profile":
        failures = profile(args, inputs)
    elif args.mode == "bench":
        failures, figures = bench(args, inputs)
        if figures:
            section = render(inputs, figures)
            print(section)
            if args.markdown:
                put_section(args.markdown, section)
    else:
        if not args.memory:
            p.error("memory needs --memory")
        failures, _ = memory(args, inputs)
    for f in failures:
        log("FAIL", f)
    cases = len(args.memory) if args.mode == "memory" else 1
    failed = len({f.split(":")[0] for f in failures}) if args.mode == "memory" else 1 if failures else 0
    log("%d passed, %d failed" % (cases - failed, failed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
