#!/usr/bin/env python3
"""Runs every tool on every workload, interleaved and repeated, checks the sums
each tool prints against what the archives record, and writes a markdown table
of medians.  bench/run.sh builds the programs and makes the archives first.

Times are wall-clock times of whole processes (start, open, work, exit), the
same yardstick for every tool.  Every tool runs with TZ=UTC: libzip converts
DOS times with mktime, which is slow without it.
"""
import argparse
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import signal
import tempfile
import threading
import time
import zipfile
import zlib

MASK64 = (1 << 64) - 1
FIGURES = ('entries', 'bytes', 'csize', 'crc', 'names')
EXTRACTED = ('entries', 'bytes', 'crc')
LIMITS = ('limit', 'limit-isal', 'limit-libdeflate')  # not peers: what the work costs
LOOKED_UP = ('entries', 'bytes', 'csize', 'crc')


class Workload:
    """title is formatted with the archive's facts: n entries, mb of data, k lines of
    the argument file.  arg is the mode's third argument: a file in the data
    directory (lookup, seek) or a thread count (threads, run under taskset on
    that many CPUs).  only names the tools that run it (None: every tool that
    can), skip those that do not; sample, the file of the whole work that arg
    is a sample of (the summary scales the times up to it)."""

    def __init__(self, key, title, mode, archive, arg=None, figures=EXTRACTED, only=None,
                 skip=(), sample=None, timeout=None):
        self.key, self.title, self.mode, self.archive = key, title, mode, archive
        self.arg, self.figures, self.only, self.sample = arg, figures, only, sample
        self.skip, self.timeout = skip, timeout

    @property
    def lookups(self):
        return self.arg if self.mode in ('lookup', 'seek') else None

    @property
    def threads(self):
        return self.arg if self.mode == 'threads' else None

    def expect_key(self):
        return self.lookups or self.archive


OURS = ('pyx', 'pyx-archive', 'pyx-archive-whole', 'pyx-archive-threads', 'pyx-tool')
# pyx.h reads neither ZIP64 nor methods beyond stored and deflated (the tool,
# which reads through it, shows its refusal); the ISA-L and libdeflate limits
# are limits of deflate.
NOT_CLASSIC = ('pyx', 'limit-isal', 'limit-libdeflate')
THREADED = ('pyx', 'pyx-archive')
SEEKERS = ('pyx-archive', 'limit')
W7 = [('bzip2', 'BZip2 (12)'), ('lzma', 'LZMA (14)'), ('xz', 'xz (95)'), ('zstd', 'zstd (93)'),
      ('deflate64', 'Deflate64 (9)')]

WORKLOADS = [
    Workload('W1', 'extract {n:,} entries, {mb:.3g} MB, deflated (zip -6)', 'extract',
             'big-deflated.zip'),
    Workload('W2', 'extract the same {n:,} entries stored (zip -0)', 'extract', 'big-stored.zip'),
    Workload('W3', 'list {n:,} entries (name, sizes, CRC)', 'list', 'many.zip', figures=FIGURES),
    Workload('W4', '{k:,} lookups by name in {n:,} entries', 'lookup', 'many.zip',
             'lookup-many.txt', LOOKED_UP),
    Workload('W4-10k', '{k:,} lookups by name in {n:,} entries', 'lookup', 'tiny.zip',
             'lookup-tiny.txt', LOOKED_UP),
    Workload('W5', 'extract {n:,} tiny deflated entries', 'extract', 'tiny.zip'),
    Workload('W6-list', 'open and list {n:,} entries, ZIP64', 'list', 'scale.zip',
             figures=FIGURES, skip=NOT_CLASSIC),
    Workload('W6-lookup', 'open, {k:,} lookups by name in {n:,} entries, ZIP64', 'lookup',
             'scale.zip', 'lookup-scale.txt', LOOKED_UP, skip=NOT_CLASSIC),
    Workload('W6-test', 'test {n:,} tiny stored entries, ZIP64', 'extract', 'scale.zip',
             skip=NOT_CLASSIC),
] + [
    Workload(f'W7-{key}', f'extract {{n:,}} entries, {{mb:.3g}} MB, {name}', 'extract',
             f'method-{key}.zip', skip=NOT_CLASSIC) for key, name in W7
] + [
    Workload(f'W8-{n}t', f'W1 on {n} thread{"s" if n > 1 else ""} (taskset -c 0-{n - 1})',
             'threads', 'big-deflated.zip', n, only=THREADED) for n in (1, 2, 4)
] + [
    Workload('W9', '{k:,} random 4 KiB reads in one {mb:.3g} MB deflated entry', 'seek',
             'seek.zip', 'seeks.txt', only=('pyx-archive',), timeout=400),
    Workload('W9-start', 'the first {k:,} of those reads, decoding from the start for each',
             'seek', 'seek.zip', 'seeks-sample.txt', only=SEEKERS, sample='seeks.txt'),
]


def parse_sums(text, workload=None):
    """The `name=value ...` line the C and Python programs print."""
    lines = text.strip().splitlines()
    found = dict(re.findall(r'(\w+)=(\d+)', lines[-1])) if lines else {}
    return {k: int(v) for k, v in found.items() if k in FIGURES}


