#!/usr/bin/env bash
# Installs pyx into a temporary prefix, static and then shared, and builds the
# consumer here against each install twice: through find_package(pyx) and
# through pkg-config.  Each build runs on examples/sample.zip, as does the
# installed tool.
#   check-install.sh [BUILD_ROOT]   (default: a temporary directory, removed after)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
here="$src/tests/consumer"
sample="$src/examples/sample.zip"
jobs=$(nproc)
if [ $# -ge 1 ]; then
    rm -rf "$1" && mkdir -p "$1"
    root=$(cd "$1" && pwd)
else
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
fi

for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    prefix="$root/$kind/prefix"
    echo "-- pyx $kind: build and install into $prefix"
    cmake -S "$src" -B "$root/$kind/pyx" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
        -DPYX_BUILD_TESTS=OFF -DPYX_BUILD_EXAMPLES=OFF -DPYX_INSTALL=ON >/dev/null
    cmake --build "$root/$kind/pyx" -j "$jobs" >/dev/null
    cmake --install "$root/$kind/pyx" --prefix "$prefix" >/dev/null
    libdir=$(dirname "$(find "$prefix" -name pyx.pc)")/..

    if [ "$kind" = shared ]; then
        soname=$(objdump -p "$libdir/libpyx.so" | awk '/SONAME/ {print $2}')
        echo "-- shared library SONAME: $soname"
        [ "$soname" = "libpyx.so.$(sed -n 's/^#define PYX_VERSION_MAJOR //p' "$src/include/pyx.h")" ]
    fi

    echo "-- pyx $kind: consumer through find_package(pyx)"
    cmake -S "$here" -B "$root/$kind/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$root/$kind/cmake" -j "$jobs" >/dev/null
    "$root/$kind/cmake/consumer" "$sample" DOCS/GUIDE.TXT
    "$root/$kind/cmake/consumer_c" "$sample"

    echo "-- pyx $kind: consumer through pkg-config"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    static=""
    [ "$kind" = static ] && static=--static
    # shellcheck disable=SC2046 # the flags are words
    c++ -std=c++17 -Wall -Wextra -Werror "$here/consumer.cpp" -o "$root/$kind/consumer-pc" \
        $(pkg-config --cflags --libs $static pyx)
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror "$here/consumer.c" -o "$root/$kind/consumer-c-pc" \
        $(pkg-config --cflags --libs $static pyx)
    LD_LIBRARY_PATH="$libdir" "$root/$kind/consumer-pc" "$sample" docs/guide.txt >/dev/null
    LD_LIBRARY_PATH="$libdir" "$root/$kind/consumer-c-pc" "$sample"
    unset PKG_CONFIG_PATH

    echo "-- pyx $kind: installed tool"
    "$prefix/bin/pyx" --version
    "$prefix/bin/pyx" test "$sample" >/dev/null
done
echo "-- install and packaging: all consumers built and ran"
