#!/usr/bin/env bash
# An archive read through a pipe against the same file read in place: `cat A
# | pyx test -` (spooled to a nameless temporary file, then tested as the
# file), `pyx test A`, each on one thread and on the default number, beside
# `bsdtar -tf -` and `bsdtar -xOf - >/dev/null` on the same pipe.  The median
# of REPS runs, in seconds, as a Markdown table.
# Usage: bench/pipe.sh PYX ARCHIVE [REPS]   (e.g. the W1 archive of bench/gen.py)
set -euo pipefail
pyx=$1
archive=$2
reps=${3:-5}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

timed() {
  local i start end
  for ((i = 0; i < reps; ++i)); do
    start=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    echo "$end - $start" | bc
  done | median
}

cat "$archive" >/dev/null  # in the page cache for every row alike
echo "| command | seconds |"
echo "|---|---|"
for row in \
  "$pyx test -q -j 1 $archive" \
  "cat $archive | $pyx test -q -j 1 -" \
  "$pyx test -q $archive" \
  "cat $archive | $pyx test -q -" \
  "cat $archive | bsdtar -tf -" \
  "cat $archive | bsdtar -xOf -"; do
  echo "| \`$row\` | $(timed "$row") |"
done
