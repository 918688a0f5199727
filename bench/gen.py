#!/usr/bin/env python3
"""Makes the benchmark archives, deterministically, from files on this machine
and from seeded pseudo-random text; nothing large is kept in the repository.

  big-deflated.zip  files from /usr/share and /usr/lib, Info-ZIP `zip -6`   (W1)
  big-stored.zip    the same files, Info-ZIP `zip -0`                       (W2)
  many.zip          65,535 small stored entries, Python's zipfile            (W3, W4)
  tiny.zip          10,000 tiny deflated entries, Python's zipfile           (W5, W4)
  lookup-many.txt, lookup-tiny.txt   2,000 names to look up, one a line
  expected.json     what every tool must report, read back with zipfile

The files picked from the machine depend only on what is installed: the same
machine gives the same archives.  --smoke makes the same shapes, tiny.
"""
import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import zipfile
import zlib

GENERATOR_VERSION = 1
MASK64 = (1 << 64) - 1

# Already-compressed formats: zip would store them, or gain nothing.
COMPRESSED_SUFFIXES = ('.gz', '.xz', '.bz2', '.zst', '.lz4', '.lzma', '.7z', '.br', '.z',
                       '.tgz', '.zip', '.jar', '.whl', '.deb', '.png', '.jpg', '.jpeg',
                       '.gif', '.webp', '.ico', '.ogg', '.mp3', '.woff', '.woff2')

FULL = dict(big_bytes=190_000_000, big_min=150 << 10, big_max=8 << 20,
            many=65_535, tiny=10_000, lookups=2_000)
SMOKE = dict(big_bytes=1_500_000, big_min=8 << 10, big_max=256 << 10,
             many=400, tiny=300, lookups=60)


def machine_files(total, smallest, largest):
    """Regular files of moderate size, in an order fixed by their paths' hashes
    (so the pick spreads over many directories), until `total` bytes."""
    found = []
    for top in ('/usr/share', '/usr/lib'):
        for folder, subdirs, names in os.walk(top):
            subdirs.sort()
            for name in names:
                path = os.path.join(folder, name)
                if name.lower().endswith(COMPRESSED_SUFFIXES) or '\n' in path or ' ' in path:
                    continue
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    size = os.stat(path).st_size
                    if not smallest <= size <= largest or not os.access(path, os.R_OK):
                        continue
                except OSError:
                    continue
                found.append((hashlib.sha1(path.encode()).hexdigest(), path, size))
    found.sort()
    picked, have = [], 0
    for _, path, size in found:
        if have >= total:
            break
        picked.append(path)
        have += size
    if have < total // 2:
        sys.exit(f'gen: only {have} bytes of suitable files on this machine')
    return picked