# What a tool says when it turns an archive or a method away rather than
# failing on it: shown as "refused", not counted as a failure.
REFUSED = re.compile(r'not supported|unsupported|Unsupported|not built in|NotImplementedError|'
                     r'skipped because of unsupported|need PK compat')

# Above this many entries a test's first run is not verbose (and its sums are
# taken from its verdict): naming every entry costs more than the test.
VERBOSE_MOST = 100_000


class Recorded:
    """Each archive's recorded entries, read once, untimed, for the sums of
    command-line tools that only name the entries they passed."""

    def __init__(self, data, expected):
        self.data, self.expected, self.cache = data, expected, {}

    def entries(self, archive):
        if archive not in self.cache:
            with zipfile.ZipFile(os.path.join(self.data, archive)) as zf:
                self.cache[archive] = {i.filename: i for i in zf.infolist()}
        return self.cache[archive]

    def big(self, archive):
        return self.expected[archive]['entries'] > VERBOSE_MOST

    def passed(self, archive, names):
        """The sums of the named entries; every entry's when names is None."""
        if names is None:
            e = self.expected[archive]
            return {k: e[k] for k in EXTRACTED}
        infos = self.entries(archive)
        if any(n not in infos for n in names):
            return {}
        sums = dict(entries=0, bytes=0, crc=0)
        for n in names:
            sums['entries'] += 1
            sums['bytes'] += infos[n].file_size
            sums['crc'] += infos[n].CRC
        return {k: v & MASK64 for k, v in sums.items()}


def unzip_test_sums(text, w, recorded):
    """`unzip -t` checks every entry's CRC and prints `testing: NAME OK`; the
    entries it passed delivered their recorded bytes.  `unzip -tq` tests the
    same and prints only that no errors were detected: then every entry passed."""
    if 'No errors detected' not in text:
        return {}
    passed = [m.group(1) for m in re.finditer(r'^\s*testing: (.*\S)\s+OK$', text, re.M)]
    return recorded.passed(w.archive, passed or None)


def unzip_list_sums(text):
    """`unzip -lv` rows: Length Method Size Cmpr Date Time CRC-32 Name."""
    sums = dict.fromkeys(FIGURES, 0)
    row = re.compile(r'\s*(\d+)\s+\S+\s+(\d+)\s+\S+\s+\S+\s+\S+\s+([0-9a-f]{8})  (.*)$')
    for line in text.splitlines():
        m = row.match(line)
        if m:
            sums['entries'] += 1
            sums['bytes'] += int(m.group(1))
            sums['csize'] += int(m.group(2))
            sums['crc'] += int(m.group(3), 16)
            sums['names'] += zlib.crc32(m.group(4).encode('utf-8', 'surrogateescape'))
    return {k: v & MASK64 for k, v in sums.items()}


def seven_list_sums(text):
    """`7z l` rows: date, time, attributes, size, packed size, name (no CRC)."""
    sums = dict(entries=0, bytes=0, csize=0, names=0)
    row = re.compile(r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\S{5}) +(\d+) +(\d+)  (.+)$')
    for line in text.splitlines():
        m = row.match(line)
        if m and not m.group(1).startswith('D'):
            sums['entries'] += 1
            sums['bytes'] += int(m.group(2))
            sums['csize'] += int(m.group(3))
            sums['names'] += zlib.crc32(m.group(4).encode('utf-8', 'surrogateescape'))
    return {k: v & MASK64 for k, v in sums.items()}


def seven_test_sums(text):
    """`7z t` checks every CRC and ends with `Everything is Ok`, the count of
    files and their size; it names no entry."""
    if 'Everything is Ok' not in text:
        return {}
    files = re.search(r'^Files: (\d+)$', text, re.M)
    size = re.search(r'^Size:\s+(\d+)$', text, re.M)
    if files is None or size is None:
        return {}
    return dict(entries=int(files.group(1)), bytes=int(size.group(1)))


def tool_test_sums(text, w, recorded):
    """`pyx test` prints `OK  NAME` for every entry it passed, and a total."""
    if not re.search(r'entries, all OK$', text, re.M):
        return {}
    if recorded.big(w.archive):
        return recorded.passed(w.archive, None)
    return recorded.passed(w.archive, [m.group(1) for m in re.finditer(r'^OK +(.*)$', text, re.M)])


def tool_list_sums(text):
    """`pyx list --json`: the entries with their sizes and CRC-32s."""
    listing = json.loads(text)
    sums = dict.fromkeys(FIGURES, 0)
    for e in listing['entries']:
        sums['entries'] += 1
        sums['bytes'] += e['size']
        sums['csize'] += e['compressed_size']
        sums['crc'] += int(e['crc32'], 16)
        sums['names'] += zlib.crc32(e['name'].encode('utf-8', 'surrogateescape'))
    return {k: v & MASK64 for k, v in sums.items()}


def bsdtar_list_sums(text):
    """`bsdtar -tf`: one name a line."""
    names = text.splitlines()
    return dict(entries=len(names),
                names=sum(zlib.crc32(n.encode('utf-8', 'surrogateescape')) for n in names)
                & MASK64)


