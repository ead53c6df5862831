#!/usr/bin/env python3
"""Checks that the fwpack manual names every command and every option that
fwpack's own usage texts name, so that the two stay in step.

Usage: check_man_options.py FWPACK MANPAGE
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def usage_text(fwpack, *args):
    run = subprocess.run([fwpack, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return run.stdout + run.stderr


def commands(text):
    names = []
    listing = False
    for line in text.splitlines():
        if line.strip() == "Commands:":
            listing = True
        elif listing and line.startswith("  ") and line.strip():
            names.append(line.split()[0])
        elif listing and not line.strip():
            listing = False
    return names


def rendered(manpage):
    text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", manpage], capture_output=True, text=True,
                          check=True).stdout
    return text.replace("\u2010", "-")


def main():
    fwpack, manpage = sys.argv[1], sys.argv[2]
    page = rendered(manpage)
    words = set(re.findall(r"[\w-]+", page))
    top = usage_text(fwpack, "--help")
    names = commands(top)
    if not names:
        print("no commands found in fwpack --help:\n" + top, file=sys.stderr)
        return 1
    missing = []
    for name in names:
        if name not in words:
            missing.append("command " + name)
        text = usage_text(fwpack, name, "--help") + usage_text(fwpack, "help", name)
        for option in sorted(set(OPTION.findall(text))):
            if option not in words:
                missing.append("fwpack " + name + " option " + option)
    for option in sorted(set(OPTION.findall(top))):
        if option not in words:
            missing.append("fwpack option " + option)
    for item in missing:
        print(manpage + " lacks " + item, file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
