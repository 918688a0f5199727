#!/usr/bin/env bash
# Extraction of many tiny files, pyx beside unzip: into an empty directory
# and over the tree extracted before (-o), one thread and the default.
#   bench/extract_many.sh [PYX] [FILES] [RUNS]
# PYX: the tool (default build/release/tools/pyx); FILES: how many (default
# 70,000, in directories of 100, archived by Info-ZIP zip -r); RUNS: timed
# runs of each command, in turn (default 7).  Prints each run's wall seconds
# and the median, from GNU time.  Counts of system calls: prefix a command
# with `strace -c -f`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pyx=${1:-$here/../build/release/tools/pyx}
files=${2:-70000}
runs=${3:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/pyx-extract-many.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, 'dir%04d' % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, 'file%03d.txt' % (i % 100)), 'w') as f:
        f.write('line %d\n' % i)
PY
(cd "$work" && zip -qr many.zip src)

# time_runs LABEL FRESH(0/1) COMMAND...: the target is $work/t; FRESH empties it first
# (not timed), else it holds the tree of the run before.
time_runs() {
    local label=$1 fresh=$2
    shift 2
    local times=()
    rm -rf "$work/t" && mkdir "$work/t" && "$@" >/dev/null 2>&1  # warm-up; leaves the tree
    for _ in $(seq "$runs"); do
        if [ "$fresh" = 1 ]; then rm -rf "$work/t" && mkdir "$work/t"; sync; fi
        /usr/bin/time -f %e -o "$work/seconds" "$@" >/dev/null 2>&1 || true
        times+=("$(tail -n 1 "$work/seconds")")
    done
    printf '%-28s %s  median %s\n' "$label" "${times[*]}" \
        "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
}

z=$work/many.zip
for fresh in 1 0; do
    [ "$fresh" = 1 ] && echo "into an empty directory ($files files)" || echo "over the tree (-o)"
    o=(); [ "$fresh" = 0 ] && o=(-o)
    time_runs "pyx extract -j 1" "$fresh" "$pyx" extract -q "${o[@]}" -j 1 "$z" -d "$work/t"
    time_runs "pyx extract" "$fresh" "$pyx" extract -q "${o[@]}" "$z" -d "$work/t"
    time_runs "unzip" "$fresh" unzip -q "${o[@]}" "$z" -d "$work/t"
done
