#!/usr/bin/env bash
# Regenerates examples/sample.zip with Info-ZIP zip: a text file deflated, a
# small one stored, a directory, an entry comment and an archive comment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p docs
printf 'Hello from pyx.\n' > hello.txt
for i in $(seq 1 200); do echo "line $i: the quick brown fox jumps over the lazy dog"; done > docs/lines.txt
touch -d '2024-05-17 12:34:56' hello.txt docs/lines.txt docs
rm -f "$here/sample.zip"
zip -q -X -0 "$here/sample.zip" hello.txt
zip -q -X -9 -r "$here/sample.zip" docs
printf 'the lines, deflated\n.\n' | zip -q -c "$here/sample.zip" docs/lines.txt
printf 'pyx example archive\n' | zip -q -z "$here/sample.zip"