class Tool:
    """command(w) gives the argv of a timed run, or None where the tool cannot do
    the workload; check(w), when given, the argv of the untimed first run.
    sums(text, w) reads its output; quiet: its output goes to /dev/null in the
    timed runs (it is the data itself), and its sums are those of its first run."""

    def __init__(self, name, note, command, sums=parse_sums, check=None, idle=None,
                 quiet=()):
        self.name, self.note, self.command = name, note, command
        self.check = check or command
        self.idle = idle  # argv of a run that starts the process and does no work
        self.quiet_modes = quiet
        self.read = sums

    def quiet(self, w):
        return w.mode in self.quiet_modes

    def sums(self, text, w):
        try:
            return self.read(text, w)
        except (ValueError, KeyError):
            return {}  # output it did not finish, such as a refusal's


def make_tools(bin_dir, data, recorded):
    here = os.path.dirname(os.path.abspath(__file__))

    def with_args(argv, w):
        argv = argv + [w.mode, os.path.join(data, w.archive)]
        if w.mode in ('lookup', 'seek'):
            argv.append(os.path.join(data, w.arg))
        elif w.mode == 'threads':
            argv = ['taskset', '-c', f'0-{w.arg - 1}'] + argv + [str(w.arg)]
        return argv

    def program(exe, modes=('extract', 'list', 'lookup')):
        path = os.path.join(bin_dir, exe)
        if not os.access(path, os.X_OK):
            return None
        return lambda w: with_args([path], w) if w.mode in modes else None

    def bare(exe):
        return [os.path.join(bin_dir, exe)]  # no arguments: prints its usage and exits

    # -I -S: no site packages, no user environment; zipfile needs neither.
    python = [sys.executable, '-I', '-S', os.path.join(here, 'zipfile_bench.py')]

    def cli(exe, flags, verbose=None):
        """A command-line tool run as a whole process: flags by mode; verbose,
        the flags of a first run that names what it did (small archives only)."""
        if shutil.which(exe) is None:
            return None, None

        def command(w, first=False):
            if w.mode not in flags:
                return None
            f = flags[w.mode]
            if first and verbose and w.mode in verbose and not recorded.big(w.archive):
                f = verbose[w.mode]
            return [exe] + f + [os.path.join(data, w.archive)]
        return command, (lambda w: command(w, True))

    # Timed quiet (its best); the first run verbose, as `unzip -t` names each
    # entry it passed.
    unzip, unzip_check = cli('unzip', {'extract': ['-tq'], 'list': ['-lv']},
                             {'extract': ['-t']})
    seven, _ = cli('7z', {'extract': ['t'], 'list': ['l']})
    # 7-Zip decodes BZip2 on every CPU it has; one thread is the fair match
    # for readers that decode an entry on one.  W7 only: it is there that the
    # methods differ.
    seven_any, _ = cli('7z', {'extract': ['t', '-mmt=1']})
    seven_one = (lambda w: seven_any(w) if w.key.startswith('W7') else None) if seven else None
    bsdtar, _ = cli('bsdtar', {'extract': ['-xOf'], 'list': ['-tf']})
    threads_bench = program('bench_pyx_archive_threads', ('extract',))
    tool_path = os.path.join(os.path.dirname(bin_dir), 'tools', 'pyx')
    have_tool = os.access(tool_path, os.X_OK)

    def pyx_tool(w, first=False):
        if not have_tool or w.mode not in ('extract', 'list'):
            return None
        if w.mode == 'list':
            return [tool_path, 'list'] + (['--json'] if first else []) + \
                [os.path.join(data, w.archive)]
        # Timed quiet, as unzip is; the first run names each entry it passed.
        return [tool_path, 'test', '-j', '1'] + ([] if first else ['-q']) + \
            [os.path.join(data, w.archive)]

    def unzip_sums(text, w):
        return unzip_test_sums(text, w, recorded) if w.mode == 'extract' else unzip_list_sums(text)

    def seven_sums(text, w):
        return seven_test_sums(text) if w.mode == 'extract' else seven_list_sums(text)

    def bsdtar_sums(text, w):
        # -xOf writes the data, which is not kept: a clean exit is its verdict
        # (it checks every CRC and fails on a mismatch).
        return recorded.passed(w.archive, None) if w.mode == 'extract' else bsdtar_list_sums(text)

    def tool_sums(text, w):
        return tool_test_sums(text, w, recorded) if w.mode == 'extract' else tool_list_sums(text)

    tools = [
        Tool('pyx', 'pyx.h alone: pyxOpen, the walk, pyxLocateFile, pyxReadCurrentFile into one '
             'reused buffer, the CRC checked by pyxCloseCurrentFile; on threads one handle '
             '(pyxOpen) per thread, each walking to the entries it takes in turn',
             program('bench_pyx', ('extract', 'list', 'lookup', 'threads')),
             idle=bare('bench_pyx')),
        Tool('pyx-archive', 'pyx_archive.h: pyx_open_path, pyx_get_entry, pyx_locate, a '
             'pyx_reader per entry read in 256 KiB reads until pyx_read returns 0 (its verdict: '
             'CRC and sizes); on threads one archive shared by all; seeks with pyx_reader_seek '
             'on one reader', program('bench_pyx_archive', ('extract', 'list', 'lookup',
                                                             'threads', 'seek')),
             idle=bare('bench_pyx_archive')),
        Tool('pyx-archive-whole', 'pyx_archive.h as pyx-archive, but each entry asked for whole: '
             'pyx_read into a buffer of the entry\'s size, then a read that must return 0',
             program('bench_pyx_archive_whole', ('extract',)),
             idle=bare('bench_pyx_archive_whole')),
        Tool('pyx-archive-threads', 'pyx_archive.h as pyx-archive, each reader opened with '
             'PYX_READER_THREADS: a BZip2 entry of 1 MiB or more decoded on several threads '
             '(W7 only)', (lambda w: threads_bench(w) if w.key.startswith('W7') else None)
             if threads_bench else None, idle=bare('bench_pyx_archive_threads')),
        Tool('pyx-tool', 'the pyx command line, on pyx_archive.h: `pyx test -q -j 1` to extract '
             '(the untimed first run `pyx test -j 1`, which names each entry it passed), `pyx list` '
             'to list (the untimed first run `pyx list --json`); the first runs\' sums are checked',
             pyx_tool if have_tool else None, tool_sums, lambda w: pyx_tool(w, True),
             idle=[tool_path, '--version'] if have_tool else None),
        Tool('libzip', 'zip_open, zip_name_locate, zip_stat_index, zip_fread (which checks the '
             'CRC)', program('bench_libzip'), idle=bare('bench_libzip')),
        Tool('libarchive', 'its seekable ZIP reader, archive_read_data; its CRC check off and '
             'zlib crc32 in the program instead; no lookup by name, no compressed size or CRC '
             'in a listing', program('bench_libarchive', ('extract', 'list')),
             idle=bare('bench_libarchive')),
        Tool('zipfile', f'Python {platform.python_version()} zipfile: ZipFile, open().read() '
             '(which checks the CRC), getinfo', lambda w: with_args(python, w)
             if w.mode in ('extract', 'list', 'lookup') else None,
             idle=python[:3] + ['-c', 'import zipfile']),
        Tool('unzip', 'Info-ZIP UnZip: `unzip -tq` to extract (the untimed first run `unzip -t`, '
             'which names each entry it passed, below 100,000 entries), `unzip -lv` to list (its '
             'output written to a file); no lookup by name', unzip, unzip_sums, unzip_check,
             idle=['unzip'] if unzip else None),
        Tool('7z', '7-Zip: `7z t` to extract (it checks every CRC and names no entry: entries '
             'and bytes from its totals), `7z l` to list (no CRC in its rows)', seven, seven_sums,
             idle=['7z', 'i'] if seven else None),
        Tool('7z-1t', '7-Zip on one thread: `7z t -mmt=1` (W7 only; `7z t` decodes a BZip2 '
             'entry on several threads)', seven_one, seven_sums,
             idle=['7z', 'i'] if seven else None),
        Tool('bsdtar', 'bsdtar (libarchive\'s tool): `bsdtar -xOf` to extract (the data written '
             'to /dev/null; a clean exit, after every CRC checked, is its verdict), `bsdtar -tf` '
             'to list (names only)', bsdtar, bsdtar_sums, idle=['bsdtar', '--version']
             if bsdtar else None, quiet=('extract',)),
        Tool('limit', 'the work itself: the directory read once and walked in memory; zlib '
             'raw inflate from memory into a reused buffer with crc32 (libbz2, liblzma, '
             'libzstd for the other methods); for stored data pread + crc32; for lookups a '
             'hash table of the names; for seeks zlib inflating from the start for each read',
             program('bench_limit', ('extract', 'list', 'lookup', 'seek')),
             idle=bare('bench_limit')),
        Tool('limit-isal', 'the limit of extraction with ISA-L\'s raw inflate and CRC-32 in place '
             'of zlib\'s (no part of pyx/limit)', program('bench_limit_isal', ('extract',)),
             idle=bare('bench_limit_isal')),
        Tool('limit-libdeflate', 'the limit of whole-entry reads: libdeflate inflating each '
             'deflated entry in one call into a buffer of its size, with its CRC-32 (no part of '
             'pyx/limit)', program('bench_limit_libdeflate', ('extract',)),
             idle=bare('bench_limit_libdeflate')),
    ]
    missing = [t.name for t in tools if t.command is None]
    return [t for t in tools if t.command is not None], missing


