#!/usr/bin/env bash
# Builds the benchmark programs (Release), makes the archives, runs every tool
# side by side and writes a markdown table.
#   bench/run.sh            the full run: 21 timed runs of each tool (the slowest runs,
#                           such as W9 and W6's slow peers, timed once)
#   bench/run.sh --quick    the same archives, 3 timed runs (about 14 minutes)
#   bench/run.sh --smoke    tiny archives, 1 run: checks that every tool's sums agree
#   bench/run.sh --micro    Google Benchmark timings of pyx's inner pieces (options go to it)
#   bench/run.sh --instructions   instruction counts under valgrind, once each (repeatable)
#   bench/run.sh --python   the Python module pyx beside zipfile and libarchive-c
#                           (bench/python_bench.py; --reps N, --only P1,P3); --smoke runs it too
# Options after these go to bench/driver.py (--only W1,W3, --reps N, --slow S, ...).
# Environment: PYX_BENCH_BUILD (build directory, default build/bench),
# PYX_BENCH_DATA (where the archives go, default inside the build directory),
# PYX_BENCH_CMAKE_ARGS (more configure options, e.g. -DPYX_ISAL=all; give
# such a build its own PYX_BENCH_BUILD, as the cache keeps what it was told).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

cmake_args=${PYX_BENCH_CMAKE_ARGS:-}
invocation="${cmake_args:+PYX_BENCH_CMAKE_ARGS=\"$cmake_args\" }bench/run.sh${*:+ $*}"
mode=full
case "${1:-}" in
  --quick) mode=quick; shift ;;
  --smoke) mode=smoke; shift ;;
  --micro) mode=micro; shift ;;
  --instructions) mode=instructions; shift ;;
  --python) mode=python; shift ;;
  --full) shift ;;
esac

build=${PYX_BENCH_BUILD:-$root/build/bench}
jobs=$(nproc)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPYX_WERROR=ON -DPYX_BUILD_BENCH=ON \
  -DPYX_BUILD_TESTS=OFF -DPYX_BUILD_TOOLS=ON -DPYX_BUILD_EXAMPLES=OFF -DPYX_INSTALL=OFF \
  $cmake_args >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

case "$mode" in
  full)  data=${PYX_BENCH_DATA:-$build/data}; gen=(); driver=(--reps 21) ;;
  quick) data=${PYX_BENCH_DATA:-$build/data}; gen=(); driver=(--reps 3 --slow 10 --timeout 60) ;;
  instructions) data=${PYX_BENCH_DATA:-$build/data}; gen=(); driver=(--instructions) ;;
  micro) data=${PYX_BENCH_DATA:-$build/data}; gen=() ;;
  python) data=${PYX_BENCH_DATA:-$build/data}; gen=() ;;
  smoke) data=${PYX_BENCH_DATA:-$build/data-smoke}; gen=(--smoke); driver=(--reps 1 --timeout 60 --strict) ;;
esac
python3 "$here/gen.py" "${gen[@]}" "$data"
if [ "$mode" = micro ]; then
  PYX_BENCH_DATA=$data exec "$build/bench/bench_micro" "$@"
fi
# The Python module, for the interpreter CMake built it for (none: no module).
python_bench() {
  local python
  python=$(cat "$build/python/interpreter" 2>/dev/null || true)
  if [ -z "$python" ] || [ ! -d "$build/python/package/pyx" ]; then
    echo "bench: the Python module was not built (python3-dev, pybind11-dev): no Python rows" >&2
    return 0
  fi
  PYTHONPATH=$build/python/package "$python" "$here/python_bench.py" --data "$data" "$@"
}
if [ "$mode" = python ]; then
  python_bench --out "$build/results-python.md" --command "$invocation" "$@"
  exit
fi
python3 "$here/driver.py" --bin "$build/bench" --data "$data" "${driver[@]}" \
  --out "$build/results-$mode.md" --command "$invocation" "$@"
if [ "$mode" = smoke ]; then
  python_bench --reps 1 --timeout 60
fi
