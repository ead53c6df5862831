#!/usr/bin/env python3
"""Finds outside programs that the project's scripts and tests run but that
scripts/tools.list does not name, and `require`d names that it does not hold.

A program counts as outside when it is on PATH and no package of the base
system (Essential, or of priority required) ships it: those are in every
Debian root, anything else must come from scripts/setup.sh, which installs
the list's packages. The scan reads, by a rough parse that errs on the side
of finding too much:
  - shell scripts (heredocs, comments, array assignments and double-quoted
    text that runs nothing left out): the words in command position (start
    of a line, after ; | & ( { $( `, after if/then/do/..., after exec, xargs,
    env, command -v and setup's root prefix) and /usr/bin/NAME-style paths,
    but not the script's own functions; and the names given to `require`;
  - Python: the first string of an argument list ("prog", ...);
  - CMake: the word after COMMAND;
  - C and C++ of tests/, sandbox/, demo/: argument lists that start with a
    /usr/bin/NAME-style path or with /usr/bin/env NAME, and shell text in a
    string literal: the word after || && or |.
Prints each finding as FILE:LINE: NAME and exits 1 when there is one.

Usage: check-tool-list.py [CHECKOUT]   (default: this script's checkout)
"""

import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
LIST = os.path.join(ROOT, "scripts", "tools.list")

# Files that run somewhere else: on the booted armhf device, whose programs
# come from its own root file system, or in a user's interactive shell.
ELSEWHERE = ("scripts/armdevice/guest/", "scripts/armdevice/guest-job.sh", "scripts/armdevice/guest-faildisk.sh",
             "scripts/armdevice/guest-product.sh", "scripts/armdevice/fetch-job.sh", "tools/completion/")

BUILTINS = set("""
alias bg bind break builtin caller case cd command compgen complete compopt continue declare dirs disown do
done echo elif else enable esac eval exec exit export false fc fg fi for function getopts hash help history if
in jobs kill let local logout mapfile popd printf pushd pwd read readarray readonly return select set shift
shopt source suspend test then time times trap true type typeset ulimit umask unalias unset until wait while
""".split())


