#!/usr/bin/env python3
"""Makes the benchmark archives, deterministically, from files on this machine
and from seeded pseudo-random text; nothing large is kept in the repository.

  big-deflated.zip  files from /usr/share and /usr/lib, Info-ZIP `zip -6`   (W1)
  big-stored.zip    the same files, Info-ZIP `zip -0`                       (W2)
  many.zip          65,535 small stored entries, Python's zipfile            (W3, W4)
  tiny.zip          10,000 tiny deflated entries, Python's zipfile           (W5, W4)
  lookup-many.txt, lookup-tiny.txt   2,000 names to look up, one a line
  scale.zip         1,000,000 tiny stored entries, ZIP64 end records (W6),
                    written by this script; lookup-scale.txt 10,000 names
  method-*.zip      a part of the W1 files as bzip2, LZMA, xz and Deflate64
                    (7-Zip) and zstd (this script, from the zstd CLI)     (W7)
  seek.zip          one ~190 MB deflated entry, the W1 files end to end,
                    Info-ZIP `zip -6`; seeks.txt 1,000 offsets, seeks-sample.txt
                    the first 20 of them                                   (W9)
  expected.json     what every tool must report, read back with zipfile

The files picked from the machine depend only on what is installed: the same
machine gives the same archives.  --smoke makes the same shapes, tiny.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

GENERATOR_VERSION = 2
MASK64 = (1 << 64) - 1
SEEK_READ = 4096  # common.h's kSeekRead

# Already-compressed formats: zip would store them, or gain nothing.
COMPRESSED_SUFFIXES = ('.gz', '.xz', '.bz2', '.zst', '.lz4', '.lzma', '.7z', '.br', '.z',
                       '.tgz', '.zip', '.jar', '.whl', '.deb', '.png', '.jpg', '.jpeg',
                       '.gif', '.webp', '.ico', '.ogg', '.mp3', '.woff', '.woff2')

FULL = dict(big_bytes=190_000_000, big_min=150 << 10, big_max=8 << 20,
            many=65_535, tiny=10_000, lookups=2_000,
            scale=1_000_000, scale_lookups=10_000, method_bytes=40_000_000,
            seek_bytes=190_000_000, seeks=1_000, seek_sample=20)
# The smoke scale archive is still ZIP64: more entries than a classic end
# record can count.
SMOKE = dict(big_bytes=1_500_000, big_min=8 << 10, big_max=256 << 10,
             many=400, tiny=300, lookups=60,
             scale=70_000, scale_lookups=1_000, method_bytes=600_000,
             seek_bytes=1_500_000, seeks=50, seek_sample=5)

# W7: the method number, who writes it, and 7-Zip's name for it.
METHODS = [('bzip2', 12, 'BZip2'), ('lzma', 14, 'LZMA'), ('xz', 95, 'xz'),
           ('deflate64', 9, 'Deflate64'), ('zstd', 93, None)]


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


DOS_TIME, DOS_DATE = (12 << 11) | (30 << 5), ((2024 - 1980) << 9) | (6 << 5) | 15


class ZipWriter:
    """A plain writer: whole entries with their CRC-32 and sizes in both
    headers, no data descriptors, no extra fields; ZIP64 end records when the
    count does not fit a classic end record.  Entries stay below 4 GiB."""

    def __init__(self, path):
        self.f = open(path, 'wb')
        self.central = []
        self.offset = 0

    def add(self, name, data, method=0, packed=None):
        packed = data if packed is None else packed
        name = name.encode()
        crc = zlib.crc32(data)
        local = struct.pack('<IHHHHHIIIHH', 0x04034B50, 63 if method else 20, 0, method, DOS_TIME,
                            DOS_DATE, crc, len(packed), len(data), len(name), 0)
        self.f.write(local + name)
        self.f.write(packed)
        self.central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, (3 << 8) | 63,
                                        63 if method else 20, 0, method, DOS_TIME, DOS_DATE,
                                        crc, len(packed), len(data), len(name), 0, 0, 0, 0,
                                        0o100644 << 16, self.offset) + name)
        self.offset += len(local) + len(name) + len(packed)
        return crc

    def close(self):
        directory = b''.join(self.central)
        count, start = len(self.central), self.offset
        self.f.write(directory)
        end = start + len(directory)
        if count >= 0xFFFF:
            self.f.write(struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, count, count,
                                     len(directory), start))
            self.f.write(struct.pack('<IIQI', 0x07064B50, 0, end, 1))
            count = 0xFFFF
        self.f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, count, count, len(directory),
                                 start, 0))
        self.f.close()


def write_scale(path, count):
    """W6: tiny stored entries; returns the sums every tool must report."""
    w = ZipWriter(path)
    names = []
    total = dict.fromkeys(('entries', 'bytes', 'csize', 'crc', 'names'), 0)
    for i in range(count):
        name = f'd{i % 1000:03d}/f{i:07d}.txt'
        data = b'%d\n' % (i * 7919)
        crc = w.add(name, data)
        names.append(name)
        total['entries'] += 1
        total['bytes'] += len(data)
        total['crc'] += crc
        total['names'] += zlib.crc32(name.encode())
    w.close()
    total['csize'] = total['bytes']
    return total, names


def write_methods(out, files, budget):
    """W7: the first W1 files up to budget bytes, in each method.  7-Zip writes
    BZip2, LZMA, xz and Deflate64 (7z a -tzip -mm=...); zstd no archiver here
    puts in a ZIP archive, so ZipWriter does, from the zstd CLI's frames."""
    picked, have = [], 0
    for f in files:
        if have >= budget:
            break
        picked.append(f)
        have += os.path.getsize(f)
    made = []
    seven = shutil.which('7z')
    jobs = []
    for key, method, seven_name in METHODS:
        archive = os.path.join(out, f'method-{key}.zip')
        if os.path.exists(archive):
            os.remove(archive)
        if seven_name is not None:
            if seven is None:
                continue
            listing = os.path.join(out, f'method-{key}.list')
            with open(listing, 'w') as f:
                f.write(''.join(p.lstrip('/') + '\n' for p in picked))
            jobs.append((subprocess.Popen([seven, 'a', '-tzip', f'-mm={seven_name}', '-mmt=4',
                                           archive, f'@{listing}'], cwd='/',
                                          stdout=subprocess.DEVNULL), listing))
            made.append(f'method-{key}.zip')
        elif key == 'zstd' and shutil.which('zstd'):
            w = ZipWriter(archive)
            for p in picked:
                with open(p, 'rb') as f:
                    data = f.read()
                packed = subprocess.run(['zstd', '-q', '-c', '-3'], input=data, check=True,
                                        capture_output=True).stdout
                w.add(p.lstrip('/'), data, method, packed)
            w.close()
            made.append(f'method-{key}.zip')
    for proc, listing in jobs:
        if proc.wait() != 0:
            sys.exit('gen: 7z failed')
        os.remove(listing)
    return made


