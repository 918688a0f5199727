#!/usr/bin/env bash
# Encrypted archives side by side: `pyx test` against 7-Zip (`7z t`, one
# thread and its default), bsdtar, libzip (zip_set_default_password) and the
# limit of the work (bench_crypto_limit: PBKDF2, AES-CTR, HMAC-SHA1, inflate
# and CRC-32 from memory, one thread), on
#   A1  one 250 MB text file, AES-256 over Deflate (7-Zip), and the same
#       written by bsdtar (AE-1, which libzip reads: it refuses 7-Zip's AE-2
#       entries with "CRC error");
#   A2  10,000 small files, AES-256 (7-Zip): key derivation dominates.
# Writes a markdown table of median wall-clock seconds over N runs, then
# bench_kdf's: one AES-256 key's derivation on each library that offers it.
#   usage: bench/crypto.sh [RUNS]      (default 5; PYX_BENCH_BUILD as run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${1:-5}
build=${PYX_BENCH_BUILD:-$root/build/bench}
data=$build/crypto-data
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPYX_BUILD_BENCH=ON \
      -DPYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pyx_tool bench_crypto_limit bench_libzip_crypto bench_kdf \
      >/dev/null
pyx=$build/tools/pyx
mkdir -p "$data"
cd "$data"
if [ ! -f big.zip ]; then
  python3 - <<'PY'
import os, random
r = random.Random(2)
words = ["".join(r.choice("abcdefghijklmnop") for _ in range(r.randint(2, 10))) for _ in range(3000)]
with open("big.txt", "w") as f:
    for _ in range(40):
        f.write(" ".join(r.choice(words) for _ in range(900000)) + "\n")
os.makedirs("small", exist_ok=True)
for i in range(10000):
    with open("small/f%05d.txt" % i, "w") as f:
        f.write(" ".join(r.choice(["alpha", "beta", "gamma", "delta"]) for _ in range(r.randint(5, 40))) + "\n")
PY
  7z a -bd -tzip -pbench -mem=AES256 big.zip big.txt >/dev/null
  bsdtar --format zip --options zip:encryption=aes256 --passphrase bench -cf big-bsdtar.zip big.txt
  7z a -bd -tzip -pbench -mem=AES256 small.zip small >/dev/null
fi

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# time_of CMD...: the median of $runs wall-clock times, or "failed".
time_of() {
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    if ! "$@" >/dev/null 2>&1; then echo failed; return; fi
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%.2f\n' "$(printf '%s\n' "${times[@]}" | median)"
}
limit_of() {  # the limit's own count of its work, from memory
  local out
  out=$("$build/bench/bench_crypto_limit" "$1" bench) || { echo failed; return; }
  printf '%.2f\n' "$(echo "$out" | sed 's/.*, \([0-9.]*\) s of work/\1/')"
}

echo "| archive | pyx test -j 1 | pyx test | 7z t -mmt=1 | 7z t | bsdtar | libzip | limit |"
echo "|---|---|---|---|---|---|---|---|"
for zip in big.zip big-bsdtar.zip small.zip; do
  row="| $zip | $(time_of "$pyx" test -q -j 1 -P bench "$zip") | $(time_of "$pyx" test -q -P bench "$zip")"
  row+=" | $(time_of 7z t -mmt=1 -pbench "$zip") | $(time_of 7z t -pbench "$zip")"
  row+=" | $(time_of bsdtar -xOf "$zip" --passphrase bench)"
  row+=" | $(time_of "$build/bench/bench_libzip_crypto" "$zip" bench) | $(limit_of "$zip") |"
  echo "$row"
done
echo
echo "Median of $runs runs, seconds, on $(nproc) cores; made by bench/crypto.sh $runs."
echo
"$build/bench/bench_kdf"