class Result:
    def __init__(self):
        self.times, self.error, self.sums, self.timeout = [], None, None, False
        self.rss = []         # peak resident set of each run, bytes
        self.refused = None   # what the tool said when it turned the work away


def run_once(argv, env, timeout, out_path, quiet=False, memory=False):
    """(seconds, stdout, error or None, stderr, peak resident set or None) of
    one whole process; the peak only with memory (the run under time(1))."""
    report = out_path + '.peak'
    if memory:
        if os.path.exists(report):
            os.remove(report)
        argv = under_time(argv, report)
    with open(out_path, 'w+b') as out, tempfile.TemporaryFile() as err:
        sink = subprocess.DEVNULL if quiet else out
        start = time.perf_counter()
        # A session of its own, so a timeout stops time(1)'s child too.
        proc = subprocess.Popen(argv, stdout=sink, stderr=err, env=env, start_new_session=True)
        timer = threading.Timer(timeout, os.killpg, (proc.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status = os.waitpid(proc.pid, 0)
        finally:
            timer.cancel()
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode('utf-8', 'surrogateescape')
        err.seek(0)
        said_all = err.read().decode('utf-8', 'replace')
    peak = read_peak(report) if memory else None
    if elapsed >= timeout and proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL):
        return None, '', 'timeout', said_all, None
    if proc.returncode != 0:
        said = (said_all.strip() or text.strip()).splitlines()
        return elapsed, text, f'exit {proc.returncode}: {said[0] if said else ""}', said_all, peak
    return elapsed, text, None, said_all, peak


def refusal(text, said):
    """The tool's own words when it turned the work away, else None."""
    for line in (said + '\n' + text).splitlines():
        if REFUSED.search(line):
            return line.strip()[:100]
    return None


def applies(t, w):
    return (t.command(w) is not None and (w.only is None or t.name in w.only)
            and t.name not in w.skip)


TIME = '/usr/bin/time'


def under_time(argv, report):
    """argv run under GNU time, which writes the peak resident set (%M, KiB)
    to report.  Not the driver's own wait4: a child forked from this Python
    process inherits its high-water mark across exec, so only a small parent
    such as time(1) sees the tool's own peak."""
    return [TIME, '-f', '%M', '-o', report] + argv if os.access(TIME, os.X_OK) else argv


def read_peak(report):
    try:
        with open(report) as f:
            words = f.read().split()
    except OSError:
        return None
    return int(words[-1]) * 1024 if words and words[-1].isdigit() else None


def measure(w, want, tools, args, env, out_path):
    """Every tool on one workload; returns {tool name: Result} and whether all went well."""
    active = [t for t in tools if applies(t, w)]
    res = {t.name: Result() for t in active}
    ok = True
    timeout = max(args.timeout, w.timeout or 0)
    # The first, untimed run of each tool checks its sums and warms the page cache.
    timed = []
    for t in active:
        r = res[t.name]
        # The first run also gives the peak memory, where it is the timed command.
        same = t.check(w) == t.command(w)
        elapsed, text, error, said, peak = run_once(t.check(w), env, timeout, out_path,
                                                    t.quiet(w), memory=same)
        if error != 'timeout' and (error or not t.sums(text, w)):
            r.refused = refusal(text, said)
            if r.refused:
                print(f'{w.key} {t.name}: refused: {r.refused}', file=sys.stderr)
                continue
        if error:
            r.error, r.timeout = error, error == 'timeout'
            print(f'{w.key} {t.name}: {error}', file=sys.stderr)
            ok = ok and r.timeout and not args.strict
            continue
        r.sums = t.sums(text, w)
        if 'entries' not in r.sums or any(r.sums.get(k, v) != v for k, v in want.items()):
            r.error = 'sums differ: ' + ' '.join(f'{k}={v}' for k, v in r.sums.items())
            print(f'{w.key} {t.name}: {r.error} (want {want})', file=sys.stderr)
            ok = False
        else:
            if not same:
                peak = run_once(t.command(w), env, timeout, out_path, t.quiet(w), True)[4]
            r.rss.append(peak)
            if elapsed > args.slow and same:
                r.times.append(elapsed)  # too slow to repeat: its one run stands
            else:
                timed.append(t)
    # Interleaved: each round runs every tool once, starting one further along.
    for rep in range(args.reps):
        shift = rep % len(timed) if timed else 0
        for t in timed[shift:] + timed[:shift]:
            r = res[t.name]
            if r.error:
                continue
            elapsed, text, error, _, _ = run_once(t.command(w), env, timeout, out_path,
                                                  t.quiet(w))
            # A timed run that differs from the first (quieter) is judged by its status.
            same = t.check(w) == t.command(w)
            if error or (same and t.sums(text, w) != r.sums):
                r.error = error or 'sums changed between runs'
                r.timeout = error == 'timeout'
                print(f'{w.key} {t.name}: {r.error}', file=sys.stderr)
                ok = ok and r.timeout and not args.strict
                continue
            r.times.append(elapsed)
    return res, ok


def count_instructions(w, want, tools, env, out_path):
    """Each tool once under valgrind's cachegrind without its cache model: the
    count of user-space instructions, the same on every run."""
    res = {}
    ok = True
    for t in tools:
        if not applies(t, w):
            continue
        r = res[t.name] = Result()
        argv = ['valgrind', '--tool=cachegrind', '--cache-sim=no',
                '--cachegrind-out-file=/dev/null'] + t.command(w)
        with open(out_path, 'w+b') as out:
            proc = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=env)
            out.seek(0)
            text = out.read().decode('utf-8', 'surrogateescape')
        said = proc.stderr.decode('utf-8', 'replace')
        count = re.search(r'I\s+refs:\s+([\d,]+)', said)
        r.sums = t.sums(text, w)
        if proc.returncode != 0 or count is None:
            r.error = f'exit {proc.returncode}'
        elif 'entries' not in r.sums or any(r.sums.get(k, v) != v for k, v in want.items()):
            r.error = 'sums differ: ' + ' '.join(f'{k}={v}' for k, v in r.sums.items())
        else:
            r.times.append(int(count.group(1).replace(',', '')))
        if r.error:
            print(f'{w.key} {t.name}: {r.error}', file=sys.stderr)
            ok = False
    return res, ok


