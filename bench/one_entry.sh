#!/bin/sh
# One large deflated entry on one core and on several (bench/one_entry.cpp):
# a 1 GiB entry, `zip -6` of files from /usr/share and /usr/lib end to end
# (gen.py's pick), read whole by pyx cat (sequential, and on threads with a
# saved index), by the library on 1, 2, 4 and 8 threads, against the
# single-thread ISA-L limit, unzip -p, 7z x -so and bsdtar -xOf; then 1,000
# random 4 KiB reads with the saved index against a reader opened afresh
# without one.  Each row is the median of REPS runs (default 3), all to
# /dev/null, from the page cache (one warm-up read first).
#   bench/one_entry.sh [BYTES]    (default 1073741824)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
data=${DATA:-$build/one-entry}
bytes=${1:-1073741824}
reps=${REPS:-3}
jobs=${JOBS:-6}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPYX_WERROR=ON -DPYX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target bench_one_entry pyx_tool >/dev/null
mkdir -p "$data"
if [ ! -s "$data/big.zip" ]; then
  (cd "$root/bench" && python3 -c "
import sys, gen
files = gen.machine_files($bytes, 150 << 10, 64 << 20)
have = 0
with open('$data/data', 'wb') as out:
    while have < $bytes:
        for path in files:
            with open(path, 'rb') as f:
                chunk = f.read($bytes - have)
            out.write(chunk)
            have += len(chunk)
            if have >= $bytes:
                break
")
  (cd "$data" && rm -f big.zip && zip -q -6 -X big.zip data && rm -f data)
fi
zip=$data/big.zip
pyx=$build/tools/pyx
one=$build/bench/bench_one_entry
"$one" "$zip" index "$data/big.idx" >/dev/null
cat "$zip" >/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# time of a shell command, median of reps, in seconds
timed() {
  i=0
  while [ $i -lt "$reps" ]; do
    s=$(date +%s.%N)
    sh -c "$1" >/dev/null 2>&1
    e=$(date +%s.%N)
    echo "$e - $s" | bc
    i=$((i + 1))
  done | median
}
# the first field of one_entry's line, median of reps
library() {
  i=0
  while [ $i -lt "$reps" ]; do
    "$one" "$zip" "$@" | awk '{ print $1 }'
    i=$((i + 1))
  done | median
}
size=$(unzip -Zl "$zip" | awk 'NR == 3 { print $4 }')
limit=$(library limit)
echo "one entry: $size bytes, $(stat -c %s "$zip") compressed; $(nproc) cores (shared with other jobs)"
echo
echo "| reader | seconds | GB/s | x ISA-L limit |"
echo "|---|---|---|---|"
row() { echo "$2" | awk -v n="$1" -v s="$size" -v l="$limit" \
  '{ printf "| %s | %.3f | %.2f | %.2f |\n", n, $1, s / $1 / 1e9, l / $1 }'; }
row "ISA-L limit (inflate + CRC-32 from memory, one thread)" "$limit"
row "pyx cat (one thread)" "$(timed "'$pyx' cat '$zip' data")"
row "pyx cat --index (threads: 8 at most)" "$(timed "'$pyx' cat --index '$data/big.idx' '$zip' data")"
row "library, sequential" "$(library read 0)"
for n in 1 2 4 8; do
  row "library, saved index, $n threads" "$(library read $n "$data/big.idx")"
done
command -v unzip >/dev/null && row "unzip -p" "$(timed "unzip -p '$zip' data")"
command -v 7z >/dev/null && row "7z x -so" "$(timed "7z x -so '$zip' data")"
command -v bsdtar >/dev/null && row "bsdtar -xOf" "$(timed "bsdtar -xOf '$zip' data")"
echo
echo "| 1,000 random 4 KiB reads | seconds |"
echo "|---|---|"
echo "| a reader opened afresh, no index | $(library seeks 1000) |"
echo "| a reader with the saved index | $(library seeks 1000 "$data/big.idx") |"
echo "index: $(stat -c %s "$data/big.idx") bytes"
