#!/usr/bin/env python3
"""Writes a one-entry ZIP archive whose entry is compressed by a command-line
tool, for methods that no archiver here writes into ZIP archives.

    method_zip.py zstd|xz INPUT OUTPUT

zstd: the zstd CLI's frame as method 93 (7-Zip and bsdtar here do not write
zstd entries).  xz: the xz CLI's stream as method 95 (7-Zip writes these too;
this is a second producer).  The headers are the usual ones: CRC-32 and both
sizes in the local and the central header, no extra fields.
"""

import struct
import subprocess
import sys
import zlib

TOOLS = {
    "zstd": (93, ["zstd", "-q", "-c", "-19"]),
    "xz": (95, ["xz", "-q", "-c", "-6"]),
}


def main():
    tool, source, target = sys.argv[1:4]
    method, command = TOOLS[tool]
    with open(source, "rb") as f:
        data = f.read()
    packed = subprocess.run(command + [source], check=True, capture_output=True).stdout
    name = b"data"
    crc = zlib.crc32(data)
    dos_time, dos_date = (13 << 11) | (45 << 5) | 29, ((2021 - 1980) << 9) | (6 << 5) | 15
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, dos_time, dos_date, crc,
                        len(packed), len(data), len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, dos_time, dos_date,
                          crc, len(packed), len(data), len(name), 0, 0, 0, 0, 0, 0) + name
    offset = len(local) + len(packed)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), offset, 0)
    with open(target, "wb") as f:
        f.write(local + packed + central + end)


if __name__ == "__main__":
    main()
