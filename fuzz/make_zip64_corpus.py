#!/usr/bin/env python3
"""Writes the ZIP64 seeds of the fuzz corpus: fuzz/corpus/zip64-*.

The same layout as make_corpus.py's seeds (an archive, then the 8-byte
trailer), so both fuzz targets read them; small enough to commit.  Some are
written by real tools (Info-ZIP zip -fz, from files and from standard input;
Python's zipfile with force_zip64, seekable and streamed; bsdtar's zip64
option), the rest built here with every ZIP64 record (the ZIP64 end record,
its locator, the 0x0001 extra field in both headers, 8-byte data
descriptors) and then altered, each with a line saying what was altered.

Run it from anywhere: python3 fuzz/make_zip64_corpus.py.  It rewrites only
the zip64-* seeds; make_corpus.py leaves them alone.
"""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib

import make_corpus

OUT = make_corpus.OUT
DATE = make_corpus.DATE
MTIME = make_corpus.MTIME
TEXT = make_corpus.TEXT

# Trailers as fuzz_archive_api.cpp reads them: open flags, name-buffer mode, seed lo,
# seed hi, read mode, read mode / lookup order, flags, read_at failure count.
TRAILERS = [
    bytes([0, 1, 0x11, 0x22, 4, 0, 0x60, 0]),   # every check; raw readers and seeks
    bytes([0, 2, 0x33, 0x44, 1, 1, 0x17, 0]),   # two readers, survivor, source, descriptor
    bytes([7, 3, 0x55, 0x66, 2, 0, 0xEC, 5]),   # no checks; failing source after 5 reads
]

seeds = {}


def add(name, archive, trailers=TRAILERS):
    for i, trailer in enumerate(trailers):
        seeds[f"zip64-{name}-{i}"] = archive + trailer


def zip64_extra(*values):
    """The 0x0001 field: 8-byte values, and a 4-byte disk number when five are given."""
    body = b"".join(struct.pack("<Q", v) for v in values[:3])
    if len(values) > 3:
        body += struct.pack("<I", values[3])
    return struct.pack("<HH", 1, len(body)) + body


def hand_built(entries, zip64_local=True, descriptor=False, prefix=b""):
    """A ZIP64 archive with every classic size, offset and count at its marker.

    entries: (name, data, method).  Returns the bytes and the offsets of the
    ZIP64 end record, the locator and the end record."""
    out = bytearray(prefix)
    central = bytearray()
    for name, data, method in entries:
        packed = zlib.compress(data)[2:-4] if method == 8 else data
        crc = zlib.crc32(data)
        offset = len(out) - len(prefix)
        flags = 0x08 if descriptor else 0
        local_extra = zip64_extra(len(data), len(packed)) if zip64_local else b""
        local_sizes = 0xFFFFFFFF if zip64_local else 0
        out += struct.pack("<IHHHIIIIHH", 0x04034B50, 45, flags, method,
                           0x52CF6DDD, 0 if descriptor else crc, local_sizes, local_sizes,
                           len(name), len(local_extra)) + name + local_extra + packed
        if descriptor:
            out += struct.pack("<IIQQ", 0x08074B50, crc, len(packed), len(data))
        extra = zip64_extra(len(data), len(packed), offset, 0)
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x032D, 45, flags, method,
                               0x52CF6DDD, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra),
                               0, 0xFFFF, 0, 0x81A40000, 0xFFFFFFFF) + name + extra
    directory = len(out) - len(prefix)
    out += central
    z64 = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x032D, 45, 0, 0, len(entries),
                       len(entries), len(central), directory)
    locator = len(out)
    out += struct.pack("<IIQI", 0x07064B50, 0, z64 - len(prefix), 1)
    end = len(out)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                       0xFFFFFFFF, 0)
    return bytes(out), z64, locator, end


def patch(data, offset, fmt, value):
    return make_corpus.patch(data, offset, fmt, value)


def handmade():
    two = [(b"zip64.txt", TEXT, 8), (b"stored.bin", bytes(range(200)), 0)]
    base, z64, loc, end = hand_built(two)
    add("hand", base)
    add("hand-descriptors", hand_built(two, zip64_local=False, descriptor=True)[0])
    add("hand-prefix", hand_built(two, prefix=b"#!/bin/sh\nexit 0\n")[0])
    add("hand-empty", hand_built([])[0], TRAILERS[:1])
    # The locator points one byte early: no ZIP64 end record signature there.
    add("locator-early", patch(base, loc + 8, "<Q", z64 - 1), TRAILERS[:1])
    # The locator points past the end of the file.
    add("locator-outside", patch(base, loc + 8, "<Q", 1 << 40), TRAILERS[:1])
    # The locator says the archive spans two disks.
    add("locator-disks", patch(base, loc + 16, "<I", 2), TRAILERS[:1])
    # The ZIP64 end record's signature broken.
    add("end64-signature", patch(base, z64, "<I", 0x06064B51), TRAILERS[:1])
    # Its record size below the fixed part, and huge.
    add("end64-size-small", patch(base, z64 + 4, "<Q", 10), TRAILERS[:1])
    add("end64-size-huge", patch(base, z64 + 4, "<Q", 1 << 62), TRAILERS[:1])
    # An entry count that cannot fit in the directory's bytes.
    add("end64-count-huge", patch(patch(base, z64 + 24, "<Q", 1 << 40), z64 + 32, "<Q", 1 << 40),
        TRAILERS[:1])
    # Counts on this disk and in total that disagree.
    add("end64-counts-differ", patch(base, z64 + 24, "<Q", 1), TRAILERS[:1])
    # The directory's offset past the end records, and its size over them.
    add("end64-offset-outside", patch(base, z64 + 48, "<Q", 1 << 33), TRAILERS[:1])
    add("end64-size-over", patch(base, z64 + 40, "<Q", z64 + 30), TRAILERS[:1])
    # The first central extra field holds the two sizes only: the offset it
    # is marked to hold is missing (the field's length says 16).
    first = base.index(b"PK\x01\x02")
    extra_at = first + 46 + len(two[0][0])
    add("extra-missing-offset", patch(base, extra_at + 2, "<H", 16), TRAILERS[:1])
    # The first central extra field's length runs past the header's extra.
    add("extra-cut", patch(base, extra_at + 2, "<H", 200), TRAILERS[:1])
    # The first entry's ZIP64 offset beyond the directory.
    add("extra-offset-outside", patch(base, extra_at + 20, "<Q", 1 << 36), TRAILERS[:1])
    # Sizes beyond the file in the first entry's central ZIP64 field.
    add("extra-size-huge", patch(patch(base, extra_at + 4, "<Q", 1 << 45), extra_at + 12, "<Q",
                                 1 << 44), TRAILERS[:1])