def read_list():
    """tools.list: NAME | PACKAGES | CANARY, '#' lines are comments."""
    names = {}
    for number, line in enumerate(open(LIST, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = [f.strip() for f in line.split("|", 2)]
        if len(fields) != 3 or not fields[0] or not fields[1] or not fields[2]:
            sys.exit("%s:%d: want NAME | PACKAGES | CANARY" % (LIST, number))
        if fields[0] in names:
            sys.exit("%s:%d: %s is listed twice" % (LIST, number, fields[0]))
        names[fields[0]] = number
    return names


def installed_packages():
    packages = {}
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as status:
        for paragraph in status.read().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+): (.*)$", paragraph, re.M))
            if "Package" in fields and "install ok installed" in fields.get("Status", ""):
                base = fields.get("Essential") == "yes" or fields.get("Priority") == "required"
                packages[(fields["Package"], fields.get("Architecture", ""))] = base
    return packages


def outside_programs():
    """Names of the programs on PATH that no base package ships."""
    base_files = set()
    for (name, arch), base in installed_packages().items():
        if not base:
            continue
        for candidate in ("%s:%s.list" % (name, arch), "%s.list" % name):
            path = os.path.join("/var/lib/dpkg/info", candidate)
            if os.path.exists(path):
                base_files.update(unmerged(entry.strip()) for entry in open(path, encoding="utf-8", errors="replace"))
                break
    found = set()
    for folder in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            # A name through the alternatives counts as the file it ends at.
            if os.access(path, os.X_OK) and unmerged(path) not in base_files \
                    and unmerged(os.path.realpath(path)) not in base_files:
                found.add(name)
    return found - BUILTINS


def unmerged(path):
    """/usr/bin/x and /bin/x are one file on a merged-/usr system."""
    return path[4:] if path.startswith("/usr/") else path


WORD = r"([A-Za-z_][\w.+-]*)"
# What may stand before a command; the scripts' "${as_root[@]}" prefix too.
LEAD = (r"(?:^|[;|&({`]|\$\(|\bthen|\bdo|\belse|\bif|\belif|\bwhile|\buntil|!|\bexec|\bxargs(?:\s+-\S+)*"
        r"|\benv(?:\s+\S+=\S*)*|\bcommand\s+-v|\bnohup|\btimeout\s+\S+|\"\$\{as_root\[@\]\}\")")
COMMAND = re.compile(LEAD + r"\s*(?:[A-Z_]+=\S*\s+)*" + WORD + r"(?=\s|$|;|\))")
REQUIRE = re.compile(r"^\s*require\s+(.+)$")
BIN_PATH = re.compile(r"(?:^|(?<=[\s\"'=(]))/(?:usr/)?(?:local/)?s?bin/" + WORD)
HEREDOC = re.compile(r"(?<![<$(])<<-?\s*(['\"]?)([A-Za-z_]\w*)\1")

# Commands of the device in the tests' text, run by the device sandbox's own
# stand-ins (sandbox/run-in-sandbox.sh), never by this machine.
SANDBOX_STANDINS = {"systemctl", "systemd-run", "journalctl", "watchdog", "reboot"}


def strip_shell_line(line):
    """The line without its comment and without double-quoted text that runs
    nothing (no $( or backquote in it)."""
    out, quote, start = [], None, 0
    i = 0
    while i < len(line):
        c = line[i]
        if quote == "'":
            out.append(c)
            if c == "'":
                quote = None
        elif quote == '"':
            if c == "\\":
                i += 1
            elif c == '"':
                quote = None
                text = line[start:i]
                out.append(text if ("$(" in text or re.search(r"(?<!\\)`", text)) else " ")
        elif c == "\\":
            out.append(line[i:i + 2])
            i += 1
        elif c == "'":
            quote = "'"
            out.append(c)
        elif c == '"':
            quote, start = '"', i + 1
        elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
            break
        else:
            out.append(c)
        i += 1
    if quote == '"':
        out.append(line[start:])
    return "".join(out)


def commands_in(line):
    """Every command-position match, overlapping ones too ("if command -v x")."""
    at = 0
    while True:
        match = COMMAND.search(line, at)
        if not match:
            return
        yield match
        at = max(match.start(1), match.start() + 1)


def shell_commands(text):
    functions = set(re.findall(r"^\s*(?:function\s+)?([\w.-]+)\s*\(\)", text, re.M))
    heredoc, in_array = None, False
    for number, raw in enumerate(text.splitlines(), 1):
        if heredoc:
            if raw.strip() == heredoc:
                heredoc = None
            continue
        line = strip_shell_line(raw)
        found = HEREDOC.search(line)
        if found and "$((" not in line[:found.start()]:
            heredoc = found.group(2)
        if in_array:
            in_array = ")" not in line
            continue
        if re.match(r"^\s*[\w]+=\((?!.*\))", line):
            in_array = True
            continue
        if line.lstrip().startswith("require "):
            for word in REQUIRE.match(line).group(1).split():
                yield number, word, True
            continue
        for match in commands_in(line):
            word = match.group(1)
            if word in functions or re.match(r"^\s*" + re.escape(word) + r"\)", line):
                continue  # the script's own function, or a case pattern
            yield number, word, False
        for match in BIN_PATH.finditer(line):
            yield number, match.group(1), False


def python_commands(text):
    for match in re.finditer(r"(?:\[|\brun\(|\bPopen\()\s*\"" + WORD + r"\"\s*,", text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1), False


def cmake_commands(text):
    for number, line in enumerate(text.splitlines(), 1):
        for match in re.finditer(r"\bCOMMAND\s+" + WORD, line):
            yield number, match.group(1), False
        for match in re.finditer(r"\bfind_program\(\s*\w+\s+" + WORD, line):
            yield number, match.group(1), False


def cxx_commands(text):
    """Argument lists ({"prog", ...}, {"/usr/bin/prog", ...}, /usr/bin/env
    "prog") and shell text joined by || && | in string literals."""
    line_of = lambda at: text.count("\n", 0, at) + 1  # noqa: E731
    patterns = (
        r"\{\s*\"/(?:usr/)?s?bin/" + WORD + r"\"\s*,",
        r"\"/usr/bin/env\",\s*\"" + WORD + r"\"",
        r"\"[^\"\n]*(?:\|\||&&|\|)\s*\{?\s*" + WORD + r"\s",
        r"\"" + WORD + r" -{1,2}[A-Za-z]",
    )
    for pattern in patterns:
        for match in re.finditer(pattern, text):
            yield line_of(match.start()), match.group(1), False


def kind_of(path):
    name = os.path.basename(path)
    if path.endswith(".py"):
        return python_commands
    if name == "CMakeLists.txt" or path.endswith(".cmake"):
        return cmake_commands
    if path.endswith((".cpp", ".h", ".c")):
        return cxx_commands if path.startswith(("tests/", "sandbox/", "demo/")) else None
    if path.endswith(".sh") or path == ".ci/run":
        return shell_commands
    try:
        with open(os.path.join(ROOT, path), "rb") as f:
            first = f.readline()
    except OSError:
        return None
    return shell_commands if re.match(rb"#!.*\b(ba|da)?sh\b", first) else None


def main():
    listed = read_list()
    outside = outside_programs()
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard"],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    findings = []
    for path in sorted(files):
        if path.startswith(ELSEWHERE):
            continue
        scan = kind_of(path)
        if scan is None:
            continue
        text = open(os.path.join(ROOT, path), encoding="utf-8", errors="replace").read()
        for number, word, required in scan(text):
            if required and word not in listed:
                findings.append("%s:%d: require %s: not on scripts/tools.list" % (path, number, word))
            elif word in outside and word not in listed and word not in SANDBOX_STANDINS:
                findings.append("%s:%d: %s runs but is not on scripts/tools.list" % (path, number, word))
    for finding in findings:
        print(finding)
    if findings:
        print("check-tool-list: add each program to scripts/tools.list with the packages that bring it and a "
              "canary (see the file's head)", file=sys.stderr)
        return 1
    print("check-tool-list: every outside program the scripts and tests run is on scripts/tools.list "
          "(%d listed)" % len(listed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
