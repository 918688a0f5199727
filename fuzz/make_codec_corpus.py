#!/usr/bin/env python3
"""Writes the codec fuzz target's seeds into fuzz/corpus-codec/.

Each seed is the target's 8-byte header (method index, LZMA end-marker flag,
recorded uncompressed size, room and chunk size modes, seed; see
fuzz_codec.cpp) followed by one compressed stream, taken from an archive a
real tool wrote: Python's zipfile (Deflate, BZip2, LZMA), 7-Zip (Deflate64,
LZMA without the end marker, XZ) and the zstd command-line tool (Zstandard,
wrapped by tests/support/method_zip.py).  A tool that is missing is skipped.  The
inputs are small, so the seeds stay small.

Run it from anywhere: python3 fuzz/make_codec_corpus.py.  The seeds are
committed; run it again only to change them.
"""

import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-codec")
METHODS = [8, 9, 12, 14, 95, 93]  # fuzz_codec.cpp's kMethods, by index

# (room mode, chunk mode, seed): one byte at a time, odd sizes, large.
SIZES = [(0, 1, 0x11), (2, 0, 0x22), (4, 4, 0x33)]

TEXT = b"".join(b"line %d of a small file, said %d times\n" % (i % 7, i) for i in range(60))
RUN = b"abc" * 400 + bytes(range(256)) * 4
# A random block twice: matches 33,000 back, past deflate's 32 KiB window.
FAR = random.Random(9).randbytes(33000) * 2
# Words in random order: three bzip2 blocks at level 1 (100,000 bytes each).
_words = random.Random(12)
BLOCKS = b"".join(_words.choice([b"entry ", b"block ", b"stream ", b"magic\n"])
                  for _ in range(48000))[:250000]


def first_entry(archive):
    """(method, flags, uncompressed size, compressed stream) of the first entry."""
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        info = zf.infolist()[0]
    offset = info.header_offset
    name_length, extra_length = struct.unpack_from("<HH", archive, offset + 26)
    start = offset + 30 + name_length + extra_length
    return (info.compress_type, info.flag_bits, info.file_size,
            archive[start:start + info.compress_size])


def python_zip(data, compression):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        zf.writestr("data", data)
    return buf.getvalue()


def tool_zip(command, data, work):
    """Runs command (with {in} and {out}) on data in work; the archive's bytes."""
    source = os.path.join(work, "data")
    target = os.path.join(work, "out.zip")
    if os.path.exists(target):
        os.remove(target)
    with open(source, "wb") as f:
        f.write(data)
    argv = [a.replace("{in}", source).replace("{out}", target) for a in command]
    subprocess.run(argv, check=True, capture_output=True, cwd=work)
    with open(target, "rb") as f:
        return f.read()


# Text and random runs: blocks of several kinds over 300 KB.
_mixed = random.Random(20)
MIXED = b"".join(TEXT * _mixed.randint(1, 40) + _mixed.randbytes(_mixed.randint(0, 9000))
                 for _ in range(40))


def add_points(seeds, name, alter):
    """A Deflate seed decoded again on threads between its access points."""
    method, flags, size, stream = first_entry(python_zip(MIXED, zipfile.ZIP_DEFLATED))
    header = bytes([METHODS.index(method), 4 | alter << 3]) + struct.pack("<I", size)[:3]
    seeds[name] = header + bytes([5, 4, 0x40 + alter]) + stream


def main():
    seeds = {}

    def add(name, archive, expected_method, sizes=SIZES, threads=False):
        method, flags, size, stream = first_entry(archive)
        if method != expected_method:
            sys.exit(f"{name}: the tool wrote method {method}, not {expected_method}")
        index = METHODS.index(method)
        # Threads: decoded again as a reader allowing them, which BZip2 takes
        # from a recorded 1 MiB on.
        extra = 2 if threads else 0
        if threads:
            size = max(size, 1 << 20)
        for i, (room, chunk, seed) in enumerate(sizes):
            header = bytes([index, (1 if flags & 2 else 0) | extra]) + struct.pack("<I", size)[:3]
            seeds[f"{name}-{i}"] = header + bytes([room, chunk, seed]) + stream

    add("python-deflate", python_zip(TEXT, zipfile.ZIP_DEFLATED), 8)
    # Access points every 32 KiB, then threads between them, each point as
    # taken and altered four ways (fuzz_codec.cpp's compareThreaded).
    for alter in range(5):
        add_points(seeds, f"python-deflate-points-{alter}", alter)
    add("python-bzip2", python_zip(TEXT, zipfile.ZIP_BZIP2), 12)
    add("python-lzma", python_zip(TEXT, zipfile.ZIP_LZMA), 14)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_BZIP2, compresslevel=1) as zf:
        zf.writestr("data", BLOCKS)
    add("python-bzip2-threads", buf.getvalue(), 12, threads=True)
    work = tempfile.mkdtemp()
    try:
        if shutil.which("7z"):
            seven = ["7z", "a", "-tzip"]
            add("7z-deflate64", tool_zip(seven + ["-mm=Deflate64", "{out}", "{in}"], TEXT, work), 9)
            add("7z-deflate64-run", tool_zip(seven + ["-mm=Deflate64", "{out}", "{in}"], RUN, work), 9)
            add("7z-deflate64-far", tool_zip(seven + ["-mm=Deflate64", "{out}", "{in}"], FAR, work),
                9, sizes=SIZES[1:2])
            add("7z-lzma-no-marker",
                tool_zip(seven + ["-mm=LZMA:eos=off", "{out}", "{in}"], TEXT, work), 14)
            add("7z-xz", tool_zip(seven + ["-mm=xz", "{out}", "{in}"], TEXT, work), 95)
        if shutil.which("zstd"):
            wrap = [sys.executable, os.path.join(HERE, "..", "tests", "support", "method_zip.py"), "zstd",
                    "{in}", "{out}"]
            add("zstd", tool_zip(wrap, TEXT, work), 93)
            add("zstd-run", tool_zip(wrap, RUN, work), 93)
    finally:
        shutil.rmtree(work)

    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds to {OUT}")


if __name__ == "__main__":
    main()
