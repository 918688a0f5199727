#!/usr/bin/env python3
"""Runs the unit tests of a build under valgrind's memcheck.

Usage: python3 .ci/memcheck.py BUILD_DIR

Every GoogleTest executable that CTest knows runs once, whole (but those
labelled slow), and the fuzz regression drivers run with their own arguments; an invalid read or write, a
jump on an uninitialised value or a leak (definite, indirect or possible)
fails the step.  The ASan+UBSan build runs the same tests, but it cannot see
uses of uninitialised memory, which a reader of hostile input is prone to
(a field read from bytes that were never delivered); memcheck on the
uninstrumented build does.
"""

import concurrent.futures
import json
import os
import subprocess
import sys

VALGRIND = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible"]


def commands(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    seen = {}
    for test in json.loads(listing)["tests"]:
        cmd = test.get("command") or []
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        # Tests labelled slow (archives of 70,000 entries, a 5 GiB entry)
        # run in the other builds: under memcheck they would take hours.
        if not cmd or "slow" in (props.get("LABELS") or []):
            continue
        cwd = props.get("WORKING_DIRECTORY") or os.path.dirname(cmd[0])
        if any(arg.startswith("--gtest_filter=") for arg in cmd):
            seen.setdefault(cmd[0], ([cmd[0]], cwd))
        elif test["name"].startswith("FuzzRegression."):
            seen.setdefault(test["name"], (cmd, cwd))
    return list(seen.values())


def run(job):
    cmd, cwd = job
    done = subprocess.run(VALGRIND + cmd, cwd=cwd, capture_output=True, text=True)
    return cmd, done


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    jobs = commands(build)
    if not jobs:
        sys.exit("memcheck: no tests found in " + build)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for cmd, done in pool.map(run, jobs):
            name = os.path.basename(cmd[0])
            if done.returncode == 0:
                print(f"memcheck: {name}: clean")
            else:
                failed += 1
                print(f"memcheck: {name}: FAILED (exit {done.returncode})")
                print(done.stdout[-20000:])
                print(done.stderr[-20000:])
    if failed:
        sys.exit(f"memcheck: {failed} of {len(jobs)} executables failed")
    print(f"memcheck: {len(jobs)} executables clean")


if __name__ == "__main__":
    main()