def render_instructions(results, tools, missing, expected, args, seconds):
    def count(r):
        return r.times[0] if r.times and not r.error else None

    def fmt(n):
        return 'n/a' if n is None else f'{n / 1e6:,.1f} M'

    names = [t.name for t in tools]
    lines = ['# pyx side by side: instructions', '']
    if args.command:
        lines += [f'Command: `{args.command}`', '']
    lines += [f'Machine: {environment()}.', '',
              'User-space instructions of each whole process, counted once by valgrind '
              '(`--tool=cachegrind --cache-sim=no`); the same on every run, but blind to the '
              'kernel (system calls, page faults) and to cache and memory stalls. peer/pyx and '
              f'pyx/limit as in the timed table. The run took {seconds:.0f} s.', '']
    if missing:
        lines += [f'Left out, not on this machine: {", ".join(missing)}.', '']
    lines += ['| workload | ' + ' | '.join(names) + ' | pyx/limit |',
              '|---|' + '---|' * (len(names) + 1)]
    for key, (w, want, res) in results.items():
        title, _ = describe(w, expected, args.data)
        pyx = count(res['pyx']) if 'pyx' in res else None
        cells = []
        for n in names:
            if n not in res:
                cells.append('')
            elif res[n].error:
                cells.append(f'failed: {res[n].error}')
            else:
                c = count(res[n])
                cells.append(fmt(c) + ('' if n == 'pyx' or n in LIMITS else f' ({ratio(c, pyx)})'))
        limit = count(res['limit']) if 'limit' in res else None
        lines.append(f'| {key} {title} | ' + ' | '.join(cells) + f' | {ratio(pyx, limit)} |')
    lines += ['', 'In brackets: peer/pyx.', '']
    return '\n'.join(lines)