def classic(entries, comment=b""):
    """A classic archive by Python's zipfile: entries (name, data, method)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=DATE)
            info.compress_type = zipfile.ZIP_DEFLATED if method == 8 else zipfile.ZIP_STORED
            z.writestr(info, data)
        z.comment = comment
    return buf.getvalue()


def ends():
    """Archive ends the format allows in more than one shape, and cut files."""
    two = [(b"zip64.txt", TEXT, 8), (b"stored.bin", bytes(range(200)), 0)]
    # Every classic field marked, disk numbers too (as 3MF files end), with
    # extensible data in the ZIP64 end record and foreign data in front.
    prefix = b"#!/bin/sh\nexit 0\n"
    base, z64, loc, end = hand_built(two, prefix=prefix)
    ext = struct.pack("<HI", 1, 8) + b"\x01\x02\x03\x04\x05\x06\x07\x08"
    grown = base[:z64] + patch(base[z64:loc], 4, "<Q", 44 + len(ext)) + ext + base[loc:]
    grown = patch(grown, loc + len(ext) + 8, "<Q", z64 - len(prefix))
    add("ends-extensible-prefix", grown)
    # The last name ends in a locator's signature and 16 bytes, just before
    # the end record.
    name = "n" + (b"PK\x06\x07" + struct.pack("<IQI", 0, 10, 1)).decode("latin-1")
    add("ends-locator-in-name", classic([("a.txt", TEXT, 8), (name, b"gamma", 0)]))
    # An end record in the comment whose directory is not there.
    fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0)
    add("ends-record-in-comment", classic([("a.txt", TEXT, 8)], comment=fake))
    # A local extra field claiming more than the header holds.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info = zipfile.ZipInfo("a.txt", date_time=DATE)
        info.extra = struct.pack("<HH", 0xCAFE, 2) + b"ok"
        z.writestr(info, TEXT)
        z.writestr(zipfile.ZipInfo("b.txt", date_time=DATE), b"beta")
    add("ends-local-extra-cut", patch(buf.getvalue(), 30 + 5 + 2, "<H", 9), TRAILERS[:1])
    whole = classic([("a.txt", TEXT, 8), ("b.txt", bytes(range(256)) * 4, 0)])
    # Cut short: no end record, a local header at the start.
    add("ends-cut-half", whole[:len(whole) // 2])
    add("ends-cut-header", whole[:12], TRAILERS[:1])


def py_zip64(stream):
    buf = io.BytesIO()
    target = buf
    if stream:
        # Unseekable: zipfile writes data descriptors, with 8-byte sizes.
        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buf.write(b)

        target = Unseekable()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in (("forced.txt", TEXT), ("empty", b""), ("dir/x.bin", bytes(300))):
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            with zf.open(info, "w", force_zip64=True) as f:
                f.write(data)
    return buf.getvalue()


def tool_seeds():
    add("python-forced", py_zip64(False))
    add("python-forced-streamed", py_zip64(True))
    tmp = tempfile.mkdtemp(prefix="pyx-corpus64-")
    try:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "dir"))
        for name, data in {"hello.txt": TEXT, "dir/deep.txt": b"deep\n" * 20}.items():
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

        run("infozip-fz", "zip", "zip -q -fz -r {out} .")
        run("infozip-fz-stdin", "zip", "cat hello.txt | zip -q -fz {out} -")
        # Written to a pipe, zip 3.0 -fz marks the directory offset for ZIP64
        # but writes no ZIP64 end record: a broken archive met in the wild.
        run("infozip-fz-piped", "zip", "cat hello.txt | zip -q -fz - - | cat > {out}")
        run("bsdtar", "bsdtar", "bsdtar --format zip --options zip:zip64 -cf {out} .")
    finally:
        shutil.rmtree(tmp)


def main():
    handmade()
    ends()
    tool_seeds()
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        if name.startswith("zip64-"):
            os.remove(os.path.join(OUT, name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds, {sum(map(len, seeds.values()))} bytes, to {OUT}")


if __name__ == "__main__":
    main()
