#!/usr/bin/env bash
# Regenerates examples/sample.zip with Info-ZIP zip 3.0 from the small text
# files written below: two directories, an archive comment, deflated entries
# and stored ones (-0 for the CSV; zip stores on its own what does not shrink),
# an entry comment on docs/guide.txt.
# Times, modes and entry order are fixed and -X leaves out the extra fields
# that would carry owner and access times, so the archive comes out the same
# on every run.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/sample.zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p docs data bin
cat > README.txt <<'TEXT'
This is the sample archive of pyx, a small reader of ZIP archives.

Try:
    pyx list examples/sample.zip
    pyx test examples/sample.zip
    pyx cat examples/sample.zip docs/guide.txt
    pyx extract examples/sample.zip -d /tmp/sample
TEXT
cat > docs/guide.txt <<'TEXT'
A ZIP archive ends with an end record, which points at the central directory.
The central directory lists every entry: its name, sizes, CRC-32, method and
time, and where its local header stands.  The local header repeats most of
that and is followed by the entry's data, stored as it is or deflated.

pyx reads the end record, walks the directory, and streams an entry's data
out, checking the CRC-32 once the whole entry has been delivered.
TEXT
for i in $(seq 1 40); do echo "$i,$((i * i)),$((i * i * i))"; done > data/squares.csv
printf 'hi\n' > data/tiny.txt
printf '#!/bin/sh\necho "hello from the pyx sample"\n' > bin/hello.sh

chmod 755 docs data bin bin/hello.sh
chmod 644 README.txt docs/guide.txt data/squares.csv data/tiny.txt
touch -d '2024-05-01 12:30:10' README.txt docs/guide.txt docs data bin bin/hello.sh
touch -d '2024-04-30 08:15:42' data/squares.csv data/tiny.txt

rm -f "$out"
export TZ=UTC
zip -q -X -D "$out" README.txt docs/guide.txt data/tiny.txt bin/hello.sh
zip -q -X "$out" docs/ data/
zip -q -X -0 "$out" data/squares.csv
printf 'how a ZIP archive is laid out\n.\n' | zip -q -c "$out" docs/guide.txt
printf 'pyx sample archive: made by examples/make-sample.sh with Info-ZIP zip.\n' |
    zip -q -z "$out"
