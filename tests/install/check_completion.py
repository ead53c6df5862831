#!/usr/bin/env python3
"""Checks fwpack's bash completion against the program: every option it
offers for a command is one that command's parser accepts, and every option
the command's usage text names is offered.

Usage: check_completion.py FWPACK COMPLETION
"""
import os
import re
import subprocess
import sys
import tempfile

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
# What a command says of an argument it does not take.
REFUSED = re.compile(r"unknown option|unexpected argument|unknown command")


def candidates(completion, words):
    """The words bash offers after `fwpack WORDS...` for an empty word, or
    for "-" when the last word is "-"."""
    script = ('source "$1"; shift; COMP_WORDS=(fwpack "$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); '
              '_fwpack; printf "%s\\n" "${COMPREPLY[@]}"')
    run = subprocess.run(["bash", "-c", script, "complete", completion, *words], capture_output=True, text=True,
                         check=True, timeout=60)
    return [word for word in run.stdout.split("\n") if word]


def probe(fwpack, folder, args):
    run = subprocess.run([fwpack, *args], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    return run.returncode, run.stdout + run.stderr


def main():
    fwpack, completion = os.path.abspath(sys.argv[1]), sys.argv[2]
    problems = []
    commands = [word for word in candidates(completion, [""]) if not word.startswith("-")]
    if "db" not in commands or "build" not in commands:
        print("no commands completed: " + " ".join(commands), file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", os.getcwd())) as folder:
        for option in candidates(completion, ["-"]):
            status, text = probe(fwpack, folder, [option])
            if status != 0 or REFUSED.search(text):
                problems.append("fwpack " + option + " is offered but refused: " + text.strip())
        for command in commands:
            offered = candidates(completion, [command, "-"])
            if command == "help":
                offered = candidates(completion, [command, ""])
                for name in offered:
                    status, text = probe(fwpack, folder, ["help", name])
                    if status != 0:
                        problems.append("fwpack help " + name + " is offered but refused: " + text.strip())
                continue
            if not offered:
                problems.append("fwpack " + command + ": no option completed")
            # Alone, each option is at most short of its value or of an
            # operand, never an argument the command does not know.
            for option in offered:
                _, text = probe(fwpack, folder, [command, option])
                if REFUSED.search(text):
                    problems.append("fwpack " + command + " " + option + " is offered but refused: " + text.strip())
            _, usage = probe(fwpack, folder, [command, "--help"])
            for option in sorted(set(OPTION.findall(usage)) - set(offered)):
                problems.append("fwpack " + command + " names " + option + " in its usage, the completion lacks it")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
