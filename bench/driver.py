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
import tempfile
import time
import zipfile
import zlib

MASK64 = (1 << 64) - 1
FIGURES = ('entries', 'bytes', 'csize', 'crc', 'names')
EXTRACTED = ('entries', 'bytes', 'crc')
LIMITS = ('limit', 'limit-isal')  # not peers: what the work itself costs
LOOKED_UP = ('entries', 'bytes', 'csize', 'crc')


class Workload:
    """title is formatted with the archive's facts: n entries, mb of data, k names."""

    def __init__(self, key, title, mode, archive, lookups=None, figures=EXTRACTED):
        self.key, self.title, self.mode, self.archive = key, title, mode, archive
        self.lookups, self.figures = lookups, figures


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
]


def parse_sums(text, workload=None):
    """The `name=value ...` line the C and Python programs print."""
    lines = text.strip().splitlines()
    found = dict(re.findall(r'(\w+)=(\d+)', lines[-1])) if lines else {}
    return {k: int(v) for k, v in found.items() if k in FIGURES}


class Recorded:
    """Each archive's recorded entries, read once, untimed, for unzip's sums."""

    def __init__(self, data):
        self.data, self.cache = data, {}

    def entries(self, archive):
        if archive not in self.cache:
            with zipfile.ZipFile(os.path.join(self.data, archive)) as zf:
                self.cache[archive] = {i.filename: i for i in zf.infolist()}
        return self.cache[archive]


def unzip_test_sums(text, infos):
    """`unzip -t` checks every entry's CRC and prints `testing: NAME OK`; the
    entries it passed delivered their recorded bytes.  `unzip -tq` tests the
    same and prints only that no errors were detected: then every entry passed."""
    if 'No errors detected' not in text:
        return {}
    passed = []
    for line in text.splitlines():
        m = re.match(r'\s*testing: (.*\S)\s+OK$', line)
        if m:
            if m.group(1) not in infos:
                return {}
            passed.append(infos[m.group(1)])
    sums = dict(entries=0, bytes=0, crc=0)
    for info in passed or infos.values():
        sums['entries'] += 1
        sums['bytes'] += info.file_size
        sums['crc'] += info.CRC
    return {k: v & MASK64 for k, v in sums.items()}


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


class Tool:
    """command(w) gives the argv of a timed run, or None where the tool cannot do
    the workload; check(w), when given, the argv of the untimed first run."""

    def __init__(self, name, note, command, sums=parse_sums, check=None, idle=None):
        self.name, self.note, self.command, self.sums = name, note, command, sums
        self.check = check or command
        self.idle = idle  # argv of a run that starts the process and does no work


def make_tools(bin_dir, data, recorded):
    here = os.path.dirname(os.path.abspath(__file__))

    def with_args(argv, w):
        argv = argv + [w.mode, os.path.join(data, w.archive)]
        return argv + [os.path.join(data, w.lookups)] if w.lookups else argv

    def program(exe, modes=('extract', 'list', 'lookup')):
        path = os.path.join(bin_dir, exe)
        if not os.access(path, os.X_OK):
            return None
        return lambda w: with_args([path], w) if w.mode in modes else None

    def bare(exe):
        return [os.path.join(bin_dir, exe)]  # no arguments: prints its usage and exits

    # -I -S: no site packages, no user environment; zipfile needs neither.
    python = [sys.executable, '-I', '-S', os.path.join(here, 'zipfile_bench.py')]
    have_unzip = shutil.which('unzip') is not None

    # Timed quiet (its best); the first run verbose, as `unzip -t` names each
    # entry it passed.
    def unzip(verbose):
        flags = {'extract': '-t' if verbose else '-tq', 'list': '-lv'}

        def command(w):
            return ['unzip', flags[w.mode], os.path.join(data, w.archive)] \
                if w.mode in flags else None
        return command if have_unzip else None

    def unzip_sums(text, w):
        if w.mode == 'extract':
            return unzip_test_sums(text, recorded.entries(w.archive))
        return unzip_list_sums(text)

    tools = [
        Tool('pyx', 'pyx.h alone: pyxOpen, the walk, pyxLocateFile, pyxReadCurrentFile into one '
             'reused buffer, the CRC checked by pyxCloseCurrentFile', program('bench_pyx'),
             idle=bare('bench_pyx')),
        Tool('libzip', 'zip_open, zip_name_locate, zip_stat_index, zip_fread (which checks the '
             'CRC)', program('bench_libzip'), idle=bare('bench_libzip')),
        Tool('libarchive', 'its seekable ZIP reader, archive_read_data; its CRC check off and '
             'zlib crc32 in the program instead; no lookup by name, no compressed size or CRC '
             'in a listing', program('bench_libarchive', ('extract', 'list')),
             idle=bare('bench_libarchive')),
        Tool('zipfile', f'Python {platform.python_version()} zipfile: ZipFile, open().read() '
             '(which checks the CRC), getinfo', lambda w: with_args(python, w),
             idle=python[:3] + ['-c', 'import zipfile']),
        Tool('unzip', 'Info-ZIP UnZip: `unzip -tq` to extract (the untimed first run `unzip -t`, '
             'which names each entry it passed), `unzip -lv` to list (its output written to a '
             'file); no lookup by name', unzip(False), unzip_sums, unzip(True),
             idle=['unzip'] if have_unzip else None),
        Tool('limit', 'the work itself: the directory read once and walked in memory; zlib '
             'raw inflate from memory into a reused buffer with crc32; for stored data pread + '
             'crc32; for lookups a hash table of the names', program('bench_limit'),
             idle=bare('bench_limit')),
        Tool('limit-isal', 'the limit of extraction with ISA-L\'s raw inflate and CRC-32 in place '
             'of zlib\'s (no part of pyx/limit)', program('bench_limit_isal', ('extract',)),
             idle=bare('bench_limit_isal')),
    ]
    missing = [t.name for t in tools if t.command is None]
    return [t for t in tools if t.command is not None], missing


