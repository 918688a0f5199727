"""Archives for the tests, made at test time by the tools that write them."""
import os
import shutil
import subprocess
import zipfile

import pytest

SOURCE_DIR = os.environ.get("PYX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

TEXT = "".join("Line %d: the quick brown fox jumps over the lazy dog.\n" % i for i in range(60))


def make_tree(root):
    """The tree the interop archives hold (as the library's interop tests make it)."""
    tree = os.path.join(root, "tree")
    os.makedirs(os.path.join(tree, "dir", "sub"))
    os.makedirs(os.path.join(tree, "emptydir"))
    files = {
        "hello.txt": TEXT.encode(),
        "empty.txt": b"",
        "dir/nested.txt": b"nested\n",
        "dir/sub/Mixed Case.TXT": b"Mixed case and a space.\n",
    }
    big = bytearray()
    state = 12345
    while len(big) < (1 << 20):
        for _ in range(4096):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            big.append(state >> 24)
        big += TEXT.encode()
    files["big.bin"] = bytes(big[: 1 << 20])
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    for dirpath, dirnames, filenames in os.walk(tree):
        for name in dirnames + filenames:
            when = 1623764759 if name == "hello.txt" else 1623764758
            os.utime(os.path.join(dirpath, name), (when, when))
    os.utime(tree, (1623764758, 1623764758))
    return tree


# name, tool that must be on PATH (None: this interpreter's zipfile), shell command.
MAKERS = [
    ("infozip-stored", "zip", "zip -q -0 -r {out} ."),
    ("infozip-fast", "zip", "zip -q -1 -r {out} ."),
    ("infozip-best", "zip", "zip -q -9 -r {out} ."),
    ("infozip-comments", "zip",
     "zip -q {out} hello.txt dir/nested.txt empty.txt && printf 'first entry\\nsecond entry\\n' "
     "| zip -q -c {out} hello.txt dir/nested.txt && printf 'archive comment\\n' | zip -q -z {out}"),
    ("infozip-streamed", "zip", "zip -q -r - . | cat > {out}"),
    ("infozip-prefixed", "zip",
     "zip -q -r {out}.part . && (printf '#!/bin/sh\\nexit 0\\n'; cat {out}.part) > {out}"),
    ("zipfile-stored", None, "stored"),
    ("zipfile-deflated", None, "deflated"),
    ("zipfile-bzip2", None, "bzip2"),
    ("zipfile-lzma", None, "lzma"),
    ("zipfile-empty", None, "empty"),
    ("jar", "jar", "jar cf {out} ."),
    ("jar-stored", "jar", "jar cf0 {out} ."),
    ("bsdtar", "bsdtar", "bsdtar --format zip -cf {out} ."),
    ("bsdtar-stored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf {out} ."),
    ("7z-deflate", "7z", "7z a -tzip -mm=Deflate {out} ."),
    ("7z-deflate64", "7z", "7z a -tzip -mm=Deflate64 {out} ."),
    ("7z-bzip2", "7z", "7z a -tzip -mm=BZip2 {out} ."),
]

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


def write_with_zipfile(kind, tree, out):
    with zipfile.ZipFile(out, "w", METHODS.get(kind, zipfile.ZIP_STORED)) as zf:
        if kind == "empty":
            return
        zf.comment = b"written by zipfile"
        for dirpath, dirnames, filenames in sorted(os.walk(tree)):
            dirnames.sort()
            for name in sorted(dirnames) + sorted(filenames):
                path = os.path.join(dirpath, name)
                zf.write(path, os.path.relpath(path, tree))
        info = zipfile.ZipInfo("notes/commented.txt", (2020, 2, 29, 23, 59, 58))
        info.comment = b"an entry comment"
        info.compress_type = METHODS[kind]
        zf.writestr(info, b"commented entry\n" * 10)


def make_archive(maker, tmp):
    name, tool, command = maker
    if tool and shutil.which(tool) is None:
        pytest.skip("%s is not installed" % tool)
    tree = make_tree(tmp)
    out = os.path.join(tmp, name + ".zip")
    if tool is None:
        write_with_zipfile(command, tree, out)
    else:
        # The tools run as they are: a sanitizer's runtime preloaded for this
        # interpreter is not for them.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(command.format(out=out), shell=True, cwd=tree, check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def pytest_configure(config):
    config.addinivalue_line("markers", "dask: needs Dask's distributed scheduler")


@pytest.fixture(scope="session")
def archives(tmp_path_factory):
    """maker name -> path, made once per session."""
    made = {}

    def get(maker):
        if maker[0] not in made:
            made[maker[0]] = make_archive(maker, str(tmp_path_factory.mktemp(maker[0])))
        return made[maker[0]]
    return get


@pytest.fixture(scope="session")
def sample(archives):
    """A deflated archive of the tree, by Info-ZIP zip (or zipfile without it)."""
    maker = MAKERS[1] if shutil.which("zip") else MAKERS[7]
    return archives(maker)
