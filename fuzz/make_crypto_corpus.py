#!/usr/bin/env python3
"""Writes the encrypted seeds (crypto-*) into fuzz/corpus/.

Each seed is an archive that Info-ZIP zip or 7-Zip writes with the password
"pw", its archive comment set to "pw" by Python's zipfile, then the target's
8-byte trailer.  The archive interface's target takes its password from the
archive's last bytes when the trailer's first byte has bit 3 set (the length
in its high nibble): the comment's 2 bytes give the right password, its last
byte alone a wrong one, and a clear bit none.  A tool that is missing is
skipped.  Run it from anywhere: python3 fuzz/make_crypto_corpus.py.
"""

import os
import shutil
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

TRAILERS = [
    bytes([0x28, 1, 0x11, 0x22, 4, 0, 0x61, 1]),  # "pw", random reads, two readers, seeks, raw
    bytes([0x18, 2, 0x33, 0x44, 0, 5, 0x6B, 2]),  # "w": wrong, 1-byte reads, source and failing
    bytes([0x00, 3, 0x55, 0x66, 5, 1, 0x20, 3]),  # no password
]

COMMANDS = {
    "zipcrypto": ("zip", "zip -q -P pw {out} a.txt b.bin e.txt"),
    "zipcrypto-stdin": ("zip", "zip -q -P pw {out} - < a.txt"),
    "7z-aes256": ("7z", "7z a -bd -tzip -ppw -mem=AES256 {out} a.txt b.bin e.txt"),
    "7z-aes128-stored": ("7z", "7z a -bd -tzip -ppw -mem=AES128 -mm=Copy {out} a.txt e.txt"),
}


def main():
    tmp = tempfile.mkdtemp()
    try:
        with open(os.path.join(tmp, "a.txt"), "w") as f:
            f.write("the quick brown fox jumps over the lazy dog\n" * 40)
        with open(os.path.join(tmp, "b.bin"), "wb") as f:
            f.write(bytes((i * 7919) % 251 for i in range(600)))
        open(os.path.join(tmp, "e.txt"), "w").close()
        for name in os.listdir(OUT):
            if name.startswith("crypto-"):
                os.remove(os.path.join(OUT, name))
        for name, (tool, command) in COMMANDS.items():
            if shutil.which(tool) is None:
                continue
            out = os.path.join(tmp, name + ".zip")
            subprocess.run(command.format(out=out), shell=True, cwd=tmp, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with zipfile.ZipFile(out, "a") as z:
                z.comment = b"pw"
            data = open(out, "rb").read()
            for i, trailer in enumerate(TRAILERS):
                with open(os.path.join(OUT, f"crypto-{name}-{i}"), "wb") as f:
                    f.write(data + trailer)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
