#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus into fuzz/corpus/.

Each seed is an archive followed by the target's 8-byte parameter trailer
(buffer-size modes, read-size seed and mode, flags, comment-buffer mode; see
fuzz_classic.cpp).  The archives are small: some written by Info-ZIP zip, jar,
bsdtar and 7z from a tiny tree (a tool that is missing is skipped), the rest
built here with Python's zipfile and then altered byte by byte, each with a
line saying what was altered and which path of the reader it leads to.

Run it from anywhere: python3 fuzz/make_corpus.py.  The seeds are committed;
run it again only to change them.
"""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
DATE = (2021, 6, 15, 13, 45, 58)
MTIME = 1623764758  # 2021-06-15 13:45:58 UTC

# Trailers: (name mode, extra mode, comment mode, seed lo, seed hi, read mode,
# flags, global comment mode).  Modes are those of pickSize and readLength.
TRAILERS = [
    bytes([1, 1, 1, 0x11, 0x22, 4, 0x00, 1]),  # room for terminators, random reads
    bytes([2, 3, 2, 0x33, 0x44, 0, 0x0B, 2]),  # exact sizes, 1-byte reads, interleave + reopen
    bytes([3, 4, 6, 0x55, 0x66, 5, 0x3F, 3]),  # short buffers, mixed reads, every flag
]

seeds = {}

# A raw deflate stream, bit by bit as tests/archive/test_inflate_paths.cpp writes it
# (incompleteCodeSet there).
INCOMPLETE_CODES = "05c081000000008020b6fda50e10"


def add(name, archive, trailers=TRAILERS):
    for i, trailer in enumerate(trailers):
        seeds[f"{name}-{i}"] = archive + trailer


def py_zip(entries, comment=b"", compression=zipfile.ZIP_DEFLATED, stream=False):
    """entries: (name, data, dict of ZipInfo attributes)."""
    buf = io.BytesIO()
    target = buf
    if stream:
        # A non-seekable output makes zipfile write data descriptors (bit 3).
        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buf.write(b)

        target = Unseekable()
    with zipfile.ZipFile(target, "w", compression) as zf:
        zf.comment = comment
        for name, data, attrs in entries:
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = attrs.pop("compress_type", compression)
            for k, v in attrs.items():
                setattr(info, k, v)
            zf.writestr(info, data)
    return buf.getvalue()


def patch(data, offset, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def central(data):
    """Offset of the first central header."""
    return data.index(b"PK\x01\x02")


def end_record(data):
    return data.rindex(b"PK\x05\x06")


TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 8


def handmade():
    base = py_zip([("hello.txt", TEXT, {}), ("stored.txt", b"stored bytes\n",
                   {"compress_type": zipfile.ZIP_STORED}), ("dir/", b"", {}), ("empty", b"", {})],
                  comment=b"archive comment")
    add("python-mixed", base)
    add("python-stored", py_zip([("a", b"abc", {}), ("b/c", TEXT, {})], compression=zipfile.ZIP_STORED))
    add("python-descriptor", py_zip([("streamed.txt", TEXT, {}), ("s2", b"x" * 300, {})], stream=True))
    # An entry comment and extra fields: a 20-byte local extra field, a central one.
    add("python-extra", py_zip([("extra.txt", TEXT, {"extra": b"\x55\x54\x10\x00" + bytes(range(16)),
                                                      "comment": b"entry comment"})]))
    # 100 bytes of foreign data in front, offsets not adjusted.
    add("prefix-100", b"#!/bin/sh\n" + b"x" * 89 + b"\n" + base)
    # Nothing but an end record, after foreign data: an empty archive.
    add("empty-with-prefix", b"stub" * 25 + py_zip([]))
    # Nothing but an end record at file position 0.
    add("empty", py_zip([]), TRAILERS[:1])
    add("empty-commented", py_zip([], comment=b"just a comment"), TRAILERS[:1])
    # Method 12 (bzip2): refused at open.
    add("bzip2", py_zip([("b.txt", TEXT, {})], compression=zipfile.ZIP_BZIP2), TRAILERS[:1])
    # Two entries equal but for case, for the lookups.
    add("case-pair", py_zip([("Docs/README", b"upper", {}), ("docs/readme", b"lower", {})]))
    # A stored name holding a zero byte, and one of 300 bytes.
    # (zipfile cuts names at a zero byte, so the byte is put in afterwards.)
    odd = py_zip([("a\x01b", b"nul", {}), ("n" * 300, b"long", {})])
    add("odd-names", odd.replace(b"a\x01b", b"a\x00b"))

    one = py_zip([("one.txt", TEXT, {})])
    c = central(one)
    # Central uncompressed size one larger: the deflate stream ends first.
    add("deflate-short-stream", patch(patch(one, c + 24, "<I", len(TEXT) + 1), 22, "<I", len(TEXT) + 1))
    # The same with a wrong CRC in both headers: the stream's end brings the verdict.
    short = patch(patch(one, c + 24, "<I", len(TEXT) + 1), 22, "<I", len(TEXT) + 1)
    add("deflate-short-stream-crc", patch(patch(short, c + 16, "<I", 0x12345678), 14, "<I", 0x12345678))
    # An incomplete set of literal/length codes ('A' and the end get 2-bit
    # codes, half the code space unused) decoding to "AAA": ISA-L reads it,
    # zlib refuses it, and a seeking reader must come to ISA-L's verdict.
    incomplete = bytes.fromhex(INCOMPLETE_CODES)
    inc = py_zip([("inc.txt", incomplete, {"compress_type": zipfile.ZIP_STORED})])
    c = central(inc)
    for at in (8, c + 10):
        inc = patch(inc, at, "<H", 8)
    for crc_at, size_at in ((14, 22), (c + 16, c + 24)):
        inc = patch(patch(inc, crc_at, "<I", zlib.crc32(b"AAA")), size_at, "<I", 3)
    add("deflate-incomplete-codes", inc)
    # Central uncompressed size 100: delivery stops there.
    add("deflate-long-stream", patch(patch(one, c + 24, "<I", 100), 22, "<I", 100))
    # Central compressed size 10 (local too): the data ends early (Z_BUF_ERROR).
    add("deflate-cut", patch(patch(one, c + 20, "<I", 10), 18, "<I", 10))
    # The CRC changed in both headers: a CRC mismatch at close.
    add("crc-mismatch", patch(patch(one, c + 16, "<I", 0xDEADBEEF), 14, "<I", 0xDEADBEEF))
    # The first deflate byte made a reserved block type: Z_DATA_ERROR.
    add("deflate-bad-block", patch(one, 30 + len("one.txt"), "<B", 0x07))
    # Local name length differs from the central one: refused at open.
    add("local-name-length", patch(one, 26, "<H", 3))
    # Entry count 0 in the end record: the walk goes on until a header fails.
    e = end_record(one)
    add("count-zero", patch(patch(one, e + 8, "<H", 0), e + 10, "<H", 0))
    # DOS date-time 0 in the central header (month 0 breaks down as 0xFFFFFFFF).
    add("dos-zero", patch(one, c + 12, "<I", 0))
    # A second end record hidden in the comment of the first: the later one wins.
    inner = py_zip([("inner", b"inner", {})])
    add("end-in-comment", py_zip([("outer", b"outer", {})], comment=inner[end_record(inner):]))

    # Forty entries: the lookup index outgrows its first bucket table.
    add("forty-entries", py_zip([(f"f{i:02}", b"%d" % i, {}) for i in range(40)]), TRAILERS[:1])
    # 530 central headers with two-letter names, all pointing at one stored
    # local header (only its name length is compared): enough names to make the
    # lookup index grow its probing table, in 26 KB.
    local = struct.pack("<IHHHIIIIHH", 0x04034B50, 10, 0, 0, 0, zlib.crc32(b"x"), 1, 1, 2, 0) + b"aa" + b"x"
    names = [bytes([a, b]) for a in range(0x61, 0x7B) for b in range(0x61, 0x7B)][:530]
    directory = b"".join(struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, zlib.crc32(b"x"),
                                     1, 1, 2, 0, 0, 0, 0, 0, 0) + n for n in names)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(directory), len(local), 0)
    add("530-entries", local + directory + end, TRAILERS[:1])

    # The same with 1400 three-letter names: a 68 KB directory, larger than
    # pyx's first directory window.  (Longer than .ci/fuzz's -max_len: the
    # regression driver replays it whole.)
    names3 = [bytes([a, b, c]) for a in range(0x61, 0x7B) for b in range(0x61, 0x7B)
              for c in range(0x61, 0x64)][:1400]
    local3 = struct.pack("<IHHHIIIIHH", 0x04034B50, 10, 0, 0, 0, zlib.crc32(b"x"), 1, 1, 3, 0) + b"aaa" + b"x"
    directory3 = b"".join(struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, zlib.crc32(b"x"),
                                      1, 1, 3, 0, 0, 0, 0, 0, 0) + n for n in names3)
    end3 = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names3), len(names3), len(directory3), len(local3), 0)
    add("1400-entries", local3 + directory3 + end3, TRAILERS[:1])

    st = py_zip([("s.bin", bytes(range(256)) * 2, {})], compression=zipfile.ZIP_STORED)
    cs = central(st)
    # Stored, both sizes 3 MiB in both headers, data cut by the end of the
    # file; read 64 KiB or 2 MiB at a time (read mode 3): the straight reads
    # into the caller's buffer, capped at 1 MiB, come up short.
    huge = st
    for off, field in ((cs + 20, "<I"), (cs + 24, "<I"), (18, "<I"), (22, "<I")):
        huge = patch(huge, off, field, 3 << 20)
    add("stored-huge-claim", huge, [bytes([1, 1, 1, 0x10, 0x20, 3, 0x00, 1]),
                                     bytes([1, 1, 1, 0x11, 0x20, 3, 0x01, 1])])
    # Stored, central compressed size smaller than the uncompressed size.
    add("stored-short", patch(patch(st, cs + 20, "<I", 100), 18, "<I", 100))


def tool_seeds():
    tmp = tempfile.mkdtemp(prefix="pyx-corpus-")
    try:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "dir", "sub"))
        files = {"hello.txt": TEXT, "empty": b"", "dir/sub/deep.txt": b"deep\n" * 20}
        for name, data in files.items():
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        for root, dirs, names in os.walk(tree):
            for n in dirs + names:
                os.utime(os.path.join(root, n), (MTIME, MTIME))

        def run(name, tool, command):
            if shutil.which(tool) is None:
                print(f"skipped {name}: no {tool}")
                return
            out = os.path.join(tmp, name + ".zip")
            subprocess.run(command.format(out=out), shell=True, cwd=tree, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                add(name, f.read())

        run("infozip-9", "zip", "zip -q -9 -r {out} .")
        run("infozip-stored", "zip", "zip -q -0 -r {out} .")
        run("infozip-streamed", "zip", "zip -q -r - . | cat > {out}")
        run("infozip-adjusted", "zip", "zip -q -r {out}.z . && (printf 'stub\\n'; cat {out}.z) > {out}"
            " && zip -q -A {out}")
        run("jar", "jar", "jar cf {out} .")
        run("bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .")
        run("7z-deflate", "7z", "7z a -tzip -mm=Deflate {out} .")
        run("7z-deflate64", "7z", "7z a -tzip -mm=Deflate64 {out} .")
    finally:
        shutil.rmtree(tmp)


def main():
    handmade()
    tool_seeds()
    if os.path.isdir(OUT):
        # The zip64-* seeds are make_zip64_corpus.py's, the crypto-* ones
        # make_crypto_corpus.py's.
        for name in os.listdir(OUT):
            if not name.startswith(("zip64-", "crypto-")):
                os.remove(os.path.join(OUT, name))
    os.makedirs(OUT, exist_ok=True)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds, {sum(map(len, seeds.values()))} bytes, to {OUT}")


if __name__ == "__main__":
    main()