def measure_idle(tools, args, env, out_path):
    """Start-up alone: each tool's process run without work, interleaved."""
    runs = {t.name: [] for t in tools if t.idle}
    for _ in range(max(args.reps, 5)):
        for t in tools:
            if t.idle:
                start = time.perf_counter()
                with open(out_path, 'wb') as out:
                    subprocess.run(t.idle, stdout=out, stderr=subprocess.DEVNULL, env=env)
                runs[t.name].append(time.perf_counter() - start)
    return {name: statistics.median(times) for name, times in runs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bin', required=True, help='directory of the bench_* programs')
    parser.add_argument('--data', required=True, help='directory made by gen.py')
    parser.add_argument('--reps', type=int, default=21, help='timed runs of each tool')
    parser.add_argument('--slow', type=float, default=20.0,
                        help='a tool whose first run takes longer (seconds) is timed once only')
    parser.add_argument('--timeout', type=float, default=300.0, help='seconds for one run')
    parser.add_argument('--strict', action='store_true', help='a timeout fails the run too')
    parser.add_argument('--only', help='comma-separated workloads, e.g. W1,W3; W6 is every '
                        'W6-* workload, and so on')
    parser.add_argument('--tools', help='comma-separated tools, e.g. pyx,limit')
    parser.add_argument('--instructions', action='store_true',
                        help='count instructions once under valgrind instead of timing')
    parser.add_argument('--out', help='write the markdown here too')
    parser.add_argument('--command', default='', help='the command line to quote in the report')
    args = parser.parse_args()

    with open(os.path.join(args.data, 'expected.json')) as f:
        expected = json.load(f)
    tools, missing = make_tools(args.bin, args.data, Recorded(args.data, expected))
    if args.tools:
        keep = set(args.tools.split(',')) | {'pyx'}
        tools = [t for t in tools if t.name in keep]
    if not any(t.name == 'pyx' for t in tools):
        sys.exit('driver: bench_pyx is missing')
    # A workload whose archive the generator could not make (its producer is
    # missing here) is left out.
    workloads = [w for w in WORKLOADS if w.archive in expected]
    if args.only:
        keep = set(args.only.split(','))
        workloads = [w for w in workloads
                     if w.key in keep or any(w.key.startswith(k + '-') for k in keep)]
    env = dict(os.environ, TZ='UTC', LC_ALL='C')

    results = {}
    ok = True
    started = time.time()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix='pyx-bench-') as scratch:
        out_path = os.path.join(scratch, 'out')
        idle = {} if args.instructions else measure_idle(tools, args, env, out_path)
        for w in workloads:
            want = {k: expected[w.expect_key()][k] for k in w.figures}
            if args.instructions:
                res, fine = count_instructions(w, want, tools, env, out_path)
            else:
                res, fine = measure(w, want, tools, args, env, out_path)
            ok = ok and fine
            results[w.key] = (w, want, res)
            print(f'{w.key} done', file=sys.stderr)

    load = (load_before, os.getloadavg()[0])
    if args.instructions:
        report = render_instructions(results, tools, missing, expected, args,
                                     time.time() - started)
    else:
        report = render(results, idle, tools, missing, expected, args, time.time() - started,
                        load)
    print(report)
    if args.out:
        with open(args.out, 'w') as f:
            f.write(report)
    if not ok:
        print('driver: a tool failed or its sums differ (see above)', file=sys.stderr)
    sys.exit(0 if ok else 1)


