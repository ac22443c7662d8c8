#!/usr/bin/env bash
# cmake --install of this build gives a tree a capturing program can build
# against on its own: the program, headers, the reader library, the CMake
# package and the pkg-config file, and the docs. A tiny reader is built both
# ways from the installed tree only and run.
set -euo pipefail
zerka=$1
build=$(cd "$(dirname "$zerka")" && pwd)
src=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

cxx=$(cache CMAKE_CXX_COMPILER)
flags=""
san=$(cache ZERKA_SANITIZE)
[ -n "$san" ] && flags="-fsanitize=$san"
[ "$(cache ZERKA_FUZZ)" = ON ] && flags="$flags -fsanitize=fuzzer-no-link"

lib=$(cache CMAKE_INSTALL_LIBDIR)
cmake --install "$build" --prefix "$tmp/usr" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "install"; }
for f in bin/zerka include/zerka/schema/event_schema.h include/zerka/schema/uapi.h include/zerka/reader/decode.h \
         include/zerka/reader/consumer.h "$lib/libzerka_reader.a" "$lib/libzerka_schema.a" \
         "$lib/cmake/zerka/zerkaConfig.cmake" "$lib/pkgconfig/zerka.pc" share/doc/zerka/README.md \
         share/doc/zerka/architecture.md share/doc/zerka/examples/main.scn share/man/man1/zerka.1; do
  [ -e "$tmp/usr/$f" ] || fail "$f is not installed"
done
# Every installed header compiles on its own with the installed tree alone.
for h in "$tmp"/usr/include/zerka/*/*.h; do
  "$cxx" -std=c++20 -fsyntax-only -I"$tmp/usr/include/zerka" -x c++ "$h" 2>"$tmp/h.log" ||
    { cat "$tmp/h.log" >&2; fail "${h#"$tmp"/usr/} does not compile on its own"; }
done
"$tmp/usr/bin/zerka" schema --json >/dev/null || fail "the installed program does not run"

expect() {  # expect OUTPUT_FILE
  grep -qE '^1700000000\.123456789 .*42 close < res=0 fd=3$' "$1" || fail "record not rendered: $(head -n 1 "$1")"
  grep -qx 'openat is system call 56' "$1" || fail "system call name not found"
  grep -qx 'ioctl 0x731f is PPM_IOCTL_ENABLE_TP' "$1" || fail "ioctl not named"
  grep -qx 'open without devices: ENOENT' "$1" || fail "consumer open not as expected"
}

# find_package(zerka), with the source tree nowhere on the path.
cmake -S "$src/tests/install" -B "$tmp/cm" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$tmp/usr" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log" >&2; fail "configure against the package"; }
cmake --build "$tmp/cm" >>"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log" >&2; fail "build against the package"; }
"$tmp/cm/tiny_reader" >"$tmp/out.cmake" || fail "tiny reader (CMake) exited $?"
expect "$tmp/out.cmake"

# pkg-config.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags $(PKG_CONFIG_PATH="$tmp/usr/$lib/pkgconfig" pkg-config --cflags zerka) \
  "$src/tests/install/tiny_reader.cpp" -o "$tmp/tiny_pc" \
  $(PKG_CONFIG_PATH="$tmp/usr/$lib/pkgconfig" pkg-config --libs zerka) || fail "build with pkg-config"
"$tmp/tiny_pc" >"$tmp/out.pc" || fail "tiny reader (pkg-config) exited $?"
expect "$tmp/out.pc"
echo ok