class Result:
    def __init__(self):
        self.times, self.error, self.sums, self.timeout = [], None, None, False


def run_once(argv, env, timeout, out_path):
    """(seconds, stdout, error or None) of one whole process."""
    with open(out_path, 'w+b') as out:
        start = time.perf_counter()
        try:
            proc = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, env=env,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, '', 'timeout'
        elapsed = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode('utf-8', 'surrogateescape')
    if proc.returncode != 0:
        said = (proc.stderr.decode('utf-8', 'replace').strip() or text.strip()).splitlines()
        return elapsed, text, f'exit {proc.returncode}: {said[0] if said else ""}'
    return elapsed, text, None


def measure(w, want, tools, args, env, out_path):
    """Every tool on one workload; returns {tool name: Result} and whether all went well."""
    active = [t for t in tools if t.command(w) is not None]
    res = {t.name: Result() for t in active}
    ok = True
    # The first, untimed run of each tool checks its sums and warms the page cache.
    timed = []
    for t in active:
        r = res[t.name]
        elapsed, text, error = run_once(t.check(w), env, args.timeout, out_path)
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
        elif elapsed > args.slow and t.check(w) == t.command(w):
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
            elapsed, text, error = run_once(t.command(w), env, args.timeout, out_path)
            if error or t.sums(text, w) != r.sums:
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
        if t.command(w) is None:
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
        pyx = count(res['pyx'])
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
    parser.add_argument('--only', help='comma-separated workloads, e.g. W1,W3')
    parser.add_argument('--tools', help='comma-separated tools, e.g. pyx,limit')
    parser.add_argument('--instructions', action='store_true',
                        help='count instructions once under valgrind instead of timing')
    parser.add_argument('--out', help='write the markdown here too')
    parser.add_argument('--command', default='', help='the command line to quote in the report')
    args = parser.parse_args()

    with open(os.path.join(args.data, 'expected.json')) as f:
        expected = json.load(f)
    tools, missing = make_tools(args.bin, args.data, Recorded(args.data))
    if args.tools:
        keep = set(args.tools.split(',')) | {'pyx'}
        tools = [t for t in tools if t.name in keep]
    if not any(t.name == 'pyx' for t in tools):
        sys.exit('driver: bench_pyx is missing')
    workloads = WORKLOADS
    if args.only:
        keep = set(args.only.split(','))
        workloads = [w for w in WORKLOADS if w.key in keep]
    env = dict(os.environ, TZ='UTC', LC_ALL='C')

    results = {}
    ok = True
    started = time.time()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix='pyx-bench-') as scratch:
        out_path = os.path.join(scratch, 'out')
        idle = {} if args.instructions else measure_idle(tools, args, env, out_path)
        for w in workloads:
            want = {k: expected[w.lookups or w.archive][k] for k in w.figures}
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
    for pkg in ('zlib', 'libzip', 'libarchive'):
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
    if w.lookups:
        facts += f' `{w.lookups}`: {k:,} of its names, each looked up once, exact case.'
    return title, facts


