#!/usr/bin/env python3
"""Python's zipfile on the benchmark workloads; prints the same sums as the
other programs (see common.h).  zipfile checks each entry's CRC-32 when a read
reaches its end and raises on a mismatch, so the recorded CRC of an entry read
whole is the CRC of the bytes delivered.  Lookups use getinfo, exact names."""
import sys
import zipfile
import zlib

MASK64 = (1 << 64) - 1


def raw_name(info):
    return info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')


def extract(path):
    entries = size = crc = 0
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            with zf.open(info) as f:
                data = f.read()
            if len(data) != info.file_size:
                sys.exit(f'zipfile: {info.filename}: size wrong')
            entries += 1
            size += len(data)
            crc += info.CRC
    print(f'entries={entries} bytes={size & MASK64} crc={crc & MASK64}')


def listing(path):
    entries = size = csize = crc = names = 0
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            entries += 1
            size += info.file_size
            csize += info.compress_size
            crc += info.CRC
            names += zlib.crc32(raw_name(info))
    print(f'entries={entries} bytes={size & MASK64} csize={csize & MASK64} '
          f'crc={crc & MASK64} names={names & MASK64}')


def lookup(path, names_file):
    with open(names_file, encoding='utf-8') as f:
        names = f.read().splitlines()
    entries = size = csize = crc = 0
    with zipfile.ZipFile(path) as zf:
        for name in names:
            info = zf.getinfo(name)
            entries += 1
            size += info.file_size
            csize += info.compress_size
            crc += info.CRC
    print(f'entries={entries} bytes={size & MASK64} csize={csize & MASK64} crc={crc & MASK64}')


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == 'extract':
        extract(path)
    elif mode == 'list':
        listing(path)
    elif mode == 'lookup':
        lookup(path, sys.argv[3])
    else:
        sys.exit(f'zipfile: unknown mode {mode}')


if __name__ == '__main__':
    main()