def write_seek(out, files, total, count, sample):
    """W9: the W1 files end to end (again from the first if they fall short)
    as one deflated entry; offsets of 4 KiB reads, and their sums."""
    parts, have = [], 0
    while have < total:
        for p in files:
            with open(p, 'rb') as f:
                data = f.read()[:total - have]
            parts.append(data)
            have += len(data)
            if have >= total:
                break
    data = b''.join(parts)
    plain = os.path.join(out, 'seek-data.bin')
    with open(plain, 'wb') as f:
        f.write(data)
    archive = os.path.join(out, 'seek.zip')
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(['zip', '-q', '-X', '-j', '-6', archive, plain], check=True)
    os.remove(plain)
    rng = random.Random(9)
    offsets = [rng.randrange(0, len(data) - SEEK_READ) for _ in range(count)]
    facts = {}
    for name, chosen in (('seeks.txt', offsets), ('seeks-sample.txt', offsets[:sample])):
        with open(os.path.join(out, name), 'w') as f:
            f.write(''.join(f'{o}\n' for o in chosen))
        facts[name] = dict(entries=len(chosen), bytes=SEEK_READ * len(chosen),
                           crc=sum(zlib.crc32(data[o:o + SEEK_READ]) for o in chosen) & MASK64)
    return facts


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


def expected(out, archives):
    facts = {}
    for archive in archives:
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
    args.out = os.path.abspath(args.out)  # 7z runs in / (names without a leading /)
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
    methods = write_methods(args.out, files, size['method_bytes'])
    seeks = write_seek(args.out, files, size['seek_bytes'], size['seeks'], size['seek_sample'])
    facts = expected(args.out, ['big-deflated.zip', 'big-stored.zip', 'many.zip', 'tiny.zip',
                                'seek.zip'] + methods)
    facts.update(seeks)
    # The scale archive's sums come from its writer: zipfile would take long.
    scale, names = write_scale(os.path.join(args.out, 'scale.zip'), size['scale'])
    facts['scale.zip'] = dict(scale, methods={'0': scale['entries']},
                              file_size=os.path.getsize(os.path.join(args.out, 'scale.zip')))
    wanted = random.Random(3).sample(range(len(names)), size['scale_lookups'])
    with open(os.path.join(args.out, 'lookup-scale.txt'), 'w') as f:
        f.write(''.join(names[i] + '\n' for i in wanted))
    facts['lookup-scale.txt'] = dict(
        entries=len(wanted), bytes=sum(len(b'%d\n' % (i * 7919)) for i in wanted) & MASK64,
        csize=sum(len(b'%d\n' % (i * 7919)) for i in wanted) & MASK64,
        crc=sum(zlib.crc32(b'%d\n' % (i * 7919)) for i in wanted) & MASK64)
    with open(os.path.join(args.out, 'expected.json'), 'w') as f:
        json.dump(facts, f, indent=1, sort_keys=True)
    with open(stamp_path, 'w') as f:
        json.dump(stamp, f)


if __name__ == '__main__':
    main()
