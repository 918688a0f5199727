#!/usr/bin/env python3
"""The other side of test_interop: Python's zipfile writes some of the archives
and reads every one of them, as the oracle pyx is compared with.

  interop_oracle.py make KIND ARCHIVE    (run inside the source tree)
      writes ARCHIVE with zipfile: KIND is stored, deflated or empty.
  interop_oracle.py list ARCHIVE OUTDIR
      writes OUTDIR/listing.txt and each entry's extracted bytes as OUTDIR/N.bin.

listing.txt, one record a line, bytes as hex ("-" when empty):
  archive ENTRIES PREFIX COMMENT
  entry INDEX NAME MADEBY NEEDED FLAGS METHOD DOSTIME CRC CSIZE USIZE DISK
        INTERNAL EXTERNAL EXTRA COMMENT LOCALEXTRA DATA
PREFIX is the foreign data in front of the archive (zipfile's concat), DOSTIME
the DOS date in the high 16 bits and the time in the low 16, LOCALEXTRA the
local header's extra field, DATA "data" when N.bin was written, otherwise
"unsupported" (a method zipfile cannot decompress).
"""

import os
import struct
import sys
import zipfile


def hexed(b):
    return b.hex() if b else "-"


def dos_time(date_time):
    # zipfile breaks the DOS fields down without loss, so they pack back exactly.
    y, mo, d, h, mi, s = date_time
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


def make(kind, archive):
    comp = zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(archive, "w", comp) as zf:
        if kind == "empty":
            return
        zf.comment = b"written by zipfile, " + kind.encode()
        for root, dirs, files in sorted(os.walk(".")):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.relpath(os.path.join(root, name), ".")
                zf.write(path)
        info = zipfile.ZipInfo("notes/commented.txt", (2020, 2, 29, 23, 59, 58))
        info.comment = b"an entry comment"
        info.compress_type = comp
        zf.writestr(info, b"commented entry\n" * 10)


def listing(archive, outdir):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    with zipfile.ZipFile(archive) as zf, open(archive, "rb") as raw:
        entries = zf.infolist()
        lines.append(f"archive {len(entries)} {concat_of(raw)} {hexed(zf.comment)}")
        for i, e in enumerate(entries):
            # header_offset already counts the foreign data in front.
            raw.seek(e.header_offset)
            local = raw.read(30)
            name_len, extra_len = struct.unpack("<HH", local[26:30])
            raw.seek(e.header_offset + 30 + name_len)
            local_extra = raw.read(extra_len)
            try:
                data = zf.read(e)
                with open(os.path.join(outdir, f"{i}.bin"), "wb") as f:
                    f.write(data)
                state = "data"
            except NotImplementedError:
                state = "unsupported"
            made_by = (e.create_system << 8) | e.create_version
            # The name as stored: zipfile decoded it as UTF-8 (flag bit 11) or
            # cp437, both of which encode back to the same bytes.
            stored = e.orig_filename.encode("utf-8" if e.flag_bits & 0x800 else "cp437")
            lines.append(" ".join(str(x) for x in [
                "entry", i, hexed(stored),
                made_by, e.extract_version, e.flag_bits, e.compress_type, dos_time(e.date_time),
                e.CRC, e.compress_size, e.file_size, e.volume, e.internal_attr, e.external_attr,
                hexed(e.extra), hexed(e.comment), hexed(local_extra), state]))
    with open(os.path.join(outdir, "listing.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def concat_of(raw):
    """Foreign data in front: where the end record is, less where it says the
    directory ends."""
    raw.seek(0, 2)
    size = raw.tell()
    raw.seek(max(0, size - 65557))
    tail = raw.read()
    at = tail.rindex(b"PK\x05\x06")
    end_pos = size - len(tail) + at
    dir_size, dir_offset = struct.unpack("<II", tail[at + 12:at + 20])
    return end_pos - dir_size - dir_offset


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "list":
        listing(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
