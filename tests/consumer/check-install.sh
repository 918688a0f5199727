#!/usr/bin/env bash
# Installs pyx into temporary prefixes and builds the consumer here against
# each install: first the default install (no options given), then the other
# library kind (static or shared, whichever the default is not).  Against each
# one the consumer is built through find_package(pyx) and through plain
# `pkg-config --cflags --libs pyx` (a static install also with --static), and
# each build runs on examples/sample.zip, as does the installed tool.  The
# version in pyx.h, the CMake package version, `pkg-config --modversion` and
# the tool's --version must agree, and LICENSE must be installed.
#   check-install.sh [BUILD_ROOT]   (default: a temporary directory, removed after)
# CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the build jobs (default: all cores).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
here="$src/tests/consumer"
sample="$src/examples/sample.zip"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if [ $# -ge 1 ]; then
    rm -rf "$1" && mkdir -p "$1"
    root=$(cd "$1" && pwd)
else
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
fi

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# The version as the source header writes it, number by number and as a string.
header_number() { sed -n "s/^#define PYX_VERSION_$1 \([0-9]*\)$/\1/p" "$src/include/pyx_version.h"; }
version="$(header_number MAJOR).$(header_number MINOR).$(header_number PATCH)"
header_string=$(sed -n 's/^#define PYX_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/pyx_version.h")
[ "$header_string" = "$version" ] ||
    fail "pyx_version.h: PYX_VERSION_STRING \"$header_string\" is not the numbers $version"
echo "-- pyx_version.h version: $version"

# check NAME KIND [cmake options...]: install with the options, expect KIND
# (static, shared, or "default" to learn it), and build and run the consumers.
check() {
    local name=$1 want=$2
    shift 2
    local prefix="$root/$name/prefix"
    echo "-- pyx $name: build and install into $prefix"
    cmake -S "$src" -B "$root/$name/pyx" -DCMAKE_BUILD_TYPE=Release \
        -DPYX_BUILD_TESTS=OFF -DPYX_BUILD_EXAMPLES=OFF -DPYX_INSTALL=ON "$@" >/dev/null
    cmake --build "$root/$name/pyx" -j "$jobs" >/dev/null
    cmake --install "$root/$name/pyx" --prefix "$prefix" >/dev/null
    local pc libdir kind
    pc=$(find "$prefix" -name pyx.pc)
    libdir=$(cd "$(dirname "$pc")/.." && pwd)

    if [ -e "$libdir/libpyx.so" ]; then
        kind=shared
        [ ! -e "$libdir/libpyx.a" ] || fail "$name: both libpyx.so and libpyx.a installed"
    else
        kind=static
        [ -e "$libdir/libpyx.a" ] || fail "$name: no libpyx installed in $libdir"
    fi
    echo "-- pyx $name: the install holds the $kind library"
    [ "$want" = default ] || [ "$want" = "$kind" ] || fail "$name: expected $want, got $kind"
    installed_kind=$kind

    if [ "$kind" = shared ]; then
        local soname
        soname=$(objdump -p "$libdir/libpyx.so" | awk '/SONAME/ {print $2}')
        echo "-- shared library SONAME: $soname"
        [ "$soname" = "libpyx.so.$(header_number MAJOR)" ] || fail "SONAME $soname"
    fi

    echo "-- pyx $name: license and version in the installed files"
    cmp -s "$src/LICENSE" "$prefix/share/doc/pyx/LICENSE" || fail "$name: LICENSE not installed"
    grep -q 'License: MIT' "$pc" || fail "$name: pyx.pc does not name the license"
    grep -q 'License: MIT' "$libdir/cmake/pyx/pyxConfig.cmake" ||
        fail "$name: pyxConfig.cmake does not name the license"
    local header
    for header in pyx.h pyx_version.h pyx_archive.h pyx.hpp; do
        cmp -s "$src/include/$header" "$prefix/include/$header" || fail "$name: $header differs"
    done
    local modversion tool_version
    modversion=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion pyx)
    [ "$modversion" = "$version" ] || fail "pkg-config --modversion: $modversion, pyx.h: $version"
    tool_version=$("$prefix/bin/pyx" --version)
    [ "$tool_version" = "pyx $version" ] || fail "pyx --version: $tool_version, pyx.h: $version"

    # find_package(pyx EXACT) takes its version from pyxConfigVersion.cmake;
    # consumer_c holds that version against pyx.h and the library's banner.
    echo "-- pyx $name: consumer through find_package(pyx $version EXACT)"
    cmake -S "$here" -B "$root/$name/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
        -DPYX_CONSUMER_VERSION="$version" >/dev/null
    cmake --build "$root/$name/cmake" -j "$jobs" >/dev/null
    "$root/$name/cmake/consumer" "$sample" DOCS/GUIDE.TXT
    "$root/$name/cmake/consumer_c" "$sample"
    "$root/$name/cmake/consumer_default_standard" "$sample" DOCS/GUIDE.TXT >/dev/null
    "$root/$name/cmake/consumer_cxx14" "$sample" DOCS/GUIDE.TXT >/dev/null
    grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$libdir/cmake/pyx/pyxTargets.cmake" ||
        fail "$name: pyx::pyx does not require C++17"
    # A compiler whose default is C++14 (clang 14), for a consumer that sets
    # no standard: pyx::pyx's requirement must bring C++17.
    if command -v clang++-14 >/dev/null && [ "$(echo __cplusplus | clang++-14 -x c++ -E -P - | tr -d ' ')" = 201402L ]; then
        echo "-- pyx $name: a consumer setting no standard, with clang++-14 (C++14 by default)"
        cmake -S "$here" -B "$root/$name/cmake-cxx14" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
        cmake --build "$root/$name/cmake-cxx14" -j "$jobs" --target consumer_default_standard >/dev/null
        LD_LIBRARY_PATH="$libdir" "$root/$name/cmake-cxx14/consumer_default_standard" "$sample" \
            DOCS/GUIDE.TXT >/dev/null
    fi

    local flags
    for flags in "" --static; do
        [ "$kind" = static ] || [ -z "$flags" ] || continue
        echo "-- pyx $name: consumer through pkg-config --cflags --libs${flags:+ $flags} pyx"
        export PKG_CONFIG_PATH="$libdir/pkgconfig"
        # shellcheck disable=SC2046,SC2086 # the flags are words
        c++ -std=c++17 -Wall -Wextra -Werror "$here/consumer.cpp" -o "$root/$name/consumer-pc" \
            $(pkg-config --cflags --libs $flags pyx)
        # shellcheck disable=SC2046,SC2086
        cc -std=c99 -Wall -Wextra -Werror "-DPYX_PACKAGE_VERSION=\"$modversion\"" \
            "$here/consumer.c" -o "$root/$name/consumer-c-pc" $(pkg-config --cflags --libs $flags pyx)
        unset PKG_CONFIG_PATH
        # The program links the kind installed: libpyx.so as a dependency, or nothing of it.
        if [ "$kind" = shared ]; then
            readelf -d "$root/$name/consumer-pc" | grep -q 'NEEDED.*libpyx\.so' ||
                fail "$name: the program does not load libpyx.so"
        elif readelf -d "$root/$name/consumer-pc" | grep -q 'NEEDED.*libpyx'; then
            fail "$name: the program loads a shared libpyx"
        fi
        LD_LIBRARY_PATH="$libdir" "$root/$name/consumer-pc" "$sample" docs/guide.txt >/dev/null
        LD_LIBRARY_PATH="$libdir" "$root/$name/consumer-c-pc" "$sample"
    done

    echo "-- pyx $name: installed tool"
    "$prefix/bin/pyx" test "$sample" >/dev/null
}

installed_kind=""
check default default
default_kind=$installed_kind
if [ "$default_kind" = shared ]; then
    check static static -DBUILD_SHARED_LIBS=OFF
else
    check shared shared -DBUILD_SHARED_LIBS=ON
fi
echo "-- install and packaging: the default install is $default_kind; all consumers built and ran"
