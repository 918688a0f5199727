#!/usr/bin/env python3
"""What pyx, bsdtar and 7-Zip recover from archives cut short.

Archives of one source tree are written by Info-ZIP zip (from files and to a
pipe), jar, 7-Zip, bsdtar and Python's zipfile writing to an unseekable
stream; each is cut at 10, 50 and 90 % of its size, and each cut is extracted
by `pyx extract --salvage`, `bsdtar -xf` and `7z x`.  A file counts as
recovered when it is byte for byte the source file; "partial" counts files
written that are not.  Also: whether `pyx test -` on a pipe gives the lines
`pyx test` gives on the file.

usage: bench/recovery.py PYX      (prints a Markdown table)
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile


def tree(root):
    random.seed(18)
    os.makedirs(os.path.join(root, "docs", "deep"))
    for i in range(40):
        text = "".join(f"line {j} of file {i}: the quick brown fox\n" for j in range(50 + 40 * i))
        with open(os.path.join(root, "docs" if i % 3 else "docs/deep", f"f{i:02}.txt"), "w") as f:
            f.write(text)
    for i in range(6):
        with open(os.path.join(root, f"r{i}.bin"), "wb") as f:
            f.write(random.randbytes(40000 + 30000 * i))


WRITERS = {
    "zip": "zip -q -r {out} .",
    "zip -0": "zip -q -0 -r {out} .",
    "zip to a pipe": "zip -q -r - . | cat > {out}",
    "jar": "jar cf {out} .",
    "7z": "7z a -tzip -bd {out} . >/dev/null",
    "bsdtar": "bsdtar --format zip -cf {out} .",
    "zipfile unseekable": (
        "python3 -c 'import sys, zipfile, os\n"
        "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
        "for d, _, fs in sorted(os.walk(\".\")):\n"
        "    for f in sorted(fs): z.write(os.path.join(d, f))\n"
        "z.close()' | cat > {out}"),
}


def recovered(src, out):
    whole = partial = 0
    for d, _, files in os.walk(out):
        for f in files:
            path = os.path.join(d, f)
            rel = os.path.relpath(path, out)
            original = os.path.join(src, rel)
            if not os.path.isfile(original):
                continue
            with open(path, "rb") as a, open(original, "rb") as b:
                if a.read() == b.read():
                    whole += 1
                else:
                    partial += 1
    return whole, partial


def run(command, cwd=None):
    return subprocess.run(command, shell=True, cwd=cwd, capture_output=True)


def main():
    pyx = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="pyx-recovery-")
    try:
        src = os.path.join(work, "src")
        tree(src)
        total = sum(len(fs) for _, _, fs in os.walk(src))
        print(f"{total} files in the tree; recovered whole (partial files written)\n")
        print("| writer | pipe = file | cut | pyx --salvage | bsdtar | 7z |")
        print("|---|---|---|---|---|---|")
        for name, command in WRITERS.items():
            archive = os.path.join(work, "a.zip")
            if os.path.exists(archive):
                os.remove(archive)
            if run(command.format(out=archive), cwd=src).returncode != 0:
                continue
            on_file = run(f"{pyx} test {archive}").stdout.splitlines()[:-1]
            on_pipe = run(f"cat {archive} | {pyx} test -").stdout.splitlines()[:-1]
            same = "yes" if on_file == on_pipe else "NO"
            data = open(archive, "rb").read()
            for percent in (10, 50, 90):
                cut = os.path.join(work, "cut.zip")
                with open(cut, "wb") as f:
                    f.write(data[: len(data) * percent // 100])
                cells = []
                for tool, line in (
                    ("pyx", f"{pyx} extract -q --salvage {cut} -d {{out}}"),
                    ("bsdtar", f"bsdtar -xf {cut} -C {{out}}"),
                    ("7z", f"7z x -y -bd -o{{out}} {cut}"),
                ):
                    out = os.path.join(work, "out-" + tool)
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    run(line.format(out=out))
                    whole, partial = recovered(src, out)
                    cells.append(f"{whole} ({partial})")
                print(f"| {name} | {same} | {percent} % | " + " | ".join(cells) + " |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
