#!/usr/bin/env python3
"""The other side of test_zip64_interop: makes the many-file tree the tools
archive, writes Python's own ZIP64 archive, and reads every archive with
zipfile, the oracle pyx is compared with.

  zip64_oracle.py tree DIR COUNT
      makes COUNT small files under DIR/files (in subdirectories of 1,000),
      once: a second call finds DIR/done and returns; concurrent calls wait
      for the first.
  zip64_oracle.py make COUNT
      writes to standard output (a pipe: zipfile cannot seek, so it writes
      data descriptors) a zipfile archive of COUNT entries, each forced to
      ZIP64 sizes (force_zip64=True), deflated and stored in turn.
  zip64_oracle.py list ARCHIVE LISTING [EVERY]
      writes LISTING, one line an entry, and the bytes of every EVERY-th
      entry (and the last):
        archive ENTRIES
        entry INDEX NAME METHOD FLAGS CRC CSIZE USIZE DATA
      NAME and DATA in hex, DATA "-" when not sampled (or empty).
"""

import fcntl
import os
import sys
import zipfile
import zlib


def content(i):
    # Small, different, some empty and some compressible.
    if i % 50 == 0:
        return b""
    return (b"file %d\n" % i) * (1 + i % 7)


def tree(root, count):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(root, "done")
        if os.path.exists(done):
            return
        files = os.path.join(root, "files")
        for i in range(count):
            sub = os.path.join(files, "d%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%05d.txt" % i), "wb") as f:
                f.write(content(i))
            os.utime(os.path.join(sub, "f%05d.txt" % i), (1623764758, 1623764758))
        with open(done, "w") as f:
            f.write("%d\n" % count)


def make(count):
    out = sys.stdout.buffer
    assert not out.seekable(), "standard output must be a pipe"
    with zipfile.ZipFile(out, "w") as zf:
        for i in range(count):
            info = zipfile.ZipInfo("py/%05d.txt" % i, (2021, 6, 15, 13, 45, 58))
            info.compress_type = zipfile.ZIP_DEFLATED if i % 2 == 0 else zipfile.ZIP_STORED
            with zf.open(info, "w", force_zip64=True) as f:
                f.write(content(i))


def listing(archive, out, every):
    with zipfile.ZipFile(archive) as zf, open(out, "w") as f:
        entries = zf.infolist()
        f.write("archive %d\n" % len(entries))
        for i, e in enumerate(entries):
            data = "-"
            if i % every == 0 or i == len(entries) - 1:
                data = zf.read(e).hex() or "-"
            stored = e.orig_filename.encode("utf-8" if e.flag_bits & 0x800 else "cp437")
            f.write("entry %d %s %d %d %d %d %d %s\n" % (
                i, stored.hex(), e.compress_type, e.flag_bits, e.CRC, e.compress_size,
                e.file_size, data))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "tree":
        tree(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "make":
        make(int(sys.argv[2]))
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "list":
        listing(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else 997)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