def environment():
    cpu = '?'
    try:
        with open('/proc/cpuinfo') as f:
            cpu = next(line.split(':', 1)[1].strip() for line in f if line.startswith('model name'))
    except (OSError, StopIteration):
        pass
    versions = []
    for pkg in ('zlib', 'libzip', 'libarchive', 'libdeflate'):
        v = subprocess.run(['pkg-config', '--modversion', pkg], capture_output=True, text=True)
        versions.append(f'{pkg} {v.stdout.strip() or "?"}')
    try:
        unzip = subprocess.run(['unzip', '-v'], capture_output=True, text=True).stdout.split()
        versions.append(f'UnZip {unzip[1]}' if len(unzip) > 1 else 'UnZip ?')
    except OSError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    git = ['git', '-C', here]
    commit = subprocess.run(git + ['rev-parse', '--short', 'HEAD'], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(git + ['status', '--porcelain', '--', '../src', '../include'],
                           capture_output=True, text=True).stdout.strip()
    return (f'{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}; '
            f'{", ".join(versions)}; pyx at {commit or "no commit"}'
            f'{" with uncommitted changes to src/" if dirty else ""}')


def fmt_time(seconds):
    if seconds is None:
        return 'n/a'
    return f'{seconds:.3f} s' if seconds >= 1 else f'{seconds * 1000:.1f} ms'


def ratio(a, b):
    if a is None or b is None or b == 0:
        return 'n/a'
    return f'{a / b:.2f}'


def describe(w, expected, data):
    """The workload's title with its numbers, and a line of facts about its archive."""
    e = expected[w.archive]
    k = 0
    if w.lookups:
        with open(os.path.join(data, w.lookups)) as f:
            k = sum(1 for _ in f)
    title = w.title.format(n=e['entries'], mb=e['bytes'] / 1e6, k=k)
    methods = ', '.join(f'{n:,} {"deflated" if m == "8" else "stored" if m == "0" else "method " + m}'
                        for m, n in sorted(e['methods'].items()))
    facts = (f'`{w.archive}`: {e["entries"]:,} entries ({methods}), {e["bytes"] / 1e6:.1f} MB of '
             f'data, the archive {e["file_size"] / 1e6:.1f} MB.')
    if w.mode == 'lookup':
        facts += f' `{w.lookups}`: {k:,} of its names, each looked up once, exact case.'
    elif w.mode == 'seek':
        facts += (f' `{w.lookups}`: {k:,} offsets, seeded, uniform over the entry; at each a '
                  '4 KiB read.')
        if w.sample:
            facts += (' Decoding from the start for each read costs about the same per read '
                      'whichever reads are taken, so this sample of the reads stands for all; '
                      'the summary scales its time to the whole list.')
    return title, facts


def fmt_mib(size):
    return 'n/a' if size is None else f'{size / (1 << 20):.1f}'


def render(results, idle, tools, missing, expected, args, seconds, load):
    def median(r):
        return statistics.median(r.times) if r and r.times and not r.error else None

    def peak(r):
        return r.rss[0] if r and r.rss and r.rss[0] and not r.error else None

    def cell(res, name, scale=None):
        r = res.get(name)
        if r is None:
            return ''
        if r.refused:
            return 'refused'
        if r.timeout:
            return f'> {max(args.timeout, 0):.0f} s'
        if r.error:
            return 'failed'
        m = median(r)
        return fmt_time(m) + (f' (x{scale:g}: {fmt_time(m * scale)})' if scale and m else '')

    def scale_of(w):
        if not w.sample:
            return None
        with open(os.path.join(args.data, w.sample)) as f:
            whole = sum(1 for _ in f)
        with open(os.path.join(args.data, w.arg)) as f:
            return whole / max(1, sum(1 for _ in f))

    lines = ['# pyx side by side', '']
    if args.command:
        lines += [f'Command: `{args.command}`', '']
    lines += [f'Machine: {environment()}.', '',
              f'Medians of {args.reps} interleaved runs of whole processes (start to exit), after '
              'one untimed run of each tool that checks its sums; `TZ=UTC` for every tool. '
              'peer/pyx-archive above 1: pyx\'s archive interface is faster. '
              'pyx-archive/limit: how far it is from the limit of the work itself. '
              '"refused": the tool turned the archive or its method away (its own words in the '
              f'workload\'s section). The run took {seconds:.0f} s; the load average was '
              f'{load[0]:.1f} before and {load[1]:.1f} after (other work on the machine adds '
              'noise).', '']
    if missing:
        lines += [f'Left out, not on this machine: {", ".join(missing)}.', '']

    names = [t.name for t in tools]
    ours = [n for n in OURS if n in names]
    extra_limits = [n for n in ('limit-isal', 'limit-libdeflate') if n in names]
    lines += ['| workload | ' + ' | '.join(ours) + ' | best peer | best peer/pyx-archive | limit '
              '| pyx-archive/limit | ' + ''.join(f'{n} | ' for n in extra_limits),
              '|---|' + '---|' * (len(ours) + 4 + len(extra_limits))]
    for key, (w, want, res) in results.items():
        title, _ = describe(w, expected, args.data)
        scale = scale_of(w)
        archive = median(res.get('pyx-archive'))
        peers = [(median(r), n) for n, r in res.items()
                 if n not in OURS and n not in LIMITS and median(r) is not None]
        best = min(peers) if peers else (None, '')
        limit = median(res.get('limit'))
        lines.append(f'| {key} {title} | ' + ' | '.join(cell(res, n, scale) for n in ours) +
                     f' | {best[1]} {fmt_time(best[0]) if best[0] else ""} | '
                     f'{ratio(best[0], archive)} | {cell(res, "limit", scale)} | '
                     f'{ratio(archive, limit)} | ' +
                     ''.join(f'{cell(res, n)} | ' for n in extra_limits))
    lines.append('')
    lines += ['Start-up, included in every time: the median of a process of each tool that does '
              'no work (dynamic linking; for zipfile the interpreter and the import): '
              + ', '.join(f'{n} {fmt_time(v)}' for n, v in idle.items()) + '.', '']

    # Peak memory: every tool, every workload.
    shown = [n for n in names if any(n in res for _, _, res in results.values())]
    lines += ['## Peak memory', '',
              'Peak resident set of each tool\'s process (MiB), from its first run (or, where '
              'that differs from the timed command, one run of the timed command) under GNU time '
              '(`/usr/bin/time -f %M`): what it held at its largest, its code and libraries '
              'included.', '',
              '| workload | ' + ' | '.join(shown) + ' |', '|---|' + '---|' * len(shown)]
    for key, (w, want, res) in results.items():
        row = []
        for n in shown:
            r = res.get(n)
            row.append('' if r is None else 'refused' if r.refused else fmt_mib(peak(r)))
        lines.append(f'| {key} | ' + ' | '.join(row) + ' |')
    lines.append('')

    threaded = {k: v for k, v in results.items() if v[0].mode == 'threads'}
    if threaded:
        lines += ['## Threads (W8)', '', 'W1 on N threads, each run pinned to CPUs 0 to N-1 by '
                  '`taskset`; pyx-archive shares one archive among its threads, pyx (pyx.h) opens '
                  'one handle per thread. Speed-up: the 1-thread time over the N-thread time.', '',
                  '| tool | ' + ' | '.join(f'{v[0].threads} threads' for v in threaded.values())
                  + ' | speed-up at the most threads |', '|---|' + '---|' * (len(threaded) + 1)]
        for n in THREADED:
            times = [median(v[2].get(n)) for v in threaded.values()]
            lines.append(f'| {n} | ' + ' | '.join(fmt_time(t) for t in times) +
                         f' | {ratio(times[0], times[-1])} |')
        lines.append('')

    for key, (w, want, res) in results.items():
        title, facts = describe(w, expected, args.data)
        lines += [f'## {key}: {title}', '', facts, '',
                  '| tool | median | min - max | runs | peer/pyx-archive | peak RSS | sums |',
                  '|---|---|---|---|---|---|---|']
        base = median(res.get('pyx-archive'))
        for t in tools:
            if t.name not in res:
                continue
            r = res[t.name]
            m = median(r)
            if r.refused:
                shown_cell = f'refused: {r.refused.replace("|", "/")}'
            elif r.timeout:
                shown_cell = f'stopped after {max(args.timeout, w.timeout or 0):.0f} s'
            elif r.error:
                shown_cell = f'failed: {r.error}'
            else:
                shown_cell = fmt_time(m)
            spread = (f'{fmt_time(min(r.times))} - {fmt_time(max(r.times))}'
                      if r.times and not r.error else '')
            rel = f'this/limit: {ratio(base, m)}' if t.name in LIMITS else ratio(m, base)
            sums = ''
            if r.sums and not r.error:
                have = {k: r.sums[k] for k in w.figures if k in r.sums}
                partial = [k for k in w.figures if k not in r.sums]
                sums = digest(have) + (f' (no {", ".join(partial)})' if partial else '')
            lines.append(f'| {t.name} | {shown_cell} | {spread} | {len(r.times)} | {rel} | '
                         f'{fmt_mib(peak(r))} | {sums} |')
        limit = median(res.get('limit'))
        lines += ['', f'pyx-archive/limit: {ratio(base, limit)}. The work records: {digest(want)} '
                  f'({", ".join(f"{k}={v}" for k, v in want.items())}).', '']

    lines += ['## How each tool is run', '']
    lines += [f'- {t.name}: {t.note}.' for t in tools]
    lines += ['', 'Every tool prints sums of what it delivered: the entry count, the bytes, the '
              'CRC-32s and, for listings and lookups, the compressed sizes (and the names\' '
              'CRC-32s); seeks count each 4 KiB read as an entry and add the CRC-32 of its bytes. '
              'pyx, libzip and zipfile check each entry\'s CRC-32 as they deliver it and '
              'fail on a mismatch, so an entry they deliver adds its recorded CRC; libarchive\'s '
              'program computes the CRC-32 of the bytes delivered; `unzip -t` and `pyx test` add '
              'the recorded figures of each entry they report OK (of every entry when they only '
              'report that all passed, above 100,000 entries); `7z t` reports its own count and '
              'bytes; `bsdtar -xOf` reports nothing, and its clean exit stands for every entry; '
              'the limit computes and compares the CRC itself. The sums column is a digest of '
              'those figures: the same digest, the same work done. The archives are made by '
              '`bench/gen.py` from files on this machine and seeded pseudo-random text.', '']
    return '\n'.join(lines)


def digest(sums):
    canon = ' '.join(f'{k}={sums[k]}' for k in FIGURES if k in sums)
    return hashlib.sha1(canon.encode()).hexdigest()[:8]


if __name__ == '__main__':
    main()