def render(results, idle, tools, missing, expected, args, seconds, load):
    def median(r):
        return statistics.median(r.times) if r.times and not r.error else None

    lines = ['# pyx side by side', '']
    if args.command:
        lines += [f'Command: `{args.command}`', '']
    lines += [f'Machine: {environment()}.', '',
              f'Medians of {args.reps} interleaved runs of whole processes (start to exit), after '
              'one untimed run of each tool that checks its sums; `TZ=UTC` for every tool. '
              'peer/pyx above 1: pyx is faster. pyx/limit: how far pyx is from the limit of the '
              f'work itself. The run took {seconds:.0f} s; the load average was {load[0]:.1f} '
              f'before and {load[1]:.1f} after (other work on the machine adds noise).', '']
    if missing:
        lines += [f'Left out, not on this machine: {", ".join(missing)}.', '']

    isal = any(t.name == 'limit-isal' for t in tools)
    lines += ['| workload | pyx | best peer | best peer/pyx | limit | pyx/limit |'
              + (' ISA-L limit |' if isal else ''),
              '|---|---|---|---|---|---|' + ('---|' if isal else '')]
    for key, (w, want, res) in results.items():
        title, _ = describe(w, expected, args.data)
        pyx = median(res['pyx'])
        peers = [(median(r), n) for n, r in res.items()
                 if n != 'pyx' and n not in LIMITS and median(r) is not None]
        best = min(peers) if peers else (None, '')
        limit = median(res['limit']) if 'limit' in res else None
        lines.append(f'| {key} {title} | {fmt_time(pyx)} | {best[1]} {fmt_time(best[0])} | '
                     f'{ratio(best[0], pyx)} | {fmt_time(limit)} | {ratio(pyx, limit)} |'
                     + (f' {fmt_time(median(res["limit-isal"])) if "limit-isal" in res else ""} |'
                        if isal else ''))
    lines.append('')
    lines += ['Start-up, included in every time: the median of a process of each tool that does '
              'no work (dynamic linking; for zipfile the interpreter and the import): '
              + ', '.join(f'{n} {fmt_time(v)}' for n, v in idle.items()) + '.', '']

    for key, (w, want, res) in results.items():
        title, facts = describe(w, expected, args.data)
        lines += [f'## {key}: {title}', '', facts, '',
                  '| tool | median | min - max | runs | peer/pyx | sums |',
                  '|---|---|---|---|---|---|']
        pyx = median(res['pyx'])
        for t in tools:
            if t.name not in res:
                continue
            r = res[t.name]
            m = median(r)
            if r.timeout:
                cell = f'stopped after {args.timeout:.0f} s'
            elif r.error:
                cell = f'failed: {r.error}'
            else:
                cell = fmt_time(m)
            spread = (f'{fmt_time(min(r.times))} - {fmt_time(max(r.times))}'
                      if r.times and not r.error else '')
            rel = f'pyx/this: {ratio(pyx, m)}' if t.name in LIMITS else ratio(m, pyx)
            sums = ''
            if r.sums and not r.error:
                have = {k: r.sums[k] for k in w.figures if k in r.sums}
                partial = [k for k in w.figures if k not in r.sums]
                sums = digest(have) + (f' (no {", ".join(partial)})' if partial else '')
            lines.append(f'| {t.name} | {cell} | {spread} | {len(r.times)} | {rel} | {sums} |')
        limit = median(res['limit']) if 'limit' in res else None
        lines += ['', f'pyx/limit: {ratio(pyx, limit)}. The archive records: {digest(want)} '
                  f'({", ".join(f"{k}={v}" for k, v in want.items())}).', '']

    lines += ['## How each tool is run', '']
    lines += [f'- {t.name}: {t.note}.' for t in tools]
    lines += ['', 'Every tool prints sums of what it delivered: the entry count, the bytes, the '
              'CRC-32s and, for listings and lookups, the compressed sizes (and the names\' '
              'CRC-32s). pyx, libzip and zipfile check each entry\'s CRC-32 as they deliver it and '
              'fail on a mismatch, so an entry they deliver adds its recorded CRC; libarchive\'s '
              'program computes the CRC-32 of the bytes delivered; `unzip -t` adds the recorded '
              'figures of each entry it reports OK; the limit computes and compares the CRC '
              'itself. The sums column is a digest of those figures: the same digest, the same '
              'work done. The archives are made by `bench/gen.py` from files on this machine and '
              'seeded pseudo-random text.', '']
    return '\n'.join(lines)


def digest(sums):
    canon = ' '.join(f'{k}={sums[k]}' for k in FIGURES if k in sums)
    return hashlib.sha1(canon.encode()).hexdigest()[:8]


if __name__ == '__main__':
    main()
