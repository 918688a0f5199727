#!/usr/bin/env python3
"""The Python module pyx beside zipfile (and libarchive-c where installed):
open + infolist() of the million-entry archive, read() of every entry of the
deflated archive on one thread and from 4 Python threads, testzip().  Each
run is a process of its own: its wall time and its peak resident memory
(GNU time's %M, else wait4's) are measured, and its sums (entries, bytes, CRC-32s) must
agree with every other tool's on the same work.

  python_bench.py --data DIR [--reps N] [--out FILE] [--command TEXT]
      DIR as gen.py made it; PYTHONPATH must reach the built module
      (bench/run.sh --python sets it).
  python_bench.py --child TOOL WORK ARCHIVE    one timed run (internal)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import zlib

MASK64 = (1 << 64) - 1

# key, title, archive, work
WORKLOADS = [
    ("P1", "open + infolist() of {n:,} entries (ZIP64)", "scale.zip", "list"),
    ("P2", "read() every entry, {n:,} entries, {mb:.3g} MB deflated, 1 thread", "big-deflated.zip",
     "read"),
    ("P3", "the same from 4 Python threads on one archive", "big-deflated.zip", "read4"),
    ("P4", "testzip(), {n:,} entries, {mb:.3g} MB deflated", "big-deflated.zip", "test"),
    ("P5", "testzip(), {n:,} tiny stored entries (ZIP64)", "scale.zip", "test"),
]
TOOLS = ["pyx", "zipfile", "libarchive-c"]


def sums(entries, size, crc):
    return dict(entries=entries, bytes=size & MASK64, crc=crc & MASK64)


# ---- one run, in its own process ---------------------------------------------------

def listed(infos):
    size = crc = 0
    for i in infos:
        size += i.file_size
        crc += i.CRC
    return sums(len(infos), size, crc)


def run_zipfile(work, path):
    import zipfile
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        if work == "list":
            return listed(infos)
        if work == "test":
            assert zf.testzip() is None
            return listed(infos)
        if work == "read4":
            from concurrent.futures import ThreadPoolExecutor
            with ThreadPoolExecutor(4) as pool:
                datas = pool.map(zf.read, infos)
                return fold(infos, datas)
        return fold(infos, (zf.read(i) for i in infos))


def run_pyx(work, path, many=False):
    import pyx
    with pyx.ZipFile(path) as zf:
        infos = zf.infolist()
        if work == "list":
            return listed(infos)
        if work == "test":
            assert zf.testzip() is None
            return listed(infos)
        if work == "read4" and many:
            return fold(infos, zf.read_many(infos, threads=4))
        if work == "read4":
            from concurrent.futures import ThreadPoolExecutor
            with ThreadPoolExecutor(4) as pool:
                return fold(infos, pool.map(zf.read, infos))
        return fold(infos, (zf.read(i) for i in infos))


def run_libarchive(work, path):
    # libarchive-c gives no entry's recorded CRC-32: the sums take the data's.
    import libarchive
    entries = size = crc = 0
    with libarchive.file_reader(path) as archive:
        for entry in archive:
            entries += 1
            if work == "list":
                size += entry.size or 0
                continue
            c = 0
            n = 0
            for block in entry.get_blocks():
                c = zlib.crc32(block, c)
                n += len(block)
            size += n
            crc += c
    if work == "list":
        return dict(entries=entries, bytes=size & MASK64)
    return sums(entries, size, crc)


def fold(infos, datas):
    # zipfile and pyx check each entry's CRC-32 as the read reaches its end
    # and raise on a mismatch: the recorded CRC is the data's.
    entries = size = crc = 0
    for info, data in zip(infos, datas):
        entries += 1
        size += len(data)
        crc += info.CRC
    return sums(entries, size, crc)


def child(tool, work, path):
    # The module imported before the clock starts; the process time has it.
    __import__({"zipfile": "zipfile", "libarchive-c": "libarchive"}.get(tool, "pyx"))
    start = time.perf_counter()
    result = run(tool, work, path)
    if result is not None:
        # The work alone, from open to the last entry: without the start of
        # the interpreter, the imports and the exit.
        result["work_seconds"] = time.perf_counter() - start
    print(json.dumps(result))


def run(tool, work, path):
    if tool == "zipfile":
        result = run_zipfile(work, path)
    elif tool == "pyx":
        result = run_pyx(work, path)
    elif tool == "pyx-read_many":
        result = run_pyx(work, path, many=True)
    elif tool == "libarchive-c":
        if work not in ("list", "read"):
            result = None
        else:
            result = run_libarchive(work, path)
    return result


# ---- the driver --------------------------------------------------------------------

TIME = "/usr/bin/time"


def timed(argv, timeout):
    # The peak from GNU time(1), a small parent: a child forked from this
    # interpreter would inherit its high-water mark across exec.
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "pyx-bench-peak-%d" % os.getpid())
    use_time = os.access(TIME, os.X_OK)
    if use_time:
        argv = [TIME, "-f", "%M", "-o", report] + argv
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            return None, None, None, "timed out"
        time.sleep(0.002)
    seconds = time.perf_counter() - start
    out, err = proc.stdout.read().decode(), proc.stderr.read().decode()
    proc.stdout.close()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        return None, None, None, err.strip().splitlines()[-1] if err.strip() else "failed"
    peak = usage.ru_maxrss
    if use_time:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        os.unlink(report)
    return seconds, peak / 1024, json.loads(out), None


def have(module):
    return subprocess.run([sys.executable, "-c", "import " + module],
                          capture_output=True).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--only", help="comma-separated workloads, e.g. P1,P3")
    parser.add_argument("--out")
    parser.add_argument("--command", default="")
    parser.add_argument("--child", nargs=3, metavar=("TOOL", "WORK", "ARCHIVE"))
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    if not have("pyx"):
        sys.exit("python_bench: the module pyx is not importable (PYTHONPATH?)")
    tools = ["pyx", "pyx-read_many", "zipfile"] + (["libarchive-c"] if have("libarchive") else [])
    with open(os.path.join(args.data, "expected.json")) as f:
        expected = json.load(f)
    wanted = set(args.only.split(",")) if args.only else None
    rows, failed = [], False
    for key, title, archive, work in WORKLOADS:
        if wanted and key not in wanted:
            continue
        facts = expected[archive]
        path = os.path.join(args.data, archive)
        title = title.format(n=facts["entries"], mb=facts["bytes"] / 1e6)
        results = {}
        runs = [t for t in tools if not (t == "pyx-read_many" and work != "read4")
                and not (t == "libarchive-c" and work not in ("list", "read"))]
        # Interleaved: each round runs every tool once.
        for _ in range(args.reps):
            for tool in runs:
                argv = [sys.executable, os.path.abspath(__file__), "--child", tool, work, path]
                seconds, peak, got, error = timed(argv, args.timeout)
                r = results.setdefault(tool, dict(times=[], works=[], peaks=[], error=None))
                if error:
                    r["error"] = error
                    continue
                work_seconds = got.pop("work_seconds")
                want = {k: facts[k] for k in got}
                if got != want:
                    r["error"] = "sums differ: %s, expected %s" % (got, want)
                    continue
                r["times"].append(seconds)
                r["works"].append(work_seconds)
                r["peaks"].append(peak)
        base = results.get("zipfile")
        base_time = statistics.median(base["times"]) if base and base["times"] else None
        base_work = statistics.median(base["works"]) if base and base["works"] else None
        for tool in runs:
            r = results[tool]
            if r["error"] and not r["times"]:
                rows.append((key, title, tool, "-", "-", "-", "-", "-", r["error"]))
                failed = failed or tool.startswith("pyx")
                continue
            t = statistics.median(r["times"])
            w = statistics.median(r["works"])
            rows.append((key, title, tool, "%.3f" % t,
                         "%.1fx" % (base_time / t) if base_time else "-", "%.3f" % w,
                         "%.1fx" % (base_work / w) if base_work else "-",
                         "%.0f" % max(r["peaks"]), r["error"] or ""))
    lines = ["| work | | tool | process s | vs zipfile | work s | vs zipfile | peak MiB | note |",
             "|---|---|---|---:|---:|---:|---:|---:|---|"]
    last = None
    for key, title, tool, t, x, w, wx, peak, note in rows:
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            key if key != last else "", title if key != last else "", tool, t, x, w, wx, peak,
            note))
        last = key
    text = "\n".join(lines) + ("\n\nMedians of %d runs each, interleaved; process: the whole "
                               "process; work: from open to the last entry, inside it; %s; "
                               "Python %s, %d CPUs.\n") % (
        args.reps, args.command or "bench/python_bench.py", sys.version.split()[0],
        os.cpu_count())
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if failed:
        sys.exit("python_bench: a run of pyx failed or its sums differ")


if __name__ == "__main__":
    main()