class Text:
    """Seeded pseudo-random words with a skewed frequency, so that deflate
    meets text with realistic repetition."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        syllables = [c + v for c in 'bcdfghjklmnprstvwz' for v in 'aeiou'] + ['th', 'st', 'qu']
        vocab = set()
        while len(vocab) < 4000:
            vocab.add(''.join(self.rng.choices(syllables, k=self.rng.randint(1, 4))))
        self.words = sorted(vocab)
        self.weights = [1.0 / (rank + 1) for rank in range(len(self.words))]

    def make(self, size):
        out, have = [], 0
        while have < size:
            line = ' '.join(self.rng.choices(self.words, self.weights, k=self.rng.randint(3, 14)))
            out.append(line)
            have += len(line) + 1
        return ('\n'.join(out) + '\n').encode()[:size]


def tree_names(rng, count, stem):
    """Unique, lower-case, path-like names of varied length."""
    parts = ['src', 'lib', 'doc', 'test', 'data', 'include', 'tools', 'share', 'assets', 'conf']
    exts = ['c', 'h', 'txt', 'json', 'py', 'md', 'cfg', 'html', 'xml', 'dat']
    names = []
    for i in range(count):
        depth = rng.randint(1, 4)
        dirs = [f'{rng.choice(parts)}{rng.randint(0, 40)}' for _ in range(depth)]
        names.append('/'.join(dirs) + f'/{stem}_{i:05d}.{rng.choice(exts)}')
    return names


def write_many(path, count, seed, deflated, largest):
    rng = random.Random(seed)
    text = Text(seed + 1)
    method = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
    with zipfile.ZipFile(path, 'w') as zf:
        for name in tree_names(rng, count, 'item' if deflated else 'file'):
            info = zipfile.ZipInfo(name, date_time=(2000 + rng.randint(0, 25), rng.randint(1, 12),
                                                    rng.randint(1, 28), rng.randint(0, 23),
                                                    rng.randint(0, 59), 2 * rng.randint(0, 29)))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            zf.writestr(info, text.make(rng.randint(0, largest)))


def write_lookups(archive, path, count, seed):
    with zipfile.ZipFile(archive) as zf:
        names = [info.filename for info in zf.infolist()]
    picked = random.Random(seed).sample(names, min(count, len(names)))
    with open(path, 'w') as out:
        out.write(''.join(name + '\n' for name in picked))


def raw_name(info):
    return info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')


def sums(infos):
    """The checksum every tool reports: entry count and sums (mod 2^64) of the
    uncompressed sizes, compressed sizes, CRC-32s and CRC-32s of the names."""
    return dict(entries=len(infos),
                bytes=sum(i.file_size for i in infos) & MASK64,
                csize=sum(i.compress_size for i in infos) & MASK64,
                crc=sum(i.CRC for i in infos) & MASK64,
                names=sum(zlib.crc32(raw_name(i)) for i in infos) & MASK64)


def expected(out):
    facts = {}
    for archive in ('big-deflated.zip', 'big-stored.zip', 'many.zip', 'tiny.zip'):
        with zipfile.ZipFile(os.path.join(out, archive)) as zf:
            infos = zf.infolist()
            by_name = {i.filename: i for i in infos}
        methods = {}
        for i in infos:
            methods[str(i.compress_type)] = methods.get(str(i.compress_type), 0) + 1
        facts[archive] = dict(sums(infos), methods=methods,
                              file_size=os.path.getsize(os.path.join(out, archive)))
        lookup = {'many.zip': 'lookup-many.txt', 'tiny.zip': 'lookup-tiny.txt'}.get(archive)
        if lookup:
            with open(os.path.join(out, lookup)) as f:
                wanted = [by_name[line.rstrip('\n')] for line in f]
            facts[lookup] = sums(wanted)
    return facts


def zip_files(archive, level, files):
    if os.path.exists(archive):
        os.remove(archive)
    # -X: no extra attributes; -q: quiet; names read from stdin, leading / dropped.
    subprocess.run(['zip', '-q', '-X', f'-{level}', archive, '-@'],
                   input=''.join(f + '\n' for f in files).encode(), check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('out', help='directory for the archives')
    parser.add_argument('--smoke', action='store_true', help='tiny archives of the same shapes')
    args = parser.parse_args()
    size = SMOKE if args.smoke else FULL
    os.makedirs(args.out, exist_ok=True)
    stamp_path = os.path.join(args.out, 'stamp.json')
    stamp = dict(version=GENERATOR_VERSION, size=size)
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp:
                return
    except (OSError, ValueError):
        pass
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    print(f'gen: making archives in {args.out}', file=sys.stderr)
    files = machine_files(size['big_bytes'], size['big_min'], size['big_max'])
    zip_files(os.path.join(args.out, 'big-deflated.zip'), 6, files)
    zip_files(os.path.join(args.out, 'big-stored.zip'), 0, files)
    write_many(os.path.join(args.out, 'many.zip'), size['many'], 65535, False, 48)
    write_many(os.path.join(args.out, 'tiny.zip'), size['tiny'], 10000, True, 1500)
    write_lookups(os.path.join(args.out, 'many.zip'), os.path.join(args.out, 'lookup-many.txt'),
                  size['lookups'], 1)
    write_lookups(os.path.join(args.out, 'tiny.zip'), os.path.join(args.out, 'lookup-tiny.txt'),
                  size['lookups'], 2)
    with open(os.path.join(args.out, 'expected.json'), 'w') as f:
        json.dump(expected(args.out), f, indent=1, sort_keys=True)
    with open(stamp_path, 'w') as f:
        json.dump(stamp, f)


if __name__ == '__main__':
    main()
