#!/usr/bin/env python3
"""The man page, `pyx --help` / `pyx help COMMAND` and the completion scripts
name the same options, command by command, so that none of them loses one;
the man page's exit statuses are the help's.

usage: check_manpage.py PYX TOOLS_DIR   (TOOLS_DIR holds pyx.1 and completion/)
"""
import re
import subprocess
import sys

COMMANDS = ["list", "test", "cat", "extract", "index", "help"]
SELECTING = ["list", "test", "cat", "extract", "index"]  # take the SELECTION and PASSWORD OPTIONS sections
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def help_options(pyx, args):
    """Options in the Options: part of CLI11's help."""
    out = subprocess.run([pyx] + args, check=True, capture_output=True, text=True).stdout
    found, in_options = set(), False
    for line in out.splitlines():
        if line.strip() == "Options:":
            in_options = True
            continue
        if in_options and not line.startswith("  "):
            in_options = False
        if in_options and line.startswith("  -"):
            found.update(line.split()[0].split(","))
    return found, out


def roff_text(line):
    line = line.replace("\\-", "-")
    return re.sub(r"\\f[BIRP]", "", line)


def man_sections(path):
    """{section name: set of options named by its .TP items}; .SS and .SH both start one."""
    sections, current, after_tp = {}, None, False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = re.match(r"\.(SS|SH) (.*)", line)
            if m:
                current = m.group(2).strip('"')
                sections.setdefault(current, set())
                after_tp = False
                continue
            if line == ".TP":
                after_tp = True
                continue
            if after_tp and current is not None:
                sections[current].update(OPTION.findall(roff_text(line)))
            after_tp = False
    return sections


def bash_options(path):
    found = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*(\w+)\) opts='([^']*)'", line)
            if m:
                found[m.group(1)] = set(m.group(2).split())
    return found


def zsh_options(path):
    text = open(path, encoding="utf-8").read()
    selection = re.search(r"_pyx_selection=\((.*?)\n\)", text, re.S).group(1)
    found = {}
    for m in re.finditer(r"^_pyx_(\w+)\(\) \{\n(.*?)^\}", text, re.S | re.M):
        body = m.group(2)
        names = set()
        # Option forms: '-x[...', {-a,--bb}'[...', "$existing"'--c[...'
        for form in re.findall(r"\{(-[\w-]+(?:,-[\w-]+)*)\}", body):
            names.update(form.split(","))
        names.update(re.findall(r"'(--?[\w-]+)\[", body))
        if "$_pyx_selection" in body:
            for form in re.findall(r"\{(-[\w-]+(?:,-[\w-]+)*)\}", selection):
                names.update(form.split(","))
            names.update(re.findall(r"'\*?(--?[\w-]+)\[", selection))
        found[m.group(1)] = names
    return found


def main():
    pyx, tools = sys.argv[1], sys.argv[2]
    man = man_sections(f"{tools}/pyx.1")
    bash = bash_options(f"{tools}/completion/pyx.bash")
    zsh = zsh_options(f"{tools}/completion/_pyx")
    problems = []

    def compare(what, expected, got):
        for name in sorted(expected - got):
            problems.append(f"{what}: {name} is in the help but missing here")
        for name in sorted(got - expected):
            problems.append(f"{what}: {name} is here but not in the help")

    top, top_text = help_options(pyx, ["--help"])
    compare("pyx.1, OPTIONS", top, man.get("OPTIONS", set()))
    for command in COMMANDS:
        if f"  {command} " not in top_text:
            problems.append(f"pyx --help: the command {command} is missing")
        options, _ = help_options(pyx, ["help", command])
        documented = set(man.get(command, set()))
        if command in SELECTING:
            documented |= man.get("SELECTION OPTIONS", set())
            documented |= man.get("PASSWORD OPTIONS", set())
        compare(f"pyx.1, {command}", options, documented)
        compare(f"pyx.bash, {command}", options, bash.get(command, set()))
        compare(f"_pyx, {command}", options, zsh.get(command, set()))

    # The exit statuses: the same numbers in the help and the man page.
    statuses = set(re.findall(r"^  (\d)  ", top_text, re.M))
    text = open(f"{tools}/pyx.1", encoding="utf-8").read()
    section = text.split(".SH EXIT STATUS", 1)[1].split("\n.SH ", 1)[0]
    documented = set(re.findall(r"^\.B (\d)$", section, re.M))
    if statuses != documented or not statuses:
        problems.append(f"exit statuses: help {sorted(statuses)}, pyx.1 {sorted(documented)}")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"pyx.1, the help and both completions agree on {len(COMMANDS)} commands")
    return 0


if __name__ == "__main__":
    sys.exit(main())
